// What the adapters of block forms (legacy lz4, lzop) share: a block's
// bytes gathered from the input as they come, into memory grown to the
// largest block seen, and a decoded block handed out as room comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace platform::decompress {

struct gathered {
    unsigned char* bytes = nullptr;
    std::size_t have = 0;
    std::size_t capacity = 0;
};

// Room for `size` bytes, the bytes held so far dropped; false without the
// memory. Pages are taken as they are written, so a small block of a form
// with large ones costs only its own.
inline bool make_room(gathered& g, std::size_t size) {
    g.have = 0;
    if (size <= g.capacity) return true;
    delete[] g.bytes;
    g.bytes = new (std::nothrow) unsigned char[size];
    g.capacity = g.bytes == nullptr ? 0 : size;
    return g.bytes != nullptr;
}

inline void free_room(gathered& g) {
    delete[] g.bytes;
    g = gathered{};
}

// Moves input into `to`, which holds `have` bytes, until it holds `wanted`
// (within its room); true once it does.
inline bool take(unsigned char* to, std::size_t& have, std::size_t wanted,
                 const unsigned char*& in, std::size_t& in_left) {
    if (have < wanted && in_left > 0) {
        std::size_t n = wanted - have;
        if (n > in_left) n = in_left;
        std::memcpy(to + have, in, n);
        have += n;
        in += n;
        in_left -= n;
    }
    return have >= wanted;
}

inline bool gather(gathered& g, std::size_t wanted, const unsigned char*& in,
                   std::size_t& in_left) {
    return take(g.bytes, g.have, wanted, in, in_left);
}

// Copies what is left of `from[*at, end)` into `out`; true once all is out.
inline bool hand_out(const unsigned char* from, std::size_t& at, std::size_t end,
                     unsigned char*& out, std::size_t& out_left) {
    std::size_t n = end - at;
    if (n > out_left) n = out_left;
    if (n > 0) std::memcpy(out, from + at, n);
    at += n;
    out += n;
    out_left -= n;
    return at == end;
}

inline std::uint32_t big_endian_32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
           std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

inline std::uint32_t little_endian_32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
           std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace platform::decompress
