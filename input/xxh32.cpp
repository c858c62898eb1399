// XXH32 with seed 0, as lz4 frames use it.
#include "input/xxh32.h"

#include <cstring>

namespace platform::decompress {

namespace {

// Hashes a byte stream to 32 bits, taking it in pieces of any size. After a reset, each update
// mixes whole 16-byte stripes into four lanes and keeps the remainder, at most 15 bytes, pending
// for the next call. The digest folds lanes, total length and pending bytes together, so the
// result does not depend on how the input was split.
constexpr std::uint32_t prime1 = 2654435761u;
constexpr std::uint32_t prime2 = 2246822519u;
constexpr std::uint32_t prime3 = 3266489917u;
constexpr std::uint32_t prime4 = 668265263u;
constexpr std::uint32_t prime5 = 374761393u;

std::uint32_t rotate(std::uint32_t x, unsigned by) { return x << by | x >> (32 - by); }

// Built byte by byte, so neither the alignment of `p` nor the host's byte order matters.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint32_t round(std::uint32_t lane, std::uint32_t input) {
    lane = rotate(lane + input * prime2, 13) * prime1;
#if defined(__GNUC__)
    // Kept in a register: the compiler's vectors of four lanes multiply
    // slower than four scalar lanes side by side.
    __asm__("" : "+r"(lane));
#endif
    return lane;
}

// Whole 16-byte stripes of `data`; returns where they end.
const unsigned char* stripes(std::uint32_t* lanes, const unsigned char* data,
                             const unsigned char* end) {
    std::uint32_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    while (end - data >= 16) {
        a = round(a, le32(data));
        b = round(b, le32(data + 4));
        c = round(c, le32(data + 8));
        d = round(d, le32(data + 12));
        data += 16;
    }
    lanes[0] = a;
    lanes[1] = b;
    lanes[2] = c;
    lanes[3] = d;
    return data;
}

}  // namespace

void xxh32_reset(xxh32_state& s) {
    s.lanes[0] = prime1 + prime2;
    s.lanes[1] = prime2;
    s.lanes[2] = 0;
    // Unsigned on purpose: the subtraction wraps modulo 2^32.
    s.lanes[3] = 0u - prime1;
    s.total = 0;
    s.pending_size = 0;
}

void xxh32_update(xxh32_state& s, const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    s.total += size;
    const unsigned char* end = data + size;
    if (s.pending_size > 0) {
        // With 10 bytes pending, 3 more make 13 and the call returns; 20 more give 6 to complete
        // the stripe, and the other 14 become pending below.
        std::size_t n = 16 - s.pending_size;
        if (n > size) n = size;
        std::memcpy(s.pending + s.pending_size, data, n);
        s.pending_size += n;
        data += n;
        if (s.pending_size < 16) return;
        stripes(s.lanes, s.pending, s.pending + 16);
        s.pending_size = 0;
    }
    data = stripes(s.lanes, data, end);
    s.pending_size = static_cast<std::size_t>(end - data);
    if (s.pending_size > 0) std::memcpy(s.pending, data, s.pending_size);
}

// Leaves the state untouched, so more data may be fed afterwards.
std::uint32_t xxh32_digest(const xxh32_state& s) {
    // Below 16 bytes no stripe has been mixed, so the lanes still hold their starting values and
    // are left out.
    std::uint32_t h = s.total >= 16 ? rotate(s.lanes[0], 1) + rotate(s.lanes[1], 7) +
                                          rotate(s.lanes[2], 12) + rotate(s.lanes[3], 18)
                                    : prime5;
    h += static_cast<std::uint32_t>(s.total);
    const unsigned char* p = s.pending;
    std::size_t left = s.pending_size;
    // Seven pending bytes go in as one 4-byte word, then three single bytes.
    for (; left >= 4; left -= 4, p += 4) h = rotate(h + le32(p) * prime3, 17) * prime4;
    for (; left > 0; --left, ++p) h = rotate(h + std::uint32_t{*p} * prime5, 11) * prime1;
    h ^= h >> 15;
    h *= prime2;
    h ^= h >> 13;
    h *= prime3;
    h ^= h >> 16;
    return h;
}

std::uint32_t xxh32(const unsigned char* data, std::size_t size) {
    xxh32_state s;
    xxh32_reset(s);
    xxh32_update(s, data, size);
    return xxh32_digest(s);
}

}  // namespace platform::decompress
