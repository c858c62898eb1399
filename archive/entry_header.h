// One entry as its headers describe it, the entry line, and reading an
// entry's data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/failure.h"
#include "archive/tar_format.h"
#include "platform/platform.h"

namespace archive {

// What an entry is. Only a writer's header says anything but `ordinary`;
// an ordinary entry is a directory when its name ends in "/", else a file.
enum class entry_type {
    ordinary,
    hard_link,       // '1': a second name for an earlier entry's file
    symbolic_link,   // '2'
    sparse,          // a file with holes: GNU 'S' or the pax sparse records
    // In a writer's header: kinds ulbo does not restore. Their data is
    // passed over by its size on t and x alike, and nothing is written.
    not_entry,       // 'V' volume label, 'A' Solaris ACL, 'X' Solaris
                     // extended header: no line either
    not_restored,    // 'M' continued from another volume, '3' and '4'
                     // devices, '6' FIFO: listed, not written
    dumpdir,         // GNU 'D': a directory whose data lists its contents
};

// How a sparse entry's map of data extents is stored.
enum class sparse_form {
    none,
    old_gnu,   // 'S': in the header at 386, then extension blocks
    pax_0_0,   // GNU.sparse.offset / GNU.sparse.numbytes records
    pax_0_1,   // a GNU.sparse.map record
    pax_1_0,   // decimal lines at the start of the entry's data
    unknown,   // GNU.sparse.major / minor of a form not known here
};

struct entry_header {
    // NUL-terminated, in the reader's static storage (a name may be up to
    // 1 MiB); it stays valid while the block buffer is reused for the
    // entry's data, until the next header is read.
    const char* name;
    std::size_t name_size;
    bool name_is_utf8;           // a pax `path` record not marked
                                 // hdrcharset=BINARY declares it UTF-8
    platform::name_encoding name_encoding;  // what it is read as
    std::int64_t size;           // what the line shows: a sparse file's real size
    std::int64_t data_size;      // the bytes of data the archive holds for it
    std::int64_t mtime;          // seconds since 1970-01-01 00:00:00 UTC
    std::int64_t checksum;
    entry_type type;
    // A link's target, stored as the name is; empty for other kinds.
    const char* link_name;
    std::size_t link_name_size;
    bool link_name_is_utf8;      // from a pax `linkpath` record, declared
    platform::name_encoding link_name_encoding;
    bool has_mode;               // the mode field reads as an octal number
    std::uint32_t mode;          // its permission bits (0777)
    sparse_form sparse;
    bool sparse_extended;        // old GNU: extension blocks follow the header
    bool layout_lost;            // its size or sparse map stood in a pax
                                 // header too large to hold
};

// How the host is to read the entry's name: in the encoding its bytes and
// the names before it tell (common/name_encoding.h), or as the bytes of the
// writer's system (on Windows, the ANSI code page).
inline platform::output_kind output_kind_for(platform::name_encoding encoding) {
    switch (encoding) {
    case platform::name_encoding::utf8: return platform::output_kind::utf8_name;
    case platform::name_encoding::shift_jis: return platform::output_kind::shift_jis_name;
    case platform::name_encoding::euc_jp: return platform::output_kind::euc_jp_name;
    case platform::name_encoding::native: break;
    }
    return platform::output_kind::name;
}
inline platform::output_kind output_kind_of(const entry_header& header) {
    return output_kind_for(header.name_encoding);
}
inline platform::name_encoding encoding_of(const entry_header& header) {
    return header.name_encoding;
}

// Fills size, mtime and checksum from their fields in `buffer`.
void scan_header_numbers(const block& buffer, entry_header& header);

// Writes "NAME SIZE Www Mmm dd hh:mm:ss yyyy" and a line feed.
void print_entry_line(const entry_header& header);

// Reads `count` bytes of an entry's data: fault::truncated when the file
// ends first, fault::read_error on any other short read. Null `bytes` reads
// them without keeping them.
fault read_data(platform::stream* archive, unsigned char* bytes, std::size_t count);

// Reads one data block, as read_data does.
fault read_data_block(platform::stream* archive, block* buffer);

// Reads and drops the ceil(size / 512) data blocks of an entry; a negative
// size has none.
fault skip_data_blocks(platform::stream* archive, std::int64_t size);

struct tar_reader;

// What a command does with one entry once its line is written and the
// header's own blocks are read; `context` is the command's own. It must
// consume exactly the data blocks that belong to the entry (data_size).
using entry_action = failure (*)(tar_reader& reader, void* context);

// The walk both commands share: opens the archive, then for every header
// writes its line and hands it to `action`. Returns no_failure at the end
// of the archive, or what stopped it (fault::open_failed, fault::not_tar
// with the archive's name; or a fault the reading or `action` met).
failure walk_archive(const char* archive_name, entry_action action, void* context);

}  // namespace archive
