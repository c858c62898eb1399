// The POSIX host's streams: the archive read in large chunks, the output
// file written through a buffer or straight from the archive's buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_host.h"

namespace platform {

namespace {


// One archive and one output file are open at a time, so the buffers are
// fixed and nothing is allocated per entry.
alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[file_buffer_size];
stream archive_slot{-1, false, false, false, archive_buffer, 0, 0};


// Where the last read put a whole run of bytes that is still in the archive
// buffer. Extraction writes each data block straight after reading it, from
// the block it read into; such a write is taken from the archive buffer
// instead, saving a copy, on the grounds that the block is left as read.
const unsigned char* last_read_to = nullptr;
std::size_t last_read_from = 0;
std::size_t last_read_count = 0;

// Bytes of the archive buffer owed to the output file: written out when it
// closes or before the buffer is refilled. While any are owed, the file
// buffer is empty, so the bytes go out in order.
std::size_t owed_from = 0;
std::size_t owed_to = 0;

}  // namespace

stream file_slot{-1, true, false, false, file_buffer, 0, 0};

bool same_file(const file_identity& a, const struct stat& b) {
    return a.known && a.device == b.st_dev && a.inode == b.st_ino;
}

file_identity archive_identity{false, 0, 0};
file_identity output_identity{false, 0, 0};

bool write_all(int fd, const void* data, std::size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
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
    if (!write_all(file_slot.fd, archive_buffer + from, count)) {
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
        std::memcpy(file_buffer, archive_buffer + owed_from, count);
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
}

namespace {

void refill(stream* s) {
    settle_owed();
    last_read_to = nullptr;
    s->start = 0;
    s->end = 0;
    for (;;) {
        const ssize_t n = ::read(s->fd, s->buffer, stream_buffer_size);
        if (n > 0) {
            s->end = static_cast<std::size_t>(n);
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

// Decided once, by a request that cannot fail where openat2 works: some
// container sandboxes answer a system call they do not know with EPERM

}  // namespace

void close_streams() {
    if (file_slot.fd >= 0) {
        if (flush_owed()) flush_file(&file_slot);
        ::close(file_slot.fd);
        release(&file_slot);
    }
    if (archive_slot.fd >= 0) {
        ::close(archive_slot.fd);
        release(&archive_slot);
        archive_identity.known = false;
    }
}

stream* open_archive(const char* name) {
    if (archive_slot.fd >= 0) return nullptr;
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    release(&archive_slot);
    archive_slot.fd = fd;
    archive_identity = file_identity{true, st.st_dev, st.st_ino};
    return &archive_slot;
}

namespace {

// Reads across a refill of the buffer, or up to the end of the file.
[[gnu::noinline]] std::size_t read_through(stream* s, unsigned char* buffer,
                                           std::size_t count) {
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

bool close(stream* s) {
    bool ok = true;
    if (s->writing) ok = flush_owed() && flush_file(s);
    if (::close(s->fd) != 0) ok = false;
    release(s);
    return ok;
}

}  // namespace platform
