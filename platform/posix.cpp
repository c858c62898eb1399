// The POSIX host (Linux): buffered streams over file descriptors, creation
// confined below the current directory, standard output, local time.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <linux/openat2.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/host_exit.h"
#include "platform/platform.h"

namespace platform {

const char path_separators[] = "/";
const bool has_drive_prefix = false;

// Large chunks behind the 512-byte interface: a block costs a copy at most,
// never a system call of its own. Extracted data is written from this
// buffer too; 1 MiB runs a large extraction about a tenth faster than
// 256 KiB (fewer, longer reads and writes) and changes nothing for listing.
constexpr std::size_t stream_buffer_size = 1024 * 1024;
constexpr std::size_t file_buffer_size = 64 * 1024;
constexpr std::size_t output_buffer_size = 64 * 1024;

struct stream {
    int fd;
    bool writing;
    bool at_eof;
    bool failed;
    unsigned char* buffer;
    std::size_t start;  // reading: next unread byte
    std::size_t end;    // reading: bytes in the buffer; writing: bytes pending
};

namespace {

// One archive and one output file are open at a time, so the buffers are
// fixed and nothing is allocated per entry.
alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[file_buffer_size];
stream archive_slot{-1, false, false, false, archive_buffer, 0, 0};
stream file_slot{-1, true, false, false, file_buffer, 0, 0};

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

char output_buffer[output_buffer_size];
std::size_t output_used = 0;
bool output_failed = false;
bool output_is_terminal = false;

// Converts the system's Shift_JIS texts for a terminal in a UTF-8 locale;
// unset for every other output, and where the C library lacks the
// conversion (the texts then go out as they are).
const iconv_t no_conversion = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
iconv_t text_to_utf8 = no_conversion;

zone_rule zone{zone_kind::utc, 0};

// Who a file is: the same device and inode is the same file, by whatever
// name it was reached.
struct file_identity {
    bool known;
    dev_t device;
    ino_t inode;
};

bool same_file(const file_identity& a, const struct stat& b) {
    return a.known && a.device == b.st_dev && a.inode == b.st_ino;
}

// The open archive, so that no entry can write over it; and the file
// standard output goes to, where that is a regular file, so that no entry
// cuts the listing or mixes its data into it.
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

bool flush_output() {
    if (output_failed) return false;
    if (output_used == 0) return true;
    const bool ok = write_all(STDOUT_FILENO, output_buffer, output_used);
    output_used = 0;
    if (!ok) output_failed = true;
    return ok;
}

void release(stream* s) {
    s->fd = -1;
    s->at_eof = false;
    s->failed = false;
    s->start = 0;
    s->end = 0;
}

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
// rather than ENOSYS, and would otherwise have every file refused.
bool openat2_works() {
    static const bool works = [] {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH;
        const long fd =
            ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
        if (fd < 0) return false;
        ::close(static_cast<int>(fd));
        return true;
    }();
    return works;
}

// Opens `path` relative to the current directory. With openat2 no step may
// leave it (links included); without it no symbolic link is followed at all,
// and no ".." is taken.
int open_beneath(const char* path, int flags, mode_t mode) {
    if (openat2_works()) {
        open_how how{};
        how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // EAGAIN means a rename elsewhere raced the walk, worth a few more
        // tries; but an open without waiting of a file under another
        // process's lease says EAGAIN too, until the holder lets go or the
        // lease-break time (45 s by default) runs out, so the tries are few
        // and then the open fails.
        int tries = 8;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how,
                                      sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR) continue;
            if (errno != EAGAIN || --tries == 0) return -1;
        }
    }

    int dir = AT_FDCWD;
    const char* p = path;
    char component[256];
    for (;;) {
        while (*p == '/') ++p;
        const char* stop = std::strchr(p, '/');
        const std::size_t length =
            stop == nullptr ? std::strlen(p) : static_cast<std::size_t>(stop - p);
        const char* rest = stop == nullptr ? p + length : stop;
        while (*rest == '/') ++rest;
        if (length >= sizeof component) {
            errno = ENAMETOOLONG;
            break;
        }
        if (length == 2 && p[0] == '.' && p[1] == '.') {
            errno = EXDEV;
            break;
        }
        std::memcpy(component, p, length);
        component[length] = '\0';
        const bool last = *rest == '\0';
        const int next =
            last ? ::openat(dir, length == 0 ? "." : component,
                            flags | O_NOFOLLOW | O_CLOEXEC, mode)
                 : ::openat(dir, component,
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir != AT_FDCWD) ::close(dir);
        if (next < 0 || last) return next;
        dir = next;
        p = rest;
    }
    if (dir != AT_FDCWD) ::close(dir);
    return -1;
}

void append_output(const char* bytes, std::size_t count) {
    while (count > 0) {
        std::size_t n = output_buffer_size - output_used;
        if (n > count) n = count;
        std::memcpy(output_buffer + output_used, bytes, n);
        output_used += n;
        bytes += n;
        count -= n;
        if (output_used == output_buffer_size && !flush_output()) end_run(1);
    }
}

// A name on a terminal: its bytes as they stand, but a control byte (which
// no Shift_JIS or UTF-8 character holds) in caret form, "^[" for ESC and
// "^?" for DEL, so that a name can neither send the terminal a command nor
// start a line of its own.
void append_shown_name(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (output_buffer_size - output_used < 2 && !flush_output()) end_run(1);
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x20 || b == 0x7F) {
            output_buffer[output_used++] = '^';
            output_buffer[output_used++] = b == 0x7F ? '?' : static_cast<char>(b + 0x40);
        } else {
            output_buffer[output_used++] = bytes[i];
        }
    }
}

// The system's texts in UTF-8. A byte that starts no Shift_JIS character
// goes out as it is.
void append_converted(const char* bytes, std::size_t count) {
    // iconv takes its input as non-const; it only reads it.
    char* in = const_cast<char*>(bytes);
    std::size_t left = count;
    while (left > 0) {
        char* out = output_buffer + output_used;
        std::size_t room = output_buffer_size - output_used;
        const std::size_t done = ::iconv(text_to_utf8, &in, &left, &out, &room);
        const int error = errno;
        output_used = output_buffer_size - room;
        if (done != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) {
            if (!flush_output()) end_run(1);
            continue;
        }
        append_output(in, 1);
        ++in;
        --left;
    }
}

// Only a terminal in a UTF-8 locale (LC_ALL, LC_CTYPE, LANG, as usual) gets
// the texts converted. The locale is put back to "C" afterwards, so that
// nothing else in the run depends on it.
iconv_t terminal_conversion() {
    iconv_t conversion = no_conversion;
    if (::setlocale(LC_CTYPE, "") != nullptr &&
        std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0) {
        conversion = ::iconv_open("UTF-8", "CP932");
    }
    ::setlocale(LC_CTYPE, "C");
    return conversion;
}

}  // namespace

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

namespace {

// Only a regular file that has no other name (a hard link may stand outside
// the current directory) and is not the archive being read is written.
bool may_write(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           !same_file(archive_identity, st) && !same_file(output_identity, st);
}

// Opens for writing the very file that `seen` was opened as (O_PATH, or
// read-only), through its descriptor's entry in /proc: unlike opening the
// name again, this cannot meet something another process put under the name
// in between. Where /proc is not there, the name is opened again and the
// caller judges the new descriptor afresh.
int reopen_for_writing(int seen, const char* path) {
    char self[32] = "/proc/self/fd/";
    const auto end = std::to_chars(self + 14, self + sizeof self - 1, seen).ptr;
    *end = '\0';
    const int fd = ::open(self, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    return open_beneath(path, O_WRONLY | O_NOCTTY | O_NONBLOCK, 0);
}

// Opens what already stands under `path` for writing, cut to length 0. It is
// looked at first through an O_PATH descriptor, which opens nothing of what
// it names: a FIFO, a device or a socket is never opened (opening a device
// can already act on it: a tape rewinds, a watchdog starts, a modem line
// rises). Only a regular file is then opened for writing, through that
// descriptor, and the descriptor that gives is judged afresh; O_NONBLOCK
// keeps that open from waiting (a file under a lease), O_NOCTTY keeps a
// terminal from becoming the run's.
int open_existing(const char* path) {
    int seen = open_beneath(path, O_PATH, 0);
    if (seen < 0 && errno == ENOENT) {
        // A symbolic link inside whose target is missing: the file is made
        // through it. Made for reading first, since what another process may
        // put there meanwhile is opened by this: a FIFO opened for reading
        // tells its other end nothing, one opened for writing would.
        seen = open_beneath(path, O_RDONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
    }
    if (seen < 0) return -1;
    int fd = -1;
    struct stat looked;
    if (::fstat(seen, &looked) == 0 && may_write(looked)) {
        fd = reopen_for_writing(seen, path);
    }
    ::close(seen);
    if (fd < 0) return -1;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && may_write(st) &&
                    ::fcntl(fd, F_SETFL, 0) == 0 &&
                    (st.st_size == 0 || ::ftruncate(fd, 0) == 0);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

stream* create_file(const char* path, name_encoding, const entry_meta&) {
    if (file_slot.fd >= 0) return nullptr;
    // Nearly every file is new: made here, it is a regular file with one
    // name, empty, and not the archive, with nothing to look at.
    int fd = open_beneath(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) fd = open_existing(path);
    if (fd < 0) return nullptr;
    release(&file_slot);
    file_slot.fd = fd;
    return &file_slot;
}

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

bool make_directory(const char* path, name_encoding, const entry_meta&) {
    // The last component is made by mkdirat in a parent opened beneath the
    // current directory; mkdirat itself never follows a link.
    std::size_t length = std::strlen(path);
    while (length > 0 && path[length - 1] == '/') --length;
    std::size_t start = length;
    while (start > 0 && path[start - 1] != '/') --start;
    if (length == start) return false;

    char last[256];
    if (length - start >= sizeof last) return false;
    std::memcpy(last, path + start, length - start);
    last[length - start] = '\0';

    if (start == 0) return ::mkdirat(AT_FDCWD, last, 0777) == 0;
    char parent[4096];
    if (start >= sizeof parent) return false;
    std::memcpy(parent, path, start);
    parent[start] = '\0';
    const int dir = open_beneath(parent, O_PATH | O_DIRECTORY, 0);
    if (dir < 0) return false;
    const bool ok = ::mkdirat(dir, last, 0777) == 0;
    ::close(dir);
    return ok;
}

void write_output(const char* bytes, std::size_t count, output_kind kind) {
    if (output_failed) return;
    if (!output_is_terminal) {
        append_output(bytes, count);
        return;
    }
    if (kind != output_kind::text) {
        append_shown_name(bytes, count);
    } else if (text_to_utf8 != no_conversion) {
        append_converted(bytes, count);
    } else {
        append_output(bytes, count);
    }
    // Someone watching a terminal sees each line as it comes; a file or a
    // pipe gets large writes.
    if (count > 0 && bytes[count - 1] == '\n' && !flush_output()) end_run(1);
}

civil_time local_time(std::int64_t seconds) {
    if (zone.kind != zone_kind::host) return zone_time(zone, seconds);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (static_cast<std::int64_t>(t) != seconds || ::localtime_r(&t, &tm) == nullptr) {
        return utc_time(seconds);
    }
    return civil_time{static_cast<std::int64_t>(tm.tm_year) + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, tm.tm_wday};
}

void start_run() {
    // A reader that goes away shows up as a failed write, ending the run
    // with status 1, instead of a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // Likewise a file-size limit shows as a short write, not a signal.
    ::signal(SIGXFSZ, SIG_IGN);
    struct stat out;
    const bool to_file = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
    output_identity = to_file ? file_identity{true, out.st_dev, out.st_ino}
                              : file_identity{false, 0, 0};
    output_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    if (output_is_terminal) text_to_utf8 = terminal_conversion();
    zone = parse_zone(std::getenv("TZ"));
    if (zone.kind == zone_kind::host) ::tzset();
}

void end_run(int status) {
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
    if (!flush_output()) status = 1;
    output_failed = false;
    exit_process(status);
}

}  // namespace platform
