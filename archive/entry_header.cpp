// Scanning a header's numbers, the entry line, and reading entry data.
#include "archive/entry_header.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace archive {

namespace {

const char weekday_names[7][4] = {"Sun", "Mon", "Tue", "Wed",
                                  "Thu", "Fri", "Sat"};
const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char* put_two_digits(char* out, int value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

char* put_decimal(char* out, char* end, std::int64_t value) {
    return std::to_chars(out, end, value).ptr;
}

}  // namespace

void scan_header_numbers(const block& buffer, entry_header& header) {
    header.size = scan_number_field(buffer.bytes + size_offset, size_length);
    header.mtime = scan_number_field(buffer.bytes + mtime_offset, mtime_length);
    header.checksum =
        scan_number_field(buffer.bytes + checksum_offset, checksum_length);
}

fault read_data(platform::stream* archive, unsigned char* bytes, std::size_t count) {
    if (platform::read(archive, bytes, count) == count) return fault::none;
    return platform::at_end(archive) ? fault::truncated : fault::read_error;
}

fault read_data_block(platform::stream* archive, block* buffer) {
    return read_data(archive, buffer == nullptr ? nullptr : buffer->bytes, block_size);
}

fault skip_data_blocks(platform::stream* archive, std::int64_t size) {
    if (size <= 0) return fault::none;
    // All blocks in one request, so that a host that can seek past them
    // does; any shortfall is the end of the file or a read error, as it
    // would be block by block.
    std::uint64_t remaining =
        (static_cast<std::uint64_t>(size) + block_size - 1) / block_size * block_size;
    constexpr std::uint64_t most = SIZE_MAX / block_size * block_size;
    while (remaining > 0) {
        const std::uint64_t count = remaining < most ? remaining : most;
        if (const fault f = read_data(archive, nullptr, static_cast<std::size_t>(count));
            f != fault::none) {
            return f;
        }
        remaining -= count;
    }
    return fault::none;
}

void print_entry_line(const entry_header& header) {
    // The name goes out as a name, the rest as the system's own text, so a
    // host can show each for what it is.
    platform::write_output(header.name, header.name_size, output_kind_of(header));
    char line[96];
    char* const end = line + sizeof line;
    char* out = line;
    *out++ = ' ';
    out = put_decimal(out, end, header.size);
    *out++ = ' ';

    const platform::civil_time t = platform::local_time(header.mtime);
    std::memcpy(out, weekday_names[t.weekday], 3);
    out += 3;
    *out++ = ' ';
    std::memcpy(out, month_names[t.month - 1], 3);
    out += 3;
    *out++ = ' ';
    out = put_two_digits(out, t.day);
    *out++ = ' ';
    out = put_two_digits(out, t.hour);
    *out++ = ':';
    out = put_two_digits(out, t.minute);
    *out++ = ':';
    out = put_two_digits(out, t.second);
    *out++ = ' ';
    out = put_decimal(out, end, t.year);
    *out++ = '\n';
    platform::write_output(line, static_cast<std::size_t>(out - line),
                           platform::output_kind::text);
}

}  // namespace archive
