// lzip and LZMA-alone (.lzma) through liblzma (xz is input/parallel_xz.cpp):
// one member at a time (the member loop finds the next one), each checked
// by the library as far as its form carries checks; a dictionary above the
// limit is refused before it is allocated.
#include <lzma.h>

#include <cstdint>
#include <new>

#include "input/decompress.h"
#include "input/codec.h"

namespace platform::decompress {

namespace {

enum class form { lzip, alone };

bool lzma_begin(void*& state, form which) {
    auto* s = static_cast<lzma_stream*>(state);
    if (s == nullptr) {
        s = new (std::nothrow) lzma_stream;
        if (s == nullptr) return false;
        *s = LZMA_STREAM_INIT;
        state = s;
    }
    // The dictionary and the decoder's own few tens of KiB. A decoder set
    // up again on the same stream reuses its memory.
    const std::uint64_t memory = memory_limit() + 1024 * 1024;
    const lzma_ret ret = which == form::lzip ? lzma_lzip_decoder(s, memory, 0)
                                             : lzma_alone_decoder(s, memory);
    return ret == LZMA_OK;
}

bool lzip_begin(void*& state) { return lzma_begin(state, form::lzip); }
bool alone_begin(void*& state) { return lzma_begin(state, form::alone); }

step lzma_run(void* state, const unsigned char*& in, std::size_t& in_left,
              unsigned char*& out, std::size_t& out_left) {
    auto* s = static_cast<lzma_stream*>(state);
    s->next_in = in;
    s->avail_in = in_left;
    s->next_out = out;
    s->avail_out = out_left;
    // Told that the input has ended, the decoder would say so itself; the
    // member loop tells a stream cut short by the lack of progress instead.
    const lzma_ret ret = lzma_code(s, LZMA_RUN);
    in = s->next_in;
    in_left = s->avail_in;
    out = s->next_out;
    out_left = s->avail_out;
    if (ret == LZMA_STREAM_END) return step::member_end;
    return ret == LZMA_OK ? step::going : step::damaged;
}

void lzma_finish(void* state) {
    auto* s = static_cast<lzma_stream*>(state);
    lzma_end(s);
    delete s;
}

}  // namespace

const codec lzip_codec{lzip_begin, lzma_run, lzma_finish};
const codec lzma_codec{alone_begin, lzma_run, lzma_finish};

}  // namespace platform::decompress
