// Zone files read for their moments of change: every stretch told must
// have one offset from end to end as the C library reads the same file
// (a stretch that ran past a change would meet the other offset at its
// end), in several real zones: half-hour daylight, zones that changed
// their standard offset, a yearly rule after the last change, none at all.
#include "common/zone_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace zf = platform::zone_file;

std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long library_offset(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return -999999;
    return tm.tm_gmtoff;
}

TEST(ZoneFile, StretchesHoldOneOffsetAndEndAtEachChange) {
    const char* const zones[] = {"Europe/Berlin", "America/New_York",
                                 "Australia/Lord_Howe", "Asia/Tokyo",
                                 "America/Sao_Paulo", "Etc/UTC"};
    const char* const saved = std::getenv("TZ");
    const std::string kept = saved != nullptr ? saved : "";
    int checked_zones = 0;
    for (const char* zone : zones) {
        const std::string path = std::string("/usr/share/zoneinfo/") + zone;
        const std::vector<unsigned char> data = file_bytes(path);
        if (data.empty()) continue;
        SCOPED_TRACE(zone);
        ++checked_zones;
        setenv("TZ", (":" + path).c_str(), 1);
        tzset();
        const zf::changes changes = zf::read(data.data(), data.size());
        ASSERT_TRUE(changes.usable);
        std::mt19937_64 random(24);
        std::vector<std::int64_t> moments;
        for (int i = 0; i < 3000; ++i) {
            // 1850 to 2150.
            moments.push_back(static_cast<std::int64_t>(random() % 9467280000ULL) - 3786825600LL);
        }
        int told = 0;
        for (const std::int64_t at : moments) {
            std::int64_t low = 0;
            std::int64_t high = 0;
            if (!zf::stretch(changes, at, &low, &high)) continue;
            ++told;
            ASSERT_LE(low, at);
            ASSERT_GE(high, at);
            const long offset = library_offset(at);
            // Both ends within what time_t and the library can say here.
            const std::int64_t first = low < -(std::int64_t{1} << 40) ? at : low;
            const std::int64_t last = high > (std::int64_t{1} << 40) ? at : high;
            EXPECT_EQ(library_offset(first), offset) << at;
            EXPECT_EQ(library_offset(last), offset) << at;
        }
        // A zone with a yearly rule after its last listed change tells no
        // stretch there; one before 2037 is told in every zone.
        EXPECT_GT(told, 1000);
    }
    EXPECT_GT(checked_zones, 0);
    if (saved != nullptr) {
        setenv("TZ", kept.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ZoneFile, NotAZoneFileIsNotUsable) {
    const unsigned char junk[64] = {'T', 'Z', 'i', 'f', '2'};
    EXPECT_FALSE(zf::read(junk, sizeof junk).usable);
    EXPECT_FALSE(zf::read(junk, 10).usable);
    std::int64_t low = 0;
    std::int64_t high = 0;
    EXPECT_FALSE(zf::stretch(zf::read(junk, sizeof junk), 0, &low, &high));
}

}  // namespace
