// Windows' yearly daylight rules read for their moments of change: no
// stretch told may reach across a change (it would give the offset of one
// side to the other), in real zones' rules as Windows keeps them, with the
// changes as the zone files have them; and away from the changes a stretch
// spans the season, so that the host is asked about once per season.
#include "common/zone_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

namespace zr = platform::zone_rules;

constexpr std::int64_t day = 86400;

struct rules_case {
    const char* zone;
    zr::year_rules rules;
    std::int64_t year;
    std::int64_t changes[2];  // UTC, as the zone files give them
};

// Day of change: {year (0: the n-th weekday), month, weekday, n or date,
// hour, minute, second}.
const rules_case cases[] = {
    // Eastern: second Sunday of March 02:00 to first Sunday of November.
    {"Eastern 2024", {300, 0, -60, {0, 11, 0, 1, 2, 0, 0}, {0, 3, 0, 2, 2, 0, 0}}, 2024,
     {1710054000, 1730613600}},
    // Its rules before 2007: first Sunday of April to last of October.
    {"Eastern 2006", {300, 0, -60, {0, 10, 0, 5, 2, 0, 0}, {0, 4, 0, 1, 2, 0, 0}}, 2006,
     {1143961200, 1162101600}},
    // GMT: last Sunday of March 01:00 to last Sunday of October 02:00.
    {"GMT 2024", {0, 0, -60, {0, 10, 0, 5, 2, 0, 0}, {0, 3, 0, 5, 1, 0, 0}}, 2024,
     {1711846800, 1729990800}},
    // AUS Eastern, daylight over the new year: ends first Sunday of April
    // 03:00, begins first Sunday of October 02:00.
    {"AUS Eastern 2024", {-600, 0, -60, {0, 4, 0, 1, 3, 0, 0}, {0, 10, 0, 1, 2, 0, 0}},
     2024, {1712419200, 1728144000}},
    // Iran's dates as dates, at the day's last second (Windows gives
    // 23:59:59.999 for a change at midnight), a half-hour bias.
    {"Iran 2021", {-210, 0, -60, {2021, 9, 0, 21, 23, 59, 59}, {2021, 3, 0, 21, 23, 59, 59}},
     2021, {1616358600, 1632252600}},
};

std::int64_t year_start(std::int64_t year) {
    std::int64_t days = 0;
    for (std::int64_t y = 1970; y < year; ++y) {
        days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
    }
    return days * day;
}

TEST(ZoneRules, NoStretchReachesAcrossAChange) {
    for (const rules_case& c : cases) {
        SCOPED_TRACE(c.zone);
        const std::int64_t first = year_start(c.year);
        const std::int64_t last = year_start(c.year + 1) - 1;
        std::vector<std::int64_t> probes = {first, first + 1, last - 1, last};
        for (const std::int64_t change : c.changes) {
            const std::int64_t near[] = {-3 * day, -2 * day - 3601, -2 * day, -day, -3601,
                                         -1, 0, 1, 3600, day, 2 * day, 2 * day + 3601,
                                         3 * day};
            for (const std::int64_t d : near) {
                probes.push_back(change + d);
            }
        }
        int told = 0;
        for (const std::int64_t p : probes) {
            SCOPED_TRACE(std::to_string(p));
            std::int64_t low = 0;
            std::int64_t high = 0;
            if (!zr::stretch(c.rules, c.year, p, &low, &high)) continue;
            ++told;
            EXPECT_LE(low, p);
            EXPECT_GE(high, p);
            EXPECT_GE(low, first);
            EXPECT_LE(high, last);
            for (const std::int64_t change : c.changes) {
                EXPECT_FALSE(low < change && change <= high);
            }
        }
        EXPECT_GT(told, 0);
        // Mid-season a stretch spans most of the season.
        const std::int64_t seasons[] = {first + 30 * day, (c.changes[0] + c.changes[1]) / 2,
                                        last - 30 * day};
        for (const std::int64_t p : seasons) {
            std::int64_t low = 0;
            std::int64_t high = 0;
            ASSERT_TRUE(zr::stretch(c.rules, c.year, p, &low, &high)) << p;
            EXPECT_GT(high - low, 45 * day) << p;
        }
    }
}

TEST(ZoneRules, WithoutDaylightTheYearIsOneStretch) {
    const zr::year_rules tokyo{-540, 0, 0, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}};
    std::int64_t low = 0;
    std::int64_t high = 0;
    const std::int64_t first = year_start(2024);
    ASSERT_TRUE(zr::stretch(tokyo, 2024, first + 100 * day, &low, &high));
    EXPECT_LE(low, first + 2 * day);
    EXPECT_GE(high, year_start(2025) - 2 * day - 1);
    // The year's ends belong to the host: the next year may have other rules.
    EXPECT_FALSE(zr::stretch(tokyo, 2024, first, &low, &high));
    EXPECT_FALSE(zr::stretch(tokyo, 2024, year_start(2025) - 1, &low, &high));
}

TEST(ZoneRules, RulesThatDoNotReadTellNothing) {
    const zr::change_day good{0, 3, 0, 2, 2, 0, 0};
    const zr::change_day bad[] = {
        {0, 13, 0, 2, 2, 0, 0},    // no such month
        {0, 3, 7, 2, 2, 0, 0},     // no such weekday
        {0, 3, 0, 6, 2, 0, 0},     // no sixth week
        {0, 3, 0, 2, 25, 0, 0},    // no such hour
        {2024, 2, 0, 30, 2, 0, 0}, // no such date
    };
    const std::int64_t mid = year_start(2024) + 180 * day;
    std::int64_t low = 0;
    std::int64_t high = 0;
    for (const zr::change_day& b : bad) {
        EXPECT_FALSE(zr::stretch({300, 0, -60, b, good}, 2024, mid, &low, &high));
        EXPECT_FALSE(zr::stretch({300, 0, -60, good, b}, 2024, mid, &low, &high));
    }
    // A bias past a day.
    EXPECT_FALSE(zr::stretch({300, 0, -2000, good, good}, 2024, mid, &low, &high));
}

}  // namespace
