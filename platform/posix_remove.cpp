// The POSIX host's last step with the old files that replacements put
// aside: their names go at once, but the files themselves are let go beside
// the run. Freeing a file's blocks (and, on a disk mounted with discard,
// waiting for the device to take the news) costs more than making its
// successor, happens when the last descriptor closes, and nothing in the
// run waits on it.
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/posix_host.h"

namespace platform {

namespace {

constexpr std::size_t queue_size = 32;
// Several, as each spends most of its time waiting on the disk.
constexpr std::size_t closer_count = 4;

// Created once and never destroyed, so that nothing is torn down under the
// thread while the process ends.
struct closer {
    std::mutex lock;
    std::condition_variable work;  // for the closers
    std::condition_variable room;  // for the run, when the queue is full
    std::thread threads[closer_count];
    int queue[queue_size];
    std::size_t first = 0;  // the next to close
    std::size_t count = 0;
    std::size_t idle = 0;   // closers waiting for work
    bool running = false;
    bool stopping = false;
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
        c->first = (c->first + 1) % queue_size;
        if (c->count-- == queue_size) c->room.notify_one();
        held.unlock();
        ::close(fd);
        held.lock();
    }
}

// Held descriptors count against the process's limit: under a low one the
// old files are let go at once, as the run's own files need the room.
bool room_for_descriptors() {
    static const bool room = [] {
        struct rlimit limit;
        return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 256;
    }();
    return room;
}

}  // namespace

void close_later(int fd) {
    if (!room_for_descriptors()) {
        ::close(fd);
        return;
    }
    closer& c = the_closer();
    std::unique_lock<std::mutex> held(c.lock);
    if (!c.running) {
        c.running = true;
        for (std::thread& t : c.threads) t = std::thread(close_queued, &c);
    }
    c.room.wait(held, [&c] { return c.count < queue_size; });
    c.queue[(c.first + c.count) % queue_size] = fd;
    ++c.count;
    // A busy closer comes back for more by itself.
    const bool wake = c.idle > 0;
    held.unlock();
    if (wake) c.work.notify_one();
}

void finish_closing() {
    closer& c = the_closer();
    {
        std::lock_guard<std::mutex> held(c.lock);
        if (!c.running) return;
        c.stopping = true;
    }
    c.work.notify_all();
    for (std::thread& t : c.threads) t.join();
    std::lock_guard<std::mutex> held(c.lock);
    c.running = false;
    c.stopping = false;
}

}  // namespace platform
