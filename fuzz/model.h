// What ulbo must write for one header: the entry line, worked out apart from
// print_entry_line, and the messages the fuzz models expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/entry_header.h"
#include "platform/local_time.h"

namespace model {

// "ファイルが正しく読み込めません"
inline const char truncated[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x90\xb3\x82\xb5\x82\xad\x93\xc7"
    "\x82\xdd\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\n";
// "ファイルが作成できません：" and the name
inline const char create_failed[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8d\xec\x90\xac\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x46";
// "カレントディレクトリの外には展開できません：" and the name
inline const char unsafe_path[] =
    "\x83\x4a\x83\x8c\x83\x93\x83\x67\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67"
    "\x83\x8a\x82\xcc\x8a\x4f\x82\xc9\x82\xcd\x93\x57\x8a\x4a\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x46";

struct entry {
    std::string name;  // the bytes of the name field up to its first NUL
    std::int64_t size;
    std::int64_t mtime;
};

inline entry read_entry(const unsigned char* block) {
    archive::block b;
    std::memcpy(b.bytes, block, sizeof b.bytes);
    archive::entry_header h;
    archive::scan_header_numbers(b, h);
    std::size_t length = 0;
    while (length < 100 && block[length] != 0) ++length;
    return entry{std::string(reinterpret_cast<const char*>(block), length),
                 h.size, h.mtime};
}

// The entry line in UTC.
inline std::string entry_line(const entry& e) {
    static const char weekdays[7][4] = {"Sun", "Mon", "Tue", "Wed",
                                        "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};
    const platform::civil_time t = platform::utc_time(e.mtime);
    char text[128];
    const int n = std::snprintf(
        text, sizeof text, " %lld %s %s %02d %02d:%02d:%02d %lld\n",
        static_cast<long long>(e.size), weekdays[t.weekday],
        months[t.month - 1], t.day, t.hour, t.minute, t.second,
        static_cast<long long>(t.year));
    return e.name + std::string(text, static_cast<std::size_t>(n));
}

// Data blocks an entry owns; a size of 0 or less owns none.
inline std::uint64_t owned_blocks(std::int64_t size) {
    if (size <= 0) return 0;
    return static_cast<std::uint64_t>(size) / 512 + (size % 512 != 0);
}

}  // namespace model
