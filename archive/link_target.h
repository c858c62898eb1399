// Whether a symbolic link's target, read from the link's own directory,
// stays below the current directory: decided from the text alone.
#pragma once

namespace archive {

// `link_path` is the link's own name below the current directory (no
// leading separator, no ".." component); `target` its text as stored. True
// when the target is relative (no leading separator, nor on a host that has
// them a drive prefix) and no step of it through ".." climbs above the
// current directory. Components are split at any byte of `separators`.
bool link_target_stays_inside(const char* link_path, const char* target,
                              const char* separators, bool drive_prefix);

}  // namespace archive
