// The name a component of a path takes on Windows where Windows cannot hold
// it as stored: a name from a Linux archive such as "12:00.log", "aux.c" or
// "foo." is restored under a name near it rather than refused. Portable, so
// that the mapping is tested on every host; only the Windows host uses it.
#pragma once

#include <cstddef>

namespace platform {

// Maps every component of the NUL-terminated `name` ("\" between
// components) in place, as 7-Zip maps them: each character Windows forbids
// in a name (< > : " | ? * and the controls below U+0020) becomes "_"; a
// device name (CON PRN AUX NUL CONIN$ CONOUT$ COM0-9 LPT0-9, also with
// superscript digits, with or without an extension, any case) gets "_"
// after the device part ("aux.c" -> "aux_.c"); a name ending in a dot or a
// space, which Windows would cut off, gets "_" at its end ("foo." ->
// "foo._"). "." and ".." are left as they are: what they mean is the
// confinement's business. False when the mapped name does not fit in
// `capacity` units (NUL included); `name` is then undefined.
bool map_to_windows_name(wchar_t* name, std::size_t capacity);

}  // namespace platform
