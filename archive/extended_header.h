// Headers that today's writers put before an entry (GNU long names and long
// link names, pax records) and the ustar prefix: what they say about the
// entry's name, size, time, link name and sparse map. Only a header block a
// real writer made gains such a meaning; every other block is an ordinary
// header, whatever its type flag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/entry_header.h"
#include "archive/failure.h"
#include "archive/tar_format.h"
#include "platform/platform.h"

namespace archive {

// The most data an extended header may have for it to count; a larger one
// is read past. It also bounds every name.
constexpr std::int64_t extended_data_limit = 1024 * 1024;

// What a header block is to the reader, beyond its own name and numbers.
enum class block_role {
    plain,         // an entry named by its name field alone
    prefixed,      // an entry whose ustar prefix leads its name
    long_name,     // GNU 'L': the next entry's name
    long_link,     // GNU 'K': the next entry's link name
    pax,           // pax 'x': records for the next entry
    pax_global,    // pax 'g': records for the archive (dropped)
};

// A block's role. Only a writer's header is anything but plain: a checksum
// that matches (summed over unsigned or over signed bytes) and the POSIX or
// the GNU magic. The checksum is summed only for a block whose role would
// not be plain, so ordinary headers cost a few byte comparisons.
block_role role_of(const block& header);

// Whether `header` is a writer's: the POSIX or (with `gnu_only`, only) the
// GNU magic and a checksum that matches.
bool is_writers_header(const block& header, bool gnu_only = false);

constexpr bool is_extended(block_role role) {
    return role == block_role::long_name || role == block_role::long_link ||
           role == block_role::pax || role == block_role::pax_global;
}

// What the extended headers before one entry said so far: the values that
// wait for their entry. Zero (`{}`) is "nothing said". The names point into
// the reader's storage and stay valid until the next entry's headers are
// read.
struct extended_values {
    const char* long_name;  // from an 'L'
    std::size_t long_name_size;
    const char* path;       // from a pax `path`
    std::size_t path_size;
    bool path_is_utf8;      // no hdrcharset=BINARY beside it
    bool has_size;
    std::int64_t size;
    bool has_mtime;
    std::int64_t mtime;
    const char* long_link;  // from a 'K'
    std::size_t long_link_size;
    const char* link_path;  // from a pax `linkpath`
    std::size_t link_path_size;
    bool link_path_is_utf8;
    // The GNU sparse records; their extents go to the reader's sparse map.
    const char* sparse_name;    // GNU.sparse.name
    std::size_t sparse_name_size;
    bool sparse_name_is_utf8;
    bool has_sparse_size;       // GNU.sparse.size or .realsize
    std::int64_t sparse_size;
    bool has_sparse_extents;    // GNU.sparse.offset / numbytes
    bool sparse_offset_pending; // an offset still without its size
    std::int64_t sparse_offset;
    bool has_sparse_map;        // GNU.sparse.map
    bool has_sparse_version;    // GNU.sparse.major or minor
    bool sparse_major_1;
    bool sparse_minor_0;
    bool layout_lost;           // a pax header too large to hold had a size
                                // or sparse record: the data cannot be read
};

// The sparse form the records before an entry give, `none` without any.
sparse_form sparse_form_of(const extended_values& values);

struct tar_reader;

// Reads the data of the extended header in the reader's buffer (of `role`)
// and adds what it says to the reader's pending values and sparse map.
// Data cut short is a fault as any data is.
fault read_extended_header_into_pending(tar_reader& reader, block_role role);

}  // namespace archive
