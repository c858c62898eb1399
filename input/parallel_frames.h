// zstd streams of many frames (as pzstd writes them, or frames put one
// after another), gzip members that record their length (BGZF, as bgzip
// writes them), lzip members (plzip, lzip -b, files put one after
// another) and the independent blocks of lz4 frames, decoded by several
// threads, a frame, member or run of blocks each, the output given in
// order. Where a frame cannot be held whole (too big, cut short) or a
// thread's decoding of it fails, the stream goes on from that frame
// through the one-thread filter, which then gives exactly what it gives
// alone: the same bytes, the same end. Inside an lz4 frame, where the
// filter cannot take over, the checks it makes are made here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/decompress.h"

namespace platform::parallel_frames {

struct engine;

// Null when the format is not one decoded so, there is one core, or no
// thread could be started: the caller then uses decompress::open.
engine* open(decompress::format compression, decompress::source_borrow borrow,
             void* context, const unsigned char* head, std::size_t head_bytes);

// As decompress::fill, but the bytes may be lent from a frame's own
// output rather than put in `room`: `*data` says where they are, and they
// stay there until give_back() with `*ticket`.
constexpr std::uint64_t no_ticket = ~std::uint64_t{0};
std::size_t next(engine* e, unsigned char* room, std::size_t size,
                 unsigned char** data, std::uint64_t* ticket,
                 decompress::status* state);
void give_back(engine* e, std::uint64_t ticket);

// Ends the threads and frees everything.
void end(engine* e);

}  // namespace platform::parallel_frames
