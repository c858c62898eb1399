// The POSIX host's standard output: large writes to a file or a pipe; on a
// terminal, names in caret form and, in a UTF-8 locale, the texts in UTF-8
// and Shift_JIS and EUC-JP names in their UTF-8 form.
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/linux/host.h"

namespace platform {

namespace {

constexpr std::size_t output_buffer_size = 64 * 1024;

char output_buffer[output_buffer_size];
std::size_t output_used = 0;
bool output_failed = false;
bool output_is_terminal = false;
bool terminal_is_utf8 = false;  // a terminal in a UTF-8 locale

// Converts the system's Shift_JIS texts for a terminal in a UTF-8 locale;
// unset for every other output, and where the C library lacks the
// conversion (the texts then go out as they are).
const iconv_t no_conversion = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
iconv_t text_to_utf8 = no_conversion;

bool flush_output() {
    if (output_failed) return false;
    if (output_used == 0) return true;
    const bool ok = write_all(STDOUT_FILENO, output_buffer, output_used);
    output_used = 0;
    if (!ok) output_failed = true;
    return ok;
}

void append_output(const char* bytes, std::size_t count) {
    while (count > 0) {
        std::size_t n = output_buffer_size - output_used;
        if (n > count) n = count;
        std::memcpy(output_buffer + output_used, bytes, n);
        output_used += n;
        bytes += n;
        count -= n;
        if (output_used == output_buffer_size && !flush_output()) end_run(1);
    }
}

// A name on a terminal: its bytes as they stand, but a control byte (which
// no Shift_JIS or UTF-8 character holds) in caret form, "^[" for ESC and
// "^?" for DEL, so that a name can neither send the terminal a command nor
// start a line of its own. A UTF-8 terminal takes the characters U+0080 to
// U+009F (C2 80 to C2 9F) as controls too, U+009B as the start of a command
// as ESC [ is; there they are shown as "<U+009B>".
void append_shown_name(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (output_buffer_size - output_used < 8 && !flush_output()) end_run(1);
        const auto b = static_cast<unsigned char>(bytes[i]);
        const auto next = i + 1 < count ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        if (b < 0x20 || b == 0x7F) {
            output_buffer[output_used++] = '^';
            output_buffer[output_used++] = b == 0x7F ? '?' : static_cast<char>(b + 0x40);
        } else if (terminal_is_utf8 && b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            static const char digits[] = "0123456789ABCDEF";
            std::memcpy(output_buffer + output_used, "<U+00", 5);
            output_buffer[output_used + 5] = digits[next >> 4];
            output_buffer[output_used + 6] = digits[next & 0xF];
            output_buffer[output_used + 7] = '>';
            output_used += 8;
            ++i;
        } else {
            output_buffer[output_used++] = bytes[i];
        }
    }
}

// A name read as Shift_JIS or EUC-JP reads in its UTF-8 form on a UTF-8
// terminal, as it stands on disk; static, as names are large.
char name_form[3 * 1024 * 1024];

void append_name(const char* bytes, std::size_t count, output_kind kind) {
    const name_encoding encoding = kind == output_kind::shift_jis_name ? name_encoding::shift_jis
                                   : kind == output_kind::euc_jp_name  ? name_encoding::euc_jp
                                                                       : name_encoding::native;
    const std::size_t made = terminal_is_utf8
                                 ? utf8_form(bytes, count, encoding, name_form, sizeof name_form)
                                 : no_utf8_form;
    if (made == no_utf8_form) {
        append_shown_name(bytes, count);
    } else {
        append_shown_name(name_form, made);
    }
}

// The system's texts in UTF-8. A byte that starts no Shift_JIS character
// goes out as it is.
void append_converted(const char* bytes, std::size_t count) {
    // iconv takes its input as non-const; it only reads it.
    char* in = const_cast<char*>(bytes);
    std::size_t left = count;
    while (left > 0) {
        char* out = output_buffer + output_used;
        std::size_t room = output_buffer_size - output_used;
        const std::size_t done = ::iconv(text_to_utf8, &in, &left, &out, &room);
        const int error = errno;
        output_used = output_buffer_size - room;
        if (done != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) {
            if (!flush_output()) end_run(1);
            continue;
        }
        append_output(in, 1);
        ++in;
        --left;
    }
}

}  // namespace

void start_output() {
    output_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    // Only a terminal in a UTF-8 locale gets the texts converted.
    terminal_is_utf8 = output_is_terminal && utf8_locale();
    if (terminal_is_utf8 && text_to_utf8 == no_conversion) {
        text_to_utf8 = ::iconv_open("UTF-8", "CP932");
    }
}

bool finish_output() {
    const bool ok = flush_output();
    output_failed = false;
    return ok;
}

void write_output(const char* bytes, std::size_t count, output_kind kind) {
    if (output_failed) return;
    if (!output_is_terminal) {
        append_output(bytes, count);
        return;
    }
    if (kind != output_kind::text) {
        append_name(bytes, count, kind);
    } else if (terminal_is_utf8 && text_to_utf8 != no_conversion) {
        append_converted(bytes, count);
    } else {
        append_output(bytes, count);
    }
    // Someone watching a terminal sees each line as it comes; a file or a
    // pipe gets large writes.
    if (count > 0 && bytes[count - 1] == '\n' && !flush_output()) end_run(1);
}

}  // namespace platform
