// Gathering a sparse entry's map from its headers or its data, and checking
// it against the real size and the data the archive holds.
#include "archive/sparse.h"

#include "frontend/messages.h"

namespace archive {

namespace {

sparse_run runs[sparse_run_limit];
std::size_t run_count = 0;
bool spoilt = false;
bool old_gnu_ended = false;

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

void clear_sparse_map() {
    run_count = 0;
    spoilt = false;
    old_gnu_ended = false;
}

void spoil_sparse_map() { spoilt = true; }

void add_sparse_run(std::int64_t offset, std::int64_t size) {
    if (run_count == sparse_run_limit) {
        spoilt = true;
        return;
    }
    runs[run_count++] = sparse_run{offset, size};
}

bool parse_map_number(const unsigned char* text, std::size_t length,
                      std::int64_t& value) {
    std::uint64_t v;
    if (!parse_decimal(text, length, v) || v >= decimal_too_large) return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

void add_sparse_map_text(const unsigned char* text, std::size_t length) {
    // An empty value is a map without runs: a file that is all hole.
    if (length == 0) return;
    std::size_t start = 0;
    bool have_offset = false;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != ',') continue;
        std::int64_t value;
        if (!parse_map_number(text + start, i - start, value)) {
            spoilt = true;
            return;
        }
        if (have_offset) add_sparse_run(offset, value);
        else offset = value;
        have_offset = !have_offset;
        start = i + 1;
    }
    if (have_offset) spoilt = true;  // an offset without its size
}

void add_old_gnu_entries(const unsigned char* entries, std::size_t count) {
    for (std::size_t i = 0; i < count && !old_gnu_ended; ++i) {
        const unsigned char* entry = entries + old_gnu_entry_size * i;
        if (entry[0] == '\0') {
            old_gnu_ended = true;
            return;
        }
        std::int64_t offset;
        std::int64_t size;
        if (!old_gnu_number(entry, offset) || !old_gnu_number(entry + old_gnu_number_length, size)) {
            spoilt = true;
            old_gnu_ended = true;
            return;
        }
        add_sparse_run(offset, size);
    }
}

std::int64_t read_sparse_map_lines(platform::stream* archive, block& buffer,
                                   std::int64_t data_size) {
    std::int64_t taken = 0;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool have_count = false;
    std::int64_t numbers_left = 0;  // offsets and sizes still to come
    bool have_offset = false;
    std::int64_t offset = 0;
    for (;;) {
        // The map must end inside the entry's data.
        if (taken >= data_size) frontend::fail(frontend::MSG_READ_ERROR);
        read_data_block(archive, &buffer);
        taken += static_cast<std::int64_t>(block_size);
        for (std::size_t i = 0; i < block_size; ++i) {
            const unsigned char c = buffer.bytes[i];
            if (is_decimal_digit(c)) {
                value = add_decimal_digit(value, c);
                if (value >= decimal_too_large) frontend::fail(frontend::MSG_READ_ERROR);
                ++digits;
                continue;
            }
            if (c != '\n' || digits == 0) frontend::fail(frontend::MSG_READ_ERROR);
            const auto number = static_cast<std::int64_t>(value);
            if (!have_count) {
                // Each run takes two lines, four bytes at least: a count the
                // data cannot hold is a lie, told before it is read on.
                if (number > data_size / 4) frontend::fail(frontend::MSG_READ_ERROR);
                have_count = true;
                numbers_left = 2 * number;
            } else {
                if (have_offset) add_sparse_run(offset, number);
                else offset = number;
                have_offset = !have_offset;
                --numbers_left;
                if (spoilt) frontend::fail(frontend::MSG_READ_ERROR);
            }
            value = 0;
            digits = 0;
            // The rest of the block pads the map.
            if (numbers_left == 0) return taken;
        }
    }
}

bool sparse_map_fits(std::int64_t real_size, std::int64_t data_size) {
    if (spoilt || real_size < 0) return false;
    std::int64_t end = 0;
    std::int64_t held = data_size < 0 ? 0 : data_size;
    for (std::size_t i = 0; i < run_count; ++i) {
        const sparse_run& r = runs[i];
        if (r.offset < end || r.offset > real_size || r.size > real_size - r.offset ||
            r.size > held) {
            return false;
        }
        held -= r.size;
        end = r.offset + r.size;
    }
    return true;
}

const sparse_run* sparse_runs() { return runs; }
std::size_t sparse_run_count() { return run_count; }

}  // namespace archive
