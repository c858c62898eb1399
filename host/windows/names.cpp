// The Windows host's names: a "/"-form name from the archive turned into
// the UTF-16 name the file system is given, refused where Windows would read
// it as anything but a plain file or directory below here.
//
// A name is read in the encoding the archive's names are found in
// (common/name_encoding.h): UTF-8, Shift_JIS (code page 932) or EUC-JP
// (20932) gives its true Unicode name, on any system; a name of none of
// them reaches the file system through the ANSI code page, as the -A calls
// would pass it. A Shift_JIS name is one name even where its second byte
// is 0x5C. A component Windows cannot hold as stored ("a:b", "aux.c",
// "foo.") is then mapped to one it can (common/windows_name.h), and the
// result is checked as any other name.
#include <cstring>
#include <cwchar>

#include "archive/tar_format.h"
#include "common/windows_name.h"
#include "host/windows/host.h"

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
// name cannot be stored as given ("." itself stays usable). The mapping
// gives no such name; this and the two checks beside it are the last word
// on what reaches the file system, whatever the mapping does.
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

}  // namespace

// The entry's name as given to the file system, "\" between components.
wchar_t host_name[path_capacity];
wchar_t link_text[path_capacity];

namespace {

// The bytes read in the ANSI code page (or as UTF-8 where the archive says
// so), every "/" made "\". Each component is converted by itself, split at
// the "/" bytes as stored: in code page 932 a lead byte (one of UTF-8's
// bytes, say) before a "/" would otherwise take the "/" as its second byte,
// and what follows would land in the wrong directory. False for a name that
// is too long or empty.
// The code page a name's bytes are read in, and whether each must be valid
// there. The archive tells the encoding from the bytes, so they convert; a
// host table that lacks a code the archive's reckons (an old one, say)
// leaves the name to the ANSI code page, as a name of no known encoding.
UINT code_page_of(name_encoding encoding) {
    switch (encoding) {
    case name_encoding::utf8: return CP_UTF8;
    case name_encoding::shift_jis: return 932;
    case name_encoding::euc_jp: return euc_jp_code_page;
    case name_encoding::native: break;
    }
    return CP_ACP;
}

bool convert_components(const char* path, UINT code_page, DWORD flags, wchar_t* out);

bool to_host_form(const char* path, name_encoding encoding, wchar_t* out) {
    const UINT code_page = code_page_of(encoding);
    if (code_page == CP_ACP) return convert_components(path, CP_ACP, 0, out);
    if (convert_components(path, code_page, MB_ERR_INVALID_CHARS, out)) return true;
    // A UTF-8 name is UTF-8 (the archive made sure), so only its length
    // can fail it.
    return encoding != name_encoding::utf8 && convert_components(path, CP_ACP, 0, out);
}

bool convert_components(const char* path, UINT code_page, DWORD flags, wchar_t* out) {
    std::size_t used = 0;
    for (const char* p = path;;) {
        const char* slash = std::strchr(p, '/');
        const std::size_t length = slash == nullptr ? std::strlen(p)
                                                    : static_cast<std::size_t>(slash - p);
        if (length > 0) {
            // A component that does not fit in what is left gives 0.
            if (length > 0x7FFFFFFF) return false;
            const int n = MultiByteToWideChar(code_page, flags, p, static_cast<int>(length),
                                              out + used,
                                              static_cast<int>(path_capacity - 1 - used));
            if (n <= 0) return false;
            used += static_cast<std::size_t>(n);
        }
        if (slash == nullptr) break;
        if (used + 1 >= path_capacity) return false;
        out[used++] = L'\\';
        p = slash + 1;
    }
    if (used == 0) return false;
    out[used] = L'\0';
    return map_to_windows_name(out, path_capacity);
}

// False for a relative name any of whose components could name something
// that is not a plain file or directory below here.
bool plain_components(const wchar_t* name) {
    if (name[0] == L'\\') return false;
    const wchar_t* component = name;
    for (const wchar_t* p = name;; ++p) {
        if (*p == L'\\' || *p == L'\0') {
            const auto length = static_cast<std::size_t>(p - component);
            if (loses_its_end(component, length) || is_device_name(component, length) ||
                has_forbidden_character(component, length) ||
                archive::is_dot_dot(component, length)) {
                return false;
            }
            if (*p == L'\0') return true;
            component = p + 1;
        }
    }
}

// Appends the first `count` units of `steps` to the `*length` units of
// `out`, component by component: "." and empty ones stay where they are, ".."
// goes back one. False when a ".." would leave the current directory or
// the name grows too long.
bool walk_steps(const wchar_t* steps, std::size_t count, wchar_t* out, std::size_t* length) {
    std::size_t n = *length;
    for (std::size_t i = 0; i <= count;) {
        std::size_t j = i;
        while (j < count && steps[j] != L'\\') ++j;
        const wchar_t* component = steps + i;
        const std::size_t size = j - i;
        if (archive::is_dot_dot(component, size)) {
            if (n == 0) return false;
            while (n > 0 && out[n - 1] != L'\\') --n;
            if (n > 0) --n;
        } else if (!archive::is_dot_or_empty(component, size)) {
            if (n + 1 + size >= path_capacity) return false;
            if (n > 0) out[n++] = L'\\';
            std::wmemcpy(out + n, component, size);
            n += size;
        }
        i = j + 1;
    }
    out[n] = L'\0';
    *length = n;
    return true;
}

wchar_t resolved[path_capacity];

}  // namespace

bool host_path(const char* path, name_encoding encoding) {
    return to_host_form(path, encoding, host_name) && plain_components(host_name);
}

bool host_link_target(const char* link, name_encoding link_encoding, const char* target,
                      name_encoding target_encoding) {
    if (!to_host_form(link, link_encoding, host_name) ||
        !to_host_form(target, target_encoding, link_text)) {
        return false;
    }
    // No absolute text, no drive: the link is read from its own directory.
    if (link_text[0] == L'\\' || link_text[1] == L':') return false;
    std::size_t directory = std::wcslen(host_name);
    while (directory > 0 && host_name[directory - 1] != L'\\') --directory;
    if (directory > 0) --directory;
    std::size_t length = 0;
    if (!walk_steps(host_name, directory, resolved, &length) ||
        !walk_steps(link_text, std::wcslen(link_text), resolved, &length) || length == 0) {
        return false;
    }
    std::wmemcpy(host_name, resolved, length + 1);
    return plain_components(host_name);
}

namespace {

wchar_t form_wide[path_capacity];
char form_bytes[4 * path_capacity];

}  // namespace

// The UTF-16 name as UTF-8, in capitals as the file system compares names
// ("\\" between components); the bytes as given where they have no such name.
const char* name_form(const char* path, name_encoding encoding) {
    if (!to_host_form(path, encoding, form_wide)) return path;
    const DWORD length = static_cast<DWORD>(std::wcslen(form_wide));
    CharUpperBuffW(form_wide, length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, form_wide, static_cast<int>(length),
                                      form_bytes, static_cast<int>(sizeof form_bytes - 1),
                                      nullptr, nullptr);
    if (n <= 0) return path;
    form_bytes[n] = '\0';
    return form_bytes;
}

}  // namespace platform
