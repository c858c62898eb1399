// The two commands of the command table.
#pragma once

#include "archive/failure.h"

namespace archive {

// Lists every entry. Returns no_failure at the end of the archive, else
// what stopped the listing (the caller reports it).
failure list_archive(const char* archive_name, notice_sink notify);

// Restores every entry below the current directory but the symbolic links,
// which wait. Returns no_failure at the end of the archive, else what
// stopped it (the caller reports it); a link that cannot wait is told to
// `notify` and the restore goes on.
failure extract_archive(const char* archive_name, notice_sink notify);

// Makes the links extract_archive left waiting, after every other entry,
// and after the report of a failure that stopped it too (as GNU tar does);
// each one that cannot be made is told to `notify`.
void finish_extraction(notice_sink notify);

// Rewrites an entry name in place into the form the messages show: leading
// separators dropped, "/" turned into "\", one trailing separator removed.
// Returns true when the name was a directory's.
bool convert_entry_path(char* name);

}  // namespace archive
