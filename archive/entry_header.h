// The archive as ulbo reads it: 512-byte blocks, and the few header fields
// that matter to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace archive {

constexpr std::size_t block_size = 512;

// Offsets and widths of the header fields every header is read for. The
// type flag, magic, prefix, link name and sparse map only count in a
// writer's own headers (extended_header.h); owners and the rest play no
// part.
constexpr std::size_t name_offset = 0;
constexpr std::size_t name_length = 100;
constexpr std::size_t mode_offset = 100;
constexpr std::size_t mode_length = 8;
constexpr std::size_t size_offset = 124;
constexpr std::size_t size_length = 12;
constexpr std::size_t mtime_offset = 136;
constexpr std::size_t mtime_length = 12;
constexpr std::size_t checksum_offset = 148;
constexpr std::size_t checksum_length = 8;

// The one buffer a command reads every header and data block into.
struct block {
    unsigned char bytes[block_size];
};

// What an entry is. Only a writer's header says anything but `ordinary`;
// an ordinary entry is a directory when its name ends in "/", else a file.
enum class entry_kind {
    ordinary,
    hard_link,       // '1': a second name for an earlier entry's file
    symbolic_link,   // '2'
    sparse,          // a file with holes: GNU 'S' or the pax sparse records
};

// How a sparse entry's map of data runs is stored.
enum class sparse_form {
    none,
    old_gnu,   // 'S': in the header at 386, then extension blocks
    pax_0_0,   // GNU.sparse.offset / GNU.sparse.numbytes records
    pax_0_1,   // a GNU.sparse.map record
    pax_1_0,   // decimal lines at the start of the entry's data
    unknown,   // GNU.sparse.major / minor of a form not known here
};

struct entry_header {
    // NUL-terminated, in the header reader's static storage (a name may be
    // up to 1 MiB); it stays valid while the block buffer is reused for the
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
    entry_kind kind;
    // A link's target, stored as the name is; empty for other kinds.
    const char* link_name;
    std::size_t link_name_size;
    bool link_name_is_utf8;      // from a pax `linkpath` record, declared
    platform::name_encoding link_name_encoding;
    bool has_mode;               // the mode field reads as an octal number
    std::uint32_t mode;          // its permission bits (0777)
    sparse_form sparse;
    bool sparse_extended;        // old GNU: extension blocks follow the header
};

// How the host is to read the entry's name: in the encoding its bytes and
// the names before it tell (common/name_encoding.h), or as the bytes of the
// writer's system (on Windows, the ANSI code page).
inline platform::output_kind output_kind_of(const entry_header& header) {
    switch (header.name_encoding) {
    case platform::name_encoding::utf8: return platform::output_kind::utf8_name;
    case platform::name_encoding::shift_jis: return platform::output_kind::shift_jis_name;
    case platform::name_encoding::euc_jp: return platform::output_kind::euc_jp_name;
    case platform::name_encoding::native: break;
    }
    return platform::output_kind::name;
}
inline platform::name_encoding encoding_of(const entry_header& header) {
    return header.name_encoding;
}

enum class header_result { found, end_of_archive };

// Finds the next entry's header, passing over blocks whose first byte is 0
// and reading the extended headers before it, whose name, size and time
// then stand in the record. A short read at the end of the file is the end
// of the archive (extended headers without their entry included); any other
// short read ends the run with MSG_READ_ERROR.
header_result read_entry_header(platform::stream* archive, block& buffer,
                                entry_header& header);

// Fills size, mtime and checksum from their fields in `buffer`.
void scan_header_numbers(const block& buffer, entry_header& header);

// The mode field as permission bits: octal digits after optional spaces,
// then only spaces and NULs. False for anything else (no mode).
bool scan_mode_field(const unsigned char* field, std::size_t length,
                     std::uint32_t& mode);

// The bytes of a field up to its first NUL, all of them when it has none.
std::size_t bounded_length(const unsigned char* field, std::size_t length);

// One numeric field: octal text, or base-256 when the first byte has its high
// bit set. A field with no number gives 0.
std::int64_t scan_number_field(const unsigned char* field, std::size_t length);

// Writes "NAME SIZE Www Mmm dd hh:mm:ss yyyy" and a line feed.
void print_entry_line(const entry_header& header);

// Reads `count` bytes of an entry's data; a short read ends the run with
// MSG_TRUNCATED at the end of the file and MSG_READ_ERROR otherwise. Null
// `bytes` reads them without keeping them.
void read_data(platform::stream* archive, unsigned char* bytes,
               std::size_t count);

// Reads one data block, as read_data does.
void read_data_block(platform::stream* archive, block* buffer);

// Reads and drops the ceil(size / 512) data blocks of an entry; a negative
// size has none.
void skip_data_blocks(platform::stream* archive, std::int64_t size);

// Reads the blocks that belong to the header itself (an old GNU sparse
// map's extension blocks), adding their runs to the entry's map.
void read_header_blocks(platform::stream* archive, block& buffer,
                        const entry_header& header);

// What a command does with one entry once its line is written and the
// header's own blocks are read. It must consume exactly the data blocks that
// belong to the entry (data_size).
using entry_action = void (*)(platform::stream* archive, block& buffer,
                              entry_header& header);

// The walk both commands share: opens the archive (MSG_OPEN_FAILED and the
// usage text if it cannot be opened), then for every header writes its line
// and hands it to `action`. Returns at the end of the archive.
void walk_archive(const char* archive_name, entry_action action);

}  // namespace archive
