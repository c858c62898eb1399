// zstd through libzstd's streaming decoder, which passes over skippable
// frames itself; a window above the limit is refused before it is taken.
#include <zstd.h>

#include <cstdint>

#include "input/decompress.h"
#include "input/codec.h"

namespace platform::decompress {

namespace {

// The largest window the form has (2 GiB, --long=31), within the limit.
int window_log_max() {
    int log = 31;
    while (log > 10 && (std::uint64_t{1} << log) > memory_limit()) --log;
    return log;
}

bool zstd_begin(void*& state) {
    auto* s = static_cast<ZSTD_DStream*>(state);
    if (s == nullptr) {
        s = ZSTD_createDStream();
        if (s == nullptr) return false;
        state = s;
        if (ZSTD_isError(ZSTD_DCtx_setParameter(s, ZSTD_d_windowLogMax,
                                                window_log_max()))) {
            return false;
        }
    }
    return !ZSTD_isError(ZSTD_DCtx_reset(s, ZSTD_reset_session_only));
}

step zstd_run(void* state, const unsigned char*& in, std::size_t& in_left,
              unsigned char*& out, std::size_t& out_left) {
    ZSTD_inBuffer input{in, in_left, 0};
    ZSTD_outBuffer output{out, out_left, 0};
    const std::size_t result =
        ZSTD_decompressStream(static_cast<ZSTD_DStream*>(state), &output, &input);
    in += input.pos;
    in_left -= input.pos;
    out += output.pos;
    out_left -= output.pos;
    if (ZSTD_isError(result)) return step::damaged;
    // 0: a frame was decoded, checked and flushed whole.
    return result == 0 ? step::member_end : step::going;
}

void zstd_finish(void* state) { ZSTD_freeDStream(static_cast<ZSTD_DStream*>(state)); }

}  // namespace

const codec zstd_codec{zstd_begin, zstd_run, zstd_finish};

}  // namespace platform::decompress
