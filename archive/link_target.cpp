// The lexical rule for symbolic link targets. What stands on disk plays no
// part: a link the run makes is a link like any other, and later entries
// are never written through one that leads outside.
#include "archive/link_target.h"

#include <cstring>

#include "archive/tar_format.h"

namespace archive {

namespace {

bool separates(char c, const char* separators) { return is_separator(c, separators); }

std::size_t length_of(const char* component, const char* end) {
    return static_cast<std::size_t>(end - component);
}

}  // namespace

bool link_target_stays_inside(const char* link_path, const char* target,
                              const char* separators, bool drive_prefix) {
    if (separates(target[0], separators)) return false;
    const char first = target[0];
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (drive_prefix && letter && target[1] == ':') return false;

    // How deep the link's directory lies: its components but the last.
    // Trailing separators name no component: the host makes "a/" as "a".
    const char* end = link_path + std::strlen(link_path);
    while (end > link_path && separates(end[-1], separators)) --end;
    long depth = 0;
    const char* component = link_path;
    for (const char* p = link_path; p < end; ++p) {
        if (!separates(*p, separators)) continue;
        if (!is_dot_or_empty(component, length_of(component, p))) ++depth;
        component = p + 1;
    }

    component = target;
    for (const char* p = target;; ++p) {
        if (*p != '\0' && !separates(*p, separators)) continue;
        if (is_dot_dot(component, length_of(component, p))) {
            if (--depth < 0) return false;
        } else if (!is_dot_or_empty(component, length_of(component, p))) {
            ++depth;
        }
        if (*p == '\0') return true;
        component = p + 1;
    }
}

}  // namespace archive
