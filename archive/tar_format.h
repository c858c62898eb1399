// The tar format in one place: the layout of a header block, its checksum,
// the number forms its fields and records hold, and the test of a path
// component that could climb out of the current directory. Portable: the
// input layer (to tell a tar from a compressed stream) and the hosts (to
// check the names they are given) use these too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace archive {

constexpr std::size_t block_size = 512;

// The one buffer a command reads every header and data block into.
struct block {
    unsigned char bytes[block_size];
};

// Header fields, by offset and width. Every header is read for its name and
// its three numbers; the mode is taken where it reads as one. The type
// flag, link name, magic, prefix and old GNU sparse map only count in a
// writer's header (one with its magic and a checksum that matches).
constexpr std::size_t name_offset = 0;
constexpr std::size_t name_length = 100;
constexpr std::size_t mode_offset = 100;
constexpr std::size_t mode_length = 8;
constexpr std::size_t size_offset = 124;
constexpr std::size_t size_length = 12;
constexpr std::size_t mtime_offset = 136;
constexpr std::size_t mtime_length = 12;
constexpr std::size_t checksum_offset = 148;
constexpr std::size_t checksum_length = 8;
constexpr std::size_t typeflag_offset = 156;
constexpr std::size_t link_name_offset = 157;
constexpr std::size_t link_name_length = 100;
constexpr std::size_t magic_offset = 257;
constexpr std::size_t magic_length = 8;   // magic and version together
constexpr std::size_t prefix_offset = 345;
constexpr std::size_t prefix_length = 155;

// The old GNU sparse header ('S'): four map entries, each an offset and a
// size field, then the flag that extension blocks follow and the real size.
// An extension block holds 21 entries and its own flag at 504.
constexpr std::size_t old_gnu_number_length = 12;
constexpr std::size_t old_gnu_entry_size = 2 * old_gnu_number_length;
constexpr std::size_t old_gnu_map_offset = 386;
constexpr std::size_t old_gnu_map_entries = 4;
constexpr std::size_t old_gnu_extended_offset = 482;
constexpr std::size_t old_gnu_real_size_offset = 483;
constexpr std::size_t old_gnu_real_size_length = 12;
constexpr std::size_t old_gnu_extension_entries = 21;
constexpr std::size_t old_gnu_extension_flag_offset = 504;

// The magic of a POSIX (ustar) and of a GNU header, and none at all (a V7
// header: the magic and version all NUL).
bool has_posix_magic(const unsigned char* header);
bool has_gnu_magic(const unsigned char* header);
bool has_no_magic(const unsigned char* header);

// Whether the checksum field matches the block: the sum of its 512 bytes
// with the field itself counted as eight spaces, over unsigned or (as some
// old writers made it) signed bytes. The field is read as any number field.
bool checksum_matches(const unsigned char* header);

constexpr bool is_octal_digit(unsigned char c) { return c >= '0' && c <= '7'; }

// White space as a formatted scan skips it: space, tab, line feed, vertical
// tab, form feed, carriage return.
constexpr bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bytes of a field up to its first NUL, all of them when it has none.
inline std::size_t bounded_length(const unsigned char* field, std::size_t length) {
    const void* nul = std::memchr(field, 0, length);
    return nul == nullptr ? length
                          : static_cast<std::size_t>(
                                static_cast<const unsigned char*>(nul) - field);
}

// The GNU base-256 form: every bit of the field but the top marker bit, as a
// big-endian two's complement number whose sign is bit 6 of the first byte.
// Values beyond 64 bits saturate.
std::int64_t scan_base256(const unsigned char* field, std::size_t length);

// A number field read leniently, as the header scan reads it: up to the
// field's first NUL, white space, an optional sign directly followed by a
// digit, then octal digits up to the first other byte (wrapping in 64
// bits: any number of digits is defined behaviour); or base-256 when the
// first byte has its high bit set. A field with no number gives 0. Inline:
// every header is read for three.
inline std::int64_t scan_number_field(const unsigned char* field, std::size_t length) {
    if (length == 0) return 0;
    if ((field[0] & 0x80) != 0) return scan_base256(field, length);
    length = bounded_length(field, length);
    std::size_t i = 0;
    while (i < length && is_blank(field[i])) ++i;
    bool negative = false;
    if (i < length && (field[i] == '+' || field[i] == '-')) {
        if (i + 1 >= length || !is_octal_digit(field[i + 1])) return 0;
        negative = field[i] == '-';
        ++i;
    }
    std::uint64_t value = 0;
    for (; i < length && is_octal_digit(field[i]); ++i) {
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (negative) value = 0 - value;
    return static_cast<std::int64_t>(value);
}

// A number field read strictly: spaces, one to 21 octal digits (so that the
// value stays below 2^63), then only spaces and NULs. False for anything
// else. Inline: every header's mode is read this way.
inline bool parse_octal_field(const unsigned char* field, std::size_t length,
                              std::uint64_t& value) {
    std::size_t i = 0;
    while (i < length && field[i] == ' ') ++i;
    const std::size_t first = i;
    std::uint64_t v = 0;
    for (; i < length && is_octal_digit(field[i]); ++i) {
        v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (i == first || i - first > 21) return false;
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return false;
    }
    value = v;
    return true;
}

// Whether a field holds a number as an old writer's header holds one:
// base-256 (its first byte 0x80, or 0xFF below zero), or white space, an
// optional sign, octal digits, and nothing but spaces and NULs behind them.
bool holds_number_field(const unsigned char* field, std::size_t length);

// The mode field as permission bits (0777), read strictly; false (no mode)
// where it does not read.
inline bool scan_mode_field(const unsigned char* field, std::size_t length,
                            std::uint32_t& mode) {
    std::uint64_t value;
    if (!parse_octal_field(field, length, value)) return false;
    mode = static_cast<std::uint32_t>(value & 0777);
    return true;
}

constexpr bool is_decimal_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decimal numbers (pax records, sparse maps) saturate here: any value of
// 2^63 or more reads as this, which no int64 holds, and each caller says
// what such a value means to it.
constexpr std::uint64_t decimal_too_large = std::uint64_t{1} << 63;

constexpr std::uint64_t add_decimal_digit(std::uint64_t value, unsigned char digit) {
    const unsigned d = static_cast<unsigned>(digit - '0');
    if (value > (decimal_too_large - d) / 10) return decimal_too_large;
    return value * 10 + d;
}

// Decimal digits only, at least one; the value saturated as above.
bool parse_decimal(const unsigned char* text, std::size_t length, std::uint64_t& value);

// Path components. A name is refused, never rewritten, when a component is
// "..": such a name could climb out of the current directory. `C` is the
// unit of the name (char here, wchar_t on a host with UTF-16 names).
template <class C>
constexpr bool is_dot_dot(const C* component, std::size_t length) {
    return length == 2 && component[0] == C('.') && component[1] == C('.');
}

// A component that names no step: "" (between two separators) or ".".
template <class C>
constexpr bool is_dot_or_empty(const C* component, std::size_t length) {
    return length == 0 || (length == 1 && component[0] == C('.'));
}

// Whether `c` is one of the NUL-terminated `separators`.
bool is_separator(char c, const char* separators);

// True when a component of `path`, split at any of `separators`, is "..".
bool climbs_out(const char* path, const char* separators);

}  // namespace archive
