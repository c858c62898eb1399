// The POSIX host's confinement: names opened below the current directory
// only, missing directories made on the way, what stands under a name
// looked at without opening it, and the new files that replace old ones.
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "archive/tar_format.h"
#include "host/linux/host.h"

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

// Copies one component [from, from + length) into `out`; false (errno set)
// for one too long for any file system, or "..", which the archive side
// refuses before and which is never taken here either.
bool take_component(const char* from, std::size_t length, char (&out)[256]) {
    if (length >= sizeof out) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (archive::is_dot_dot(from, length)) {
        errno = EXDEV;
        return false;
    }
    std::memcpy(out, from, length);
    out[length] = '\0';
    return true;
}

// Opens the directory `path` (NUL-terminated, in a buffer that this may
// change and restores), making each missing directory: the deepest one that
// exists is found by confined opens, and every directory after it is made
// by mkdirat in the one before and opened through it without following a
// link, so nothing is made outside and a link put in the way is refused.
int open_directory_making(char* path) {
    int fd = open_beneath(path, O_PATH | O_DIRECTORY, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    std::size_t cut = std::strlen(path);
    for (;;) {
        while (cut > 0 && path[cut - 1] != '/') --cut;
        while (cut > 0 && path[cut - 1] == '/') --cut;
        if (cut == 0) {
            fd = open_beneath(".", O_PATH | O_DIRECTORY, 0);
            break;
        }
        const char kept = path[cut];
        path[cut] = '\0';
        fd = open_beneath(path, O_PATH | O_DIRECTORY, 0);
        path[cut] = kept;
        if (fd >= 0 || errno != ENOENT) break;
    }
    const char* p = path + cut;
    while (fd >= 0) {
        while (*p == '/') ++p;
        if (*p == '\0') return fd;
        const char* stop = std::strchr(p, '/');
        const std::size_t length =
            stop == nullptr ? std::strlen(p) : static_cast<std::size_t>(stop - p);
        char component[256];
        int next = -1;
        if (take_component(p, length, component) &&
            (::mkdirat(fd, component, 0777) == 0 || errno == EEXIST)) {
            next = ::openat(fd, component,
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        const int error = errno;
        ::close(fd);
        errno = error;
        fd = next;
        p += length;
    }
    return -1;
}

}  // namespace

// Opens `path` relative to the current directory. With openat2 no step may
// leave it (links included); without it no symbolic link is followed at all,
// and no ".." is taken. Either way a path too long for openat2 is refused at
// once, as openat2 itself refuses it.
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

    // The walk below costs a system call per component: a name of half a
    // million "./" would take seconds, where openat2 answers at once.
    if (std::strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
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
        if (!take_component(p, length, component)) break;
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

dev_t device_of(const struct statx& sx) {
    return makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

bool open_place(const char* path, bool make_missing, place* out) {
    std::size_t length = std::strlen(path);
    while (length > 0 && path[length - 1] == '/') --length;
    std::size_t start = length;
    while (start > 0 && path[start - 1] != '/') --start;
    if (length == start) {
        errno = ENOENT;
        return false;
    }
    if (!take_component(path + start, length - start, out->name)) return false;
    if (start == 0) {
        out->dir = open_beneath(".", O_PATH | O_DIRECTORY, 0);
        return out->dir >= 0;
    }
    static char parent[PATH_MAX];
    if (start >= sizeof parent) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(parent, path, start);
    parent[start] = '\0';
    out->dir = make_missing ? open_directory_making(parent)
                            : open_beneath(parent, O_PATH | O_DIRECTORY, 0);
    return out->dir >= 0;
}

void close_place(place* p) {
    if (p->dir >= 0) ::close(p->dir);
    p->dir = -1;
}

int look_at(const place& p, struct statx* seen) {
    const int fd = ::openat(p.dir, p.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID |
                    STATX_INO | STATX_MNT_ID | STATX_BLOCKS,
                seen) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// The old file goes by a rename, which asks what an unlink asks (GNU tar
// unlinks, mv renames): the directory's rights, never the file's own bits,
// so a read-only file gives way where its name may be changed. What the
// rename would refuse is refused here, before anything is written: an
// immutable or append-only file or directory, and in a sticky directory a
// file that is neither this user's nor in a directory of this user's. The
// directory's write and search rights are asked by the making of the new
// file in it.
bool may_rename_over(const struct statx& seen, const struct statx& dir) {
    constexpr std::uint64_t fixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((seen.stx_attributes & seen.stx_attributes_mask & fixed) != 0 ||
        (dir.stx_attributes & dir.stx_attributes_mask & fixed) != 0) {
        return false;
    }
    if ((dir.stx_mode & S_ISVTX) == 0) return true;
    const uid_t user = ::geteuid();
    return user == 0 || seen.stx_uid == user || dir.stx_uid == user;
}

}  // namespace

bool may_replace(const place& p, const struct statx& seen) {
    if (!S_ISREG(seen.stx_mode)) return false;
    const dev_t device = device_of(seen);
    if (same_file(archive_identity, device, seen.stx_ino) ||
        same_file(output_identity, device, seen.stx_ino)) {
        return false;
    }
    // A file mounted over a name (a bind mount of a single file) is the
    // root of its own mount; a file of another file system has another
    // device. The rename would refuse the first by itself, but only once
    // the new file is written; so is it refused here, before.
    if ((seen.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (seen.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        return false;
    }
    struct statx dir;
    if (::statx(p.dir, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID,
                &dir) != 0 ||
        device_of(dir) != device) {
        return false;
    }
    if ((seen.stx_mask & dir.stx_mask & STATX_MNT_ID) != 0 &&
        seen.stx_mnt_id != dir.stx_mnt_id) {
        return false;
    }
    return may_rename_over(seen, dir);
}

int make_nameless(const place& p, mode_t mode) {
    // A file of no name vanishes with the run, however the run ends; it can
    // be given its name later only through /proc (or by root).
    if (!proc_works()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    constexpr int flags = O_TMPFILE | O_WRONLY | O_CLOEXEC;
    int fd = ::openat(p.dir, ".", flags, mode);
    if (fd < 0 && freed_room()) fd = ::openat(p.dir, ".", flags, mode);
    if (fd < 0 && errno == EISDIR) errno = EOPNOTSUPP;
    return fd;
}

int make_named(const place& p, mode_t mode, char (&temp)[32]) {
    for (int tries = 0; tries < temporary_tries; ++tries) {
        if (!temporary_name(temp)) break;
        // Watched before it is made: a kill right after the file is made,
        // before it is known, must not leave it.
        watch_name(p.dir, temp, 0, 0);
        const int fd = ::openat(p.dir, temp,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                    O_NOCTTY | O_CLOEXEC,
                                mode);
        if (fd >= 0) return fd;
        unwatch_name();  // another's file, if it stands there
        if (errno != EEXIST && !freed_room()) break;
    }
    unwatch_name();
    temp[0] = '\0';
    return -1;
}

bool temporary_name(char (&temp)[32]) {
    // Random bytes are asked for many names at once: a call per name was a
    // tenth of the system calls of a run over an existing copy.
    static std::uint64_t pool[64];
    static std::size_t left = 0;
    if (left == 0) {
        if (::getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) {
            return false;
        }
        left = sizeof pool / sizeof pool[0];
    }
    const std::uint64_t bits = pool[--left];
    pool[left] = 0;
    static const char hex[] = "0123456789abcdef";
    std::memcpy(temp, ".ulbo-", 6);
    for (int i = 0; i < 16; ++i) temp[6 + i] = hex[(bits >> (4 * i)) & 15];
    temp[22] = '\0';
    return true;
}

bool put_in_place(const place& p, const char* temp, int old, std::uint64_t old_blocks) {
    // One rename over the old file: ext4 then starts writing the new data
    // out at once (its guard for files rewritten in place), so that a power
    // cut soon after leaves the new file whole, not empty. The old file,
    // held open across it, is let go beside the run, which pays for
    // freeing it (a discard-mounted disk waits there: 70 ms for 128 MiB).
    const bool renamed = ::renameat(p.dir, temp, p.dir, p.name) == 0;
    const int error = errno;
    if (old >= 0 && !(renamed && close_later(old, old_blocks))) ::close(old);
    errno = error;
    return renamed;
}

bool put_in_place(const place& p, const char* temp) {
    const int old = ::openat(p.dir, p.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    const bool known = old >= 0 && ::fstat(old, &st) == 0;
    return put_in_place(p, temp, old,
                        known ? static_cast<std::uint64_t>(st.st_blocks) : UINT64_MAX);
}

bool link_descriptor(int fd, const place& p, const char* name) {
    // Without the walk through /proc where the kernel lets this user link a
    // descriptor itself (root); through /proc for everyone else, which is
    // remembered after the first refusal.
    static bool by_descriptor = true;
    if (by_descriptor) {
        if (::linkat(fd, "", p.dir, name, AT_EMPTY_PATH) == 0 ||
            (freed_room() && ::linkat(fd, "", p.dir, name, AT_EMPTY_PATH) == 0)) {
            return true;
        }
        if (errno != ENOENT && errno != EPERM) return false;
        if (!proc_works()) return false;
        by_descriptor = false;
    }
    if (!proc_works()) return false;
    char self[32];
    const char* from = descriptor_path(fd, self);
    if (::linkat(AT_FDCWD, from, p.dir, name, AT_SYMLINK_FOLLOW) == 0) return true;
    return freed_room() &&
           ::linkat(AT_FDCWD, from, p.dir, name, AT_SYMLINK_FOLLOW) == 0;
}

const char* descriptor_path(int fd, char (&buffer)[32]) {
    std::memcpy(buffer, "/proc/self/fd/", 14);
    *std::to_chars(buffer + 14, buffer + sizeof buffer - 1, fd).ptr = '\0';
    return buffer;
}

// Asked once: /proc mounted as procfs, where a descriptor's entry leads to
// its very file whatever names have changed since.
bool proc_works() {
    static const bool works = [] {
        struct statfs fs;
        return ::statfs("/proc/self/fd", &fs) == 0 &&
               fs.f_type == PROC_SUPER_MAGIC;
    }();
    return works;
}

mode_t run_umask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

}  // namespace platform
