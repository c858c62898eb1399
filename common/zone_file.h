// A compiled zone file (TZif, as /etc/localtime is) read for its moments of
// change only: the stretch of time around a moment in which the zone's
// offset from UTC stays the same, so that the offset the host's library
// gives for one moment serves every other moment there. The offsets
// themselves stay the library's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::zone_file {

struct changes {
    const unsigned char* times;  // `count` big-endian 64-bit moments, rising
    std::size_t count;
    bool constant_after;  // no yearly rule after the last: one offset on
    bool usable;
};

// Reads the 64-bit part of a zone file held in `data`, which must outlive
// the result; not usable when the file is not one, has only the 32-bit part,
// or counts leap seconds.
changes read(const unsigned char* data, std::size_t size);

// The stretch [*low, *high] around `seconds` with one offset; false when
// it cannot be told (after the last change, under a yearly rule).
bool stretch(const changes& zone, std::int64_t seconds, std::int64_t* low,
             std::int64_t* high);

}  // namespace platform::zone_file
