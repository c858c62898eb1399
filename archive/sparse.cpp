// Gathering a sparse entry's map from its headers or its data, and checking
// it against the real size and the data the archive holds.
#include "archive/sparse.h"

#include "archive/entry_header.h"

namespace archive {

namespace {

constexpr std::int64_t most = INT64_MAX;

// A number of an old GNU map entry: strict octal, or base-256 not below 0.
bool old_gnu_number(const unsigned char* field, std::int64_t& value) {
    if ((field[0] & 0x80) != 0) {
        value = scan_number_field(field, old_gnu_number_length);
        return value >= 0 && value != most;
    }
    std::uint64_t v;
    if (!parse_octal_field(field, old_gnu_number_length, v)) return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

}  // namespace

void clear_sparse_map(sparse_map& map) {
    map.count = 0;
    map.spoilt = false;
    map.old_gnu_ended = false;
}

void spoil_sparse_map(sparse_map& map) { map.spoilt = true; }

void add_sparse_extent(sparse_map& map, std::int64_t offset, std::int64_t size) {
    if (map.count == sparse_extent_limit) {
        map.spoilt = true;
        return;
    }
    map.extents[map.count++] = sparse_extent{offset, size};
}

bool parse_map_number(const unsigned char* text, std::size_t length,
                      std::int64_t& value) {
    std::uint64_t v;
    if (!parse_decimal(text, length, v) || v >= decimal_too_large) return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

void add_sparse_map_text(sparse_map& map, const unsigned char* text, std::size_t length) {
    // An empty value is a map without extents: a file that is all hole.
    if (length == 0) return;
    std::size_t start = 0;
    bool have_offset = false;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != ',') continue;
        std::int64_t value;
        if (!parse_map_number(text + start, i - start, value)) {
            map.spoilt = true;
            return;
        }
        if (have_offset) add_sparse_extent(map, offset, value);
        else offset = value;
        have_offset = !have_offset;
        start = i + 1;
    }
    if (have_offset) map.spoilt = true;  // an offset without its size
}

void add_old_gnu_entries(sparse_map& map, const unsigned char* entries, std::size_t count) {
    for (std::size_t i = 0; i < count && !map.old_gnu_ended; ++i) {
        const unsigned char* entry = entries + old_gnu_entry_size * i;
        if (entry[0] == '\0') {
            map.old_gnu_ended = true;
            return;
        }
        std::int64_t offset;
        std::int64_t size;
        if (!old_gnu_number(entry, offset) ||
            !old_gnu_number(entry + old_gnu_number_length, size)) {
            map.spoilt = true;
            map.old_gnu_ended = true;
            return;
        }
        add_sparse_extent(map, offset, size);
    }
}

fault read_sparse_map_lines(platform::stream* archive, block& buffer,
                            std::int64_t data_size, sparse_map& map,
                            std::int64_t* taken) {
    *taken = 0;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool have_count = false;
    std::int64_t numbers_left = 0;  // offsets and sizes still to come
    bool have_offset = false;
    std::int64_t offset = 0;
    for (;;) {
        // The map must end inside the entry's data.
        if (*taken >= data_size) return fault::read_error;
        if (const fault f = read_data_block(archive, &buffer); f != fault::none) return f;
        *taken += static_cast<std::int64_t>(block_size);
        for (std::size_t i = 0; i < block_size; ++i) {
            const unsigned char c = buffer.bytes[i];
            if (is_decimal_digit(c)) {
                value = add_decimal_digit(value, c);
                if (value >= decimal_too_large) return fault::read_error;
                ++digits;
                continue;
            }
            if (c != '\n' || digits == 0) return fault::read_error;
            const auto number = static_cast<std::int64_t>(value);
            if (!have_count) {
                // Each extent takes two lines, four bytes at least: a count
                // the data cannot hold is a lie, told before it is read on.
                if (number > data_size / 4) return fault::read_error;
                have_count = true;
                numbers_left = 2 * number;
            } else {
                if (have_offset) add_sparse_extent(map, offset, number);
                else offset = number;
                have_offset = !have_offset;
                --numbers_left;
                if (map.spoilt) return fault::read_error;
            }
            value = 0;
            digits = 0;
            // The rest of the block pads the map.
            if (numbers_left == 0) return fault::none;
        }
    }
}

bool sparse_map_fits(const sparse_map& map, std::int64_t real_size,
                     std::int64_t data_size) {
    if (map.spoilt || real_size < 0) return false;
    std::int64_t end = 0;
    std::int64_t held = data_size < 0 ? 0 : data_size;
    for (std::size_t i = 0; i < map.count; ++i) {
        const sparse_extent& e = map.extents[i];
        if (e.offset < end || e.offset > real_size || e.size > real_size - e.offset ||
            e.size > held) {
            return false;
        }
        held -= e.size;
        end = e.offset + e.size;
    }
    return true;
}

}  // namespace archive
