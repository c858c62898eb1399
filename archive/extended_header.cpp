// Telling a writer's header from any other block, and reading what GNU long
// names and pax records say about the entry behind them.
#include "archive/extended_header.h"

#include <cstring>
#include <string_view>

#include "archive/sparse.h"
#include "archive/tar_reader.h"

namespace archive {

namespace {

// Keeps a name value up to its first NUL; an empty one is ignored.
bool keep_name(const unsigned char* value, std::size_t length, char* storage,
               const char*& name, std::size_t& size) {
    const std::size_t kept = bounded_length(value, length);
    if (kept == 0) return false;
    std::memcpy(storage, value, kept);
    storage[kept] = '\0';
    name = storage;
    size = kept;
    return true;
}

constexpr std::uint64_t two_to_63 = decimal_too_large;

// A `size` value: decimal digits only.
bool parse_size(const unsigned char* text, std::size_t length,
                std::int64_t& size) {
    std::uint64_t value;
    if (!parse_decimal(text, length, value)) return false;
    size = value >= two_to_63 ? INT64_MAX : static_cast<std::int64_t>(value);
    return true;
}

// An `mtime` value: an optional sign, digits, and optionally "." and more
// digits. The seconds are rounded down, so -1.5 is -2.
bool parse_mtime(const unsigned char* text, std::size_t length,
                 std::int64_t& mtime) {
    std::size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t first_digit = i;
    std::uint64_t whole = 0;
    for (; i < length && is_decimal_digit(text[i]); ++i) {
        whole = add_decimal_digit(whole, text[i]);
    }
    if (i == first_digit) return false;
    bool fraction = false;
    if (i < length) {
        if (text[i] != '.' || i + 1 == length) return false;
        for (++i; i < length; ++i) {
            if (!is_decimal_digit(text[i])) return false;
            if (text[i] != '0') fraction = true;
        }
    }
    if (!negative) {
        mtime = whole >= two_to_63 ? INT64_MAX : static_cast<std::int64_t>(whole);
        return true;
    }
    // Below zero, a fraction takes the time one second further down.
    const std::uint64_t magnitude = whole + (fraction ? 1 : 0);
    mtime = magnitude >= two_to_63 ? INT64_MIN
                                   : -static_cast<std::int64_t>(magnitude);
    return true;
}

bool key_is(const unsigned char* key, std::size_t length, const char* name) {
    return length == std::strlen(name) && std::memcmp(key, name, length) == 0;
}

// Records "LEN KEY=VALUE\n", LEN counting the whole record. The first one
// that does not parse ends the reading; those before it count.
void apply_pax_records_to_pending(tar_reader& reader, const unsigned char* data,
                                  std::size_t size) {
    extended_values& values = reader.pending;
    sparse_map& map = reader.sparse;
    bool has_path = false;
    bool has_link_path = false;
    bool has_sparse_name = false;
    bool binary = false;
    std::size_t at = 0;
    while (at < size) {
        std::size_t p = at;
        std::uint64_t length = 0;
        while (p < size && is_decimal_digit(data[p])) length = add_decimal_digit(length, data[p++]);
        if (p == at || p == size || data[p] != ' ') break;
        if (length > size - at) break;
        const std::size_t end = at + static_cast<std::size_t>(length);
        const std::size_t key = p + 1;
        if (key >= end || data[end - 1] != '\n') break;
        const void* equals = std::memchr(data + key, '=', end - 1 - key);
        if (equals == nullptr) break;
        const std::size_t key_length = static_cast<std::size_t>(
            static_cast<const unsigned char*>(equals) - (data + key));
        const unsigned char* value = data + key + key_length + 1;
        const std::size_t value_length = end - 1 - (key + key_length + 1);
        const unsigned char* k = data + key;

        if (key_is(k, key_length, "path")) {
            if (keep_name(value, value_length, reader.path, values.path,
                          values.path_size)) {
                has_path = true;
            }
        } else if (key_is(k, key_length, "linkpath")) {
            if (keep_name(value, value_length, reader.link_path, values.link_path,
                          values.link_path_size)) {
                has_link_path = true;
            }
        } else if (key_is(k, key_length, "size")) {
            if (parse_size(value, value_length, values.size)) values.has_size = true;
        } else if (key_is(k, key_length, "mtime")) {
            if (parse_mtime(value, value_length, values.mtime)) values.has_mtime = true;
        } else if (key_is(k, key_length, "hdrcharset")) {
            if (value_length == 6 && std::memcmp(value, "BINARY", 6) == 0) binary = true;
        } else if (key_is(k, key_length, "GNU.sparse.name")) {
            if (keep_name(value, value_length, reader.sparse_name, values.sparse_name,
                          values.sparse_name_size)) {
                has_sparse_name = true;
            }
        } else if (key_is(k, key_length, "GNU.sparse.size") ||
                   key_is(k, key_length, "GNU.sparse.realsize")) {
            if (parse_size(value, value_length, values.sparse_size)) {
                values.has_sparse_size = true;
            }
        } else if (key_is(k, key_length, "GNU.sparse.offset")) {
            // 0.0: offsets and sizes in turn, each record one number.
            values.has_sparse_extents = true;
            if (values.sparse_offset_pending ||
                !parse_map_number(value, value_length, values.sparse_offset)) {
                spoil_sparse_map(map);
            }
            values.sparse_offset_pending = true;
        } else if (key_is(k, key_length, "GNU.sparse.numbytes")) {
            values.has_sparse_extents = true;
            std::int64_t extent_size;
            if (!values.sparse_offset_pending ||
                !parse_map_number(value, value_length, extent_size)) {
                spoil_sparse_map(map);
            } else {
                add_sparse_extent(map, values.sparse_offset, extent_size);
            }
            values.sparse_offset_pending = false;
        } else if (key_is(k, key_length, "GNU.sparse.map")) {
            values.has_sparse_map = true;
            add_sparse_map_text(map, value, value_length);
        } else if (key_is(k, key_length, "GNU.sparse.major")) {
            values.has_sparse_version = true;
            values.sparse_major_1 = value_length == 1 && value[0] == '1';
        } else if (key_is(k, key_length, "GNU.sparse.minor")) {
            values.has_sparse_version = true;
            values.sparse_minor_0 = value_length == 1 && value[0] == '0';
        }
        at = end;
    }
    // Only this header's own records say how its names are encoded.
    if (has_path) values.path_is_utf8 = !binary;
    if (has_link_path) values.link_path_is_utf8 = !binary;
    if (has_sparse_name) values.sparse_name_is_utf8 = !binary;
}

}  // namespace

bool is_writers_header(const block& header, bool gnu_only) {
    const bool magic = has_gnu_magic(header.bytes) || (!gnu_only && has_posix_magic(header.bytes));
    return magic && checksum_matches(header.bytes);
}

sparse_form sparse_form_of(const extended_values& values) {
    if (values.has_sparse_version) {
        return values.sparse_major_1 && values.sparse_minor_0 ? sparse_form::pax_1_0
                                                              : sparse_form::unknown;
    }
    if (values.has_sparse_map) return sparse_form::pax_0_1;
    if (values.has_sparse_extents) return sparse_form::pax_0_0;
    return sparse_form::none;
}

block_role role_of(const block& header) {
    const bool posix = has_posix_magic(header.bytes);
    if (!posix && !has_gnu_magic(header.bytes)) return block_role::plain;
    block_role role = block_role::plain;
    switch (header.bytes[typeflag_offset]) {
        case 'L': role = block_role::long_name; break;
        case 'K': role = block_role::long_link; break;
        case 'x': role = block_role::pax; break;
        case 'g': role = block_role::pax_global; break;
        default:
            // GNU headers keep other data where ustar has its prefix.
            if (posix && header.bytes[prefix_offset] != 0) role = block_role::prefixed;
            break;
    }
    if (role == block_role::plain || !checksum_matches(header.bytes)) {
        return block_role::plain;
    }
    return role;
}

namespace {

// Reads past the data of a pax header too large to hold, looking in it for
// the records without which the entry's data would be read wrong: its size
// and its sparse map. Where one stands, the entry's layout is lost.
fault read_past_oversized_pax(tar_reader& reader, std::int64_t size) {
    constexpr std::size_t overlap = 15;  // a key cut between two pieces
    const std::size_t most = extended_storage_size - overlap;
    unsigned char* const data = reader.extended_data;
    std::uint64_t remaining =
        (static_cast<std::uint64_t>(size) + block_size - 1) / block_size * block_size;
    std::size_t kept = 0;
    while (remaining > 0) {
        const std::size_t piece = remaining < most ? static_cast<std::size_t>(remaining) : most;
        if (const fault f = read_data(reader.archive, data + kept, piece); f != fault::none) {
            return f;
        }
        remaining -= piece;
        const std::string_view text(reinterpret_cast<const char*>(data), kept + piece);
        if (text.find(" GNU.sparse.") != std::string_view::npos ||
            text.find(" size=") != std::string_view::npos) {
            reader.pending.layout_lost = true;
        }
        kept = kept + piece < overlap ? kept + piece : overlap;
        std::memmove(data, data + (text.size() - kept), kept);
    }
    return fault::none;
}

}  // namespace

fault read_extended_header_into_pending(tar_reader& reader, block_role role) {
    const std::int64_t size =
        scan_number_field(reader.buffer.bytes + size_offset, size_length);
    if (size > extended_data_limit) {
        // Too large to be a writer's: passed over, and nothing of it counts;
        // but a pax header is read for what would leave the data misread.
        if (role == block_role::pax) return read_past_oversized_pax(reader, size);
        return skip_data_blocks(reader.archive, size);
    }
    if (size <= 0) return fault::none;
    const std::size_t length = static_cast<std::size_t>(size);
    const std::size_t whole = (length + block_size - 1) / block_size * block_size;
    unsigned char* const data = reader.extended_data;
    if (const fault f = read_data(reader.archive, data, whole); f != fault::none) return f;
    extended_values& values = reader.pending;
    if (role == block_role::long_name) {
        keep_name(data, length, reader.long_name, values.long_name, values.long_name_size);
    } else if (role == block_role::long_link) {
        keep_name(data, length, reader.long_link, values.long_link, values.long_link_size);
    } else if (role == block_role::pax) {
        apply_pax_records_to_pending(reader, data, length);
    }
    // A 'g' is read and dropped.
    return fault::none;
}

}  // namespace archive
