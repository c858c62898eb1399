// Local-time conversion that does not lean on the host's C library.
//
// Archive times are 64-bit and may lie far outside what the host's time_t
// and gmtime can represent, so the common TZ forms are converted here with
// exact integer arithmetic. Anything more elaborate is left to the host.
#pragma once

#include <cstdint>

namespace platform {

// A moment as shown to the user.
struct civil_time {
    std::int64_t year;   // proleptic Gregorian, astronomical numbering (year before 1 is 0, then -1 ...)
    int month;           // 1..12
    int day;             // 1..31
    int hour, minute, second;
    int weekday;         // 0 = Sunday .. 6 = Saturday
};

// utc: no offset. fixed: a constant offset. us_daylight: a standard offset
// plus US daylight saving. host: a TZ value only the host understands.
// system: TZ unset, so the host's own time zone (its rules and history).
enum class zone_kind { utc, fixed, us_daylight, host, system };

struct zone_rule {
    zone_kind kind;
    std::int32_t seconds_west;  // standard offset, seconds WEST of UTC ('JST-9' -> -32400, 'EST5' -> 18000)
};

// Decide the rule for a TZ value; nullptr means TZ unset.
zone_rule parse_zone(const char* tz);

// UTC breakdown of seconds since 1970-01-01 00:00:00 UTC, exact for every int64 value.
civil_time utc_time(std::int64_t seconds);

// Local breakdown under rule (kind must not be host or system; those are
// the caller's business).
civil_time zone_time(const zone_rule& rule, std::int64_t seconds);

// Local breakdown `seconds_east` of UTC, exact for every int64 moment.
civil_time offset_time(std::int64_t seconds, std::int64_t seconds_east);

// The Gregorian calendar, weekdays included, repeats every 400 years.
constexpr std::int64_t seconds_per_400_years = 146097 * std::int64_t{86400};

// `seconds` moved by whole 400-year cycles into [low, high] (a span of at
// least one cycle), or left alone when it lies there. A
// zone's rules agree on a date and its twin so moved wherever they repeat
// by the calendar: before the first change of a zone's history, and after
// the last, where one yearly rule holds.
std::int64_t same_calendar_within(std::int64_t seconds, std::int64_t low,
                                  std::int64_t high);

}  // namespace platform
