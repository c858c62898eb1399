// The layout is that of RFC 8536: a header and a 32-bit data block, then
// (version 2 on) a second header, the 64-bit data block and a footer with
// the rule for moments after the last change.
#include "common/zone_file.h"

#include <cstring>
#include <limits>

namespace platform::zone_file {

namespace {

constexpr std::size_t header_size = 44;

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
           std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

std::int64_t be64(const unsigned char* p) {
    const std::uint64_t v = std::uint64_t{be32(p)} << 32 | be32(p + 4);
    return static_cast<std::int64_t>(v);
}

struct counts {
    std::uint64_t isut, isstd, leap, time, type, chars;
};

counts counts_at(const unsigned char* h) {
    return {be32(h + 20), be32(h + 24), be32(h + 28),
            be32(h + 32), be32(h + 36), be32(h + 40)};
}

// The block after a header, for moments of `time_size` bytes.
std::uint64_t block_size(const counts& c, std::uint64_t time_size) {
    return c.time * time_size + c.time + c.type * 6 + c.chars +
           c.leap * (time_size + 4) + c.isstd + c.isut;
}

// Whether a footer's rule ("JST-9", "<+09>-9", "UTC0") has one offset: a
// name and an offset and nothing after them (a daylight name, a rule).
bool one_offset(const unsigned char* p, const unsigned char* end) {
    if (p < end && *p == '<') {
        while (p < end && *p != '>') ++p;
        if (p == end) return false;
        ++p;
    } else {
        const unsigned char* start = p;
        while (p < end && ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))) ++p;
        if (p == start) return false;
    }
    while (p < end && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == ':')) {
        ++p;
    }
    return p == end;
}

}  // namespace

changes read(const unsigned char* data, std::size_t size) {
    changes none{nullptr, 0, false, false};
    if (size < header_size || std::memcmp(data, "TZif", 4) != 0 || data[4] < '2') {
        return none;
    }
    const std::uint64_t first = block_size(counts_at(data), 4);
    if (first > size - header_size || size - header_size - first < header_size) return none;
    const unsigned char* second = data + header_size + first;
    if (std::memcmp(second, "TZif", 4) != 0) return none;
    const counts c = counts_at(second);
    const std::uint64_t left = static_cast<std::uint64_t>(data + size - second) - header_size;
    if (c.leap != 0 || c.type == 0 || c.time > left || block_size(c, 8) > left) return none;
    const unsigned char* times = second + header_size;
    for (std::uint64_t i = 1; i < c.time; ++i) {
        if (be64(times + 8 * i) <= be64(times + 8 * (i - 1))) return none;
    }
    // The footer: "\n" rule "\n"; without one the last offset holds on.
    const unsigned char* footer = times + block_size(c, 8);
    const unsigned char* end = data + size;
    bool constant = true;
    if (footer < end) {
        if (*footer != '\n') return none;
        const unsigned char* close = footer + 1;
        while (close < end && *close != '\n') ++close;
        if (close == end) return none;
        constant = close == footer + 1 || one_offset(footer + 1, close);
    }
    return {times, static_cast<std::size_t>(c.time), constant, true};
}

bool stretch(const changes& zone, std::int64_t seconds, std::int64_t* low,
             std::int64_t* high) {
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    if (!zone.usable) return false;
    // The first change after `seconds`.
    std::size_t lo = 0;
    std::size_t hi = zone.count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (be64(zone.times + 8 * mid) <= seconds) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == zone.count && !zone.constant_after) return false;
    *low = lo == 0 ? least : be64(zone.times + 8 * (lo - 1));
    *high = lo == zone.count ? most : be64(zone.times + 8 * lo) - 1;
    return true;
}

}  // namespace platform::zone_file
