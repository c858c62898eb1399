// Decompression overlapped with the rest of the run: one thread reads the
// compressed bytes into a small ring, another decodes them where they lie
// into a second ring, while the host hands out the buffer before.
// Portable (the standard library's threads).
#pragma once

#include <cstddef>

#include "platform/decompress.h"

namespace platform::read_ahead {

// Starts the threads on a filter of `compression` over `read` (after the
// `head` the host already read), decoding into `slots` buffers of
// `slot_size` bytes laid end to end in `memory`. One pipeline at a time;
// false when the decoder cannot be set up.
bool start(decompress::format compression, decompress::source_read read,
           void* context, const unsigned char* head, std::size_t head_bytes,
           unsigned char* memory, std::size_t slot_size, std::size_t slots);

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
