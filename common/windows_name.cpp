// Names Windows cannot hold, mapped to ones it can.
#include "common/windows_name.h"

namespace platform {

namespace {

// The backslash is left out because map_to_windows_name splits the name at it, so no component
// handed over here holds one.
bool forbidden(wchar_t c) {
    return c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' ||
           c == L'?' || c == L'*';
}

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

// Only `a` is folded, so `b` must already be in upper case. Both must end together: "CO" and
// "CONS" each differ from "CON".
bool equal_nocase(const wchar_t* a, std::size_t length, const char* b) {
    std::size_t i = 0;
    for (; i < length && b[i] != '\0'; ++i) {
        if (upper(a[i]) != static_cast<wchar_t>(b[i])) return false;
    }
    return i == length && b[i] == '\0';
}

// The length of the device part when `component` names a device, else 0:
// Windows reads the part before the first dot, trailing spaces dropped.
std::size_t device_length(const wchar_t* component, std::size_t length) {
    // For "aux .c" the first loop stops at 4, the dot, and the second steps back over the space to
    // 3, so the mark lands as "aux_ .c".
    std::size_t base = 0;
    while (base < length && component[base] != L'.') ++base;
    while (base > 0 && component[base - 1] == L' ') --base;
    static const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : plain) {
        if (equal_nocase(component, base, device)) return base;
    }
    if (base == 4 && (equal_nocase(component, 3, "COM") || equal_nocase(component, 3, "LPT"))) {
        const wchar_t n = component[3];
        if ((n >= L'0' && n <= L'9') || n == 0x00B9 || n == 0x00B2 || n == 0x00B3) return 4;
    }
    return 0;
}

// Puts "_" at `at` in the name of `*used` units (NUL not counted).
bool insert_mark(wchar_t* name, std::size_t* used, std::size_t capacity, std::size_t at) {
    // Room is needed for the old units, the mark and the NUL: 5 used units need a capacity of 7.
    if (*used + 2 > capacity) return false;
    // Runs from the end backwards, so that no unit is overwritten before it has moved; the first
    // one moved is the NUL.
    for (std::size_t i = *used + 1; i > at; --i) name[i] = name[i - 1];
    name[at] = L'_';
    ++*used;
    return true;
}

}  // namespace

bool map_to_windows_name(wchar_t* name, std::size_t capacity) {
    std::size_t used = 0;
    while (name[used] != L'\0') ++used;
    std::size_t start = 0;
    // An empty name, or the empty part after a trailing backslash, still gets one pass, which
    // changes nothing.
    while (start <= used) {
        std::size_t end = start;
        while (end < used && name[end] != L'\\') ++end;
        const std::size_t length = end - start;
        wchar_t* component = name + start;
        const bool dots = (length == 1 && component[0] == L'.') ||
                          (length == 2 && component[0] == L'.' && component[1] == L'.');
        if (length > 0 && !dots) {
            for (std::size_t i = 0; i < length; ++i) {
                if (forbidden(component[i])) component[i] = L'_';
            }
            const std::size_t device = device_length(component, length);
            if (device > 0) {
                if (!insert_mark(name, &used, capacity, start + device)) return false;
                ++end;
            }
            // Read again after the device mark, because both can apply: "aux." becomes "aux_." and
            // then "aux_._".
            const wchar_t last = name[end - 1];
            if (last == L'.' || last == L' ') {
                if (!insert_mark(name, &used, capacity, end)) return false;
                ++end;
            }
        }
        start = end + 1;
    }
    return true;
}

}  // namespace platform
