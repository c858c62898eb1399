// lz4 through liblz4's frame interface, one frame at a time (skippable
// frames included); the checksums the frame carries are checked.
#include <lz4frame.h>

#include "input/codec.h"

namespace platform::decompress {

namespace {

bool lz4_begin(void*& state) {
    auto* s = static_cast<LZ4F_dctx*>(state);
    if (s == nullptr) {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&s, LZ4F_VERSION))) {
            return false;
        }
        state = s;
        return true;
    }
    LZ4F_resetDecompressionContext(s);
    return true;
}

step lz4_run(void* state, const unsigned char*& in, std::size_t& in_left,
             unsigned char*& out, std::size_t& out_left) {
    std::size_t used = in_left;
    std::size_t made = out_left;
    const std::size_t result = LZ4F_decompress(static_cast<LZ4F_dctx*>(state),
                                               out, &made, in, &used, nullptr);
    in += used;
    in_left -= used;
    out += made;
    out_left -= made;
    if (LZ4F_isError(result)) return step::damaged;
    // 0: the frame ended and was checked.
    return result == 0 ? step::member_end : step::going;
}

void lz4_finish(void* state) {
    LZ4F_freeDecompressionContext(static_cast<LZ4F_dctx*>(state));
}

}  // namespace

const codec lz4_codec{lz4_begin, lz4_run, lz4_finish};

}  // namespace platform::decompress
