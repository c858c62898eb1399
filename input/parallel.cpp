// The cores and the memory, asked once per run.
#include "input/parallel.h"

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <thread>

namespace platform::parallel {

namespace {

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
    if (n == 0) n = 1;
    return n < most_threads ? n : most_threads;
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
