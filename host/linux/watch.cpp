// The POSIX host's watch over a replacement's temporary name. A new file
// gets its name only just before the rename that puts it in the old one's
// place; the signals that end a run remove it in their handler, but a kill
// that nothing can catch (SIGKILL, the OOM killer) may land between the
// two calls. A small process that shares the run's descriptor table
// (CLONE_FILES) outlives the run, sees through a shared page whether a
// name was given and not yet renamed, and removes it, if it is still the
// new file, through the run's own directory descriptor. It ends with the
// run (the run waits for it as it ends by itself), does nothing else, and
// is not started where the system lets none start: the name is then left
// where such a kill lands.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "host/linux/host.h"

namespace platform {

namespace {

// What the run has given a name, in memory the watcher shares.
struct watched {
    std::atomic<int> armed;
    std::atomic<int> done;  // the run ends by itself: nothing to watch
    int dir;
    dev_t device;
    ino_t inode;
    char name[32];
};
static_assert(std::atomic<int>::is_always_lock_free);

watched* page = nullptr;
bool tried = false;
pid_t watcher = -1;

// The watcher: every signal but the two that cannot be held is held, so
// that a signal for the whole process group (Ctrl+C) leaves it to the run,
// whose handler removes the name itself. Only system calls from here on:
// it is a copy of a process that has threads.
[[noreturn]] void watch(pid_t run) {
    sigset_t all;
    ::sigfillset(&all);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof(unsigned long));
    // Out of the run's process group, so that a kill of the group spares
    // it; and out of its directory, which it would keep busy.
    ::syscall(SYS_setpgid, 0, 0);
    ::syscall(SYS_chdir, "/");
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0);
    // The run is gone once this process has another parent; a SIGUSR1
    // from anyone else changes nothing.
    sigset_t death;
    ::sigemptyset(&death);
    ::sigaddset(&death, SIGUSR1);
    while (::syscall(SYS_getppid) == run && page->done.load(std::memory_order_acquire) == 0) {
        ::syscall(SYS_rt_sigtimedwait, &death, nullptr, nullptr, sizeof(unsigned long));
    }
    if (page->armed.load(std::memory_order_acquire) != 0) {
        struct stat st;
        // Inode 0: killed before the file made under the name was known;
        // the name's 64 random bits are the run's own.
        if (::syscall(SYS_newfstatat, page->dir, page->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) &&
            (page->inode == 0 || (st.st_dev == page->device && st.st_ino == page->inode))) {
            ::syscall(SYS_unlinkat, page->dir, page->name, 0);
        }
    }
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

// Started at the first name to watch: most runs replace nothing.
bool start_watch() {
    tried = true;
    void* shared = ::mmap(nullptr, sizeof(watched), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    page = new (shared) watched{};
    const pid_t run = ::getpid();
    // Like fork, on a copy of this stack, but with the descriptor table
    // shared and no signal to the run when it ends.
    const long child = ::syscall(SYS_clone, CLONE_FILES, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) watch(run);
    if (child < 0) {
        ::munmap(shared, sizeof(watched));
        page = nullptr;
        return false;
    }
    watcher = static_cast<pid_t>(child);
    return true;
}

}  // namespace

void watch_name(int dir, const char* name, dev_t device, ino_t inode) {
    if (page == nullptr && (tried || !start_watch())) return;
    // In this order, so that a kill between two stores leaves the name
    // watched as unknown or as known, never as another file.
    page->dir = dir;
    std::memcpy(page->name, name, sizeof page->name);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    page->device = device;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    page->inode = inode;
    page->armed.store(1, std::memory_order_release);
}

void unwatch_name() {
    if (page != nullptr) page->armed.store(0, std::memory_order_release);
}

void finish_watch() {
    if (watcher < 0) return;
    // Gone before the run ends, so that nothing the two share (the
    // archive, a directory) stays open after it: an unmount right after the
    // run must not find the file system busy.
    page->armed.store(0, std::memory_order_release);
    page->done.store(1, std::memory_order_release);
    ::kill(watcher, SIGUSR1);
    while (::waitpid(watcher, nullptr, static_cast<int>(__WCLONE)) < 0 && errno == EINTR) {
    }
    watcher = -1;
}

}  // namespace platform
