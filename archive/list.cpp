// The t command: one line per entry, nothing written to disk.
#include "archive/commands.h"
#include "archive/entry_header.h"
#include "archive/tar_reader.h"

namespace archive {

namespace {

// Every entry is treated alike, directories included: its data (a sparse
// file's stored data, its map included) is read and dropped block by block,
// since the archive is never sought in.
failure skip_entry(tar_reader& reader, void*) {
    return failure_of(skip_data_blocks(reader.archive, reader.entry.data_size));
}

}  // namespace

failure list_archive(const char* archive_name, notice_sink) {
    return walk_archive(archive_name, skip_entry, nullptr);
}

}  // namespace archive
