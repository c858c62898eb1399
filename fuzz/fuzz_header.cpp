// One 512-byte header block: its name and number fields, each checked
// against a second, plainly written reading of the same rules, and, read
// as an archive of its own, the name a writer's header makes of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/entry_header.h"
#include "archive/tar_reader.h"
#include "fuzz/model.h"
#include "tests/fake_platform.h"

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Octal text: white space, an optional sign that must touch a digit, digits
// wrapping in 64 bits; the text stops at the first NUL.
std::int64_t expected_octal(const unsigned char* field, std::size_t length) {
    std::size_t end = 0;
    while (end < length && field[end] != 0) ++end;
    std::size_t i = 0;
    while (i < end && is_space(field[i])) ++i;
    std::uint64_t sign = 1;
    if (i < end && (field[i] == '-' || field[i] == '+')) {
        if (field[i] == '-') sign = ~std::uint64_t{0};
        ++i;
        if (i == end || field[i] < '0' || field[i] > '7') return 0;
    }
    std::uint64_t value = 0;
    while (i < end && field[i] >= '0' && field[i] <= '7') {
        value = (value << 3) + (field[i] - '0');
        ++i;
    }
    return static_cast<std::int64_t>(value * sign);
}

// Base-256: the field less its marker bit is a two's complement number of
// 8 * length - 1 bits. Worked out on magnitudes here, saturating at 2^64.
std::int64_t expected_base256(const unsigned char* field, std::size_t length) {
    const bool negative = (field[0] & 0x40) != 0;
    // A negative value is -(complement + 1).
    unsigned __int128 magnitude = 0;
    const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 66;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned byte = field[i];
        if (negative) byte = ~byte & 0xFFu;
        if (i == 0) byte &= 0x7Fu;
        magnitude = magnitude * 256 + byte;
        if (magnitude > cap) magnitude = cap;
    }
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
    if (negative) {
        magnitude += 1;
        if (magnitude >= limit) return INT64_MIN;
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude >= limit) return INT64_MAX;
    return static_cast<std::int64_t>(magnitude);
}

std::int64_t expected_number(const unsigned char* field, std::size_t length) {
    if (length == 0) return 0;
    if (field[0] >= 0x80) return expected_base256(field, length);
    return expected_octal(field, length);
}

void check_field(const unsigned char* field, std::size_t length) {
    if (archive::scan_number_field(field, length) !=
        expected_number(field, length)) {
        std::abort();
    }
}

// The mode field: spaces, octal digits, then nothing but spaces and NULs.
bool expected_mode(const unsigned char* field, std::uint32_t& mode) {
    std::string text(reinterpret_cast<const char*>(field), 8);
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    const std::size_t end = text.find_first_not_of("01234567", first);
    if (end == first) return false;
    if (end != std::string::npos &&
        text.find_first_not_of(std::string(" \0", 2), end) != std::string::npos) {
        return false;
    }
    mode = static_cast<std::uint32_t>(
               std::stoul(text.substr(first, end - first), nullptr, 8)) & 0777;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
    // The whole input as one field of any width, base-256 saturation
    // included.
    check_field(data, size);

    unsigned char block[archive::block_size] = {};
    std::memcpy(block, data, size < sizeof block ? size : sizeof block);
    check_field(block + archive::size_offset, archive::size_length);
    check_field(block + archive::mtime_offset, archive::mtime_length);
    check_field(block + archive::checksum_offset, archive::checksum_length);

    // The same block read as an archive of its own: an entry, the end, or
    // a writer's extended header whose data is missing.
    const std::size_t length = size < sizeof block ? size : sizeof block;
    fake::reset().archive.assign(reinterpret_cast<const char*>(data), length);
    std::size_t next = 0;
    model::entry e;
    model::walk walk;
    const model::step expected =
        model::next_entry(block, length / sizeof block, next, e, walk);
    platform::open_result opened;
    platform::stream* archive = platform::open_archive("fuzz.tar", &opened);
    static archive::tar_reader reader;
    archive::start_reading(reader, archive);
    const archive::block& buffer = reader.buffer;
    const archive::entry_header& header = reader.entry;
    std::memset(&reader.entry, 0xA5, sizeof reader.entry);
    {
        archive::fault error = archive::fault::none;
        const archive::header_result result = archive::read_entry_header(reader, &error);
        if (expected == model::step::truncated || expected == model::step::not_tar) {
            const archive::fault fault = expected == model::step::truncated
                                             ? archive::fault::truncated
                                             : archive::fault::not_tar;
            if (result != archive::header_result::failed || error != fault) std::abort();
        } else if (expected == model::step::end) {
            if (result != archive::header_result::end_of_archive) std::abort();
        } else {
            if (expected != model::step::entry ||
                result != archive::header_result::found) {
                std::abort();
            }
            if (std::string(header.name, header.name_size) != e.name ||
                std::strlen(header.name) != header.name_size ||
                header.name_is_utf8 != e.utf8) {
                std::abort();
            }
            // A name is read as UTF-8 only when it is UTF-8 beyond ASCII,
            // and one that is so is never passed as its bytes.
            const bool utf8 = model::writer_utf8(e.name);
            if (header.name_encoding == platform::name_encoding::utf8 && !utf8) std::abort();
            if (utf8 && header.name_encoding == platform::name_encoding::native) std::abort();
            if (header.size != e.size || header.mtime != e.mtime ||
                header.data_size != e.data_size ||
                (e.kind != model::kind::hard_link &&
                 header.data_size != expected_number(block + 124, 12)) ||
                header.mtime != expected_number(block + 136, 12) ||
                header.checksum != expected_number(block + 148, 8)) {
                std::abort();
            }
            if (std::memcmp(buffer.bytes, block, sizeof block) != 0) std::abort();
            if (static_cast<int>(header.type) != static_cast<int>(e.kind) ||
                static_cast<int>(header.sparse) != static_cast<int>(e.sparse) ||
                header.sparse_extended != e.extended) {
                std::abort();
            }
            const bool link = e.kind == model::kind::hard_link ||
                              e.kind == model::kind::symbolic_link;
            if (link && std::string(header.link_name, header.link_name_size) != e.link) {
                std::abort();
            }
            std::uint32_t mode = 0;
            const bool has_mode = expected_mode(block + 100, mode);
            if (header.has_mode != has_mode || (has_mode && header.mode != mode)) {
                std::abort();
            }
        }
    }
    // Closes the stream through the host's end of run.
    try {
        platform::end_run(0);
    } catch (const platform::run_ended&) {
    }
    return 0;
}
