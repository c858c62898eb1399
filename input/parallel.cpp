// The cores and the memory, asked once per run.
#include "input/parallel.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace platform::parallel {

namespace {

// The reading threads and the decoding one of input/read_ahead.cpp.
constexpr std::size_t reserved_threads = 3;

std::size_t startable(std::size_t wanted);
bool surely_startable(std::size_t wanted);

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
    const std::size_t can = surely_startable(n + reserved_threads)
                                ? n + reserved_threads
                                : startable(n + reserved_threads);
    n = can > reserved_threads ? can - reserved_threads : 0;
    return n < 2 ? 1 : n;
}

// How many of `wanted` threads can be running at once: a limit on processes
// (RLIMIT_NPROC) or a container's pids limit may allow fewer than there are
// cores, and a decoder that fails to start a thread mid-stream (liblzma's)
// cannot go on. Each waits until all are counted.
// A lock and a condition variable, not an atomic's wait: libstdc++ 12's
// atomic wait without a futex (Windows) was seen to miss a wake-up.
std::size_t startable(std::size_t wanted) {
    std::mutex lock;
    std::condition_variable opened;
    bool go = false;
    std::thread started[most_threads + reserved_threads];
    std::size_t count = 0;
    for (; count < wanted; ++count) {
        try {
            started[count] = std::thread([&] {
                std::unique_lock<std::mutex> held(lock);
                opened.wait(held, [&] { return go; });
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> held(lock);
        go = true;
    }
    opened.notify_all();
    for (std::size_t i = 0; i < count; ++i) started[i].join();
    return count;
}

// Starting the threads to count them costs a millisecond or two, as much
// as listing a small archive: where no limit could stop them, they are not
// started. Each limit is read from a small file of the kernel's; one that
// cannot be read, or that all the tasks on the machine now and `wanted`
// more could reach, leaves the count to startable().
#if defined(__linux__)
// The file's first bytes, NUL-ended; false when it cannot be read.
bool read_small(const char* path, char* text, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

// The decimal number at `*at`, moving past it; false when there is none.
bool number_at(const char*& at, std::uint64_t* value) {
    if (*at < '0' || *at > '9') return false;
    std::uint64_t v = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (v > UINT64_MAX / 10 - 1) return false;
        v = v * 10 + static_cast<std::uint64_t>(*at - '0');
    }
    *value = v;
    return true;
}

// A control group's limit on its tasks, from `dir` up to `base`: true
// when none of them is set or each leaves room for `wanted` more.
bool group_room(std::string_view base, std::string_view dir, std::size_t wanted) {
    char path[4096];
    char text[64];
    for (;;) {
        const std::size_t length = base.size() + dir.size();
        if (length + sizeof "/pids.current" > sizeof path) return false;
        std::memcpy(path, base.data(), base.size());
        std::memcpy(path + base.size(), dir.data(), dir.size());
        std::memcpy(path + length, "/pids.max", sizeof "/pids.max");
        if (read_small(path, text, sizeof text) && std::strncmp(text, "max", 3) != 0) {
            const char* at = text;
            std::uint64_t most = 0;
            std::uint64_t now = 0;
            if (!number_at(at, &most)) return false;
            std::memcpy(path + length, "/pids.current", sizeof "/pids.current");
            if (!read_small(path, text, sizeof text)) return false;
            at = text;
            if (!number_at(at, &now) || now + wanted > most) return false;
        }
        if (dir.empty() || dir == "/") return true;
        const std::size_t slash = dir.rfind('/');
        dir = dir.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
}

bool surely_startable(std::size_t wanted) {
    char text[4096];
    // The tasks on the machine now: the fourth field's total.
    if (!read_small("/proc/loadavg", text, sizeof text)) return false;
    const char* slash = std::strchr(text, '/');
    std::uint64_t tasks = 0;
    if (slash == nullptr || !number_at(++slash, &tasks)) return false;
    tasks += wanted;
    rlimit processes;
    if (::getrlimit(RLIMIT_NPROC, &processes) != 0) return false;
    if (processes.rlim_cur != RLIM_INFINITY && tasks > processes.rlim_cur) return false;
    std::uint64_t most = 0;
    const char* at = text;
    if (!read_small("/proc/sys/kernel/threads-max", text, sizeof text) ||
        !number_at(at, &most) || tasks > most) {
        return false;
    }
    // The pids controller's groups: cgroup v1's line ("N:...pids...:/path")
    // where it is there, else v2's ("0::/path"). Where the controller's
    // files are not to be seen, a limit may be there all the same.
    if (!read_small("/proc/self/cgroup", text, sizeof text)) return false;
    std::string_view v1;
    std::string_view v2;
    bool in_v1 = false;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos
                                       ? std::string_view::npos
                                       : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        if (controllers.empty()) v2 = line.substr(second + 1);
        for (std::string_view c = controllers; !c.empty();) {
            const std::size_t comma = c.find(',');
            if (c.substr(0, comma) == "pids") {
                in_v1 = true;
                v1 = line.substr(second + 1);
            }
            c = comma == std::string_view::npos ? std::string_view{} : c.substr(comma + 1);
        }
    }
    if (in_v1) {
        return ::access("/sys/fs/cgroup/pids/tasks", F_OK) == 0 &&
               group_room("/sys/fs/cgroup/pids", v1, wanted);
    }
    return ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0 &&
           group_room("/sys/fs/cgroup", v2, wanted);
}
#else
bool surely_startable(std::size_t) { return false; }
#endif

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
