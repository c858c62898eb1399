// Telling a writer's header from any other block, and reading what GNU long
// names and pax records say about the entry behind them.
#include "archive/extended_header.h"

#include <cstring>

#include "archive/sparse.h"

namespace archive {

namespace {

constexpr std::size_t limit = static_cast<std::size_t>(extended_data_limit);

// One extended header's data, and the two names that may wait for their
// entry. Static: a name may take up to the whole 1 MiB, far too much for a
// stack, and pages never touched cost nothing.
alignas(block_size) unsigned char extended_data[limit];
char long_name_storage[limit + 1];
char path_storage[limit + 1];
char long_link_storage[limit + 1];
char link_path_storage[limit + 1];
char sparse_name_storage[limit + 1];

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
void apply_pax_records(const unsigned char* data, std::size_t size,
                       extended_values& values) {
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
            if (keep_name(value, value_length, path_storage, values.path,
                          values.path_size)) {
                has_path = true;
            }
        } else if (key_is(k, key_length, "linkpath")) {
            if (keep_name(value, value_length, link_path_storage, values.link_path,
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
            if (keep_name(value, value_length, sparse_name_storage, values.sparse_name,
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
            values.has_sparse_runs = true;
            if (values.sparse_offset_pending ||
                !parse_map_number(value, value_length, values.sparse_offset)) {
                spoil_sparse_map();
            }
            values.sparse_offset_pending = true;
        } else if (key_is(k, key_length, "GNU.sparse.numbytes")) {
            values.has_sparse_runs = true;
            std::int64_t run_size;
            if (!values.sparse_offset_pending ||
                !parse_map_number(value, value_length, run_size)) {
                spoil_sparse_map();
            } else {
                add_sparse_run(values.sparse_offset, run_size);
            }
            values.sparse_offset_pending = false;
        } else if (key_is(k, key_length, "GNU.sparse.map")) {
            values.has_sparse_map = true;
            add_sparse_map_text(value, value_length);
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
    if (binary) values.binary = true;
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
    if (values.has_sparse_runs) return sparse_form::pax_0_0;
    return sparse_form::none;
}

header_kind kind_of(const block& header) {
    const bool posix = has_posix_magic(header.bytes);
    if (!posix && !has_gnu_magic(header.bytes)) return header_kind::plain;
    header_kind kind = header_kind::plain;
    switch (header.bytes[typeflag_offset]) {
        case 'L': kind = header_kind::long_name; break;
        case 'K': kind = header_kind::long_link; break;
        case 'x': kind = header_kind::pax; break;
        case 'g': kind = header_kind::pax_global; break;
        default:
            // GNU headers keep other data where ustar has its prefix.
            if (posix && header.bytes[prefix_offset] != 0) kind = header_kind::prefixed;
            break;
    }
    if (kind == header_kind::plain || !checksum_matches(header.bytes)) {
        return header_kind::plain;
    }
    return kind;
}

void read_extended_header(platform::stream* archive, const block& header,
                          header_kind kind, extended_values& values) {
    const std::int64_t size =
        scan_number_field(header.bytes + size_offset, size_length);
    if (size > extended_data_limit) {
        // Too large to be a writer's: passed over, and nothing of it counts.
        skip_data_blocks(archive, size);
        return;
    }
    if (size <= 0) return;
    const std::size_t length = static_cast<std::size_t>(size);
    const std::size_t whole = (length + block_size - 1) / block_size * block_size;
    read_data(archive, extended_data, whole);
    if (kind == header_kind::long_name) {
        keep_name(extended_data, length, long_name_storage, values.long_name,
                  values.long_name_size);
    } else if (kind == header_kind::long_link) {
        keep_name(extended_data, length, long_link_storage, values.long_link,
                  values.long_link_size);
    } else if (kind == header_kind::pax) {
        apply_pax_records(extended_data, length, values);
    }
    // A 'g' is read and dropped.
}

}  // namespace archive
