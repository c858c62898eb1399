// The two commands of the command table.
#pragma once

namespace archive {

// Lists every entry; returns at the end of the archive.
void list_archive(const char* archive_name);

// Restores every entry below the current directory; returns at the end of
// the archive.
void extract_archive(const char* archive_name);

// Rewrites an entry name in place into the form the messages show: leading
// separators dropped, "/" turned into "\", one trailing separator removed.
// Returns true when the name was a directory's.
bool convert_entry_path(char* name);

}  // namespace archive
