// Local-time conversion: TZ parsing, the UTC calendar over the whole int64
// range, fixed offsets and US daylight saving.
//
// Unless a comment says otherwise, expected moments come from Python:
// datetime/zoneinfo ('America/New_York', 'America/Los_Angeles') inside
// datetime's range, and outside it plain integer arithmetic: divmod by 86400,
// then whole 400-year cycles of 146097 days shifted into datetime's range
// before date.fromordinal(), weekday = (days + 4) % 7.
#include "common/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>

namespace {

using platform::civil_time;
using platform::offset_time;
using platform::parse_zone;
using platform::same_calendar_within;
using platform::seconds_per_400_years;
using platform::utc_time;
using platform::zone_kind;
using platform::zone_rule;
using platform::zone_time;

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// One readable string per moment, so a failure shows every field at once.
std::string text(const civil_time& t) {
    static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* weekday = t.weekday >= 0 && t.weekday <= 6 ? names[t.weekday] : "???";
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%lld-%02d-%02d %02d:%02d:%02d %s", static_cast<long long>(t.year),
                  t.month, t.day, t.hour, t.minute, t.second, weekday);
    return buffer;
}

const char* kind_name(zone_kind kind) {
    switch (kind) {
        case zone_kind::utc: return "utc";
        case zone_kind::fixed: return "fixed";
        case zone_kind::us_daylight: return "us_daylight";
        case zone_kind::host: return "host";
        case zone_kind::system: return "system";
    }
    return "?";
}

TEST(ParseZone, ClassifiesTzValues) {
    struct row {
        const char* tz;
        zone_kind kind;
        std::int32_t seconds_west;
    };
    const row rows[] = {
        // Unset: the host's own zone; empty: UTC.
        {nullptr, zone_kind::system, 0},
        {"", zone_kind::utc, 0},
        // NAME OFFSET: offsets count hours west of Greenwich.
        {"GMT0", zone_kind::fixed, 0},
        {"UTC-0", zone_kind::fixed, 0},
        {"EST5", zone_kind::fixed, 18000},
        {"EST+5", zone_kind::fixed, 18000},
        {"EST05", zone_kind::fixed, 18000},
        {"JST-9", zone_kind::fixed, -32400},
        {"jst-09", zone_kind::fixed, -32400},
        {"IST-5:30", zone_kind::fixed, -19800},
        {"NPT-5:45", zone_kind::fixed, -20700},
        {"X-5:4", zone_kind::fixed, -18240},
        {"X1:02:03", zone_kind::fixed, 3723},
        {"X+24:59:59", zone_kind::fixed, 89999},
        {"X-24:59:59", zone_kind::fixed, -89999},
        // NAME OFFSET DSTNAME.
        {"EST5EDT", zone_kind::us_daylight, 18000},
        {"PST8PDT", zone_kind::us_daylight, 28800},
        {"JST-9JDT", zone_kind::us_daylight, -32400},
        {"A-5:45:30b", zone_kind::us_daylight, -20730},
        {"J5T", zone_kind::us_daylight, 18000},
        // Everything else is for the host to interpret.
        {"Asia/Tokyo", zone_kind::host, 0},
        {":Asia/Tokyo", zone_kind::host, 0},
        {"EST5EDT,M3.2.0,M11.1.0", zone_kind::host, 0},
        {"EST5EDT4", zone_kind::host, 0},
        {"EST5EDT:", zone_kind::host, 0},
        {"XYZ25", zone_kind::host, 0},
        {"JST", zone_kind::host, 0},
        {"JST-", zone_kind::host, 0},
        {"JST+", zone_kind::host, 0},
        {"-9", zone_kind::host, 0},
        {"9", zone_kind::host, 0},
        {"<+09>-9", zone_kind::host, 0},
        {"JST-9:60", zone_kind::host, 0},
        {"JST-9:00:60", zone_kind::host, 0},
        {"JST-9:", zone_kind::host, 0},
        {"JST-9::00", zone_kind::host, 0},
        {"JST-9:000", zone_kind::host, 0},
        {"JST-123", zone_kind::host, 0},
        {"JST--9", zone_kind::host, 0},
        {"JST 9", zone_kind::host, 0},
        {"JST-9 ", zone_kind::host, 0},
        {"J_T-9", zone_kind::host, 0},
        {"\xc3\x84ST5", zone_kind::host, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tz == nullptr ? "(unset)" : r.tz);
        const zone_rule rule = parse_zone(r.tz);
        EXPECT_STREQ(kind_name(rule.kind), kind_name(r.kind));
        if (r.kind != zone_kind::host && r.kind != zone_kind::system) {
            EXPECT_EQ(rule.seconds_west, r.seconds_west);
        }
    }
}

TEST(UtcTime, KnownMoments) {
    struct row {
        std::int64_t seconds;
        const char* expected;
    };
    const row rows[] = {
        {0, "1970-01-01 00:00:00 Thu"},
        {668182029, "1991-03-05 14:07:09 Tue"},
        {2147483647, "2038-01-19 03:14:07 Tue"},
        {2147483648, "2038-01-19 03:14:08 Tue"},
        {-1, "1969-12-31 23:59:59 Wed"},
        {-86401, "1969-12-30 23:59:59 Tue"},
        // 1900 is not a leap year, 2000 and 1600 are.
        {-2203891200, "1900-03-01 00:00:00 Thu"},
        {951825600, "2000-02-29 12:00:00 Tue"},
        {-11670998400, "1600-02-29 00:00:00 Tue"},
        {-62135596800, "1-01-01 00:00:00 Mon"},
        {-62167219200, "0-01-01 00:00:00 Sat"},
        {-62167219201, "-1-12-31 23:59:59 Fri"},
        {253402300800, "10000-01-01 00:00:00 Sat"},
        {int64_min, "-292277022657-01-27 08:29:52 Sun"},
        {int64_max, "292277026596-12-04 15:30:07 Sun"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.seconds);
        EXPECT_EQ(text(utc_time(r.seconds)), r.expected);
    }
}

// Walks day by day with the plain month-length rules, from 0000-01-01 out to
// year 2500 and back to year -1200, so every leap-year rule and the move to
// negative years is exercised, not just a few sample dates.
TEST(UtcTime, AgreesWithDayByDayCalendar) {
    const auto month_length = [](std::int64_t year, int month) {
        static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return month == 2 && leap ? 29 : lengths[month - 1];
    };
    constexpr std::int64_t year0 = -62167219200;  // 0000-01-01 00:00:00, a Saturday (table above)
    constexpr std::int64_t time_of_day = 13 * 3600 + 45 * 60 + 7;

    std::int64_t year = 0;
    int month = 1;
    int day = 1;
    int weekday = 6;
    int failures = 0;
    for (std::int64_t n = 0; year < 2500 && failures < 5; ++n) {
        const civil_time t = utc_time(year0 + n * 86400 + time_of_day);
        if (t.year != year || t.month != month || t.day != day || t.weekday != weekday || t.hour != 13 ||
            t.minute != 45 || t.second != 7) {
            ADD_FAILURE() << "day " << n << ": got " << text(t) << ", want " << year << "-" << month << "-" << day
                          << " weekday " << weekday;
            ++failures;
        }
        weekday = (weekday + 1) % 7;
        if (++day > month_length(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }

    year = 0;
    month = 1;
    day = 1;
    weekday = 6;
    for (std::int64_t n = 0; year > -1200 && failures < 10; --n) {
        const civil_time t = utc_time(year0 + n * 86400 + time_of_day);
        if (t.year != year || t.month != month || t.day != day || t.weekday != weekday) {
            ADD_FAILURE() << "day " << n << ": got " << text(t) << ", want " << year << "-" << month << "-" << day
                          << " weekday " << weekday;
            ++failures;
        }
        weekday = (weekday + 6) % 7;
        if (--day == 0) {
            if (--month == 0) {
                month = 12;
                --year;
            }
            day = month_length(year, month);
        }
    }
}

struct zone_case {
    const char* tz;
    std::int64_t seconds;
    const char* expected;
};

void check_zone_cases(const zone_case* begin, const zone_case* end) {
    for (const zone_case* c = begin; c != end; ++c) {
        SCOPED_TRACE(std::string(c->tz) + " at " + std::to_string(c->seconds));
        const zone_rule rule = parse_zone(c->tz);
        ASSERT_NE(rule.kind, zone_kind::host);
        EXPECT_EQ(text(zone_time(rule, c->seconds)), c->expected);
    }
}

TEST(ZoneTime, UtcAndFixedOffsets) {
    const zone_case cases[] = {
        {"", 668182029, "1991-03-05 14:07:09 Tue"},
        {"GMT0", int64_min, "-292277022657-01-27 08:29:52 Sun"},
        {"JST-9", 0, "1970-01-01 09:00:00 Thu"},
        // Local midnight falls at 15:00 UTC.
        {"JST-9", 668185199, "1991-03-05 23:59:59 Tue"},
        {"JST-9", 668185200, "1991-03-06 00:00:00 Wed"},
        {"IST-5:30", 1704133799, "2024-01-01 23:59:59 Mon"},
        {"IST-5:30", 1704133800, "2024-01-02 00:00:00 Tue"},
        // 2024-02-28 18:15 UTC; a leap day.
        {"NPT-5:45", 1709144100, "2024-02-29 00:00:00 Thu"},
        {"EST5", 0, "1969-12-31 19:00:00 Wed"},
        // No daylight saving without a daylight name, even in July.
        {"EST5", 1719809999, "2024-06-30 23:59:59 Sun"},
    };
    check_zone_cases(std::begin(cases), std::end(cases));
}

// At the first second daylight time starts the clock jumps from 01:59:59 to
// 03:00:00; where it ends, 01:00-01:59 is shown twice, daylight then standard.
TEST(ZoneTime, UsDaylightTransitions) {
    const zone_case cases[] = {
        // 2007 and later: second Sunday of March to first Sunday of November.
        {"EST5EDT", 1173596399, "2007-03-11 01:59:59 Sun"},
        {"EST5EDT", 1173596400, "2007-03-11 03:00:00 Sun"},
        {"EST5EDT", 1194152400, "2007-11-04 01:00:00 Sun"},  // daylight
        {"EST5EDT", 1194155999, "2007-11-04 01:59:59 Sun"},  // daylight
        {"EST5EDT", 1194156000, "2007-11-04 01:00:00 Sun"},  // standard, the hour again
        {"PST8PDT", 1710064799, "2024-03-10 01:59:59 Sun"},
        {"PST8PDT", 1710064800, "2024-03-10 03:00:00 Sun"},
        {"PST8PDT", 1730624399, "2024-11-03 01:59:59 Sun"},
        {"PST8PDT", 1730624400, "2024-11-03 01:00:00 Sun"},
        // 1987-2006: first Sunday of April to last Sunday of October.
        {"EST5EDT", 544604399, "1987-04-05 01:59:59 Sun"},
        {"EST5EDT", 544604400, "1987-04-05 03:00:00 Sun"},
        {"EST5EDT", 1143961199, "2006-04-02 01:59:59 Sun"},
        {"EST5EDT", 1143961200, "2006-04-02 03:00:00 Sun"},
        {"EST5EDT", 1162098000, "2006-10-29 01:00:00 Sun"},
        {"EST5EDT", 1162101599, "2006-10-29 01:59:59 Sun"},
        {"EST5EDT", 1162101600, "2006-10-29 01:00:00 Sun"},
        // Before 1987: last Sunday of April to last Sunday of October.
        {"EST5EDT", 514969199, "1986-04-27 01:59:59 Sun"},
        {"EST5EDT", 514969200, "1986-04-27 03:00:00 Sun"},
        {"EST5EDT", 530686800, "1986-10-26 01:00:00 Sun"},
        {"EST5EDT", 530690399, "1986-10-26 01:59:59 Sun"},
        {"EST5EDT", 530690400, "1986-10-26 01:00:00 Sun"},
        {"EST5EDT", -305744401, "1960-04-24 01:59:59 Sun"},
        {"EST5EDT", -305744400, "1960-04-24 03:00:00 Sun"},
        {"EST5EDT", -289418401, "1960-10-30 01:59:59 Sun"},
        {"EST5EDT", -289418400, "1960-10-30 01:00:00 Sun"},
        // Months that begin or end on the Sunday in question: March and
        // November 2020 start on a Sunday, as does April 2001; April 1978 and
        // October 1982 end on one.
        {"EST5EDT", 1583650799, "2020-03-08 01:59:59 Sun"},
        {"EST5EDT", 1583650800, "2020-03-08 03:00:00 Sun"},
        {"EST5EDT", 1604210399, "2020-11-01 01:59:59 Sun"},
        {"EST5EDT", 1604210400, "2020-11-01 01:00:00 Sun"},
        {"EST5EDT", 986108399, "2001-04-01 01:59:59 Sun"},
        {"EST5EDT", 986108400, "2001-04-01 03:00:00 Sun"},
        {"EST5EDT", 262767599, "1978-04-30 01:59:59 Sun"},
        {"EST5EDT", 262767600, "1978-04-30 03:00:00 Sun"},
        {"EST5EDT", 404891999, "1982-10-31 01:59:59 Sun"},
        {"EST5EDT", 404892000, "1982-10-31 01:00:00 Sun"},
        // Each year's own rule: the other rules' start days are still standard
        // time, or already daylight.
        {"EST5EDT", 513154800, "1986-04-06 02:00:00 Sun"},   // first Sunday of April 1986
        {"EST5EDT", 1142146800, "2006-03-12 02:00:00 Sun"},  // second Sunday of March 2006
        {"EST5EDT", 1175410800, "2007-04-01 03:00:00 Sun"},  // first Sunday of April 2007
    };
    check_zone_cases(std::begin(cases), std::end(cases));
}

// Far from the present, and with an offset that puts the switch on the
// previous UTC day. Expected values are Python arithmetic: the calendar repeats
// every 400 years (146097 days, a whole number of weeks), so year -1000 has
// the Sundays of year 200 (last in April the 27th, in October the 26th),
// year -2 those of year 398 (April 26, October 25) and year 100000 those of
// year 2000 (March 12, November 5); the seconds are
// (days since 1970 + cycles * 146097) * 86400 + standard time + seconds west.
// For JST-9JDT, 2024-03-10 and 2024-11-03 are the Sundays (calendar module);
// 02:00 JST is 17:00 UTC the day before.
TEST(ZoneTime, UsDaylightFarYearsAndEasternOffsets) {
    const zone_case cases[] = {
        {"EST5EDT", -93714080401, "-1000-04-27 01:59:59 Sun"},
        {"EST5EDT", -93714080400, "-1000-04-27 03:00:00 Sun"},
        {"EST5EDT", -93698359201, "-1000-10-26 01:59:59 Sun"},
        {"EST5EDT", -93698359200, "-1000-10-26 01:00:00 Sun"},
        {"EST5EDT", -62220330001, "-2-04-26 01:59:59 Sun"},
        {"EST5EDT", -62220330000, "-2-04-26 03:00:00 Sun"},
        {"EST5EDT", -62204608801, "-2-10-25 01:59:59 Sun"},
        {"EST5EDT", -62204608800, "-2-10-25 01:00:00 Sun"},
        {"EST5EDT", 3093534140399, "100000-03-12 01:59:59 Sun"},
        {"EST5EDT", 3093534140400, "100000-03-12 03:00:00 Sun"},
        {"EST5EDT", 3093554699999, "100000-11-05 01:59:59 Sun"},
        {"EST5EDT", 3093554700000, "100000-11-05 01:00:00 Sun"},
        {"JST-9JDT", 1710003599, "2024-03-10 01:59:59 Sun"},
        {"JST-9JDT", 1710003600, "2024-03-10 03:00:00 Sun"},
        {"JST-9JDT", 1730563199, "2024-11-03 01:59:59 Sun"},
        {"JST-9JDT", 1730563200, "2024-11-03 01:00:00 Sun"},
    };
    check_zone_cases(std::begin(cases), std::end(cases));
}

// The largest offsets at both ends of the int64 range; neither end is in
// summer, so daylight rules give the same as the fixed offset.
TEST(ZoneTime, Int64ExtremesWithLargestOffsets) {
    const zone_case cases[] = {
        {"X+24:59:59", int64_min, "-292277022657-01-26 07:29:53 Sat"},
        {"X+24:59:59", int64_max, "292277026596-12-03 14:30:08 Sat"},
        {"X-24:59:59", int64_min, "-292277022657-01-28 09:29:51 Mon"},
        {"X-24:59:59", int64_max, "292277026596-12-05 16:30:06 Mon"},
        {"X+24:59:59Y", int64_min, "-292277022657-01-26 07:29:53 Sat"},
        {"X+24:59:59Y", int64_max, "292277026596-12-03 14:30:08 Sat"},
        {"X-24:59:59Y", int64_min, "-292277022657-01-28 09:29:51 Mon"},
        {"X-24:59:59Y", int64_max, "292277026596-12-05 16:30:06 Mon"},
    };
    check_zone_cases(std::begin(cases), std::end(cases));
}

// A zone's offset from the host, applied exactly: the same moments as the
// fixed TZ forms above give, up to both ends of the int64 range.
TEST(OffsetTime, MatchesTheFixedFormsToTheInt64Ends) {
    EXPECT_EQ(text(offset_time(668182029, 9 * 3600)), "1991-03-05 23:07:09 Tue");
    EXPECT_EQ(text(offset_time(1704133800, 19800)), "2024-01-02 00:00:00 Tue");
    EXPECT_EQ(text(offset_time(0, -18000)), "1969-12-31 19:00:00 Wed");
    EXPECT_EQ(text(offset_time(int64_min, -89999)), "-292277022657-01-26 07:29:53 Sat");
    EXPECT_EQ(text(offset_time(int64_max, 89999)), "292277026596-12-05 16:30:06 Mon");
}

// Moved by whole 400-year cycles, a moment keeps its time of day, its day of
// the month and its weekday, and lands inside the window, from both sides
// and from the int64 ends; inside the window it stays.
TEST(SameCalendarWithin, LandsInsideWithTheSameDateAndWeekday) {
    // 1601-01-03 and 30827-12-29 00:00:00 UTC: what a Windows SYSTEMTIME holds.
    const std::int64_t low = -11644300800;
    const std::int64_t high = 910670256000;
    const std::int64_t rows[] = {int64_min, int64_min + 1, -seconds_per_400_years * 2000 - 1,
                                 low - 1, low, 0, 668182029, high, high + 1,
                                 seconds_per_400_years * 3000 + 17, int64_max};
    for (const std::int64_t seconds : rows) {
        SCOPED_TRACE(seconds);
        const std::int64_t moved = same_calendar_within(seconds, low, high);
        EXPECT_GE(moved, low);
        EXPECT_LE(moved, high);
        if (seconds >= low && seconds <= high) EXPECT_EQ(moved, seconds);
        const civil_time a = utc_time(seconds);
        const civil_time b = utc_time(moved);
        EXPECT_EQ((a.year - b.year) % 400, 0);
        EXPECT_EQ(text(a).substr(text(a).find('-', 1)), text(b).substr(text(b).find('-', 1)));
    }
}

}  // namespace
