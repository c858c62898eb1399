// Headers that today's writers put before an entry (GNU long names and long
// link names, pax records) and the ustar prefix: what they say about the
// entry's name, size, time, link name and sparse map. Only a header block a
// real writer made gains such a meaning; every other block is an ordinary
// header, whatever its type flag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/entry_header.h"
#include "platform/platform.h"

namespace archive {

// The most data an extended header may have for it to count; a larger one
// is read past. It also bounds every name.
constexpr std::int64_t extended_data_limit = 1024 * 1024;

// What a header block is, beyond its own name and numbers.
enum class header_kind {
    plain,         // an entry named by its name field alone
    prefixed,      // an entry whose ustar prefix leads its name
    long_name,     // GNU 'L': the next entry's name
    long_link,     // GNU 'K': the next entry's link name
    pax,           // pax 'x': records for the next entry
    pax_global,    // pax 'g': records for the archive (dropped)
};

// A block's kind. Only a writer's header is anything but plain: a checksum
// that matches (summed over unsigned or over signed bytes) and the POSIX or
// the GNU magic. The checksum is summed only for a block whose kind would
// not be plain, so ordinary headers cost a few byte comparisons.
header_kind kind_of(const block& header);

// Whether `header` is a writer's: the POSIX or (with `gnu_only`, only) the
// GNU magic and a checksum that matches.
bool is_writers_header(const block& header, bool gnu_only = false);

constexpr bool is_extended(header_kind kind) {
    return kind == header_kind::long_name || kind == header_kind::long_link ||
           kind == header_kind::pax || kind == header_kind::pax_global;
}

// What the extended headers before one entry said so far. The names live in
// this module's static storage and stay valid until the next entry's headers
// are read.
struct extended_values {
    const char* long_name = nullptr;  // from an 'L'
    std::size_t long_name_size = 0;
    const char* path = nullptr;       // from a pax `path`
    std::size_t path_size = 0;
    bool path_is_utf8 = false;        // no hdrcharset=BINARY beside it
    bool binary = false;              // hdrcharset=BINARY in a pax header
    bool has_size = false;
    std::int64_t size = 0;
    bool has_mtime = false;
    std::int64_t mtime = 0;
    const char* long_link = nullptr;  // from a 'K'
    std::size_t long_link_size = 0;
    const char* link_path = nullptr;  // from a pax `linkpath`
    std::size_t link_path_size = 0;
    bool link_path_is_utf8 = false;
    // The GNU sparse records; their runs go to the sparse map (sparse.h).
    const char* sparse_name = nullptr;  // GNU.sparse.name
    std::size_t sparse_name_size = 0;
    bool sparse_name_is_utf8 = false;
    bool has_sparse_size = false;       // GNU.sparse.size or .realsize
    std::int64_t sparse_size = 0;
    bool has_sparse_runs = false;       // GNU.sparse.offset / numbytes
    bool sparse_offset_pending = false; // an offset still without its size
    std::int64_t sparse_offset = 0;
    bool has_sparse_map = false;        // GNU.sparse.map
    bool has_sparse_version = false;    // GNU.sparse.major or minor
    bool sparse_major_1 = false;
    bool sparse_minor_0 = false;
};

// The sparse form the records before an entry give, `none` without any.
sparse_form sparse_form_of(const extended_values& values);

// Reads the data of the extended header in `header` (of `kind`) and adds
// what it says to `values`. Data cut short ends the run as any data does.
void read_extended_header(platform::stream* archive, const block& header,
                          header_kind kind, extended_values& values);

}  // namespace archive
