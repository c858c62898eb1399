// The entry line's time: any TZ value and any 64-bit time. The breakdown
// must stay in range and agree with UTC shifted by the zone's offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/local_time.h"

namespace {

// The breakdown's fields index tables elsewhere, such as month - 1 into month names, so each has a
// hard range. February is allowed 29 days in any year, and second 60 is refused.
bool in_range(const platform::civil_time& t) {
    static const int month_days[12] = {31, 29, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
    return t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= month_days[t.month - 1] && t.hour >= 0 && t.hour <= 23 &&
           t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
           t.second <= 59 && t.weekday >= 0 && t.weekday <= 6;
}

// Compares field by field, weekday included, so a right date with a wrong weekday still counts as
// different.
bool same(const platform::civil_time& a, const platform::civil_time& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
           a.weekday == b.weekday;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
    // Eight bytes of time, then the TZ text.
    std::uint64_t raw = 0;
    const std::size_t head = size < 8 ? size : 8;
    // The first byte is the highest: 01 02 alone gives 258 and leaves the TZ text empty. Only a
    // full eight bytes can set the top bit and make the time negative.
    for (std::size_t i = 0; i < head; ++i) raw = raw << 8 | data[i];
    const auto seconds = static_cast<std::int64_t>(raw);
    const std::string tz(reinterpret_cast<const char*>(data) + head, size - head);

    const platform::civil_time utc = platform::utc_time(seconds);
    if (!in_range(utc)) std::abort();

    // c_str() ends the text at its first NUL, so bytes after one play no part in the zone.
    const platform::zone_rule rule = platform::parse_zone(tz.c_str());
    if (rule.kind == platform::zone_kind::host) return 0;
    if (rule.seconds_west < -25 * 3600 || rule.seconds_west > 25 * 3600) std::abort();
    const platform::civil_time local = platform::zone_time(rule, seconds);
    if (!in_range(local)) std::abort();

    // Where the shifted time fits in 64 bits, it must read as that UTC time.
    const __int128 standard =
        static_cast<__int128>(seconds) - rule.seconds_west;
    // Offsets count westward, hence the subtraction: 18000 west at time 0 gives -18000 standard
    // and -14400 daylight. The sums are 128 bits wide because a time near either 64-bit end would
    // overflow.
    const __int128 daylight = standard + 3600;
    auto fits = [](__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; };
    switch (rule.kind) {
        case platform::zone_kind::utc:
            if (!same(local, utc)) std::abort();
            break;
        case platform::zone_kind::fixed:
            if (fits(standard) &&
                !same(local, platform::utc_time(static_cast<std::int64_t>(standard))))
                std::abort();
            break;
        // Either reading passes, so this does not check which one the date calls for.
        case platform::zone_kind::us_daylight:
            if (fits(standard) && fits(daylight) &&
                !same(local, platform::utc_time(static_cast<std::int64_t>(standard))) &&
                !same(local, platform::utc_time(static_cast<std::int64_t>(daylight))))
                std::abort();
            break;
        case platform::zone_kind::host:
        case platform::zone_kind::system:
            break;
    }
    return 0;
}
