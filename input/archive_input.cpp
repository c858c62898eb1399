// The archive's buffered reading, shared by every host.
#include "input/archive_input.h"

#include <cstring>

#include "input/decompress.h"

namespace platform::archive_input {

namespace {

// Seeking: right after a seek only the next header is read, and each refill
// after that reads twice as much, up to the whole buffer. A skip goes by
// seek only when it passes over at least this much that is not in the
// buffer: smaller skips of small members cost less read than sought.
constexpr std::size_t first_chunk = 512;
constexpr std::size_t seek_least = 8 * 1024;

struct reader {
    bool open = false;
    void* handle = nullptr;
    const host_calls* calls = nullptr;
    const host_memory* memory = nullptr;
    unsigned char* buffer = nullptr;  // the host's, or a decoded slot
    std::size_t start = 0;            // next unread byte
    std::size_t end = 0;              // bytes in the buffer
    bool at_eof = false;
    bool failed = false;
    bool trailing = false;  // failed at bytes after a compressed member
    // A compressed archive: decoded by the threads, or by a filter here.
    bool ring = false;
    decompress::filter* filter = nullptr;
    // An uncompressed regular file, passed over by seeking.
    bool seekable = false;
    std::uint64_t offset = 0;  // of the buffer's end in the file
    std::uint64_t size = 0;    // as last seen
    std::size_t chunk = 0;     // what the next refill reads
    // Where the last read put a whole run of bytes that is still in the
    // buffer (the zero-copy rule).
    const unsigned char* last_read_to = nullptr;
    std::size_t last_read_from = 0;
    std::size_t last_read_count = 0;
};

reader the_archive;

void reset(reader* r) { *r = reader{}; }

void refill(reader* r) {
    // The buffer is about to be read over: what the writer took from it
    // goes out first.
    if (r->calls->give_back != nullptr) r->calls->give_back();
    r->last_read_to = nullptr;
    r->start = 0;
    r->end = 0;
    if (r->ring || r->filter != nullptr) {
        decompress::status state = decompress::status::more;
        const std::size_t n =
            r->ring ? read_ahead::next(&r->buffer, &state)
                    : decompress::fill(r->filter, r->buffer, r->memory->buffer_size, &state);
        if (n > 0) {
            r->end = n;
        } else if (state == decompress::status::end) {
            r->at_eof = true;
        } else {
            // Damage reads as a read error, after the bytes before it.
            r->failed = true;
            r->trailing = state == decompress::status::trailing;
        }
        return;
    }
    const std::size_t wanted = r->seekable ? r->chunk : r->memory->buffer_size;
    bool failed = false;
    // A regular file is read at the offset kept here where the host can,
    // so that passing over data costs no call at all.
    const std::size_t n =
        r->seekable && r->calls->read_at != nullptr
            ? r->calls->read_at(r->handle, r->buffer, wanted, r->offset, &failed)
            : r->calls->read(r->handle, r->buffer, wanted, &failed);
    if (n > 0) {
        r->end = n;
        if (r->seekable) {
            r->offset += n;
            if (r->chunk < r->memory->buffer_size) r->chunk *= 2;
        }
    } else if (failed) {
        // A failed read leaves the end-of-file indicator clear, so the
        // caller reports a read error rather than the end of the archive.
        r->failed = true;
    } else {
        r->at_eof = true;
    }
}

// Skips `count` bytes of a regular file, more than are in the buffer, by
// moving the offset: as many as reading would have passed over, with the
// end of the file where reading would have met it.
std::size_t skip_by_seek(reader* r, std::size_t count) {
    const std::size_t held = r->end - r->start;
    const std::uint64_t beyond = count - held;
    if (beyond > r->size - r->offset) {
        // The file may have grown since it was last looked at.
        std::uint64_t now = 0;
        if (r->calls->size(r->handle, &now)) r->size = now;
    }
    const std::uint64_t room = r->size > r->offset ? r->size - r->offset : 0;
    const std::uint64_t moved = beyond < room ? beyond : room;
    r->last_read_to = nullptr;
    r->start = r->end = 0;
    if (r->calls->read_at == nullptr && !r->calls->seek(r->handle, r->offset + moved)) {
        r->failed = true;
        return held;
    }
    r->offset += moved;
    r->chunk = first_chunk;
    if (moved < beyond) r->at_eof = true;
    return held + static_cast<std::size_t>(moved);
}

// Reads across a refill of the buffer, or up to the end of the file.
[[gnu::noinline]] std::size_t read_through(reader* r, unsigned char* buffer,
                                           std::size_t count) {
    if (buffer == nullptr && r->seekable && !r->at_eof && !r->failed &&
        count - (r->end - r->start) >= seek_least) {
        return skip_by_seek(r, count);
    }
    std::size_t done = 0;
    std::size_t from = 0;
    bool one_run = true;
    while (done < count) {
        if (r->start == r->end) {
            if (r->at_eof || r->failed) break;
            refill(r);
            one_run = done == 0;
            if (r->start == r->end) break;
        }
        std::size_t n = r->end - r->start;
        if (n > count - done) n = count - done;
        if (buffer != nullptr) std::memcpy(buffer + done, r->buffer + r->start, n);
        if (done == 0) from = r->start;
        r->start += n;
        done += n;
    }
    const bool whole = buffer != nullptr && done == count && one_run;
    r->last_read_to = whole ? buffer : nullptr;
    r->last_read_from = from;
    r->last_read_count = done;
    return done;
}

}  // namespace

open_result open(void* handle, const host_calls& calls, const host_memory& memory,
                 file_kind kind) {
    if (the_archive.open) return open_result::unopenable;
    // The first bytes, to tell what the archive is; fewer only at its end
    // or on a read error.
    unsigned char head[decompress::head_size];
    std::size_t got = 0;
    bool failed = false;
    bool ended = false;
    while (got < sizeof head && !failed) {
        const std::size_t n = calls.read(handle, head + got, sizeof head - got, &failed);
        if (n == 0 && !failed) ended = true;
        if (n == 0) break;
        got += n;
    }
    const decompress::verdict found = decompress::classify(head, got);
    if (found.form == decompress::input_form::not_tar) return open_result::not_tar;
    reader* r = &the_archive;
    reset(r);
    r->open = true;
    r->handle = handle;
    r->calls = &calls;
    r->memory = &memory;
    r->buffer = memory.buffer;
    if (found.form == decompress::input_form::compressed) {
        if (kind.regular || memory.threads_for_pipes) {
            if (calls.threads_starting != nullptr) calls.threads_starting(true);
            r->ring = read_ahead::start(found.compression, calls.read_compressed,
                                        kind.regular ? calls.read_at : nullptr, handle,
                                        head, got, memory.ring, memory.slot_size,
                                        memory.slots);
            if (calls.threads_starting != nullptr) calls.threads_starting(false);
            if (!r->ring) r->failed = true;
        } else {
            r->filter = decompress::open(found.compression, calls.read_compressed, handle,
                                         head, got);
            if (r->filter == nullptr) r->failed = true;
        }
        return open_result::opened;
    }
    // A file of size 0 that reads as more (a procfs one) is read as it
    // comes, as a pipe is: its size cannot be sought by.
    if (kind.regular && kind.size > 0 && calls.seek(handle, 0)) {
        // Read again from the start, as any uncompressed file always was.
        r->seekable = true;
        r->size = kind.size;
        r->chunk = first_chunk;
        return open_result::opened;
    }
    // A pipe or a device: what was read is the start of the archive.
    std::memcpy(r->buffer, head, got);
    r->end = got;
    r->at_eof = ended;
    r->failed = failed;
    return open_result::opened;
}

bool is_open() { return the_archive.open; }

void close() {
    // The reading threads let go of the handle first.
    if (the_archive.ring) read_ahead::stop();
    if (the_archive.filter != nullptr) decompress::end(the_archive.filter);
    reset(&the_archive);
}

const unsigned char* lent(const unsigned char* data, std::size_t count) {
    const reader* r = &the_archive;
    if (data != r->last_read_to || count > r->last_read_count || count == 0) return nullptr;
    return r->buffer + r->last_read_from;
}

}  // namespace platform::archive_input

namespace platform {

std::size_t read(stream*, unsigned char* buffer, std::size_t count) {
    archive_input::reader* r = &archive_input::the_archive;
    // Nearly every request is a block that is already in the buffer; the
    // listing skips millions of them.
    if (count > r->end - r->start) return archive_input::read_through(r, buffer, count);
    const std::size_t from = r->start;
    r->start = from + count;
    r->last_read_to = buffer;
    r->last_read_from = from;
    r->last_read_count = count;
    if (buffer != nullptr) std::memcpy(buffer, r->buffer + from, count);
    return count;
}

bool at_end(const stream*) { return archive_input::the_archive.at_eof; }

bool stopped_at_trailing_bytes(const stream*) { return archive_input::the_archive.trailing; }

}  // namespace platform
