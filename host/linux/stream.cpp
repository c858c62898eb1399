// The POSIX host's streams: the archive's handle and the OS calls the
// portable reader (input/archive_input.cpp) reads it through, and the output
// file, written through a buffer or straight from the archive's buffer.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/linux/host.h"
#include "input/archive_input.h"
#include "input/decompress.h"
#include "input/read_ahead.h"

namespace platform {

namespace {

// One archive and one output file are open at a time, so the buffers are
// fixed and nothing is allocated per entry.
alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[file_buffer_size];

// A compressed archive's buffers, in place of the archive buffer (which
// it then never touches): the reading threads' ring and the decoding
// thread's slots (a block handed out is one of the decoder's), large
// enough that the decoder is called seldom and each hand-over between
// the threads carries a good run of work, and 4 MiB in all (a stream
// decoded on one thread uses 1.5 MiB of it: read_ahead.cpp): on
// extraction, what the decoder made ahead while the writer made small
// files is what carries the writer through a stretch of large ones,
// which it writes faster than one thread decodes them.
constexpr std::size_t ring_slots = 6;
constexpr std::size_t ring_slot_size = 512 * 1024;
alignas(4096) unsigned char ring_buffer[read_ahead::input_bytes + ring_slots * ring_slot_size];
stream archive_slot{-1, false, false, false, archive_buffer, 0, 0, false};

// Bytes of the archive's buffer owed to the output file (the zero-copy
// rule): written out when it closes, or given back before the reader reads
// over them. While any are owed, the file buffer is empty, so the bytes go
// out in order.
const unsigned char* owed_at = nullptr;
std::size_t owed_count = 0;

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
            if (freed_room()) continue;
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
    if (owed_count == 0) return true;
    const unsigned char* from = owed_at;
    const std::size_t count = owed_count;
    owed_at = nullptr;
    owed_count = 0;
    if (file_slot.failed) return false;
    if (!write_all(file_slot.fd, from, count)) {
        file_slot.failed = true;
        return false;
    }
    return true;
}

// The reader's give_back: a short tail owed to the file moves to the file
// buffer, to go out with the rest of a small file in one write; a longer
// one is written now. A failure shows on the next write or close.
void settle_owed() {
    if (owed_count == 0) return;
    if (owed_count <= file_buffer_size && !file_slot.failed) {
        std::memcpy(file_buffer, owed_at, owed_count);
        file_slot.end = owed_count;
        owed_at = nullptr;
        owed_count = 0;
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
}

namespace {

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

// A file's bytes as they come, for the reader.
std::size_t read_plain(void* context, unsigned char* buffer, std::size_t count,
                       bool* failed) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    for (;;) {
        const ssize_t n = ::read(fd, buffer, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        *failed = true;
        return 0;
    }
}

bool seek_to(void* context, std::uint64_t offset) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool size_now(void* context, std::uint64_t* size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The threads start with the signals that end the run blocked, so that its
// handler runs on the run's own thread.
sigset_t signals_before_threads;

void threads_starting(bool before) {
    if (before) {
        hold_ending_signals(&signals_before_threads);
    } else {
        release_ending_signals(&signals_before_threads);
    }
}

// The archive is read at offsets (read_at), so passing over data costs no
// call; the position is sought only to learn that the file can seek.
const archive_input::host_calls archive_calls{
    read_plain, read_compressed, read_compressed_at, seek_to, size_now,
    threads_starting, settle_owed};
const archive_input::host_memory archive_memory{
    archive_buffer, stream_buffer_size, ring_buffer, ring_slot_size, ring_slots, true};

}  // namespace

void close_streams() {
    if (file_slot.fd >= 0) {
        // A new file keeps what was written; a replacement is dropped, and
        // the old file stays as it was.
        if (!replacing_file() && flush_owed()) flush_file(&file_slot);
        owed_at = nullptr;
        owed_count = 0;
        abandon_file(file_slot.fd);
        release(&file_slot);
    }
    if (archive_slot.fd >= 0) {
        // The reading threads let go of the descriptor first.
        archive_input::close();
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
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        decompress::set_physical_memory(static_cast<std::uint64_t>(pages) *
                                        static_cast<std::uint64_t>(page_size));
    }
    *result = archive_input::open(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)),
                                  archive_calls, archive_memory,
                                  {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
    if (*result != open_result::opened) {
        ::close(fd);
        return nullptr;
    }
    release(&archive_slot);
    archive_slot.fd = fd;
    archive_identity = file_identity{true, st.st_dev, st.st_ino};
    return &archive_slot;
}

std::size_t write(stream* s, const unsigned char* data, std::size_t count) {
    if (s->failed) return 0;
    if (count > 0) s->ends_in_hole = false;
    // The zero-copy rule: a block written right after it was read lies in
    // the archive's buffer as read, and goes out from there.
    const unsigned char* held = archive_input::lent(data, count);
    if (held != nullptr) {
        if (s->end > 0) {
            // A small file stays in the file buffer, for one write.
            if (s->end + count <= file_buffer_size) {
                std::memcpy(s->buffer + s->end, data, count);
                s->end += count;
                return count;
            }
            if (!flush_file(s)) return 0;
        }
        if (owed_count > 0 && owed_at + owed_count != held && !flush_owed()) return 0;
        if (owed_count == 0) owed_at = held;
        owed_count += count;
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
    } else {
        if (s == &archive_slot) archive_input::close();
        if (::close(s->fd) != 0) ok = false;
    }
    release(s);
    return ok;
}

}  // namespace platform
