// XXH32, the hash lz4 frames check their header, blocks and content with,
// fed in pieces as the content is handed out in order. libxxhash's own,
// compiled in from its header: liblz4 keeps its copy to itself.
#pragma once

#include <cstddef>
#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace platform::decompress {

using xxh32_state = XXH32_state_t;

inline void xxh32_reset(xxh32_state& s) { XXH32_reset(&s, 0); }

inline void xxh32_update(xxh32_state& s, const unsigned char* data, std::size_t size) {
    XXH32_update(&s, data, size);
}

inline std::uint32_t xxh32_digest(const xxh32_state& s) { return XXH32_digest(&s); }

// All at once.
inline std::uint32_t xxh32(const unsigned char* data, std::size_t size) {
    return XXH32(data, size, 0);
}

}  // namespace platform::decompress
