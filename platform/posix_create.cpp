// The POSIX host's creation: names opened below the current directory
// only, files and directories made there.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/posix_host.h"

namespace platform {

namespace {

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

stream* create_file(const char* path, name_encoding encoding, const entry_meta&) {
    if (file_slot.fd >= 0) return nullptr;
    path = disk_name(path, encoding);
    // Nearly every file is new: made here, it is a regular file with one
    // name, empty, and not the archive, with nothing to look at.
    int fd = open_beneath(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) fd = open_existing(path);
    if (fd < 0) return nullptr;
    release(&file_slot);
    file_slot.fd = fd;
    return &file_slot;
}

bool make_directory(const char* path, name_encoding encoding, const entry_meta&) {
    path = disk_name(path, encoding);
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

}  // namespace platform
