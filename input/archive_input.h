// The archive as the logic reads it (platform::read, at_end,
// stopped_at_trailing_bytes): one buffer refilled in large chunks from the
// host's file or pipe, passed over by seeking where the file can seek, or
// filled by the decoder of a compressed archive. Portable: the host gives a
// handle, its buffers and the few calls of its OS below, and keeps the rest
// (opening by name, what the archive is, closing the handle).
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/read_ahead.h"
#include "platform/platform.h"

namespace platform::archive_input {

// What the host's OS does for the reader, on the host's handle.
struct host_calls {
    // Reads up to `count` bytes at the handle's position: 0 at the end, or
    // with `*failed` on a read error.
    decompress::source_read read;
    // The same for the reading threads of a compressed archive: a read
    // waiting on a pipe gives up once read_ahead::stopping().
    decompress::source_read read_compressed;
    // Reads at `offset` of a file, leaving any position alone; null where
    // the host reads only at the position (then it seeks, and reads there).
    read_ahead::read_at_offset read_at;
    // Moves the position to `offset`; false when it cannot.
    bool (*seek)(void* handle, std::uint64_t offset);
    // The file's size as it is now; false when it cannot be learnt.
    bool (*size)(void* handle, std::uint64_t* size);
    // Around the start of the reading threads (true before, false after):
    // the host sets up what threads must not inherit. May be null.
    void (*threads_starting)(bool before);
    // Before the buffer handed out is read over: the host's writer gives
    // back the bytes it took from it rather than copying them (the
    // zero-copy rule in platform.h). Null when the host takes none.
    void (*give_back)();
};

// The host's memory for the archive: the buffer, and the compressed input's
// ring and decoded slots (read_ahead::start), which may lie over it; a
// decoded slot is then what is handed out.
struct host_memory {
    unsigned char* buffer;
    std::size_t buffer_size;
    unsigned char* ring;
    std::size_t slot_size;
    std::size_t slots;
    // Whether a compressed pipe is decoded by the threads (the host's pipe
    // reads can give up at the end of the run) or as it is read, on the
    // run's own thread.
    bool threads_for_pipes;
};

// What the host learnt of the opened file: a regular file of `size` bytes
// is read again from its start, at offsets; anything else as it comes.
struct file_kind {
    bool regular;
    std::uint64_t size;
};

// Reads the first bytes of the archive through `calls` and sets the reader
// up for what they are: `opened` (the archive is then read through
// platform::read), or `not_tar` (the host closes the handle). One archive
// at a time; `calls` and `memory` must last until close().
open_result open(void* handle, const host_calls& calls, const host_memory& memory,
                 file_kind kind);

// Whether an archive is open here.
bool is_open();

// Ends the reading threads or the decoder; the host then closes the handle.
void close();

// Zero-copy: where `count` bytes the last read() put at `data` still lie in
// the reader's buffer, untouched until give_back() is called; null unless
// that read filled `data` from one run of the buffer.
const unsigned char* lent(const unsigned char* data, std::size_t count);

}  // namespace platform::archive_input
