// The POSIX host's last step with the old files that replacements put
// aside: their names go at once, but the files themselves are let go beside
// the run. Freeing a file's blocks (and, on a disk mounted with discard,
// waiting for the device to take the news) costs more than making its
// successor, happens when the last descriptor closes, and nothing in the
// run waits on it.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/linux/host.h"

namespace platform {

namespace {

constexpr std::size_t queue_size = 32;
// Several, as each spends most of its time waiting on the disk.
constexpr std::size_t closer_count = 4;
constexpr std::size_t wake_batch = 8;
// Room for the blocks of the old files waiting to be freed, in 512-byte
// units: past it the run waits for the closers, so that what is held back
// on a nearly full disk stays bounded however large the files.
constexpr std::uint64_t held_budget = std::uint64_t{512} << 11;  // 512 MiB
constexpr std::uint64_t large_blocks = 2048;                      // 1 MiB

// Created once and never destroyed, so that nothing is torn down under the
// thread while the process ends.
struct closer {
    std::mutex lock;
    std::condition_variable work;  // for the closers
    std::condition_variable room;  // for the run, when the queue or its room is full
    std::thread threads[closer_count];
    int queue[queue_size];
    std::uint64_t blocks[queue_size];
    std::uint64_t held = 0;  // blocks queued or being freed
    std::size_t first = 0;  // the next to close
    std::size_t count = 0;
    std::size_t idle = 0;   // closers waiting for work
    std::size_t started = 0;
    bool running = false;
    bool stopping = false;
    bool no_threads = false;  // the system would start none
};

closer& the_closer() {
    static closer* c = new closer;
    return *c;
}

void close_queued(closer* c) {
    std::unique_lock<std::mutex> held(c->lock);
    for (;;) {
        ++c->idle;
        c->work.wait(held, [c] { return c->count > 0 || c->stopping; });
        --c->idle;
        if (c->count == 0) return;
        const int fd = c->queue[c->first];
        const std::uint64_t blocks = c->blocks[c->first];
        c->first = (c->first + 1) % queue_size;
        --c->count;
        held.unlock();
        ::close(fd);
        held.lock();
        // Room is given back once the blocks are free, not when taken.
        c->held -= blocks;
        c->room.notify_one();
    }
}

// Held descriptors count against the process's limit: one is held only
// while the number it got leaves room above it for a full queue and the
// run's own (up to 64 held directories and a few files); else the old file
// is let go at once. Descriptors take the lowest free number, so a high
// one means few are free.
bool room_above(int fd) {
    static const rlim_t limit = [] {
        struct rlimit l;
        return ::getrlimit(RLIMIT_NOFILE, &l) == 0 ? l.rlim_cur : 0;
    }();
    return static_cast<rlim_t>(fd) + queue_size + 128 < limit;
}

// The closers, with the signals that end the run blocked, so that its
// handler runs on the run's own thread. As many as the system lets start.
std::size_t start_closers(closer& c) {
    sigset_t was;
    hold_ending_signals(&was);
    std::size_t started = 0;
    try {
        for (std::thread& t : c.threads) {
            t = std::thread(close_queued, &c);
            ++started;
        }
    } catch (const std::system_error&) {
        // A limit on processes or threads: the ones started do the work.
    }
    release_ending_signals(&was);
    return started;
}

}  // namespace

bool close_later(int fd, std::uint64_t blocks) {
    if (blocks > held_budget) return false;
    closer& c = the_closer();
    std::unique_lock<std::mutex> held(c.lock);
    if (!c.running && !c.no_threads && room_above(fd)) {
        c.started = start_closers(c);
        c.running = c.started > 0;
        c.no_threads = !c.running;
    }
    if (!c.running || !room_above(fd)) return false;
    const auto room = [&c, blocks] {
        return c.count < queue_size && c.held + blocks <= held_budget;
    };
    if (!room()) {
        // What is queued must be closed for the room to come.
        c.work.notify_all();
        c.room.wait(held, room);
    }
    const std::size_t slot = (c.first + c.count) % queue_size;
    c.queue[slot] = fd;
    c.blocks[slot] = blocks;
    c.held += blocks;
    ++c.count;
    // A busy closer comes back for more by itself; an idle one is woken
    // for a few small files at a time, not a system call per file, and at
    // once for a large one, whose blocks are worth giving back soon.
    const bool wake = c.idle > 0 && (c.count >= wake_batch || blocks > large_blocks);
    held.unlock();
    if (wake) c.work.notify_one();
    return true;
}

bool finish_closing() {
    closer& c = the_closer();
    {
        std::lock_guard<std::mutex> held(c.lock);
        if (!c.running) return false;
        c.stopping = true;
    }
    c.work.notify_all();
    for (std::size_t i = 0; i < c.started; ++i) c.threads[i].join();
    std::lock_guard<std::mutex> held(c.lock);
    c.running = false;
    c.stopping = false;
    c.started = 0;
    return true;
}

bool freed_room() {
    const int error = errno;
    const bool retry = (error == ENOSPC || error == EDQUOT) && finish_closing();
    errno = error;
    return retry;
}

}  // namespace platform
