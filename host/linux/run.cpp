// The POSIX host's run: its start and end, and local time: TZ as ulbo reads
// it, or the C library's reading, or with TZ unset the machine's own zone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/zone_file.h"
#include "platform/host_exit.h"
#include "host/linux/host.h"

namespace platform {

const char path_separators[] = "/";
const bool has_drive_prefix = false;

namespace {

zone_rule zone{zone_kind::utc, 0};

}  // namespace

namespace {

// The breakdown the C library gives, under TZ as it reads it.
bool library_time(std::int64_t seconds, struct tm& tm) {
    const time_t t = static_cast<time_t>(seconds);
    return static_cast<std::int64_t>(t) == seconds && ::localtime_r(&t, &tm) != nullptr;
}

// The machine's own zone (TZ unset: /etc/localtime, with its rules and
// history). The C library gives the offset from UTC; the breakdown at that
// offset is exact. Beyond about a billion years, where the C library's year
// no longer fits, the offset is that of the moment's 400-year twin inside
// that range: so far out a zone has one yearly rule, or none.
//
// The library is asked once per stretch of one offset, not once per moment:
// the machine's zone file tells where its offset changes (the library reads
// the same file), and the last answer serves every moment up to the next
// change. A zone file that cannot tell leaves every moment to the library.
alignas(8) unsigned char zone_bytes[64 * 1024];
zone_file::changes zone_changes{nullptr, 0, false, false};

struct known_offset {
    bool known;
    std::int64_t low, high;  // the stretch it holds for
    std::int64_t seconds_east;
};
known_offset last_offset{false, 0, 0, 0};

void read_zone_file() {
    const int fd = ::open("/etc/localtime", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, zone_bytes + got, sizeof zone_bytes - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (got < sizeof zone_bytes) continue;
            got = 0;  // too big for a zone file
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0) {
            got = 0;
        }
        break;
    }
    ::close(fd);
    zone_changes = zone_file::read(zone_bytes, got);
}

civil_time system_time(std::int64_t seconds) {
    if (last_offset.known && seconds >= last_offset.low && seconds <= last_offset.high) {
        return offset_time(seconds, last_offset.seconds_east);
    }
    constexpr std::int64_t reach = std::int64_t{1} << 55;  // about 1.1 billion years
    const std::int64_t asked = same_calendar_within(seconds, -reach, reach);
    struct tm tm;
    if (!library_time(asked, tm)) {
        return utc_time(seconds);
    }
    std::int64_t low = 0;
    std::int64_t high = 0;
    if (asked == seconds && zone_file::stretch(zone_changes, seconds, &low, &high)) {
        last_offset = known_offset{true, low, high, tm.tm_gmtoff};
    }
    return offset_time(seconds, tm.tm_gmtoff);
}

}  // namespace

civil_time local_time(std::int64_t seconds) {
    if (zone.kind == zone_kind::system) return system_time(seconds);
    if (zone.kind != zone_kind::host) return zone_time(zone, seconds);
    struct tm tm;
    if (!library_time(seconds, tm)) return utc_time(seconds);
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
    drop_temporary_on_signals();
    struct stat out;
    const bool to_file = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
    output_identity = to_file ? file_identity{true, out.st_dev, out.st_ino}
                              : file_identity{false, 0, 0};
    start_names();
    start_output();
    zone = parse_zone(std::getenv("TZ"));
    if (zone.kind == zone_kind::host || zone.kind == zone_kind::system) ::tzset();
    if (zone.kind == zone_kind::system) read_zone_file();
}

void end_run(int status) {
    close_streams();
    finish_closing();
    finish_directories();
    finish_watch();
    if (!finish_output()) status = 1;
    exit_process(status);
}

}  // namespace platform
