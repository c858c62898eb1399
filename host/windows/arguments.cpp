// The command line's arguments as bytes for ulbo's logic. An argument whose
// every character has a form in the ANSI code page (code page 932 on a
// Japanese system) is given in it, as DOS gave the names typed; any other
// is given as UTF-8, and shown as such. The UTF-16 text stays at hand for
// opening the archive.
#include <cstring>
#include <cwchar>

#include "host/windows/host.h"

namespace platform {

namespace {

// A command line holds at most 32,767 UTF-16 units, each at most three
// bytes of UTF-8, and so at most 16,384 arguments.
constexpr std::size_t line_units = 32768;
char argument_bytes[line_units * 3 + line_units];
char* byte_vector[line_units / 2 + 1];
const wchar_t* wide_vector[line_units / 2 + 1];
bool utf8_vector[line_units / 2 + 1];
std::size_t argument_count = 0;

wchar_t back[line_units];

// The argument in the ANSI code page, only where it converts back to the
// very same text: no best-fit stand-in, no default character.
int in_ansi(const wchar_t* text, int units, char* out, int room) {
    if (name_code_page == CP_UTF8) return 0;
    BOOL used_default = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, units, out, room,
                                      nullptr, &used_default);
    if (n <= 0 || used_default != FALSE) return 0;
    const int m = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out, n, back,
                                      static_cast<int>(line_units));
    if (m != units || std::wmemcmp(back, text, static_cast<std::size_t>(units)) != 0) return 0;
    return n;
}

}  // namespace

char** byte_arguments(int argc, wchar_t** argv) {
    std::size_t used = 0;
    const std::size_t count =
        argc < 0 ? 0 : static_cast<std::size_t>(argc) < line_units / 2 ? static_cast<std::size_t>(argc)
                                                                        : line_units / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const wchar_t* text = argv[i];
        const auto units = static_cast<int>(std::wcslen(text));
        char* out = argument_bytes + used;
        const int room = static_cast<int>(sizeof argument_bytes - used - 1);
        int n = units == 0 ? 0 : in_ansi(text, units, out, room);
        utf8_vector[i] = units > 0 && n == 0;
        if (utf8_vector[i]) {
            // A lone surrogate, which no UTF-8 holds, becomes U+FFFD here;
            // the archive is still opened by its own UTF-16 name.
            n = WideCharToMultiByte(CP_UTF8, 0, text, units, out, room, nullptr, nullptr);
            if (n < 0) n = 0;
        }
        out[n] = '\0';
        used += static_cast<std::size_t>(n) + 1;
        byte_vector[i] = out;
        wide_vector[i] = text;
    }
    byte_vector[count] = nullptr;
    argument_count = count;
    return byte_vector;
}

const wchar_t* wide_argument(const char* bytes) {
    for (std::size_t i = 0; i < argument_count; ++i) {
        if (byte_vector[i] == bytes) return wide_vector[i];
    }
    return nullptr;
}

bool is_utf8_argument(const char* bytes) {
    for (std::size_t i = 0; i < argument_count; ++i) {
        if (byte_vector[i] == bytes) return utf8_vector[i];
    }
    return false;
}

}  // namespace platform
