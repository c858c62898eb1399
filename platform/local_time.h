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
enum class zone_kind { utc, fixed, us_daylight, host };

struct zone_rule {
    zone_kind kind;
    std::int32_t seconds_west;  // standard offset, seconds WEST of UTC ('JST-9' -> -32400, 'EST5' -> 18000)
};

// Decide the rule for a TZ value; nullptr means TZ unset.
zone_rule parse_zone(const char* tz);

// UTC breakdown of seconds since 1970-01-01 00:00:00 UTC, exact for every int64 value.
civil_time utc_time(std::int64_t seconds);

// Local breakdown under rule (kind must not be host; host is the caller's business).
civil_time zone_time(const zone_rule& rule, std::int64_t seconds);

}  // namespace platform
