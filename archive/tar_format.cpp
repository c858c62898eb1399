// The header checksum and the number forms of the tar format.
#include "archive/tar_format.h"

#include <cstring>

namespace archive {

namespace {

// Recognises tar headers by magic and checksum, and decodes the numbers and path components that
// entries carry. The checksum test reads its stored sum through scan_number_field, which hands a
// field with its high bit set to scan_base256. No state is kept between calls. The header tests
// index fixed offsets without a length, so they need a whole block.
const unsigned char posix_magic[6] = {'u', 's', 't', 'a', 'r', '\0'};
const unsigned char gnu_magic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

}  // namespace

std::int64_t scan_base256(const unsigned char* field, std::size_t length) {
    const bool negative = (field[0] & 0x40) != 0;
    const unsigned char fill = negative ? 0xFF : 0x00;
    constexpr std::int64_t most = INT64_MAX;
    constexpr std::int64_t least = INT64_MIN;

    // Starting from all ones keeps a negative field shorter than eight bytes negative: FF FE gives
    // -2.
    std::uint64_t value = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = field[i];
        // The marker bit becomes a copy of the sign.
        if (i == 0) byte = negative ? (byte | 0x80) : (byte & 0x7F);
        // In a 12-byte field this covers the first four bytes; the last eight make up the value.
        if (length - i > 8) {
            // Bytes above the low 64 bits must only extend the sign.
            if (byte != fill) return negative ? least : most;
            continue;
        }
        value = (value << 8) | byte;
    }
    // A positive field holding 2^63 passes the fill test but sets bit 63, so it saturates instead
    // of turning negative.
    const bool top_bit = (value >> 63) != 0;
    if (top_bit != negative) return negative ? least : most;
    return static_cast<std::int64_t>(value);
}


bool has_posix_magic(const unsigned char* header) {
    return std::memcmp(header + magic_offset, posix_magic, sizeof posix_magic) == 0;
}

bool has_gnu_magic(const unsigned char* header) {
    return std::memcmp(header + magic_offset, gnu_magic, sizeof gnu_magic) == 0;
}

bool has_no_magic(const unsigned char* header) {
    for (std::size_t i = 0; i < magic_length; ++i) {
        if (header[magic_offset + i] != 0) return false;
    }
    return true;
}

bool checksum_matches(const unsigned char* header) {
    // Bytes of 0x80 and above are what set the signed sum apart: each is 256
    // less there.
    std::uint32_t sum = checksum_length * ' ';
    std::uint32_t high = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        if (i == checksum_offset) {
            // Stops on the field's last byte, 155; the loop's own step then moves to 156.
            i += checksum_length - 1;
            continue;
        }
        sum += header[i];
        high += header[i] >> 7;
    }
    const std::int64_t stored = scan_number_field(header + checksum_offset, checksum_length);
    const std::int64_t unsigned_sum = sum;
    // With two bytes of 0x80 or above, the signed sum is 512 below the unsigned one.
    const std::int64_t signed_sum = unsigned_sum - 256 * std::int64_t{high};
    return stored == unsigned_sum || stored == signed_sum;
}

bool holds_number_field(const unsigned char* field, std::size_t length) {
    if (length == 0) return false;
    // Stricter than scan_number_field, which takes any first byte with the high bit set as
    // base-256.
    if (field[0] == 0x80 || field[0] == 0xFF) return true;
    std::size_t i = 0;
    while (i < length && is_blank(field[i])) ++i;
    if (i < length && (field[i] == '+' || field[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < length && is_octal_digit(field[i])) ++i;
    if (i == first) return false;
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return false;
    }
    return true;
}

bool parse_decimal(const unsigned char* text, std::size_t length, std::uint64_t& value) {
    if (length == 0) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_decimal_digit(text[i])) return false;
        // Once saturated, v stays at decimal_too_large whatever digits follow, so long input
        // cannot wrap.
        v = add_decimal_digit(v, text[i]);
    }
    value = v;
    return true;
}

bool is_separator(char c, const char* separators) {
    // strchr also finds the terminating NUL, so without the first test the end of a path would
    // count as a separator.
    return c != '\0' && std::strchr(separators, c) != nullptr;
}

bool climbs_out(const char* path, const char* separators) {
    const char* component = path;
    for (const char* p = path;; ++p) {
        // The NUL closes the last component too, so "a/.." is caught before the loop returns.
        if (*p == '\0' || is_separator(*p, separators)) {
            if (is_dot_dot(component, static_cast<std::size_t>(p - component))) return true;
            if (*p == '\0') return false;
            component = p + 1;
        }
    }
}

}  // namespace archive
