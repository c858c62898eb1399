// lz4 through liblz4's frame interface, one frame at a time (skippable
// frames included); the checksums the frame carries are checked.
#include <lz4frame.h>

#include <new>

#include "input/codec.h"

namespace platform::decompress {

namespace {

struct lz4_state {
    LZ4F_dctx* context;
    // What liblz4 asks for next: a block with the next one's header, or the
    // end mark, or the frame's checksum.
    std::size_t wanted;
};

// Before the first call: the shortest frame header.
constexpr std::size_t first_wanted = 7;

bool lz4_begin(void*& state) {
    auto* s = static_cast<lz4_state*>(state);
    if (s == nullptr) {
        s = new (std::nothrow) lz4_state{nullptr, first_wanted};
        if (s == nullptr) return false;
        const LZ4F_errorCode_t code =
            LZ4F_createDecompressionContext(&s->context, LZ4F_VERSION);
        if (LZ4F_isError(code)) {
            delete s;
            return false;
        }
        state = s;
        return true;
    }
    LZ4F_resetDecompressionContext(s->context);
    s->wanted = first_wanted;
    return true;
}

step lz4_run(void* state, const unsigned char*& in, std::size_t& in_left,
             unsigned char*& out, std::size_t& out_left) {
    auto* s = static_cast<lz4_state*>(state);
    // No more input than liblz4 asks for: a call that fails tells nothing
    // of what it wrote, so each call takes at most one block and the
    // blocks before a damaged one, or before a wrong checksum at the
    // frame's end, all come out, as the threads decoding blocks give them.
    std::size_t used = in_left < s->wanted ? in_left : s->wanted;
    std::size_t made = out_left;
    const std::size_t result = LZ4F_decompress(s->context, out, &made, in,
                                               &used, nullptr);
    in += used;
    in_left -= used;
    out += made;
    out_left -= made;
    if (LZ4F_isError(result)) return step::damaged;
    s->wanted = result;
    // 0: the frame ended and was checked.
    return result == 0 ? step::member_end : step::going;
}

void lz4_finish(void* state) {
    auto* s = static_cast<lz4_state*>(state);
    LZ4F_freeDecompressionContext(s->context);
    delete s;
}

}  // namespace

const codec lz4_codec{lz4_begin, lz4_run, lz4_finish};

}  // namespace platform::decompress
