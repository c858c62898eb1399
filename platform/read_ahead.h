// Decompression overlapped with the rest of the run: a thread fills a small
// ring of buffers from a filter while the host hands out the one before.
// Portable (the standard library's threads).
#pragma once

#include <cstddef>

#include "platform/decompress.h"

namespace platform::read_ahead {

// Starts the thread on `f`, filling `slots` buffers of `slot_size` bytes
// laid end to end in `memory`. One ring at a time.
void start(decompress::filter* f, unsigned char* memory, std::size_t slot_size,
           std::size_t slots);

// Gives back the buffer handed out before (its bytes are no longer used)
// and waits for the next one: its bytes in `*data`, their count returned.
// 0 once the stream is over, with `*state` saying how it ended.
std::size_t next(unsigned char** data, decompress::status* state);

// True once stop() was asked for: a source that can wait long (a pipe)
// gives up then.
bool stopping();

// Ends the thread and the filter; nothing of the ring is used afterwards.
void stop();

}  // namespace platform::read_ahead
