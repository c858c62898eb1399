// gzip through Intel ISA-L's inflate: the gzip header parsed and the CRC and
// length of each member checked by the library.
#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/igzip_lib.h>
#else
#include <igzip_lib.h>
#endif

#include <cstddef>
#include <cstdint>
#include <new>

#include "input/codec.h"

namespace platform::decompress {

namespace {

// ISA-L copies up to 64 KiB through the state's history buffer on every
// call (the first bytes decoded go there, then the last 32 KiB made are
// kept there). The library's copy is several times slower when that
// buffer lies less than 512 bytes past the output's place in a page (glibc
// then aligns the source, not the destination, and this machine's string
// copy does badly with that); the output's runs start and end at page
// boundaries, so the buffer is put mid-page, where the copies stay fast
// wherever the state was allocated.
constexpr std::size_t page = 4096;
constexpr std::size_t state_shift =
    (page + page / 2 - offsetof(inflate_state, tmp_out_buffer) % page) % page /
    alignof(inflate_state) * alignof(inflate_state);

inflate_state* new_state() {
    void* raw = ::operator new(sizeof(inflate_state) + state_shift, std::align_val_t{page},
                               std::nothrow);
    if (raw == nullptr) return nullptr;
    return new (static_cast<unsigned char*>(raw) + state_shift) inflate_state;
}

void free_state(inflate_state* s) {
    ::operator delete(reinterpret_cast<unsigned char*>(s) - state_shift, std::align_val_t{page});
}

bool gzip_begin(void*& state) {
    auto* s = static_cast<inflate_state*>(state);
    if (s == nullptr) {
        s = new_state();
        if (s == nullptr) return false;
        state = s;
        isal_inflate_init(s);
    } else {
        isal_inflate_reset(s);
    }
    s->crc_flag = ISAL_GZIP;
    return true;
}

step gzip_run(void* state, const unsigned char*& in, std::size_t& in_left,
              unsigned char*& out, std::size_t& out_left) {
    auto* s = static_cast<inflate_state*>(state);
    // The library counts in 32 bits.
    constexpr std::size_t most = UINT32_MAX;
    const auto given_in = static_cast<std::uint32_t>(in_left < most ? in_left : most);
    const auto given_out = static_cast<std::uint32_t>(out_left < most ? out_left : most);
    // ISA-L takes its input as non-const; it only reads it.
    s->next_in = const_cast<std::uint8_t*>(in);
    s->avail_in = given_in;
    s->next_out = out;
    s->avail_out = given_out;
    const int result = isal_inflate(s);
    in += given_in - s->avail_in;
    in_left -= given_in - s->avail_in;
    out += given_out - s->avail_out;
    out_left -= given_out - s->avail_out;
    if (result != ISAL_DECOMP_OK) return step::damaged;
    return s->block_state == ISAL_BLOCK_FINISH ? step::member_end : step::going;
}

void gzip_finish(void* state) { free_state(static_cast<inflate_state*>(state)); }

}  // namespace

const codec gzip_codec{gzip_begin, gzip_run, gzip_finish};

}  // namespace platform::decompress
