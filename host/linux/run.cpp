// The POSIX host's run: its start and end, and local time: TZ as ulbo reads
// it, or the C library's reading, or with TZ unset the machine's own zone.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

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
civil_time system_time(std::int64_t seconds) {
    constexpr std::int64_t reach = std::int64_t{1} << 55;  // about 1.1 billion years
    struct tm tm;
    if (!library_time(same_calendar_within(seconds, -reach, reach), tm)) {
        return utc_time(seconds);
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
