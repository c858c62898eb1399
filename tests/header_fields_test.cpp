// The numeric header fields: octal text as writers put it, the base-256 form,
// and text that is not a number at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "archive/entry_header.h"

namespace {

struct field_case {
    const char* what;
    std::string bytes;  // the field's bytes; padded with NUL to `length`
    std::size_t length;
    std::int64_t expected;
};

std::int64_t scan(const field_case& c) {
    std::string field = c.bytes;
    field.resize(c.length, '\0');
    return archive::scan_number_field(
        reinterpret_cast<const unsigned char*>(field.data()), c.length);
}

std::string base256(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

const field_case cases[] = {
    {"NUL-terminated, as GNU tar and tarfile write", "00000001750", 12, 1000},
    {"space-terminated, as old writers did", "00000001750 ", 12, 1000},
    {"digits filling the field, no terminator", "777777777777", 12,
     0777777777777},
    {"leading spaces", "      1750 ", 12, 1000},
    {"leading tab and newline", "\t\n1750", 12, 1000},
    {"plus sign", "+17", 12, 15},
    {"minus sign", "-17", 12, -15},
    {"sign without a digit", "- 17", 12, 0},
    {"sign before a non-octal digit", "-8", 12, 0},
    {"digit 8 ends the number", "178", 12, 15},
    {"blank field", "            ", 12, 0},
    {"empty field", "", 12, 0},
    {"letters", "abc", 12, 0},
    {"NUL ends the text before more digits", std::string("17\0" "77", 5), 12, 15},
    {"checksum width, six digits, NUL, space", std::string("012345\0 ", 8), 8,
     012345},
    // 2^63 in octal, 22 digits: more than a field holds, so a wider field
    // shows the wrap into the sign bit rather than undefined behaviour.
    {"octal wraps into the sign", "1000000000000000000000", 22, INT64_MIN},
    {"octal wraps past 64 bits", "2000000000000000000001", 22, 1},
    {"base-256 positive", base256({0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}), 12,
     std::int64_t{2} << 32},
    {"base-256 over 8 GiB", base256({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01}),
     12, 0x201},
    {"base-256 negative one", base256({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
     12, -1},
    {"base-256 negative, the marker is not the sign",
     base256({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0x00}),
     12, -256},
    {"base-256 beyond 64 bits saturates high",
     base256({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), 12, INT64_MAX},
    {"base-256 bit 63 set saturates high",
     base256({0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}), 12, INT64_MAX},
    {"base-256 below 64 bits saturates low",
     base256({0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 12, INT64_MIN},
    {"base-256 largest 64-bit value",
     base256({0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 12,
     INT64_MAX},
    {"base-256 smallest 64-bit value",
     base256({0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), 12, INT64_MIN},
    {"base-256 in the 8-byte checksum field",
     base256({0x80, 0, 0, 0, 0, 0, 0x01, 0x00}), 8, 256},
    {"base-256 negative in the 8-byte field",
     base256({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), 8, -2},
};

TEST(HeaderFields, NumberFields) {
    for (const field_case& c : cases) {
        EXPECT_EQ(scan(c), c.expected) << c.what;
    }
}

// Each number comes from its own field: a size whose digits fill the field
// does not run on into the time, and a NUL after the size does not hide it.
TEST(HeaderFields, EachNumberFromItsOwnField) {
    archive::block b{};
    std::memcpy(b.bytes + archive::size_offset, "777777777777", 12);
    std::memcpy(b.bytes + archive::mtime_offset, "14751212321", 11);
    std::memcpy(b.bytes + archive::checksum_offset, "0012345", 7);
    archive::entry_header h{};
    archive::scan_header_numbers(b, h);
    EXPECT_EQ(h.size, 0777777777777);
    EXPECT_EQ(h.mtime, 014751212321);
    EXPECT_EQ(h.checksum, 012345);

    // A blank size does not take the time's number.
    std::memset(b.bytes + archive::size_offset, ' ', 12);
    archive::scan_header_numbers(b, h);
    EXPECT_EQ(h.size, 0);
    EXPECT_EQ(h.mtime, 014751212321);
}

}  // namespace
