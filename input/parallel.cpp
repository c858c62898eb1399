// The cores and the memory, asked once per run.
#include "input/parallel.h"

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <system_error>
#include <thread>

namespace platform::parallel {

namespace {

// The reading threads and the decoding one of input/read_ahead.cpp.
constexpr std::size_t reserved_threads = 3;

std::size_t startable(std::size_t wanted);

std::size_t counted_threads() {
    std::size_t n = 0;
#if defined(__linux__)
    // `taskset` and cgroup cpusets narrow the affinity; the number of
    // processors online does not tell.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        n = static_cast<std::size_t>(CPU_COUNT(&set));
    }
#endif
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n > most_threads) n = most_threads;
    if (n < 2) return 1;
    // The decoders are set up before the reading threads start.
    const std::size_t can = startable(n + reserved_threads);
    n = can > reserved_threads ? can - reserved_threads : 0;
    return n < 2 ? 1 : n;
}

// How many of `wanted` threads can be running at once: a limit on processes
// (RLIMIT_NPROC) or a container's pids limit may allow fewer than there are
// cores, and a decoder that fails to start a thread mid-stream (liblzma's)
// cannot go on. Each waits until all are counted.
std::size_t startable(std::size_t wanted) {
    std::atomic<bool> go{false};
    std::thread started[most_threads + reserved_threads];
    std::size_t count = 0;
    for (; count < wanted; ++count) {
        try {
            started[count] = std::thread([&go] { go.wait(false); });
        } catch (const std::system_error&) {
            break;
        }
    }
    go = true;
    go.notify_all();
    for (std::size_t i = 0; i < count; ++i) started[i].join();
    return count;
}

std::uint64_t counted_memory() {
#if defined(__linux__)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }
#elif defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) return status.ullTotalPhys;
#endif
    // Unknown: as much as a small machine has.
    return std::uint64_t{1} << 30;
}

}  // namespace

std::size_t threads() {
    static const std::size_t n = counted_threads();
    return n;
}

std::uint64_t memory_budget() {
    static const std::uint64_t budget = counted_memory() / 4;
    return budget;
}

}  // namespace platform::parallel
