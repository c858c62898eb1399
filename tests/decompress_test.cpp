// The signature table and the member loop, with the compressed bytes coming
// one at a time (read, or lent where they lie) so that every boundary the
// loop keeps falls inside a read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "input/decompress.h"
#include "input/xxh32.h"

namespace {

namespace d = platform::decompress;

// gzip -n of "hello\n" and of "world\n".
const std::string hello("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9"
                        "\xe7\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00", 26);
// Ten header bytes, eight of deflate data, then the CRC at 18 to 21 and the size at 22 to 25. The
// cases below cut and patch by these offsets. The length 26 is given because the bytes hold NULs,
// where a plain literal would end.
const std::string world("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xcf\x2f\xca\x49"
                        "\xe1\x02\x00\xa8\x61\x38\xdd\x06\x00\x00\x00", 26);

// The context behind both callbacks. It owns its copy of the stream, and `at` is the next byte to
// hand out.
struct one_at_a_time {
    std::string bytes;
    std::size_t at = 0;
};

std::size_t read_one(void* context, unsigned char* buffer, std::size_t count,
                     bool*) {
    auto* source = static_cast<one_at_a_time*>(context);
    // Returning 0 is how the end of input is told. An empty request also gives 0, but must not use
    // up a byte.
    if (count == 0 || source->at == source->bytes.size()) return 0;
    buffer[0] = static_cast<unsigned char>(source->bytes[source->at++]);
    return 1;
}

// The pointer goes into the source's own string and nothing is copied, so the source must outlive
// the filter and its string must not change meanwhile.
std::size_t lend_one(void* context, const unsigned char** data, bool*) {
    auto* source = static_cast<one_at_a_time*>(context);
    if (source->at == source->bytes.size()) return 0;
    *data = reinterpret_cast<const unsigned char*>(source->bytes.data()) + source->at++;
    return 1;
}

// Everything the filter gives for `stream`, and how it ended.
std::string decoded(const std::string& stream, d::status& state, bool lent) {
    one_at_a_time source{stream};
    // The callback's type picks the overload of open; the rest of the loop is the same for reading
    // and lending.
    d::filter* f = lent ? d::open(d::format::gzip, lend_one, &source, nullptr, 0)
                        : d::open(d::format::gzip, read_one, &source, nullptr, 0);
    EXPECT_NE(f, nullptr);
    std::string out;
    // Smaller than the six bytes of "hello\n", so even one member's output has to be carried over
    // from one fill to the next.
    unsigned char piece[5];
    do {
        // The count is added whatever the state, since the call that reports the end or damage may
        // also bring the last bytes. fill has run before append copies from `piece`.
        out.append(reinterpret_cast<char*>(piece), d::fill(f, piece, sizeof piece, &state));
    } while (state == d::status::more);
    d::end(f);
    return out;
}

// Output made before the fault is still expected. world cut to 20 bytes keeps all its deflate data
// and half its CRC, so "world\n" comes out and the state is damaged. 700 zeros run past one
// 512-byte block.
TEST(Decompress, MembersZerosAndTrailingBytes) {
    const struct {
        std::string stream;
        std::string out;
        d::status state;
    } cases[] = {
        {hello + world, "hello\nworld\n", d::status::end},
        {hello + std::string(7, '\0') + world, "hello\nworld\n", d::status::end},
        {hello + std::string(700, '\0'), "hello\n", d::status::end},
        {hello + "\x1f", "hello\n", d::status::trailing},
        {hello + "trailing bytes", "hello\n", d::status::trailing},
        {hello + std::string(9, '\0') + "x", "hello\n", d::status::trailing},
        // A member of another form: no gzip member, so trailing too.
        {hello + "\x28\xb5\x2f\xfd", "hello\n", d::status::trailing},
        // Flag bits no gzip version defines, in the first or a later member.
        {hello.substr(0, 3) + "\xe0" + hello.substr(4), "", d::status::damaged},
        {hello + world.substr(0, 3) + "\x20" + world.substr(4), "hello\n",
         d::status::damaged},
        {hello + world.substr(0, 20), "hello\nworld\n", d::status::damaged},
        {hello.substr(0, 25), "hello\n", d::status::damaged},
    };
    std::string flipped = hello;
    flipped[20] ^= 1;  // the CRC
    for (const bool lent : {false, true}) {
        for (const auto& c : cases) {
            d::status state = d::status::more;
            EXPECT_EQ(decoded(c.stream, state, lent), c.out) << lent;
            EXPECT_EQ(state, c.state) << lent;
        }
        d::status state = d::status::more;
        // Only the state is checked here; what came out before the CRC was compared is left open.
        decoded(flipped, state, lent);
        EXPECT_EQ(state, d::status::damaged) << lent;
    }
}

// A header block with its checksum right, named `name`.
std::string tar_header(const char* name) {
    std::string block(512, '\0');
    std::memcpy(block.data(), name, std::strlen(name));
    // The checksum is defined with its own field counted as eight spaces, so they must be in place
    // before the summing.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : block) sum += static_cast<unsigned char>(c);
    // Six digits are enough: 512 bytes of 255 give 130560, octal 377000. With the NUL that is
    // seven bytes, and the field's last space stays.
    std::snprintf(block.data() + 148, 8, "%06o", sum);
    return block;
}

// Several heads come in pairs, one whole and one a byte short or shifted, to pin length and
// offset. "MSCF.txt" in a header with a right checksum is a tar name; MSCF laid over the header of
// "x" leaves the old sum, so it is not.
TEST(Decompress, Signatures) {
    using k = d::input_form;
    const struct {
        std::string head;
        k form;
        d::format compression;
    } cases[] = {
        {"\x1f\x8b", k::compressed, d::format::gzip},
        {"BZh9", k::compressed, d::format::bzip2},
        {"BZh0", k::plain, d::format::none},
        {std::string("\xfd" "7zXZ\0", 6), k::compressed, d::format::xz},
        {std::string("\xfd" "7zXZ", 5), k::plain, d::format::none},
        {"LZIP\x01", k::compressed, d::format::lzip},
        {"\x28\xb5\x2f\xfd", k::compressed, d::format::zstd},
        {"\x5e\x2a\x4d\x18", k::compressed, d::format::zstd},
        {"\x04\x22\x4d\x18", k::compressed, d::format::lz4},
        {"PK\x03\x04", k::not_tar, d::format::none},
        {"\x1f\x9d", k::compressed, d::format::compress},
        {"\x02\x21\x4c\x18", k::compressed, d::format::lz4_legacy},
        {std::string("\x89LZO\0\r\n\x1a\n", 9), k::compressed, d::format::lzop},
        {std::string("\x89LZO\0\r\n\x1a", 8), k::plain, d::format::none},
        {std::string("\x5d\0\0\x80\0", 5), k::compressed, d::format::lzma},
        {"xx-lh5-", k::not_tar, d::format::none},
        {"x-lh5-", k::plain, d::format::none},
        {"", k::plain, d::format::none},
        {tar_header("MSCF.txt"), k::plain, d::format::none},
        {"MSCF" + tar_header("x").substr(4), k::not_tar, d::format::none},
    };
    for (const auto& c : cases) {
        const d::verdict v = d::classify(
            reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size());
        EXPECT_EQ(v.form, c.form) << c.head;
        if (c.form == k::compressed) EXPECT_EQ(v.compression, c.compression) << c.head;
    }
}

// One zstd frame of a raw block "hi", declaring a window of 2^`log` bytes
// (no content size, so the window is what it takes).
std::string zstd_window(int log) {
    // The window byte holds the exponent less 10 in its upper five bits: 31 gives 21 << 3, or
    // 0xa8. In the block header 0x11 is size 2 << 3, raw type, last block.
    return std::string("\x28\xb5\x2f\xfd\x00", 5) +
           static_cast<char>((log - 10) << 3) + std::string("\x11\x00\x00hi", 5);
}

// 2^31 is just half of 4 GiB, so that passes, and one byte less of memory refuses it.
TEST(Decompress, WindowWithinHalfThePhysicalMemory) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    const struct {
        std::uint64_t physical;
        int log;
        d::status state;
    } cases[] = {
        {0, 28, d::status::end},      // not told: 256 MiB
        {0, 29, d::status::damaged},
        {8 * gib, 31, d::status::end},  // zstd --long=31
        {4 * gib, 31, d::status::end},
        {4 * gib - 1, 31, d::status::damaged},
    };
    for (const auto& c : cases) {
        d::set_physical_memory(c.physical);
        one_at_a_time source{zstd_window(c.log)};
        d::filter* f = d::open(d::format::zstd, read_one, &source, nullptr, 0);
        ASSERT_NE(f, nullptr);
        unsigned char out[8];
        d::status state = d::status::more;
        std::size_t made = 0;
        do {
            made += d::fill(f, out + made, sizeof out - made, &state);
        } while (state == d::status::more);
        d::end(f);
        EXPECT_EQ(state, c.state) << c.physical << " " << c.log;
        if (c.state == d::status::end) EXPECT_EQ(std::string(reinterpret_cast<char*>(out), made), "hi");
    }
    // The setting outlives the filter, so it is put back to "not told" for tests that run later.
    d::set_physical_memory(0);
}

}  // namespace

namespace {

// lz4's checks: known values (the reference implementation's), and the
// same value whatever pieces the bytes come in, as the content of a frame
// comes job by job.
TEST(Decompress, Xxh32InPieces) {
    unsigned char bytes[1000];
    for (unsigned i = 0; i < sizeof bytes; ++i) {
        // i * 7 alone would repeat every 256 bytes; i / 13 breaks that, so swapped or repeated
        // stretches change the hash.
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 13);
    }
    const struct {
        std::size_t size;
        std::uint32_t hash;
    } known[] = {{0, 0x02cc5d05}, {3, 0x14744175}, {15, 0xc6c8c121}, {16, 0xe7a6603b},
                 {17, 0x482a05e4}, {100, 0x24845749}, {1000, 0x11b9c9d0}};
    for (const auto& k : known) {
        EXPECT_EQ(d::xxh32(bytes, k.size), k.hash) << k.size;
        // XXH32 works in stripes of 16 bytes: the pieces fall short of one, fill one exactly, or
        // span two and leave a byte over. Size 0 makes no update at all, so it checks the digest
        // of a fresh state.
        for (std::size_t piece : {1u, 5u, 16u, 33u}) {
            d::xxh32_state s;
            d::xxh32_reset(s);
            for (std::size_t at = 0; at < k.size; at += piece) {
                d::xxh32_update(s, bytes + at, piece < k.size - at ? piece : k.size - at);
            }
            EXPECT_EQ(d::xxh32_digest(s), k.hash) << k.size << " in " << piece;
        }
    }
}

}  // namespace
