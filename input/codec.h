// What each library's adapter (input/codec_gzip.cpp and so on) gives the
// member loop in decompress.cpp: one member or frame at a time.
#pragma once

#include <cstddef>

namespace platform::decompress {

enum class step {
    going,       // more input or more room for output wanted
    member_end,  // the member ended and was checked
    damaged,
};

struct codec {
    // Makes `state` ready for a new member, allocating it when null; false
    // when that fails.
    bool (*begin)(void*& state);
    // Decodes from `in` into `out`, moving both on by what was used. `in`
    // is null (and `in_left` 0) once the input has ended: a form with no end
    // marker of its own (legacy lz4, .Z) ends its member there.
    step (*run)(void* state, const unsigned char*& in, std::size_t& in_left,
                unsigned char*& out, std::size_t& out_left);
    void (*finish)(void* state);
};

// Each is defined only where its library was found at build time.
extern const codec gzip_codec;
extern const codec bzip2_codec;
extern const codec xz_codec;
extern const codec lzip_codec;
extern const codec zstd_codec;
extern const codec lz4_codec;
extern const codec lzma_codec;
extern const codec lz4_legacy_codec;
extern const codec lzop_codec;
extern const codec compress_codec;

}  // namespace platform::decompress
