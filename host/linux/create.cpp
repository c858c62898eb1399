// The POSIX host's creation: new files written in place, existing files
// replaced by complete new ones, directories with their permission bits.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/linux/host.h"

namespace platform {

namespace {

// The open output file's last steps, set when it is created.
struct output_file {
    place where;        // a replacement's directory and name; dir -1 when
                        // the file is written in place under its own name
    char temp[32];      // a replacement's name until it is renamed, or
                        // empty while it has none (O_TMPFILE)
    int old;            // the old file (O_PATH), held until the rename; -1
    std::uint64_t old_blocks;
    dev_t device;       // the new file's identity, so that nothing but it
    ino_t inode;        // is ever removed under its temporary name
    bool set_mode;
    mode_t mode;
    bool set_time;
    std::int64_t mtime;
};
output_file current{{-1, {}}, {}, -1, 0, 0, 0, false, 0, false, 0};
// A replacement's path, by which its directory is looked for again.
char current_path[PATH_MAX];

// Set while current.temp may name the new file on disk, so that a signal
// that ends the run removes it: set before the name is given and cleared
// after it is gone, with the file's identity checked before the removal,
// so that nothing needs the signals held back around it (a file made with
// O_TMPFILE needs nothing until then: it has no name).
volatile sig_atomic_t temp_on_disk = 0;

// Removes current.temp in its directory if it is the new file.
void remove_temporary() {
    struct stat st;
    if (::fstatat(current.where.dir, current.temp, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == current.device && st.st_ino == current.inode) {
        ::unlinkat(current.where.dir, current.temp, 0);
    }
}

extern "C" void drop_temporary(int signal_number) {
    if (temp_on_disk != 0) remove_temporary();
    ::raise(signal_number);  // SA_RESETHAND: now as the signal always ends
}

// The flag and the name change in this order, seen from a signal handler.
void arm_temporary(bool on) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (on) watch_name(current.where.dir, current.temp, current.device, current.inode);
    temp_on_disk = on ? 1 : 0;
    if (!on) unwatch_name();
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

mode_t masked(std::uint32_t mode) {
    return static_cast<mode_t>(mode & 0777) & ~run_umask();
}

stream* open_output(int fd, const entry_meta& meta) {
    struct stat st{};
    ::fstat(fd, &st);
    current.device = st.st_dev;
    current.inode = st.st_ino;
    current.set_time = meta.has_mtime;
    current.mtime = meta.mtime;
    release(&file_slot);
    file_slot.fd = fd;
    return &file_slot;
}

// The path a symbolic link `link_fd` (standing under `path`) leads to, read
// from the link's own directory, in one of two buffers taken in turn (the
// path being followed may lie in the other). Null when it is too long.
const char* link_path(const char* path, int link_fd) {
    static char buffers[2][PATH_MAX];
    static int turn = 0;
    char* out = buffers[turn];
    turn ^= 1;
    std::size_t start = std::strlen(path);
    while (start > 0 && path[start - 1] != '/') --start;
    if (start >= PATH_MAX) return nullptr;
    std::memmove(out, path, start);
    const ssize_t n = ::readlinkat(link_fd, "", out + start, PATH_MAX - start);
    if (n <= 0 || static_cast<std::size_t>(n) >= PATH_MAX - start) return nullptr;
    out[start + static_cast<std::size_t>(n)] = '\0';
    return out;
}

// An existing name: the data goes to a new file in the same directory,
// which takes the old one's place when it closes complete. A symbolic link
// under the name that leads to a regular file inside is followed (as links
// on the way are); one whose target is missing, wherever it leads, is
// itself replaced, never followed; anything else is refused. Links are
// followed only where openat2 keeps every step inside.
// `absent`, where given, is set when nothing stands under the name (or its
// directory is missing), so that the caller makes a new file instead.
stream* replace(const char* path, const entry_meta& meta, bool* absent) {
    for (int hops = 0; hops < 40; ++hops) {
        place where{-1, {}};
        if (!open_place(path, false, &where)) {
            if (absent != nullptr && hops == 0) *absent = errno == ENOENT;
            return nullptr;
        }
        struct statx seen;
        const int seen_fd = look_at(where, &seen);
        if (seen_fd < 0) {
            if (absent != nullptr && hops == 0) *absent = errno == ENOENT;
            close_place(&where);
            return nullptr;
        }
        bool ok = false;
        bool has_old = false;
        const char* next = nullptr;
        if (S_ISLNK(seen.stx_mode)) {
            const int target = open_beneath(path, O_PATH, 0);
            struct stat st;
            const bool opened = target >= 0 && ::fstat(target, &st) == 0;
            if (target >= 0) ::close(target);
            if (opened && S_ISREG(st.st_mode)) {
                next = link_path(path, seen_fd);
            } else if (target < 0 && errno == ENOENT) {
                ok = true;
            } else if (target < 0 || (opened && S_ISLNK(st.st_mode))) {
                // One that leads outside, or any where no link is followed
                // (without openat2 the link itself is what opened), gives
                // way too when nothing stands where it leads: asked by
                // stat, which opens nothing.
                ok = ::fstatat(where.dir, where.name, &st, 0) != 0 && errno == ENOENT;
            }
        } else {
            ok = has_old = may_replace(where, seen);
        }
        int fd = -1;
        const mode_t mode = meta.has_mode ? masked(meta.mode)
                            : has_old     ? static_cast<mode_t>(seen.stx_mode & 0777)
                                          : masked(0666);
        if (ok) {
            current.temp[0] = '\0';
            fd = make_nameless(where, mode);
            if (fd >= 0) {
                current.where = where;
            } else if (errno == EOPNOTSUPP) {
                // A named file and the flag the signal handler goes by
                // change together.
                sigset_t was;
                hold_ending_signals(&was);
                fd = make_named(where, mode, current.temp);
                struct stat st;
                if (fd >= 0 && ::fstat(fd, &st) == 0) {
                    current.where = where;
                    current.device = st.st_dev;
                    current.inode = st.st_ino;
                    arm_temporary(true);
                } else if (fd >= 0) {
                    ::close(fd);
                    ::unlinkat(where.dir, current.temp, 0);
                    unwatch_name();
                    current.temp[0] = '\0';
                    fd = -1;
                }
                release_ending_signals(&was);
            }
        }
        // The old file is never opened: it is held (O_PATH) only so that
        // freeing it waits until after the rename, beside the run.
        if (fd >= 0 && has_old) {
            current.old = seen_fd;
            current.old_blocks = seen.stx_blocks;
        } else {
            ::close(seen_fd);
        }
        if (fd >= 0) {
            const std::size_t length = std::strlen(path);
            if (length < sizeof current_path) {
                std::memcpy(current_path, path, length + 1);
            } else {
                current_path[0] = '\0';  // found again by no name: dropped
            }
            // Made with the bits the umask leaves; the rest are set at the
            // close.
            current.set_mode = (mode & run_umask()) != 0;
            current.mode = mode;
            return open_output(fd, meta);
        }
        close_place(&where);
        if (next == nullptr) return nullptr;
        path = next;
    }
    return nullptr;
}

}  // namespace

stream* create_named(const char* path, const entry_meta& meta) {
    if (file_slot.fd >= 0) return nullptr;
    // Over an existing copy nearly every file exists: once one did, the
    // names are looked at first, which saves the failing create.
    static bool expect_existing = false;
    if (expect_existing) {
        bool absent = false;
        stream* replacing = replace(path, meta, &absent);
        if (!absent) return replacing;
        expect_existing = false;
    }
    // Nearly every file is new: made here, it is a regular file with one
    // name, empty, and not the archive, with nothing to look at. O_EXCL
    // follows no link and opens nothing that stands under the name.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY;
    const mode_t mode = meta.has_mode ? static_cast<mode_t>(meta.mode & 0777) : 0666;
    int fd = open_beneath(path, flags, mode);
    if (fd < 0 && freed_room()) fd = open_beneath(path, flags, mode);
    if (fd < 0 && errno == ENOENT) {
        place where{-1, {}};
        if (!open_place(path, true, &where)) return nullptr;
        close_place(&where);
        fd = open_beneath(path, flags, mode);
    }
    if (fd < 0) {
        if (errno != EEXIST) return nullptr;
        expect_existing = true;
        return replace(path, meta, nullptr);
    }
    current.where.dir = -1;
    current.temp[0] = '\0';
    current.set_mode = false;
    return open_output(fd, meta);
}

stream* create_file(const char* path, name_encoding encoding, const entry_meta& meta) {
    return create_named(disk_name(path, encoding), meta);
}

bool replacing_file() { return current.where.dir >= 0; }

namespace {

// Whether the replacement's path still leads, beneath the current
// directory, to the directory the new file was made in. Asked just before
// the new file gets a name there: a directory that a racer moved away
// (outside, say) while the data was written is not where the name leads
// any more, and nothing is named or renamed in it.
bool still_in_place() {
    place again{-1, {}};
    if (current_path[0] == '\0' || !open_place(current_path, false, &again)) return false;
    struct stat now;
    struct stat made;
    const bool same = ::fstat(again.dir, &now) == 0 && ::fstat(current.where.dir, &made) == 0 &&
                      now.st_dev == made.st_dev && now.st_ino == made.st_ino;
    close_place(&again);
    return same;
}

// A replacement's last step whichever way it went: its temporary name, if
// it still has one, and what it held.
void drop_replacement() {
    if (replacing_file() && current.temp[0] != '\0') remove_temporary();
    arm_temporary(false);
    current.temp[0] = '\0';
    if (current.old >= 0) ::close(current.old);
    current.old = -1;
    close_place(&current.where);
}

}  // namespace

bool finish_file(int fd, bool ok) {
    if (ok && current.set_mode && ::fchmod(fd, current.mode) != 0) ok = false;
    if (ok && current.set_time) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {current.mtime, 0}};
        if (::futimens(fd, times) != 0) ok = false;
    }
    if (!replacing_file()) return ::close(fd) == 0 && ok;
    if (ok) ok = still_in_place();

    // A file of no name gets one beside the old file only now, closed
    // whole, and takes the old file's name by the rename right after: only
    // between these two calls does it have a name, which a signal's handler
    // removes, and after a kill nothing can catch the watching process.
    if (ok && current.temp[0] == '\0') {
        ok = false;
        for (int tries = 0; tries < temporary_tries && !ok; ++tries) {
            if (!temporary_name(current.temp)) break;
            arm_temporary(true);
            ok = link_descriptor(fd, current.where, current.temp);
            if (ok) break;
            const int error = errno;
            arm_temporary(false);
            if (error != EEXIST) break;
        }
        if (!ok) current.temp[0] = '\0';
    }
    if (::close(fd) != 0) ok = false;
    if (ok) {
        ok = put_in_place(current.where, current.temp, current.old, current.old_blocks);
        current.old = -1;
        if (ok) {
            arm_temporary(false);
            current.temp[0] = '\0';
        }
    }
    drop_replacement();
    return ok;
}

void abandon_file(int fd) {
    ::close(fd);
    drop_replacement();
}

namespace {

// Directories made without owner write or search permission are made with
// it, so that the run's entries still go into them, and get their own bits
// when the run ends. They are held by descriptor, in a table of fixed size,
// oldest first. When it is full, one gives way and gets its bits at once:
// the newest that is no parent of the directory coming in, as a writer
// stores a directory's contents right after it, so such a one is done
// with; else (a chain of them deeper than the table) the oldest, whose
// search bit its descendants still have unless its bits take that away.
struct held_directory {
    int fd;
    mode_t mode;
    dev_t device;
    ino_t inode;
    char* path;  // its name, in one of the buffers below
};
constexpr std::size_t held_size = 64;
held_directory held[held_size];
std::size_t held_count = 0;
// A name for each entry of the table; an entry that gives way hands its
// buffer to the one coming in.
constexpr std::size_t held_path_size = PATH_MAX + 256;
char held_paths[held_size][held_path_size];

// Whether the held directory is still the one its name leads to beneath
// the current directory: one a racer moved away (outside, say) since it was
// made keeps the bits it has, as a replacement's directory moved away gets
// no name.
bool named_still(const held_directory& h) {
    place again{-1, {}};
    if (h.path == nullptr || !open_place(h.path, false, &again)) return false;
    struct stat st;
    const bool same = ::fstatat(again.dir, again.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode) && st.st_dev == h.device && st.st_ino == h.inode;
    close_place(&again);
    return same;
}

void apply(const held_directory& h) {
    if (named_still(h)) ::fchmod(h.fd, h.mode);
    ::close(h.fd);
}

// Marks the held directories among the nearest parents of `fd`, found by
// climbing "..": as many levels as the table holds, so that a deep tree
// costs no more per directory than a shallow one.
void mark_parents(int fd, bool (&parent)[held_size]) {
    struct stat top;
    if (::stat(".", &top) != 0) return;
    int at = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t steps = 0; at >= 0 && steps < held_size; ++steps) {
        struct stat st;
        if (::fstat(at, &st) != 0 || (st.st_dev == top.st_dev && st.st_ino == top.st_ino)) {
            break;
        }
        for (std::size_t i = 0; i < held_count; ++i) {
            if (held[i].device == st.st_dev && held[i].inode == st.st_ino) parent[i] = true;
        }
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = up;
    }
    if (at >= 0) ::close(at);
}

void hold(int fd, mode_t mode, const char* path) {
    struct stat st;
    const std::size_t length = std::strlen(path);
    if (::fstat(fd, &st) != 0 || length >= held_path_size) {
        ::close(fd);
        return;
    }
    if (held_count == held_size) {
        bool parent[held_size] = {};
        mark_parents(fd, parent);
        std::size_t victim = 0;
        for (std::size_t i = held_count; i-- > 0;) {
            if (!parent[i]) {
                victim = i;
                break;
            }
        }
        apply(held[victim]);
        char* const freed = held[victim].path;
        for (std::size_t i = victim + 1; i < held_count; ++i) held[i - 1] = held[i];
        --held_count;
        held[held_count].path = freed;
    }
    held_directory& h = held[held_count];
    if (h.path == nullptr) h.path = held_paths[held_count];
    std::memcpy(h.path, path, length + 1);
    h.fd = fd;
    h.mode = mode;
    h.device = st.st_dev;
    h.inode = st.st_ino;
    ++held_count;
}

// Whether the directory open as `fd` was born no earlier than `before` (to
// the second where the file system keeps no more): one a racer swapped in
// between the mkdirat and the open, and back out again, was not, and must
// not get the new one's bits. A directory the racer made after the mkdirat
// is the racer's own. Where the file system keeps no birth time, the
// directory is taken as made (and is still found again by its name).
bool born_since(int fd, const struct timespec& before) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0) return false;
    if ((sx.stx_mask & STATX_BTIME) == 0) return true;
    const std::int64_t seconds = sx.stx_btime.tv_sec;
    if (seconds != before.tv_sec || sx.stx_btime.tv_nsec == 0) return seconds >= before.tv_sec;
    return sx.stx_btime.tv_nsec >= before.tv_nsec;
}

}  // namespace

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void hold_ending_signals(sigset_t* was) {
    sigset_t ending;
    ::sigemptyset(&ending);
    for (const int s : ending_signals) ::sigaddset(&ending, s);
    ::pthread_sigmask(SIG_BLOCK, &ending, was);
}

void release_ending_signals(const sigset_t* was) {
    ::pthread_sigmask(SIG_SETMASK, was, nullptr);
}

void drop_temporary_on_signals() {
    for (const int signal_number : ending_signals) {
        struct sigaction was;
        // A signal the caller ignores (nohup) stays ignored.
        if (::sigaction(signal_number, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction now{};
        now.sa_handler = drop_temporary;
        now.sa_flags = static_cast<int>(SA_RESETHAND);
        ::sigemptyset(&now.sa_mask);
        ::sigaction(signal_number, &now, nullptr);
    }
}

void finish_directories() {
    // The newest first: a parent's bits may take away the search right by
    // which its children are found again.
    for (std::size_t i = held_count; i-- > 0;) apply(held[i]);
    held_count = 0;
}

bool make_directory(const char* path, name_encoding encoding, const entry_meta& meta) {
    path = disk_name(path, encoding);
    // The last component is made by mkdirat in its parent, opened (and made
    // where missing) beneath the current directory; mkdirat itself never
    // follows a link.
    place where{-1, {}};
    if (!open_place(path, true, &where)) return false;
    const mode_t bits = meta.has_mode ? masked(meta.mode) : masked(0777);
    const bool wait = (bits & S_IRWXU) != S_IRWXU;
    struct timespec before{};
    if (wait) ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
    bool made = ::mkdirat(where.dir, where.name, wait ? bits | S_IRWXU : bits) == 0;
    if (made && wait) {
        // O_DIRECTORY opens nothing but a directory: anything else put
        // under the name meanwhile fails the open before it is opened.
        const int fd = ::openat(where.dir, where.name,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && born_since(fd, before)) {
            hold(fd, bits, path);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    close_place(&where);
    return made;
}

}  // namespace platform
