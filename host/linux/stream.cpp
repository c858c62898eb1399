// The POSIX host's streams: the archive read in large chunks, the output
// file written through a buffer or straight from the archive's buffer.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "input/decompress.h"
#include "host/linux/host.h"
#include "input/read_ahead.h"

namespace platform {

namespace {

// A compressed archive's buffers: the reading threads' ring and the
// decoding thread's, laid over the archive buffer (a block handed out is
// one of the decoder's).
constexpr std::size_t ring_slots = 4;
constexpr std::size_t ring_slot_size =
    (stream_buffer_size - read_ahead::input_bytes) / ring_slots;

// Seeking: right after a seek only the next header is read, and each refill
// after that reads twice as much, up to the whole buffer. A skip goes by
// seek only when it passes over at least this much that is not in the
// buffer: smaller skips of small members cost less read than sought.
constexpr std::size_t first_chunk = 512;
constexpr std::size_t seek_least = 8 * 1024;

// One archive and one output file are open at a time, so the buffers are
// fixed and nothing is allocated per entry.
alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[file_buffer_size];
stream archive_slot{-1, false, false, false, archive_buffer, 0, 0, false};


// Where the last read put a whole run of bytes that is still in the archive
// buffer. Extraction writes each data block straight after reading it, from
// the block it read into; such a write is taken from the archive buffer
// instead, saving a copy, on the grounds that the block is left as read.
const unsigned char* last_read_to = nullptr;
std::size_t last_read_from = 0;
std::size_t last_read_count = 0;

// Bytes of the archive's current buffer owed to the output file: written
// out when it closes or before the buffer is refilled (or, compressed,
// handed back to the decoding thread). While any are owed, the file
// buffer is empty, so the bytes go out in order.
std::size_t owed_from = 0;
std::size_t owed_to = 0;

}  // namespace

stream file_slot{-1, true, false, false, file_buffer, 0, 0, false};

bool same_file(const file_identity& a, dev_t device, ino_t inode) {
    return a.known && a.device == device && a.inode == inode;
}

file_identity archive_identity{false, 0, 0};
file_identity output_identity{false, 0, 0};

bool write_all(int fd, const void* data, std::size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Old files still being freed may hold the room it needs.
            if ((errno == ENOSPC || errno == EDQUOT) && finish_closing()) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

bool flush_file(stream* s) {
    if (s->failed) return false;
    // Whatever reached the disk before a failure stays there.
    if (!write_all(s->fd, s->buffer, s->end)) {
        s->failed = true;
        return false;
    }
    s->end = 0;
    return true;
}

bool flush_owed() {
    if (owed_from == owed_to) return true;
    const std::size_t from = owed_from;
    const std::size_t count = owed_to - owed_from;
    owed_from = owed_to = 0;
    if (file_slot.failed) return false;
    if (!write_all(file_slot.fd, archive_slot.buffer + from, count)) {
        file_slot.failed = true;
        return false;
    }
    return true;
}

// Before the archive buffer is refilled: a short tail owed to the file moves
// to the file buffer, to go out with the rest of a small file in one write;
// a longer one is written now. A failure shows on the next write or close.
void settle_owed() {
    const std::size_t count = owed_to - owed_from;
    if (count == 0) return;
    if (count <= file_buffer_size && !file_slot.failed) {
        std::memcpy(file_buffer, archive_slot.buffer + owed_from, count);
        file_slot.end = count;
        owed_from = owed_to = 0;
        return;
    }
    flush_owed();
}

}  // namespace

void release(stream* s) {
    s->fd = -1;
    s->at_eof = false;
    s->failed = false;
    s->start = 0;
    s->end = 0;
    s->ends_in_hole = false;
    s->filtered = false;
    s->seekable = false;
    s->offset = 0;
    s->size = 0;
    s->chunk = 0;
}

namespace {

void refill(stream* s) {
    settle_owed();
    last_read_to = nullptr;
    s->start = 0;
    s->end = 0;
    if (s->filtered) {
        decompress::status state = decompress::status::more;
        const std::size_t n = read_ahead::next(&s->buffer, &state);
        if (n > 0) {
            s->end = n;
        } else if (state == decompress::status::end) {
            s->at_eof = true;
        } else {
            // Damage reads as a read error, after the bytes before it.
            s->failed = true;
        }
        return;
    }
    const std::size_t wanted = s->seekable ? s->chunk : stream_buffer_size;
    for (;;) {
        // A regular file is read at the offset kept here, so that passing
        // over data costs no call at all.
        const ssize_t n = s->seekable
                              ? ::pread(s->fd, s->buffer, wanted, static_cast<off_t>(s->offset))
                              : ::read(s->fd, s->buffer, wanted);
        if (n > 0) {
            s->end = static_cast<std::size_t>(n);
            if (s->seekable) {
                s->offset += s->end;
                if (s->chunk < stream_buffer_size) s->chunk *= 2;
            }
            return;
        }
        if (n == 0) {
            s->at_eof = true;
            return;
        }
        if (errno == EINTR) continue;
        // A failed read leaves the end-of-file indicator clear, so the caller
        // reports a read error rather than the end of the archive.
        s->failed = true;
        return;
    }
}

// The compressed bytes, for the reading thread. It waits on a pipe only
// a little at a time, so that the end of the run need not wait for the
// writer.
std::size_t read_compressed(void* context, unsigned char* buffer,
                            std::size_t count, bool* failed) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    for (;;) {
        if (read_ahead::stopping()) {
            *failed = true;
            return 0;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        const ssize_t n = ::read(fd, buffer, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        *failed = true;
        return 0;
    }
}

// The compressed bytes of a regular file, at their place in it, for the
// reading threads.
std::size_t read_compressed_at(void* context, unsigned char* buffer,
                               std::size_t count, std::uint64_t offset,
                               bool* failed) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        *failed = true;
        return 0;
    }
}

// The first bytes of the archive, to tell what it is; fewer only at its
// end or on a read error.
std::size_t read_head(int fd, unsigned char* head, bool& ended, bool& failed) {
    std::size_t got = 0;
    while (got < decompress::head_size) {
        const ssize_t n = ::read(fd, head + got, decompress::head_size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            ended = true;
            break;
        } else if (errno != EINTR) {
            failed = true;
            break;
        }
    }
    return got;
}

// Decided once, by a request that cannot fail where openat2 works: some
// container sandboxes answer a system call they do not know with EPERM

}  // namespace

void close_streams() {
    if (file_slot.fd >= 0) {
        // A new file keeps what was written; a replacement is dropped, and
        // the old file stays as it was.
        if (!replacing_file() && flush_owed()) flush_file(&file_slot);
        owed_from = owed_to = 0;
        abandon_file(file_slot.fd);
        release(&file_slot);
    }
    if (archive_slot.fd >= 0) {
        // The reading threads let go of the descriptor first.
        if (archive_slot.filtered) read_ahead::stop();
        ::close(archive_slot.fd);
        release(&archive_slot);
        archive_identity.known = false;
    }
}

stream* open_archive(const char* name, open_result* result) {
    *result = open_result::unopenable;
    if (archive_slot.fd >= 0) return nullptr;
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    unsigned char head[decompress::head_size];
    bool ended = false;
    bool failed = false;
    const std::size_t got = read_head(fd, head, ended, failed);
    const decompress::verdict found = decompress::classify(head, got);
    if (found.form == decompress::input_form::not_tar) {
        ::close(fd);
        *result = open_result::not_tar;
        return nullptr;
    }
    release(&archive_slot);
    archive_slot.fd = fd;
    archive_slot.buffer = archive_buffer;
    archive_identity = file_identity{true, st.st_dev, st.st_ino};
    *result = open_result::opened;
    if (found.form == decompress::input_form::compressed) {
        // The threads start with the signals that end the run blocked, so
        // that its handler runs on the run's own thread.
        sigset_t was;
        hold_ending_signals(&was);
        const bool started = read_ahead::start(
            found.compression, read_compressed,
            S_ISREG(st.st_mode) ? read_compressed_at : nullptr,
            reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), head, got,
            archive_buffer, ring_slot_size, ring_slots);
        release_ending_signals(&was);
        if (!started) {
            archive_slot.failed = true;
            return &archive_slot;
        }
        archive_slot.filtered = true;
        return &archive_slot;
    }
    // A file of size 0 that reads as more (a procfs one) is read as it
    // comes, as a pipe is: its size cannot be sought by.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
        // Read again from the start, as any uncompressed file always was.
        archive_slot.seekable = true;
        archive_slot.size = static_cast<std::uint64_t>(st.st_size);
        archive_slot.chunk = first_chunk;
        return &archive_slot;
    }
    // A pipe or a device: what was read is the start of the archive.
    std::memcpy(archive_buffer, head, got);
    archive_slot.end = got;
    archive_slot.at_eof = ended;
    archive_slot.failed = failed;
    return &archive_slot;
}

namespace {

// Skips `count` bytes of a regular file, more than are in the buffer, by
// moving the file offset: as many as reading would have passed over, with
// the end of the file where reading would have met it.
std::size_t skip_by_seek(stream* s, std::size_t count) {
    const std::size_t held = s->end - s->start;
    const std::uint64_t beyond = count - held;
    if (beyond > s->size - s->offset) {
        // The file may have grown since it was last looked at.
        struct stat st;
        if (::fstat(s->fd, &st) == 0) s->size = static_cast<std::uint64_t>(st.st_size);
    }
    const std::uint64_t room = s->size > s->offset ? s->size - s->offset : 0;
    const std::uint64_t moved = beyond < room ? beyond : room;
    last_read_to = nullptr;
    s->start = s->end = 0;
    s->offset += moved;
    s->chunk = first_chunk;
    if (moved < beyond) s->at_eof = true;
    return held + static_cast<std::size_t>(moved);
}

// Reads across a refill of the buffer, or up to the end of the file.
[[gnu::noinline]] std::size_t read_through(stream* s, unsigned char* buffer,
                                           std::size_t count) {
    if (buffer == nullptr && s->seekable && !s->at_eof && !s->failed &&
        count - (s->end - s->start) >= seek_least) {
        return skip_by_seek(s, count);
    }
    std::size_t done = 0;
    std::size_t from = 0;
    bool one_run = true;
    while (done < count) {
        if (s->start == s->end) {
            if (s->at_eof || s->failed) break;
            refill(s);
            one_run = done == 0;
            if (s->start == s->end) break;
        }
        std::size_t n = s->end - s->start;
        if (n > count - done) n = count - done;
        if (buffer != nullptr) std::memcpy(buffer + done, s->buffer + s->start, n);
        if (done == 0) from = s->start;
        s->start += n;
        done += n;
    }
    const bool whole = buffer != nullptr && done == count && one_run;
    last_read_to = whole ? buffer : nullptr;
    last_read_from = from;
    last_read_count = done;
    return done;
}

}  // namespace

std::size_t read(stream* s, unsigned char* buffer, std::size_t count) {
    // Nearly every request is a block that is already in the buffer; the
    // listing skips millions of them.
    if (count > s->end - s->start) return read_through(s, buffer, count);
    const std::size_t from = s->start;
    s->start = from + count;
    last_read_to = buffer;
    last_read_from = from;
    last_read_count = count;
    if (buffer != nullptr) std::memcpy(buffer, s->buffer + from, count);
    return count;
}

bool at_end(const stream* s) { return s->at_eof; }

std::size_t write(stream* s, const unsigned char* data, std::size_t count) {
    if (s->failed) return 0;
    if (count > 0) s->ends_in_hole = false;
    if (data == last_read_to && count <= last_read_count && count > 0) {
        const std::size_t from = last_read_from;
        if (s->end > 0) {
            // A small file stays in the file buffer, for one write.
            if (s->end + count <= file_buffer_size) {
                std::memcpy(s->buffer + s->end, data, count);
                s->end += count;
                return count;
            }
            if (!flush_file(s)) return 0;
        }
        if (owed_to != from && !flush_owed()) return 0;
        if (owed_from == owed_to) owed_from = owed_to = from;
        owed_to += count;
        return count;
    }
    if (!flush_owed()) return 0;
    std::size_t done = 0;
    while (done < count) {
        if (s->end == file_buffer_size && !flush_file(s)) return 0;
        std::size_t n = file_buffer_size - s->end;
        if (n > count - done) n = count - done;
        std::memcpy(s->buffer + s->end, data + done, n);
        s->end += n;
        done += n;
    }
    return s->failed ? 0 : done;
}

bool write_hole(stream* s, std::uint64_t count) {
    if (s->failed) return false;
    if (count == 0) return true;
    // What is pending goes out first, so the hole comes after it.
    if (!flush_owed() || !flush_file(s)) return false;
    if (count > static_cast<std::uint64_t>(INT64_MAX) ||
        ::lseek(s->fd, static_cast<off_t>(count), SEEK_CUR) < 0) {
        s->failed = true;
        return false;
    }
    s->ends_in_hole = true;
    return true;
}

namespace {

// A file that ends in a hole gets its length here: the seek over the hole
// wrote nothing.
bool set_length(stream* s) {
    if (!s->ends_in_hole) return true;
    const off_t length = ::lseek(s->fd, 0, SEEK_CUR);
    return length >= 0 && ::ftruncate(s->fd, length) == 0;
}

}  // namespace

bool close(stream* s) {
    bool ok = true;
    if (s->writing) {
        ok = flush_owed() && flush_file(s) && set_length(s);
        ok = finish_file(s->fd, ok);
    } else if (::close(s->fd) != 0) {
        ok = false;
    }
    release(s);
    return ok;
}

}  // namespace platform
