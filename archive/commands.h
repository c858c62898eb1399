// The two commands of the command table.
#pragma once

#include "archive/failure.h"

namespace archive {

// Lists every entry. Returns no_failure at the end of the archive, else
// what stopped the listing (the caller reports it).
failure list_archive(const char* archive_name);

// Restores every entry below the current directory. Returns no_failure at
// the end of the archive, else what stopped it (the caller reports it).
failure extract_archive(const char* archive_name);

// Rewrites an entry name in place into the form the messages show: leading
// separators dropped, "/" turned into "\", one trailing separator removed.
// Returns true when the name was a directory's.
bool convert_entry_path(char* name);

}  // namespace archive
