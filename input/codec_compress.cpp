// compress (.Z): LZW as compress writes it, decoded here (no distribution
// ships a small LZW library). A header of 1F 9D and a byte of the largest
// code width (9 to 16 bits) and block mode, then codes of 9 bits upwards,
// least significant bit first, read in groups of eight: where the width
// grows, or block mode's clear code empties the table, the rest of the
// group is padding. The form has no end marker and no checksum: it ends at
// the end of the input; a code that names no entry yet is damage.
#include <cstdint>
#include <cstring>
#include <new>

#include "input/codec.h"

namespace platform::decompress {

namespace {

constexpr unsigned first_width = 9;
constexpr unsigned widest = 16;
constexpr unsigned clear_code = 256;
constexpr unsigned block_mode = 0x80;
constexpr unsigned width_bits = 0x1f;
constexpr std::size_t entries = std::size_t{1} << widest;

struct lzw_state {
    bool header_read;
    bool clears;  // block mode
    unsigned max_width;
    unsigned width;
    std::uint32_t max_code;      // the last code of this width
    std::uint32_t table_end;     // one past the largest code the table may hold
    std::uint32_t next_entry;
    std::int32_t previous;       // the code before, -1 before the first
    unsigned char first_byte;    // of the string decoded last
    std::uint32_t bits;
    unsigned bit_count;
    unsigned codes_in_group;     // of this width, modulo 8
    std::uint32_t padding;       // bits still to pass over
    // A string comes out backwards: it is built at the end of `string`
    // and handed out from `string_at`.
    std::size_t string_at;
    std::uint16_t prefix[entries];
    unsigned char suffix[entries];
    unsigned char string[entries];
};

bool lzw_begin(void*& state) {
    auto* s = static_cast<lzw_state*>(state);
    if (s == nullptr) {
        s = new (std::nothrow) lzw_state;
        if (s == nullptr) return false;
        state = s;
    }
    s->header_read = false;
    s->bits = 0;
    s->bit_count = 0;
    s->codes_in_group = 0;
    s->padding = 0;
    s->string_at = entries;
    s->previous = -1;
    return true;
}

// The first code of a new width: what is left of the group is padding.
void end_group(lzw_state* s) {
    s->padding = (8 - s->codes_in_group) % 8 * s->width;
    s->codes_in_group = 0;
}

void set_width(lzw_state* s, unsigned width) {
    s->width = width;
    s->max_code = width == s->max_width ? s->table_end : (std::uint32_t{1} << width) - 1;
}

// Decodes one code into the string; false for a code the table cannot hold.
bool decode(lzw_state* s, std::uint32_t code) {
    if (s->previous < 0) {
        if (code >= clear_code) return false;
        s->first_byte = static_cast<unsigned char>(code);
        s->string[--s->string_at] = s->first_byte;
        s->previous = static_cast<std::int32_t>(code);
        return true;
    }
    const std::uint32_t given = code;
    std::size_t at = entries;
    if (code >= s->next_entry) {
        // The entry this code makes itself: the string before and its own
        // first byte.
        if (code > s->next_entry) return false;
        s->string[--at] = s->first_byte;
        code = static_cast<std::uint32_t>(s->previous);
    }
    while (code >= clear_code) {
        if (at == 0) return false;
        s->string[--at] = s->suffix[code];
        code = s->prefix[code];
    }
    if (at == 0) return false;
    s->first_byte = static_cast<unsigned char>(code);
    s->string[--at] = s->first_byte;
    s->string_at = at;
    if (s->next_entry < s->table_end) {
        s->prefix[s->next_entry] = static_cast<std::uint16_t>(s->previous);
        s->suffix[s->next_entry] = s->first_byte;
        ++s->next_entry;
    }
    s->previous = static_cast<std::int32_t>(given);
    return true;
}

step lzw_run(void* state, const unsigned char*& in, std::size_t& in_left,
             unsigned char*& out, std::size_t& out_left) {
    auto* s = static_cast<lzw_state*>(state);
    if (!s->header_read) {
        if (in_left < 3) return in == nullptr ? step::damaged : step::going;
        const unsigned flags = in[2];
        s->max_width = flags & width_bits;
        if (s->max_width < first_width || s->max_width > widest) return step::damaged;
        s->clears = (flags & block_mode) != 0;
        s->table_end = std::uint32_t{1} << s->max_width;
        s->next_entry = s->clears ? clear_code + 1 : clear_code;
        set_width(s, first_width);
        in += 3;
        in_left -= 3;
        s->header_read = true;
    }
    for (;;) {
        if (s->string_at < entries) {
            std::size_t n = entries - s->string_at;
            if (n > out_left) n = out_left;
            std::memcpy(out, s->string + s->string_at, n);
            s->string_at += n;
            out += n;
            out_left -= n;
            if (s->string_at < entries) return step::going;
        }
        if (s->next_entry > s->max_code && s->width < s->max_width) {
            end_group(s);
            set_width(s, s->width + 1);
        }
        // Padding first, then bits enough for a code.
        while (s->padding > 0 || s->bit_count < s->width) {
            if (s->bit_count > 0 && s->padding > 0) {
                const unsigned n = s->padding < s->bit_count ? s->padding : s->bit_count;
                s->bits >>= n;
                s->bit_count -= n;
                s->padding -= n;
                continue;
            }
            if (in_left == 0) {
                // The end of the input ends the stream; the bits of a last
                // code cut short are dropped, as compress drops them.
                return in == nullptr ? step::member_end : step::going;
            }
            s->bits |= std::uint32_t{*in++} << s->bit_count;
            s->bit_count += 8;
            --in_left;
        }
        const std::uint32_t code = s->bits & ((std::uint32_t{1} << s->width) - 1);
        s->bits >>= s->width;
        s->bit_count -= s->width;
        s->codes_in_group = (s->codes_in_group + 1) % 8;
        if (code == clear_code && s->clears) {
            // An empty table; the next code's entry is one nothing names.
            end_group(s);
            set_width(s, first_width);
            s->next_entry = clear_code;
            continue;
        }
        if (!decode(s, code)) return step::damaged;
    }
}

void lzw_finish(void* state) { delete static_cast<lzw_state*>(state); }

}  // namespace

const codec compress_codec{lzw_begin, lzw_run, lzw_finish};

}  // namespace platform::decompress
