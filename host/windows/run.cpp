// The Windows host's run: its start, its end (every stream closed, standard
// output flushed) and local time: TZ's simple forms, or with TZ unset the
// system's time zone and its daylight rules.
#include <cstdint>
#include <cstdlib>

#include "common/zone_rules.h"
#include "platform/host_exit.h"
#include "host/windows/host.h"

// The C run-time would otherwise be free to expand "*" and "?" in the
// arguments; the archive name is taken as given.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace platform {

namespace {

zone_rule zone{zone_kind::utc, 0};

// TZ unset: the system's time zone, read as the run starts, and its rules
// for the year last asked about (Windows keeps rules per year for a zone
// whose rules changed, such as the US's in 2007). A zone Windows keeps no
// such rules for gets the rules in force now.
DYNAMIC_TIME_ZONE_INFORMATION system_zone;
TIME_ZONE_INFORMATION rules_now;
TIME_ZONE_INFORMATION year_rules;
std::int64_t rules_year = 0;

// 1601-01-03 and 30827-12-29 00:00:00 UTC: a SYSTEMTIME holds every moment
// between them, and its local time in any zone.
constexpr std::int64_t earliest_moment = -11644300800;
constexpr std::int64_t latest_moment = 910670256000;

bool seconds_of(const SYSTEMTIME& time, std::int64_t& seconds) {
    FILETIME file;
    if (SystemTimeToFileTime(&time, &file) == 0) return false;
    // 100-nanosecond ticks since 1601; whole seconds are all that differ.
    const auto ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime);
    seconds = ticks / 10000000;
    return true;
}

// Windows is asked once per stretch of one offset, not once per moment (that
// had been a quarter of a listing's work): the year's rules tell where the
// offset changes, and the last answer serves every moment of its stretch,
// which ends short of each change (common/zone_rules.cpp).
struct known_offset {
    bool known;
    std::int64_t low, high;  // the stretch it holds for, of moved moments
    std::int64_t seconds_east;
};
known_offset last_offset{false, 0, 0, 0};

zone_rules::change_day change_day_of(const SYSTEMTIME& t) {
    return {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

void remember_offset(const civil_time& t, std::int64_t moved, std::int64_t seconds_east) {
    const zone_rules::year_rules rules{
        static_cast<int>(year_rules.Bias), static_cast<int>(year_rules.StandardBias),
        static_cast<int>(year_rules.DaylightBias), change_day_of(year_rules.StandardDate),
        change_day_of(year_rules.DaylightDate)};
    std::int64_t low = 0;
    std::int64_t high = 0;
    if (zone_rules::stretch(rules, t.year, moved, &low, &high)) {
        last_offset = known_offset{true, low, high, seconds_east};
    }
}

// The offset Windows gives the moment under the rules of its year; the
// breakdown at that offset is exact. A moment outside what a SYSTEMTIME
// holds takes the offset of its 400-year twin inside (the calendar and the
// weekdays repeat; a year past Windows' last rules keeps the last ones).
civil_time system_time(std::int64_t seconds) {
    const std::int64_t moved = same_calendar_within(seconds, earliest_moment, latest_moment);
    if (last_offset.known && moved >= last_offset.low && moved <= last_offset.high) {
        return offset_time(seconds, last_offset.seconds_east);
    }
    const civil_time t = utc_time(moved);
    if (t.year != rules_year) {
        rules_year = t.year;
        if (GetTimeZoneInformationForYear(static_cast<USHORT>(t.year), &system_zone,
                                          &year_rules) == 0) {
            year_rules = rules_now;
        }
    }
    const SYSTEMTIME utc{static_cast<WORD>(t.year),   static_cast<WORD>(t.month),
                         static_cast<WORD>(t.weekday), static_cast<WORD>(t.day),
                         static_cast<WORD>(t.hour),    static_cast<WORD>(t.minute),
                         static_cast<WORD>(t.second),  0};
    SYSTEMTIME local;
    std::int64_t from = 0;
    std::int64_t to = 0;
    if (SystemTimeToTzSpecificLocalTime(&year_rules, &utc, &local) == 0 ||
        !seconds_of(utc, from) || !seconds_of(local, to)) {
        return utc_time(seconds);
    }
    remember_offset(t, moved, to - from);
    return offset_time(seconds, to - from);
}

// The system's zone for TZ unset: UTC where Windows has none; a constant
// offset where the user turned daylight saving off.
zone_rule system_rule() {
    if (GetDynamicTimeZoneInformation(&system_zone) == TIME_ZONE_ID_INVALID ||
        GetTimeZoneInformation(&rules_now) == TIME_ZONE_ID_INVALID) {
        return {zone_kind::utc, 0};
    }
    if (system_zone.DynamicDaylightTimeDisabled != FALSE) {
        return {zone_kind::fixed, static_cast<std::int32_t>(
                                      (system_zone.Bias + system_zone.StandardBias) * 60)};
    }
    return {zone_kind::system, 0};
}

}  // namespace

civil_time local_time(std::int64_t seconds) {
    if (zone.kind == zone_kind::system) return system_time(seconds);
    // Only the simple TZ forms are understood here; the C run-time's own
    // reading of TZ is narrower still, so anything else is shown as UTC.
    if (zone.kind == zone_kind::host) return utc_time(seconds);
    return zone_time(zone, seconds);
}

void start_run() {
    // A console program must never stop on a dialog box (a drive with no
    // medium, a failed load).
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output_handle == nullptr) output_handle = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    output_is_console = GetConsoleMode(output_handle, &mode) != 0;
    output_is_character = GetFileType(output_handle) == FILE_TYPE_CHAR;
    // Kept so that no entry can replace the file the listing goes to.
    if (GetFileType(output_handle) == FILE_TYPE_DISK) {
        output_identity = identity_of_handle(output_handle);
    }
    name_code_page = GetACP();
    zone = parse_zone(std::getenv("TZ"));
    if (zone.kind == zone_kind::system) zone = system_rule();
}

void end_run(int status) {
    if (is_open(&file_slot)) abandon_file(&file_slot);
    truncate_chain(0);
    // Through close(): a reading thread lets go of the handle first.
    if (is_open(&archive_slot)) platform::close(&archive_slot);
    if (!flush_output()) status = 1;
    output_failed = false;
    exit_process(status);
}

}  // namespace platform
