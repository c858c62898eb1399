// XXH32, the 32-bit hash lz4 frames check their header, blocks and content
// with, fed in pieces as the content is handed out in order. liblz4 keeps
// its own copy to itself, and the form's check needs no more than this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::decompress {

struct xxh32_state {
    std::uint32_t lanes[4];
    std::uint64_t total;
    unsigned char pending[16];
    std::size_t pending_size;
};

void xxh32_reset(xxh32_state& s);
void xxh32_update(xxh32_state& s, const unsigned char* data, std::size_t size);
std::uint32_t xxh32_digest(const xxh32_state& s);

// All at once.
std::uint32_t xxh32(const unsigned char* data, std::size_t size);

}  // namespace platform::decompress
