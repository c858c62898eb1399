// A year's pair of daylight rules, as Windows keeps them for a zone (the
// day of change as "the n-th weekday of a month", or a date), read for the
// moments of change only: the stretch of time around a moment in which the
// offset from UTC stays the same, so that the offset the host gives for one
// moment serves every other moment there. The offsets stay the host's.
#pragma once

#include <cstdint>

namespace platform::zone_rules {

// A day of change as a SYSTEMTIME gives it: with year 0, the `day`-th
// (1-4, 5 the last) `weekday` (0 Sunday) of `month`; else that date.
struct change_day {
    int year, month, weekday, day;
    int hour, minute, second;
};

// Minutes, UTC = local + bias (+ the standard or daylight bias).
struct year_rules {
    int bias, standard_bias, daylight_bias;
    change_day standard;  // month 0: no daylight time this year
    change_day daylight;
};

// The stretch [*low, *high] around `seconds` (a moment of UTC year `year`,
// under that year's rules) with one offset; false near a change (a day or
// two either side, however the host reads the time of day), near the
// year's ends (where the next year's rules take over), or for rules that do
// not read: those moments are each left to the host.
bool stretch(const year_rules& rules, std::int64_t year, std::int64_t seconds,
             std::int64_t* low, std::int64_t* high);

}  // namespace platform::zone_rules
