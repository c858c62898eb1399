// Decompression overlapped with the rest of the run: threads read the
// compressed bytes into a small ring, another decodes them where they lie
// into a second ring, while the host hands out the buffer before.
// Portable (the standard library's threads; the kernel's futex on Linux).
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/decompress.h"

namespace platform::read_ahead {

// Reads up to `count` bytes of the input at `offset` (from the start of a
// file); 0 at its end or, with `*failed`, on a read error.
using read_at_offset = std::size_t (*)(void* context, unsigned char* buffer,
                                       std::size_t count, std::uint64_t offset,
                                       bool* failed);

// The compressed bytes' ring, at the start of the memory given to start():
// slots large enough that a decoder is called seldom (ISA-L's inflate
// copies up to 64 KiB of its own on every call) and a thread woken for a
// slot has a good run of work.
constexpr std::size_t input_bytes = 1024 * 1024;

// Starts the threads on a filter of `compression` over the input after the
// `head` the host already read: from a file through `read_at`, by two
// threads at once, or else (`read_at` null) through `read` as it comes.
// `memory` holds the compressed bytes' ring and after it the `slots`
// buffers of `slot_size` bytes the decoder fills (a stream decoded on one
// thread uses 768 KiB of the ring and at most three slots of 256 KiB). One pipeline at a time;
// false when the decoder cannot be set up.
bool start(decompress::format compression, decompress::source_read read,
           read_at_offset read_at, void* context, const unsigned char* head,
           std::size_t head_bytes, unsigned char* memory, std::size_t slot_size,
           std::size_t slots);

// Gives back the buffer handed out before (its bytes are no longer used)
// and waits for the next one: its bytes in `*data`, their count returned.
// 0 once the stream is over, with `*state` saying how it ended.
std::size_t next(unsigned char** data, decompress::status* state);

// True once stop() was asked for: a source that can wait long (a pipe)
// gives up then.
bool stopping();

// Ends the threads and the filter; nothing of the ring is used afterwards.
void stop();

}  // namespace platform::read_ahead
