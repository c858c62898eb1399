// bzip2 through libbz2: one stream at a time, each checked by its CRCs.
#include <bzlib.h>

#include <climits>
#include <new>

#include "input/codec.h"

namespace platform::decompress {

namespace {

struct bzip2_state {
    bz_stream stream;
    // True while `stream` holds memory of libbz2's own, which only BZ2_bzDecompressEnd releases.
    bool started;
};

bool bzip2_begin(void*& state) {
    auto* s = static_cast<bzip2_state*>(state);
    if (s == nullptr) {
        s = new (std::nothrow) bzip2_state{};
        if (s == nullptr) return false;
        // Handed over before the library is set up, so that if that fails bzip2_finish can still
        // free the record.
        state = s;
    }
    // A record used again for the next member still holds the last one's decoder, which the
    // clearing below would leak.
    if (s->started) BZ2_bzDecompressEnd(&s->stream);
    s->stream = bz_stream{};
    s->started = BZ2_bzDecompressInit(&s->stream, 0, 0) == BZ_OK;
    return s->started;
}

step bzip2_run(void* state, const unsigned char*& in, std::size_t& in_left,
               unsigned char*& out, std::size_t& out_left) {
    auto* s = static_cast<bzip2_state*>(state);
    // libbz2 counts in unsigned int: of 5 GiB given, one call sees 4294967295 bytes and the rest
    // stays in `in_left`.
    constexpr std::size_t most = UINT_MAX;
    const auto given_in = static_cast<unsigned>(in_left < most ? in_left : most);
    const auto given_out = static_cast<unsigned>(out_left < most ? out_left : most);
    // libbz2 takes its input as non-const char; it only reads it.
    s->stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    s->stream.avail_in = given_in;
    s->stream.next_out = reinterpret_cast<char*>(out);
    s->stream.avail_out = given_out;
    const int result = BZ2_bzDecompress(&s->stream);
    in += given_in - s->stream.avail_in;
    in_left -= given_in - s->stream.avail_in;
    out += given_out - s->stream.avail_out;
    out_left -= given_out - s->stream.avail_out;
    if (result == BZ_STREAM_END) return step::member_end;
    // BZ_OK also comes back when the input ends mid-stream, so `going` does not promise that
    // anything moved.
    return result == BZ_OK ? step::going : step::damaged;
}

void bzip2_finish(void* state) {
    auto* s = static_cast<bzip2_state*>(state);
    if (s->started) BZ2_bzDecompressEnd(&s->stream);
    delete s;
}

}  // namespace

const codec bzip2_codec{bzip2_begin, bzip2_run, bzip2_finish};

}  // namespace platform::decompress
