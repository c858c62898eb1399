// Calendar arithmetic on days counted from 1970-01-01, kept in int64 with
// floor division so that every int64 second count, however far before 1970,
// lands on the right day without overflowing.
#include "common/local_time.h"

namespace platform {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A moment split into whole days since 1970-01-01 and 0..86399 seconds into
// the day. Offsets are applied to the second part only, so the day count
// never gets near the int64 limits.
struct day_time {
    std::int64_t days;
    std::int64_t second_of_day;
};

day_time split(std::int64_t seconds) {
    // seconds % 86400 and seconds / 86400 cannot overflow; days * 86400 could
    // for INT64_MIN, which is why the remainder is not recomputed from it.
    std::int64_t days = seconds / seconds_per_day;
    std::int64_t rest = seconds % seconds_per_day;
    if (rest < 0) {
        rest += seconds_per_day;
        --days;
    }
    return {days, rest};
}

// Moves `delta` seconds (at most a few days' worth) without leaving 0..86399.
day_time shift(day_time t, std::int64_t delta) {
    t.second_of_day += delta;
    while (t.second_of_day < 0) {
        t.second_of_day += seconds_per_day;
        --t.days;
    }
    while (t.second_of_day >= seconds_per_day) {
        t.second_of_day -= seconds_per_day;
        ++t.days;
    }
    return t;
}

int weekday_of(std::int64_t days) {
    // 1970-01-01 was a Thursday.
    return static_cast<int>(days - floor_div(days, 7) * 7 + 4) % 7;
}

struct civil_date {
    std::int64_t year;
    int month;
    int day;
};

// Days-to-date over 400-year eras of 146097 days, counted from 0000-03-01
// so that the leap day falls at the end of each computed year.
civil_date date_of(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                   // 0..146096
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // 0..365
    const std::int64_t mp = (5 * doy + 2) / 153;                                 // 0..11, March first
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, static_cast<int>(month), static_cast<int>(day)};
}

std::int64_t days_of(std::int64_t year, int month, int day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The n-th (1-based) Sunday of a month.
std::int64_t nth_sunday(std::int64_t year, int month, int n) {
    const std::int64_t first = days_of(year, month, 1);
    return first + (7 - weekday_of(first)) % 7 + 7 * (n - 1);
}

std::int64_t last_sunday(std::int64_t year, int month) {
    const std::int64_t last = month == 12 ? days_of(year + 1, 1, 1) - 1 : days_of(year, month + 1, 1) - 1;
    return last - weekday_of(last);
}

bool before(const day_time& a, const day_time& b) {
    return a.days < b.days || (a.days == b.days && a.second_of_day < b.second_of_day);
}

// Whether US daylight time is in force at a moment given in local standard
// time. Both edges are expressed in standard time: the switch back at 02:00
// daylight is 01:00 standard.
bool in_us_daylight(const day_time& standard) {
    const std::int64_t year = date_of(standard.days).year;
    day_time start{};
    day_time end{};
    if (year >= 2007) {
        start = {nth_sunday(year, 3, 2), 2 * 3600};
        end = {nth_sunday(year, 11, 1), 1 * 3600};
    } else if (year >= 1987) {
        start = {nth_sunday(year, 4, 1), 2 * 3600};
        end = {last_sunday(year, 10), 1 * 3600};
    } else {
        start = {last_sunday(year, 4), 2 * 3600};
        end = {last_sunday(year, 10), 1 * 3600};
    }
    return !before(standard, start) && before(standard, end);
}

civil_time breakdown(const day_time& t) {
    const civil_date date = date_of(t.days);
    const int second_of_day = static_cast<int>(t.second_of_day);
    return {date.year,
            date.month,
            date.day,
            second_of_day / 3600,
            second_of_day / 60 % 60,
            second_of_day % 60,
            weekday_of(t.days)};
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Skips one or more letters; null when there are none.
const char* skip_name(const char* p) {
    const char* start = p;
    while (is_letter(*p)) ++p;
    return p == start ? nullptr : p;
}

// Reads one or two decimal digits worth at most `limit`; null otherwise.
const char* read_field(const char* p, int limit, int& value) {
    if (*p < '0' || *p > '9') return nullptr;
    value = *p++ - '0';
    if (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    return value <= limit ? p : nullptr;
}

// Reads [+|-]hh[:mm[:ss]] as seconds west of UTC; null when malformed.
const char* read_offset(const char* p, std::int32_t& seconds_west) {
    int sign = 1;
    if (*p == '+' || *p == '-') {
        if (*p == '-') sign = -1;
        ++p;
    }
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    p = read_field(p, 24, hours);
    if (p != nullptr && *p == ':') {
        p = read_field(p + 1, 59, minutes);
        if (p != nullptr && *p == ':') p = read_field(p + 1, 59, seconds);
    }
    if (p == nullptr) return nullptr;
    seconds_west = sign * (hours * 3600 + minutes * 60 + seconds);
    return p;
}

}  // namespace

zone_rule parse_zone(const char* tz) {
    const zone_rule host{zone_kind::host, 0};
    if (tz == nullptr) return {zone_kind::system, 0};
    if (*tz == '\0') return {zone_kind::utc, 0};

    const char* p = skip_name(tz);
    if (p == nullptr) return host;
    std::int32_t seconds_west = 0;
    p = read_offset(p, seconds_west);
    if (p == nullptr) return host;
    if (*p == '\0') return {zone_kind::fixed, seconds_west};
    p = skip_name(p);
    // Rules after the daylight name (",M3.2.0", an explicit daylight offset)
    // are beyond this code; the host handles those.
    if (p == nullptr || *p != '\0') return host;
    return {zone_kind::us_daylight, seconds_west};
}

civil_time utc_time(std::int64_t seconds) {
    return breakdown(split(seconds));
}

civil_time zone_time(const zone_rule& rule, std::int64_t seconds) {
    // A host or system rule has no offset of its own here; it reads as UTC
    // rather than as garbage if it ever slips through.
    if (rule.kind == zone_kind::utc || rule.kind == zone_kind::host ||
        rule.kind == zone_kind::system) {
        return utc_time(seconds);
    }

    day_time local = shift(split(seconds), -static_cast<std::int64_t>(rule.seconds_west));
    if (rule.kind == zone_kind::us_daylight && in_us_daylight(local)) local = shift(local, 3600);
    return breakdown(local);
}

civil_time offset_time(std::int64_t seconds, std::int64_t seconds_east) {
    return breakdown(shift(split(seconds), seconds_east));
}

std::int64_t same_calendar_within(std::int64_t seconds, std::int64_t low,
                                  std::int64_t high) {
    // Remainders taken apart, so that no difference of far moments is formed.
    const auto floor_mod = [](std::int64_t a) {
        const std::int64_t r = a % seconds_per_400_years;
        return r < 0 ? r + seconds_per_400_years : r;
    };
    const auto apart = [&](std::int64_t a, std::int64_t b) {  // (a - b) mod cycle
        return floor_mod(floor_mod(a) - floor_mod(b));
    };
    if (seconds > high) return high - apart(high, seconds);
    if (seconds < low) return low + apart(seconds, low);
    return seconds;
}

}  // namespace platform
