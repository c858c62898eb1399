// Whether bytes are UTF-8: the one test both the archive's reading of a
// name and the hosts' conversions of names use.
#pragma once

#include <cstddef>

namespace platform {

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF, no
// character cut off at the end.
bool is_utf8(const char* bytes, std::size_t count);

}  // namespace platform
