// Legacy lz4 (lz4 -l, what kernels and initramfs tools write) through
// liblz4's block interface: after the magic, blocks of a 32-bit size and
// that many compressed bytes, each of at most 8 MiB decoded. The form has
// no end marker and no checksum: it ends at the end of the input, or where
// a size no block can have (the next frame's magic, zero padding) stands.
#include <lz4.h>

#include "input/codec.h"
#include "input/gather.h"

namespace platform::decompress {

namespace {

constexpr std::size_t block_most = 8 * 1024 * 1024;

struct legacy_state {
    bool magic_read;
    std::uint32_t wanted;  // the block being gathered, 0 between blocks
    gathered compressed;
    gathered decoded;
    std::size_t handed;
};

bool legacy_begin(void*& state) {
    auto* s = static_cast<legacy_state*>(state);
    if (s == nullptr) {
        s = new (std::nothrow) legacy_state{};
        if (s == nullptr) return false;
        state = s;
    }
    s->magic_read = false;
    s->wanted = 0;
    s->decoded.have = 0;
    s->handed = 0;
    return true;
}

step legacy_run(void* state, const unsigned char*& in, std::size_t& in_left,
                unsigned char*& out, std::size_t& out_left) {
    auto* s = static_cast<legacy_state*>(state);
    for (;;) {
        if (!hand_out(s->decoded.bytes, s->handed, s->decoded.have, out, out_left)) {
            return step::going;
        }
        // A size is looked at where it lies, so that one that ends the
        // member is left for the member loop; the loop gives at least four
        // bytes at once unless the input ends (and then they are damage).
        if (!s->magic_read || s->wanted == 0) {
            if (in == nullptr && s->magic_read) return step::member_end;
            if (in_left < 4) return step::going;
            const std::uint32_t size = little_endian_32(in);
            if (s->magic_read &&
                (size == 0 || size > std::uint32_t(LZ4_compressBound(block_most)))) {
                return step::member_end;
            }
            in += 4;
            in_left -= 4;
            if (!s->magic_read) {
                s->magic_read = true;
                continue;
            }
            s->wanted = size;
            if (!make_room(s->compressed, size)) return step::damaged;
        }
        if (!gather(s->compressed, s->wanted, in, in_left)) return step::going;
        if (s->decoded.capacity == 0 && !make_room(s->decoded, block_most)) {
            return step::damaged;
        }
        const int made = LZ4_decompress_safe(
            reinterpret_cast<const char*>(s->compressed.bytes),
            reinterpret_cast<char*>(s->decoded.bytes), static_cast<int>(s->wanted),
            static_cast<int>(block_most));
        if (made < 0) return step::damaged;
        s->decoded.have = static_cast<std::size_t>(made);
        s->handed = 0;
        s->wanted = 0;
    }
}

void legacy_finish(void* state) {
    auto* s = static_cast<legacy_state*>(state);
    free_room(s->compressed);
    free_room(s->decoded);
    delete s;
}

}  // namespace

const codec lz4_legacy_codec{legacy_begin, legacy_run, legacy_finish};

}  // namespace platform::decompress
