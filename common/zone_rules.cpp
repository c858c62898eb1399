// The days of change are found as the host finds them; where exactly in its
// day the change falls (the time given in standard or daylight time, or a
// host's own reading of it) is left open by a margin wider than any of
// those readings, so that a stretch never reaches a change.
#include "common/zone_rules.h"

#include <cstdlib>
#include <initializer_list>


namespace platform::zone_rules {

namespace {

constexpr std::int64_t day_seconds = 86400;
// Wider than any bias (Windows keeps them within a day) plus the day.
constexpr std::int64_t margin = 2 * day_seconds;

// Days since 1970-01-01 of a date, any year.
std::int64_t days_of(std::int64_t year, int month, int day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_length(std::int64_t year, int month) {
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : lengths[month - 1];
}

int weekday_of(std::int64_t days) {
    const std::int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// The moment the day of change begins, read as UTC, with its time of day;
// false for a day that does not read.
bool local_moment(const change_day& c, std::int64_t year, std::int64_t* moment) {
    if (c.month < 1 || c.month > 12 || c.hour < 0 || c.hour > 24 || c.minute < 0 ||
        c.minute > 59 || c.second < 0 || c.second > 59) {
        return false;
    }
    std::int64_t days = 0;
    if (c.year != 0) {
        if (c.day < 1 || c.day > month_length(year, c.month)) return false;
        days = days_of(year, c.month, c.day);
    } else {
        if (c.weekday < 0 || c.weekday > 6 || c.day < 1 || c.day > 5) return false;
        const std::int64_t first = days_of(year, c.month, 1);
        int date = 1 + (c.weekday - weekday_of(first) + 7) % 7 + 7 * (c.day - 1);
        while (date > month_length(year, c.month)) date -= 7;
        days = first + date - 1;
    }
    *moment = days * day_seconds + c.hour * 3600 + c.minute * 60 + c.second;
    return true;
}

}  // namespace

bool stretch(const year_rules& rules, std::int64_t year, std::int64_t seconds,
             std::int64_t* low, std::int64_t* high) {
    // Years whose moments fit an int64 with room for the margins.
    if (year < -200000000 || year > 200000000) return false;
    std::int64_t from = days_of(year, 1, 1) * day_seconds + margin;
    std::int64_t to = days_of(year + 1, 1, 1) * day_seconds - 1 - margin;
    if (seconds < from || seconds > to) return false;
    if (rules.standard.month != 0) {
        // The local time of a change, read as UTC, and the change itself lie
        // the bias apart, whichever of the two biases applies.
        int least = 0;
        int most = 0;
        for (const int b : {rules.bias, rules.bias + rules.standard_bias,
                            rules.bias + rules.daylight_bias}) {
            if (std::abs(b) > 24 * 60) return false;
            least = b < least ? b : least;
            most = b > most ? b : most;
        }
        for (const change_day* c : {&rules.standard, &rules.daylight}) {
            std::int64_t at = 0;
            if (!local_moment(*c, year, &at)) return false;
            const std::int64_t first = at + least * std::int64_t{60} - margin;
            const std::int64_t last = at + most * std::int64_t{60} + margin;
            if (seconds >= first && seconds <= last) return false;
            if (last < seconds && last + 1 > from) from = last + 1;
            if (first > seconds && first - 1 < to) to = first - 1;
        }
    }
    *low = from;
    *high = to;
    return true;
}

}  // namespace platform::zone_rules
