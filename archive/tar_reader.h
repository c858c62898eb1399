// The reader: everything that reading one archive keeps between blocks, in
// one record. The walk owns the one instance, in static storage (a name may
// take up to 1 MiB, the sparse map 4 MiB; pages never touched cost nothing),
// and passes it to every function that reads or changes it.
#pragma once

#include <cstddef>

#include "archive/entry_header.h"
#include "archive/extended_header.h"
#include "archive/failure.h"
#include "archive/sparse.h"
#include "archive/tar_format.h"
#include "common/name_encoding.h"
#include "platform/platform.h"

namespace archive {

constexpr std::size_t extended_storage_size =
    static_cast<std::size_t>(extended_data_limit);

struct tar_reader {
    platform::stream* archive;
    block buffer;               // every header and data block in turn
    entry_header entry;         // the current entry; its names point below
    extended_values pending;    // what the extended headers before it said
    sparse_map sparse;          // the current entry's map
    // What the names so far say of the writer's encoding.
    platform::name_evidence names_seen;
    bool header_seen;           // a header was read: the archive is a tar
    unsigned zero_blocks;       // all-zero blocks in a row since the last header
    bool past_end_marker;       // two of them: only a writer's header goes on

    // One extended header's data, and the names that may wait for their
    // entry.
    alignas(block_size) unsigned char extended_data[extended_storage_size];
    char long_name[extended_storage_size + 1];
    char path[extended_storage_size + 1];
    char long_link[extended_storage_size + 1];
    char link_path[extended_storage_size + 1];
    char sparse_name[extended_storage_size + 1];
    // The name and link name of an entry that no extended header names: the
    // prefix, "/" and the name field at most; the link name field.
    char own_name[prefix_length + 1 + name_length + 1];
    char own_link_name[link_name_length + 1];
};

// Makes `reader` read `archive` from its start.
void start_reading(tar_reader& reader, platform::stream* archive);

enum class header_result { found, end_of_archive, failed };

// Reads the next entry's header into reader.entry, passing over blocks whose
// first byte is 0 and reading the extended headers before it, whose name,
// size and time then stand in the entry; the header block stays in
// reader.buffer. A short read at the end of the file is the end of the
// archive (extended headers without their entry included); any other short
// read fails with fault::read_error, and data of an extended header cut
// short as data does (`*error` says which).
//
// Where a tar ends and what is no tar: after the end marker (two all-zero
// blocks behind a header) only a writer's header goes on, as in archives
// put one after another; any other block ends the archive there. The
// archive's first block that is not zero must be a writer's header (or any
// block whose checksum matches) or read as a header of the old form, else
// the archive is fault::not_tar, before anything is written.
header_result read_entry_header(tar_reader& reader, fault* error);

// Reads the blocks that belong to the header itself (an old GNU sparse
// map's extension blocks) into the reader's sparse map.
fault read_sparse_extension_blocks(tar_reader& reader);

}  // namespace archive
