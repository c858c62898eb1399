// bzip2 streams decoded by several threads, a block each, the output given
// in order. Every block starts with a 48-bit magic at any bit offset and
// carries its own CRC: the blocks are found ahead of the decoding by that
// magic, and each is handed to libbz2 on a thread of its own as a one-block
// stream. A block that does not decode so (a magic that was data, damage,
// a cut) sends the rest of the input through the one-thread filter,
// started where that block starts, which then gives exactly what it gives
// alone: the same bytes, the same end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/decompress.h"

namespace platform::parallel_bzip2 {

struct engine;

// Null when the format is not bzip2, or no memory: the caller then uses
// decompress::open. Threads are started only once a second block is
// found; with one core (or none startable) the stream goes through the
// one-thread filter from its start.
engine* open(decompress::format compression, decompress::source_borrow borrow,
             void* context, const unsigned char* head, std::size_t head_bytes);

// As decompress::fill, but the bytes may be lent from a block's own
// output rather than put in `room`: `*data` says where they are, and they
// stay there until give_back() with `*ticket`.
constexpr std::uint64_t no_ticket = ~std::uint64_t{0};
std::size_t next(engine* e, unsigned char* room, std::size_t size,
                 unsigned char** data, std::uint64_t* ticket,
                 decompress::status* state);
void give_back(engine* e, std::uint64_t ticket);

// Ends the threads and frees everything.
void end(engine* e);

}  // namespace platform::parallel_bzip2
