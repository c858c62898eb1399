// The t command: one line per entry, nothing written to disk.
#include "archive/commands.h"
#include "archive/entry_header.h"

namespace archive {

namespace {

// Every entry is treated alike, directories included: its data (a sparse
// file's stored data, its map included) is read and dropped block by block,
// since the archive is never sought in.
void skip_entry(platform::stream* archive, block&, entry_header& header) {
    skip_data_blocks(archive, header.data_size);
}

}  // namespace

void list_archive(const char* archive_name) {
    walk_archive(archive_name, skip_entry);
}

}  // namespace archive
