// The Windows host's names: a "/"-form name from the archive turned into
// the UTF-16 name the file system is given, refused where Windows would read
// it as anything but a plain file or directory below here.
//
// Names reach the file system through the ANSI code page, as the -A calls
// would pass them, so on a Japanese system (code page 932) a Shift_JIS name
// is one name even where its second byte is 0x5C; a name the archive marks
// as UTF-8 is read as UTF-8.
#include <cstring>
#include <cwchar>

#include "platform/windows_host.h"

namespace platform {

// Every 0x5C byte counts as a separator, whatever character it belongs to in
// some code page: a name refused here must stay refused under any of them.
const char path_separators[] = "/\\";
const bool has_drive_prefix = true;

namespace {

bool ascii_equal_nocase(const wchar_t* a, std::size_t length, const char* b) {
    if (std::strlen(b) != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        wchar_t c = a[i];
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

// CON, NUL, COM1 and the rest name devices in any directory and with any
// extension: writing to one is never writing a file below here.
bool is_device_name(const wchar_t* component, std::size_t length) {
    std::size_t base = 0;
    while (base < length && component[base] != L'.' && component[base] != L':') ++base;
    while (base > 0 && component[base - 1] == L' ') --base;
    static const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* name : plain) {
        if (ascii_equal_nocase(component, base, name)) return true;
    }
    if (base == 4 && (ascii_equal_nocase(component, 3, "COM") ||
                      ascii_equal_nocase(component, 3, "LPT"))) {
        const wchar_t n = component[3];
        return (n >= L'0' && n <= L'9') || n == 0x00B9 || n == 0x00B2 || n == 0x00B3;
    }
    return false;
}

// Windows drops trailing dots and spaces from a name: "foo.." would become
// "foo", and ".. " or "..." could even reach the file system as "..". Such a
// name cannot be stored as given, so it is refused ("." itself stays usable).
bool loses_its_end(const wchar_t* component, std::size_t length) {
    if (length == 0 || (length == 1 && component[0] == L'.')) return false;
    return component[length - 1] == L'.' || component[length - 1] == L' ';
}

// Characters no Windows file name holds. A ':' would name a stream of a file
// (or of the directory itself) rather than a file; '*', '?', '<', '>' and '"'
// are patterns to the file system.
bool has_forbidden_character(const wchar_t* component, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const wchar_t c = component[i];
        if (c < 0x20 || std::wcschr(L"\"*:<>?|", c) != nullptr) return true;
    }
    return false;
}

bool is_dot_dot(const wchar_t* component, std::size_t length) {
    return length == 2 && component[0] == L'.' && component[1] == L'.';
}

}  // namespace

// The entry's name as given to the file system, "\" between components.
wchar_t host_name[path_capacity];

// Turns the "/"-form path into host_name: the bytes read in the ANSI code
// page (or as UTF-8 where the archive says so), every "/" made "\". False for
// a name that is too long, absolute, or could name something that is not a
// plain file or directory below here.
bool host_path(const char* path, name_encoding encoding) {
    const bool utf8 = encoding == name_encoding::utf8;
    const int n = MultiByteToWideChar(utf8 ? CP_UTF8 : CP_ACP,
                                      utf8 ? MB_ERR_INVALID_CHARS : 0, path, -1,
                                      host_name, static_cast<int>(path_capacity));
    if (n <= 1) return false;
    for (wchar_t* p = host_name; *p != L'\0'; ++p) {
        if (*p == L'/') *p = L'\\';
    }
    if (host_name[0] == L'\\') return false;
    const wchar_t* component = host_name;
    for (const wchar_t* p = host_name;; ++p) {
        if (*p == L'\\' || *p == L'\0') {
            const auto length = static_cast<std::size_t>(p - component);
            if (loses_its_end(component, length) || is_device_name(component, length) ||
                has_forbidden_character(component, length) || is_dot_dot(component, length)) {
                return false;
            }
            if (*p == L'\0') return true;
            component = p + 1;
        }
    }
}

}  // namespace platform
