// Finding headers, scanning their numbers, and the entry line.
#include "archive/entry_header.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "archive/extended_header.h"
#include "archive/sparse.h"
#include "frontend/messages.h"
#include "common/utf8.h"

namespace archive {

namespace {

// Linux and macOS writers store a name as its UTF-8 bytes: a name or link
// name no pax record gives that is UTF-8 and not plain ASCII reads as UTF-8,
// as a pax one does.
bool reads_as_utf8(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (static_cast<unsigned char>(bytes[i]) > 0x7F) {
            return platform::is_utf8(bytes, count);
        }
    }
    return false;
}

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
}

bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// Octal text as a formatted scan reads it: leading white space, an optional
// sign directly followed by a digit, then digits up to the first other byte.
// The text ends at the field's first NUL or at its end.
std::int64_t scan_octal(const unsigned char* field, std::size_t length) {
    std::size_t i = 0;
    while (i < length && is_space(field[i])) ++i;
    bool negative = false;
    if (i < length && (field[i] == '+' || field[i] == '-')) {
        if (i + 1 >= length || !is_octal(field[i + 1])) return 0;
        negative = field[i] == '-';
        ++i;
    }
    // Unsigned arithmetic wraps; any run of digits is defined behaviour.
    std::uint64_t value = 0;
    for (; i < length && is_octal(field[i]); ++i) {
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (negative) value = 0 - value;
    return static_cast<std::int64_t>(value);
}

// The GNU base-256 form: every bit of the field but the top marker bit, as a
// big-endian two's complement number whose sign is bit 6 of the first byte.
// Values beyond 64 bits saturate.
std::int64_t scan_base256(const unsigned char* field, std::size_t length) {
    const bool negative = (field[0] & 0x40) != 0;
    const unsigned char fill = negative ? 0xFF : 0x00;
    constexpr std::int64_t most = INT64_MAX;
    constexpr std::int64_t least = INT64_MIN;

    std::uint64_t value = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = field[i];
        // The marker bit becomes a copy of the sign.
        if (i == 0) byte = negative ? (byte | 0x80) : (byte & 0x7F);
        if (length - i > 8) {
            // Bytes above the low 64 bits must only extend the sign.
            if (byte != fill) return negative ? least : most;
            continue;
        }
        value = (value << 8) | byte;
    }
    const bool top_bit = (value >> 63) != 0;
    if (top_bit != negative) return negative ? least : most;
    return static_cast<std::int64_t>(value);
}

// The name of an entry that no extended header names: the prefix, "/" and
// the name field at most.
char own_name[prefix_length + 1 + name_length + 1];
// The link name of an entry that no extended header gives one.
char own_link_name[link_name_length + 1];

// The link name a link entry's headers give: a pax linkpath, else a GNU
// long link name, else the header's own field.
void take_link_name(const block& buffer, const extended_values& extended,
                    entry_header& header) {
    header.link_name_is_utf8 = false;
    if (extended.link_path != nullptr) {
        header.link_name = extended.link_path;
        header.link_name_size = extended.link_path_size;
        header.link_name_is_utf8 = extended.link_path_is_utf8;
    } else if (extended.long_link != nullptr) {
        header.link_name = extended.long_link;
        header.link_name_size = extended.long_link_size;
    } else {
        const unsigned char* field = buffer.bytes + link_name_offset;
        const std::size_t length = bounded_length(field, link_name_length);
        std::memcpy(own_link_name, field, length);
        own_link_name[length] = '\0';
        header.link_name = own_link_name;
        header.link_name_size = length;
    }
    if (extended.link_path == nullptr && !extended.binary) {
        header.link_name_is_utf8 =
            reads_as_utf8(header.link_name, header.link_name_size);
    }
}

// The entry's kind from its type flag (a writer's header only) or from the
// sparse records before it, and what a sparse entry's real size is.
void take_kind(const block& buffer, const extended_values& extended,
               entry_header& header) {
    header.kind = entry_kind::ordinary;
    header.sparse = sparse_form::none;
    header.sparse_extended = false;
    const unsigned char type = buffer.bytes[typeflag_offset];
    if ((type == '1' || type == '2') && is_writers_header(buffer)) {
        header.kind = type == '1' ? entry_kind::hard_link : entry_kind::symbolic_link;
        take_link_name(buffer, extended, header);
        return;
    }
    if (type == 'S' && is_writers_header(buffer, true)) {
        // GNU's own header: the map starts in it, whatever records came before.
        header.kind = entry_kind::sparse;
        header.sparse = sparse_form::old_gnu;
        clear_sparse_map();
        add_old_gnu_entries(buffer.bytes + old_gnu_map_offset, old_gnu_map_entries);
        header.sparse_extended = buffer.bytes[old_gnu_extended_offset] != 0;
        header.size = scan_number_field(buffer.bytes + old_gnu_real_size_offset,
                                        old_gnu_real_size_length);
        return;
    }
    header.sparse = sparse_form_of(extended);
    if (header.sparse == sparse_form::none) return;
    header.kind = entry_kind::sparse;
    // The 1.0 map is in the data alone.
    if (header.sparse == sparse_form::pax_1_0) clear_sparse_map();
    else if (extended.sparse_offset_pending) spoil_sparse_map();
    if (extended.has_sparse_size) header.size = extended.sparse_size;
    if (extended.sparse_name != nullptr) {
        header.name = extended.sparse_name;
        header.name_size = extended.sparse_name_size;
        header.name_is_utf8 = extended.sparse_name_is_utf8;
    }
}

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

std::size_t bounded_length(const unsigned char* field, std::size_t length) {
    const void* nul = std::memchr(field, 0, length);
    return nul == nullptr ? length
                          : static_cast<std::size_t>(
                                static_cast<const unsigned char*>(nul) - field);
}

std::int64_t scan_number_field(const unsigned char* field,
                               std::size_t length) {
    if (length == 0) return 0;
    if ((field[0] & 0x80) != 0) return scan_base256(field, length);
    return scan_octal(field, bounded_length(field, length));
}

bool scan_mode_field(const unsigned char* field, std::size_t length,
                     std::uint32_t& mode) {
    std::size_t i = 0;
    while (i < length && field[i] == ' ') ++i;
    const std::size_t first = i;
    std::uint32_t value = 0;
    for (; i < length && is_octal(field[i]); ++i) {
        // Only the low bits count; the value wraps harmlessly.
        value = value * 8 + static_cast<std::uint32_t>(field[i] - '0');
    }
    if (i == first) return false;
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return false;
    }
    mode = value & 0777;
    return true;
}

void scan_header_numbers(const block& buffer, entry_header& header) {
    header.size = scan_number_field(buffer.bytes + size_offset, size_length);
    header.mtime = scan_number_field(buffer.bytes + mtime_offset, mtime_length);
    header.checksum =
        scan_number_field(buffer.bytes + checksum_offset, checksum_length);
}

header_result read_entry_header(platform::stream* archive, block& buffer,
                                entry_header& header) {
    extended_values extended;
    header_kind kind;
    clear_sparse_map();
    // Input layer hook: whole zero blocks read before the end, so that a
    // compressed stream stopping at bytes that start no member ends the
    // archive only behind its end marker (two of them), and is a read error
    // anywhere else.
    unsigned zero_blocks = 0;
    for (;;) {
        const std::size_t got = platform::read(archive, buffer.bytes, block_size);
        if (got < block_size) {
            // A partial last block is dropped without a word.
            if (platform::at_end(archive)) return header_result::end_of_archive;
            if (zero_blocks >= 2 && platform::stopped_at_trailing_bytes(archive)) {
                return header_result::end_of_archive;
            }
            frontend::fail(frontend::MSG_READ_ERROR);
        }
        // Zero blocks pad the end of an archive; reading goes on behind them.
        // A writer's header may still begin with a 0: a name that fits the
        // prefix field alone leaves the name field empty.
        kind = kind_of(buffer);
        if (buffer.bytes[0] == 0 && kind == header_kind::plain) {
            const unsigned char* b = buffer.bytes;
            if (zero_blocks < 2 && std::all_of(b, b + block_size, [](unsigned char c) { return c == 0; })) {
                ++zero_blocks;
            }
            continue;
        }
        if (!is_extended(kind)) break;
        read_extended_header(archive, buffer, kind, extended);
    }
    scan_header_numbers(buffer, header);
    header.name_is_utf8 = false;
    if (extended.path != nullptr) {
        // A pax path wins over a GNU long name, whichever came first.
        header.name = extended.path;
        header.name_size = extended.path_size;
        header.name_is_utf8 = extended.path_is_utf8;
    } else if (extended.long_name != nullptr) {
        header.name = extended.long_name;
        header.name_size = extended.long_name_size;
    } else {
        char* out = own_name;
        if (kind == header_kind::prefixed) {
            const unsigned char* prefix = buffer.bytes + prefix_offset;
            const std::size_t length = bounded_length(prefix, prefix_length);
            std::memcpy(out, prefix, length);
            out += length;
            *out++ = '/';
        }
        const unsigned char* name = buffer.bytes + name_offset;
        const std::size_t length = bounded_length(name, name_length);
        std::memcpy(out, name, length);
        out += length;
        *out = '\0';
        header.name = own_name;
        header.name_size = static_cast<std::size_t>(out - own_name);
    }
    if (extended.path == nullptr && !extended.binary) {
        header.name_is_utf8 = reads_as_utf8(header.name, header.name_size);
    }
    if (extended.has_size) header.size = extended.size;
    if (extended.has_mtime) header.mtime = extended.mtime;
    header.data_size = header.size;
    header.link_name = "";
    header.link_name_size = 0;
    header.link_name_is_utf8 = false;
    header.has_mode = scan_mode_field(buffer.bytes + mode_offset, mode_length,
                                      header.mode);
    take_kind(buffer, extended, header);
    return header_result::found;
}

void read_data(platform::stream* archive, unsigned char* bytes,
               std::size_t count) {
    if (platform::read(archive, bytes, count) == count) return;
    frontend::fail(platform::at_end(archive) ? frontend::MSG_TRUNCATED
                                             : frontend::MSG_READ_ERROR);
}

void read_data_block(platform::stream* archive, block* buffer) {
    read_data(archive, buffer == nullptr ? nullptr : buffer->bytes, block_size);
}

void skip_data_blocks(platform::stream* archive, std::int64_t size) {
    if (size <= 0) return;
    // All blocks in one request, so that a host that can seek past them
    // does; any shortfall is the end of the file or a read error, as it
    // would be block by block.
    std::uint64_t remaining =
        (static_cast<std::uint64_t>(size) + block_size - 1) / block_size * block_size;
    constexpr std::uint64_t most = SIZE_MAX / block_size * block_size;
    while (remaining > 0) {
        const std::uint64_t count = remaining < most ? remaining : most;
        read_data(archive, nullptr, static_cast<std::size_t>(count));
        remaining -= count;
    }
}

void read_header_blocks(platform::stream* archive, block& buffer,
                        const entry_header& header) {
    if (!header.sparse_extended) return;
    do {
        read_data_block(archive, &buffer);
        add_old_gnu_entries(buffer.bytes, old_gnu_extension_entries);
    } while (buffer.bytes[old_gnu_extension_flag_offset] != 0);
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

void walk_archive(const char* archive_name, entry_action action) {
    platform::open_result opened = platform::open_result::unopenable;
    platform::stream* archive = platform::open_archive(archive_name, &opened);
    if (opened == platform::open_result::not_tar) {
        frontend::fail(frontend::MSG_NOT_TAR, archive_name);
    }
    if (archive == nullptr) {
        frontend::write_message(frontend::MSG_OPEN_FAILED, archive_name);
        frontend::show_usage(1);
    }
    // The archive stays open until the run ends; the host closes it.
    block buffer;
    entry_header header;
    while (read_entry_header(archive, buffer, header) == header_result::found) {
        print_entry_line(header);
        read_header_blocks(archive, buffer, header);
        action(archive, buffer, header);
    }
}

}  // namespace archive
