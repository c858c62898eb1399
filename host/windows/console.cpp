// The Windows host's standard output: text mode as on DOS for a file or a
// pipe, characters for a console so that the Japanese texts read right
// whatever the console's code page.
#include <cstring>
#include <cwchar>

#include "host/windows/host.h"

namespace platform {

bool output_failed = false;
bool output_is_console = false;
bool output_is_character = false;
HANDLE output_handle = INVALID_HANDLE_VALUE;
// The code page names are read in (the ANSI code page, found at the start
// of the run).
UINT name_code_page = CP_ACP;

namespace {

constexpr std::size_t output_buffer_size = 64 * 1024;
char output_buffer[output_buffer_size];
std::size_t output_used = 0;

// What a console is given: characters, so that the Japanese texts read
// right whatever the console's code page. Each piece converted is at most
// a quarter of the buffer, and gives at most one character a byte.
constexpr std::size_t console_capacity = 4096;
constexpr std::size_t console_piece = console_capacity / 4;
wchar_t console_buffer[console_capacity];
std::size_t console_used = 0;

// The code page the system's texts are held in.
constexpr UINT text_code_page = 932;

bool write_console(const wchar_t* text, std::size_t count) {
    while (count > 0) {
        DWORD written = 0;
        if (WriteConsoleW(output_handle, text, static_cast<DWORD>(count), &written,
                          nullptr) == 0 ||
            written == 0) {
            return false;
        }
        text += written;
        count -= written;
    }
    return true;
}

}  // namespace

bool flush_output() {
    if (output_failed) return false;
    bool ok = true;
    if (output_used > 0) ok = write_all(output_handle, output_buffer, output_used);
    if (console_used > 0) ok = write_console(console_buffer, console_used) && ok;
    output_used = 0;
    console_used = 0;
    if (!ok) output_failed = true;
    return ok;
}

namespace {

// Text mode as on DOS: a carriage return before every line feed, and no
// other byte touched (0x1A and 0x5C inside Shift_JIS pass as they are).
void append_output(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (output_buffer_size - output_used < 2 && !flush_output()) end_run(1);
        if (bytes[i] == '\n') output_buffer[output_used++] = '\r';
        output_buffer[output_used++] = bytes[i];
    }
}

// The longest start of `bytes`, at most `limit` of them, that ends on a
// character boundary in `code_page`.
std::size_t whole_characters(const char* bytes, std::size_t count, std::size_t limit,
                             UINT code_page) {
    if (count <= limit) return count;
    std::size_t n = limit;
    if (code_page == euc_jp_code_page) {
        // Every byte above 0x7F starts a character of two (the names read
        // so hold no three-byte ones).
        std::size_t i = 0;
        while (i < limit) {
            const std::size_t step = static_cast<unsigned char>(bytes[i]) > 0x7F ? 2 : 1;
            if (i + step > limit) break;
            i += step;
        }
        return i > 0 ? i : limit;
    }
    if (code_page == CP_UTF8) {
        // Back to the start of the character the limit falls in.
        std::size_t back = 0;
        while (back < 3 && n > 1 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) {
            --n;
            ++back;
        }
        return n;
    }
    std::size_t i = 0;
    for (;;) {
        const std::size_t step =
            IsDBCSLeadByteEx(code_page, static_cast<BYTE>(bytes[i])) != 0 ? 2 : 1;
        if (i + step > limit) return i > 0 ? i : limit;
        i += step;
    }
}

void console_put(wchar_t a, wchar_t b) {
    if (console_capacity - console_used < 2 && !flush_output()) end_run(1);
    console_buffer[console_used++] = a;
    console_buffer[console_used++] = b;
}

// Bytes of `code_page` onto the console. A line feed of the system's texts
// ends a line with CR LF; in a name, a control byte (which no character of
// the code pages used holds) is shown in caret form, "^[" for ESC and "^?"
// for DEL, and a character U+0080 to U+009F as "<U+009B>", so that a name
// can neither drive the console nor start a line.
void append_console(const char* bytes, std::size_t count, UINT code_page, bool is_name) {
    std::size_t i = 0;
    while (i < count) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (is_name && (b < 0x20 || b == 0x7F)) {
            console_put(L'^', b == 0x7F ? L'?' : static_cast<wchar_t>(b + 0x40));
            ++i;
            continue;
        }
        if (!is_name && b == '\n') {
            console_put(L'\r', L'\n');
            ++i;
            continue;
        }
        std::size_t run = i;
        while (run < count) {
            const auto c = static_cast<unsigned char>(bytes[run]);
            if (is_name ? (c < 0x20 || c == 0x7F) : c == '\n') break;
            ++run;
        }
        const std::size_t n = whole_characters(bytes + i, run - i, console_piece, code_page);
        wchar_t piece[console_piece];
        const int made = MultiByteToWideChar(code_page, 0, bytes + i, static_cast<int>(n),
                                             piece, static_cast<int>(console_piece));
        for (int k = 0; k < made; ++k) {
            // Room for an escape, and for a surrogate pair to stay together.
            if (console_capacity - console_used < 8 && !flush_output()) end_run(1);
            const wchar_t c = piece[k];
            if (is_name && c >= 0x80 && c <= 0x9F) {
                // A C1 control, as a terminal behind the console may act on
                // it (U+009B starts a command as ESC [ does).
                static const wchar_t digits[] = L"0123456789ABCDEF";
                const wchar_t escape[] = {L'<', L'U', L'+', L'0', L'0',
                                          digits[c >> 4], digits[c & 0xF], L'>'};
                std::wmemcpy(console_buffer + console_used, escape, 8);
                console_used += 8;
            } else {
                console_buffer[console_used++] = c;
            }
        }
        i += n;
    }
}

// A UTF-8 or EUC-JP name (`code_page`) in the ANSI code page, as the file
// system there reads names, when each of its characters has a form there;
// false when one has not (or the bytes do not convert), for the name to go
// out as its stored bytes.
bool append_in_ansi(const char* bytes, std::size_t count, UINT code_page, bool write) {
    if (name_code_page == code_page) return false;
    wchar_t wide[console_piece];
    char narrow[console_piece * 3];  // three bytes a character in UTF-8
    std::size_t i = 0;
    while (i < count) {
        const std::size_t n = whole_characters(bytes + i, count - i, console_piece, code_page);
        const int w = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes + i,
                                          static_cast<int>(n), wide, console_piece);
        if (w <= 0) return false;
        // A UTF-8 ANSI code page holds every character, and takes neither
        // flag nor default (an EUC-JP name gets there).
        const bool to_utf8 = name_code_page == CP_UTF8;
        BOOL used_default = FALSE;
        const int m = WideCharToMultiByte(CP_ACP, to_utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, w,
                                          narrow, sizeof narrow, nullptr,
                                          to_utf8 ? nullptr : &used_default);
        if (m <= 0 || used_default != FALSE) return false;
        if (write) append_output(narrow, static_cast<std::size_t>(m));
        i += n;
    }
    return true;
}

}  // namespace

void write_output(const char* bytes, std::size_t count, output_kind kind) {
    if (output_failed) return;
    // An argument the ANSI code page could not hold was given as UTF-8.
    if (kind == output_kind::name && is_utf8_argument(bytes)) kind = output_kind::utf8_name;
    const UINT code_page = kind == output_kind::text             ? text_code_page
                           : kind == output_kind::utf8_name      ? CP_UTF8
                           : kind == output_kind::shift_jis_name ? 932
                           : kind == output_kind::euc_jp_name    ? euc_jp_code_page
                                                                 : name_code_page;
    if (output_is_console) {
        append_console(bytes, count, code_page, kind != output_kind::text);
    } else if ((kind != output_kind::utf8_name && kind != output_kind::euc_jp_name) ||
               !append_in_ansi(bytes, count, code_page, false)) {
        // A file or a pipe gets a Shift_JIS name, and one of no known
        // encoding, as stored.
        append_output(bytes, count);
    } else {
        append_in_ansi(bytes, count, code_page, true);
    }
    // Someone watching a console sees each line as it comes; a file or a
    // pipe gets large writes.
    if (output_is_character && count > 0 && bytes[count - 1] == '\n' && !flush_output()) {
        end_run(1);
    }
}

}  // namespace platform
