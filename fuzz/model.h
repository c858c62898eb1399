// What ulbo must write for one entry: which blocks are headers, what the
// extended headers before an entry say, the entry line, worked out apart
// from the product's own reading, and the messages the fuzz models expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/entry_header.h"
#include "common/local_time.h"

namespace model {

// "ファイルが正しく読み込めません"
inline const char truncated[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x90\xb3\x82\xb5\x82\xad\x93\xc7"
    "\x82\xdd\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\n";
// "ファイル読み込みでエラーが発生しました"
inline const char read_error[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x82\xc5"
    "\x83\x47\x83\x89\x81\x5b\x82\xaa\x94\xad\x90\xb6\x82\xb5\x82\xdc\x82\xb5"
    "\x82\xbd\n";
// "tar形式のファイルではありません：" and the name
inline const char not_tar[] =
    "tar\x8c\x60\x8e\xae\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5"
    "\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x46";
// "ファイルが作成できません：" and the name
inline const char create_failed[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8d\xec\x90\xac\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x46";
// "カレントディレクトリの外には展開できません：" and the name
inline const char unsafe_path[] =
    "\x83\x4a\x83\x8c\x83\x93\x83\x67\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67"
    "\x83\x8a\x82\xcc\x8a\x4f\x82\xc9\x82\xcd\x93\x57\x8a\x4a\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x46";

// "リンクを作成できませんでした：" and the name
inline const char link_failed[] =
    "\x83\x8a\x83\x93\x83\x4e\x82\xf0\x8d\xec\x90\xac\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x46";

// not_entry: a writer's 'V', 'A' or 'X' (no line, data passed over);
// not_restored: 'M', '3', '4', '6' (a line, data passed over, nothing made);
// dumpdir: 'D' (a directory, its data passed over).
enum class kind { ordinary, hard_link, symbolic_link, sparse, not_entry, not_restored,
                  dumpdir };
enum class form { none, old_gnu, pax_0_0, pax_0_1, pax_1_0, unknown };

struct run {
    std::int64_t offset, size;
};

struct entry {
    std::string name;  // the name that applies, as the line shows it
    std::int64_t size; // as the line shows it: a sparse file's real size
    std::int64_t mtime;
    bool utf8;         // a pax path without hdrcharset=BINARY: declared
                       // UTF-8
    std::int64_t data_size = 0;  // the bytes of data the archive holds
    model::kind kind = model::kind::ordinary;
    std::string link;  // a link's target
    model::form sparse = model::form::none;
    std::vector<run> runs;  // pax 0.x and old GNU: the map so far
    bool spoilt = false;    // a map that does not read
    bool extended = false;  // old GNU: extension blocks follow
};

// The header's own name field up to its first NUL, and its numbers.
inline entry read_entry(const unsigned char* block) {
    archive::block b;
    std::memcpy(b.bytes, block, sizeof b.bytes);
    archive::entry_header h;
    archive::scan_header_numbers(b, h);
    std::size_t length = 0;
    while (length < 100 && block[length] != 0) ++length;
    return entry{std::string(reinterpret_cast<const char*>(block), length),
                 h.size, h.mtime, false};
}

// Data blocks an entry owns; a size of 0 or less owns none.
inline std::uint64_t owned_blocks(std::int64_t size) {
    if (size <= 0) return 0;
    return static_cast<std::uint64_t>(size) / 512 + (size % 512 != 0);
}

// A checksum that is the sum of the block's bytes, unsigned or signed, with
// the checksum field as spaces.
inline bool sum_matches(const unsigned char* block) {
    long unsigned_sum = 0;
    long signed_sum = 0;
    for (int i = 0; i < 512; ++i) {
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
        unsigned_sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    const std::int64_t stored = archive::scan_number_field(block + 148, 8);
    return stored == unsigned_sum || stored == signed_sum;
}

// A writer's header: its magic, and a checksum that matches.
inline bool genuine(const unsigned char* block) {
    const bool magic = std::memcmp(block + 257, "ustar\0", 6) == 0 ||
                       std::memcmp(block + 257, "ustar  \0", 8) == 0;
    return magic && sum_matches(block);
}

// A V7 writer's header: no magic at all (eight NULs), a checksum that matches.
inline bool v7_genuine(const unsigned char* block) {
    for (int i = 257; i < 265; ++i) {
        if (block[i] != 0) return false;
    }
    return sum_matches(block);
}

// A writer's header in GNU's own form.
inline bool gnu_genuine(const unsigned char* block) {
    return std::memcmp(block + 257, "ustar  \0", 8) == 0 && genuine(block);
}

inline bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits as a value clamped to [0, 2^64].
inline unsigned __int128 decimal(const std::string& digits) {
    unsigned __int128 value = 0;
    const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > cap) value = cap;
    }
    return value;
}

inline std::int64_t clamp(__int128 v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

inline bool pax_time(const std::string& text, std::int64_t& mtime) {
    std::string rest = text;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.erase(0, 1);
    }
    const std::size_t dot = rest.find('.');
    const std::string whole = rest.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : rest.substr(dot + 1);
    if (!all_digits(whole)) return false;
    if (dot != std::string::npos && !all_digits(fraction)) return false;
    __int128 value = static_cast<__int128>(decimal(whole));
    if (negative) {
        value = -value;
        if (fraction.find_first_not_of('0') != std::string::npos) value -= 1;
    }
    mtime = clamp(value);
    return true;
}

// A map number: decimal digits only, below 2^63.
inline bool map_number(const std::string& text, std::int64_t& value) {
    if (!all_digits(text)) return false;
    const unsigned __int128 v = decimal(text);
    if (v >= (static_cast<unsigned __int128>(1) << 63)) return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

// What the extended headers before one entry said.
struct pending {
    bool has_long = false, has_path = false, path_utf8 = false;
    bool has_size = false, has_mtime = false;
    std::string long_name, path;
    std::int64_t size = 0, mtime = 0;
    bool has_long_link = false, has_link_path = false, link_path_utf8 = false;
    std::string long_link, link_path;
    bool has_sparse_name = false, sparse_name_utf8 = false;
    std::string sparse_name;
    bool any_binary = false;      // hdrcharset=BINARY in any of them
    bool has_sparse_size = false;
    std::int64_t sparse_size = 0;
    bool has_runs = false, has_map = false, has_version = false;
    bool major_1 = false, minor_0 = false;
    bool offset_pending = false;
    std::int64_t offset = 0;
    std::vector<run> runs;
    bool spoilt = false;
};

// A GNU.sparse.map value: numbers between commas, offset and size in turn.
inline void map_value(const std::string& value, pending& p) {
    if (value.empty()) return;
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        std::int64_t n;
        if (!map_number(value.substr(start, comma - start), n)) {
            p.spoilt = true;
            break;
        }
        numbers.push_back(n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The runs before a bad number still count (they change nothing: the
    // map is spoilt either way).
    for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) {
        p.runs.push_back({numbers[i], numbers[i + 1]});
    }
    if (!p.spoilt && numbers.size() % 2 != 0) p.spoilt = true;
}

inline void pax_records(const std::string& d, pending& p) {
    bool path_here = false, binary = false, link_here = false,
         sparse_name_here = false;
    std::size_t at = 0;
    while (at < d.size()) {
        std::size_t space = at;
        while (space < d.size() && d[space] >= '0' && d[space] <= '9') ++space;
        if (space == at || space == d.size() || d[space] != ' ') break;
        const unsigned __int128 length = decimal(d.substr(at, space - at));
        if (length > d.size() - at) break;
        const std::string rec = d.substr(at, static_cast<std::size_t>(length));
        const std::size_t head = space - at + 1;
        if (head >= rec.size() || rec.back() != '\n') break;
        const std::string body = rec.substr(head, rec.size() - head - 1);
        const std::size_t eq = body.find('=');
        if (eq == std::string::npos) break;
        const std::string key = body.substr(0, eq);
        const std::string value = body.substr(eq + 1);
        const std::string name = value.substr(0, value.find('\0'));
        if (key == "path") {
            if (!name.empty()) {
                p.path = name;
                p.has_path = path_here = true;
            }
        } else if (key == "linkpath") {
            if (!name.empty()) {
                p.link_path = name;
                p.has_link_path = link_here = true;
            }
        } else if (key == "GNU.sparse.name") {
            if (!name.empty()) {
                p.sparse_name = name;
                p.has_sparse_name = sparse_name_here = true;
            }
        } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
            if (all_digits(value)) {
                p.sparse_size = clamp(static_cast<__int128>(decimal(value)));
                p.has_sparse_size = true;
            }
        } else if (key == "GNU.sparse.offset") {
            p.has_runs = true;
            if (p.offset_pending || !map_number(value, p.offset)) p.spoilt = true;
            p.offset_pending = true;
        } else if (key == "GNU.sparse.numbytes") {
            p.has_runs = true;
            std::int64_t n;
            if (!p.offset_pending || !map_number(value, n)) p.spoilt = true;
            else p.runs.push_back({p.offset, n});
            p.offset_pending = false;
        } else if (key == "GNU.sparse.map") {
            p.has_map = true;
            map_value(value, p);
        } else if (key == "GNU.sparse.major") {
            p.has_version = true;
            p.major_1 = value == "1";
        } else if (key == "GNU.sparse.minor") {
            p.has_version = true;
            p.minor_0 = value == "0";
        } else if (key == "size") {
            if (all_digits(value)) {
                p.size = clamp(static_cast<__int128>(decimal(value)));
                p.has_size = true;
            }
        } else if (key == "mtime") {
            if (pax_time(value, p.mtime)) p.has_mtime = true;
        } else if (key == "hdrcharset" && value == "BINARY") {
            binary = true;
        }
        at += rec.size();
    }
    if (binary) p.any_binary = true;
    if (path_here) p.path_utf8 = !binary;
    if (link_here) p.link_path_utf8 = !binary;
    if (sparse_name_here) p.sparse_name_utf8 = !binary;
}

// A number of an old GNU map entry: base-256 at or above 0 (and short of
// the saturated largest value), or octal digits after spaces, then only
// spaces and NULs.
inline bool old_gnu_number(const unsigned char* field, std::int64_t& value) {
    if (field[0] & 0x80) {
        value = archive::scan_number_field(field, 12);
        return value >= 0 && value != INT64_MAX;
    }
    std::size_t i = 0;
    while (i < 12 && field[i] == ' ') ++i;
    const std::size_t first = i;
    std::uint64_t v = 0;
    while (i < 12 && field[i] >= '0' && field[i] <= '7') v = v * 8 + (field[i++] - '0');
    if (i == first) return false;
    for (; i < 12; ++i) {
        if (field[i] != ' ' && field[i] != 0) return false;
    }
    value = static_cast<std::int64_t>(v);
    return true;
}

// Old GNU map entries, 24 bytes each; one whose first byte is NUL ends the
// map, and `ended` stays set for the blocks after it.
inline void old_gnu_entries(const unsigned char* at, std::size_t count, entry& e,
                            bool& ended) {
    for (std::size_t i = 0; i < count && !ended; ++i) {
        const unsigned char* entry_bytes = at + 24 * i;
        if (entry_bytes[0] == 0) {
            ended = true;
            return;
        }
        std::int64_t offset, size;
        if (!old_gnu_number(entry_bytes, offset) ||
            !old_gnu_number(entry_bytes + 12, size)) {
            e.spoilt = true;
            ended = true;
            return;
        }
        e.runs.push_back({offset, size});
    }
}

enum class step { entry, end, truncated, not_tar };

// What the walk knows between entries: whether a header was found yet (the
// first one decides whether the file is a tar at all), and the end marker.
struct walk {
    bool header_seen = false;
    int zero_blocks = 0;      // all-zero blocks in a row since a header
    bool past_end = false;    // two of them: only a writer's header goes on
};

// A field that holds a number as an old header holds it: a base-256 first
// byte 0x80 or 0xFF, or blanks, a sign, octal digits, then spaces and NULs.
inline bool old_number(const unsigned char* field, int length) {
    if (field[0] == 0x80 || field[0] == 0xFF) return true;
    int i = 0;
    while (i < length && std::strchr(" \t\n\v\f\r", field[i]) != nullptr && field[i] != 0) ++i;
    if (i < length && (field[i] == '+' || field[i] == '-')) ++i;
    int digits = 0;
    while (i < length && field[i] >= '0' && field[i] <= '7') ++i, ++digits;
    if (digits == 0) return false;
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != 0) return false;
    }
    return true;
}

inline bool all_zero(const unsigned char* block) {
    for (int i = 0; i < 512; ++i) {
        if (block[i] != 0) return false;
    }
    return true;
}

// From block `next` of `blocks`, the next entry with what its extended
// Whether `s` decodes as UTF-8 to scalar values in their shortest form
// (no surrogates, nothing past U+10FFFF), with one byte above 0x7F at least:
// a writer's UTF-8 name, read as such on hosts that care.
inline bool writer_utf8(const std::string& s) {
    bool high = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        high = true;
        // F8 to FF lead nothing; C0 to DF two bytes, E0 three, F0 four.
        const std::size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t c = b & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = c << 6 | (t & 0x3Fu);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += n;
    }
    return high;
}

// headers say; `next` ends at the block after its header.
inline step next_entry(const std::uint8_t* data, std::size_t blocks,
                       std::size_t& next, entry& e, walk& w) {
    pending p;
    while (next < blocks) {
        const unsigned char* block = data + 512 * next++;
        const char type = static_cast<char>(block[156]);
        const bool writer = genuine(block);
        // A block starting with 0 is padding, unless a writer made it and it
        // says something: an extended header, or a name in the prefix alone.
        if (block[0] == 0) {
            const bool extended = type == 'L' || type == 'K' || type == 'x' || type == 'g';
            const bool prefix_only =
                std::memcmp(block + 257, "ustar\0", 6) == 0 && block[345] != 0;
            if (!writer || !(extended || prefix_only)) {
                if (w.header_seen) {
                    w.zero_blocks = all_zero(block) ? w.zero_blocks + 1 : 0;
                    if (w.zero_blocks >= 2) w.past_end = true;
                }
                continue;
            }
        }
        // Behind the end marker only a writer's header goes on; the first
        // header must be a writer's or read as an old one.
        const bool v7 = v7_genuine(block);
        if (w.past_end && !writer && !v7) return step::end;
        if (!w.header_seen && !writer && !v7 && !sum_matches(block)) {
            // The name's field: the name, then NULs only.
            const unsigned char* nul =
                static_cast<const unsigned char*>(std::memchr(block, 0, 100));
            bool name_then_nuls = block[0] != 0;
            for (const unsigned char* p = nul; p != nullptr && p < block + 100; ++p) {
                if (*p != 0) name_then_nuls = false;
            }
            if (!name_then_nuls || !old_number(block + 124, 12) ||
                !old_number(block + 136, 12)) {
                return step::not_tar;
            }
        }
        w.past_end = false;
        w.header_seen = true;
        w.zero_blocks = 0;
        if (writer && (type == 'L' || type == 'K' || type == 'x' || type == 'g')) {
            const std::int64_t size = read_entry(block).size;
            const std::uint64_t owned = owned_blocks(size);
            if (owned > blocks - next) return step::truncated;
            const std::string d(reinterpret_cast<const char*>(data + 512 * next),
                                size > 0 ? static_cast<std::size_t>(size) : 0);
            next += static_cast<std::size_t>(owned);
            if (size > 1024 * 1024) continue;
            if (type == 'L') {
                const std::string name = d.substr(0, d.find('\0'));
                if (!name.empty()) {
                    p.long_name = name;
                    p.has_long = true;
                }
            } else if (type == 'K') {
                const std::string name = d.substr(0, d.find('\0'));
                if (!name.empty()) {
                    p.long_link = name;
                    p.has_long_link = true;
                }
            } else if (type == 'x') {
                pax_records(d, p);
            }
            continue;
        }
        e = read_entry(block);
        if (writer && std::memcmp(block + 257, "ustar\0", 6) == 0 && block[345] != 0) {
            std::size_t length = 0;
            while (length < 155 && block[345 + length] != 0) ++length;
            e.name = std::string(reinterpret_cast<const char*>(block + 345), length) +
                     "/" + e.name;
        }
        if (p.has_path) {
            e.name = p.path;
            e.utf8 = p.path_utf8;
        } else if (p.has_long) {
            e.name = p.long_name;
        }
        if (p.has_size) e.size = p.size;
        if (p.has_mtime) e.mtime = p.mtime;
        e.data_size = e.size;
        if ((type == '1' || type == '2') && (writer || v7_genuine(block))) {
            e.kind = type == '1' ? kind::hard_link : kind::symbolic_link;
            // Only a pax size gives a hard link data.
            if (type == '1' && !p.has_size) e.size = e.data_size = 0;
            if (p.has_link_path) {
                e.link = p.link_path;
            } else if (p.has_long_link) {
                e.link = p.long_link;
            } else {
                std::size_t length = 0;
                while (length < 100 && block[157 + length] != 0) ++length;
                e.link.assign(reinterpret_cast<const char*>(block + 157), length);
            }
        } else if ((writer && type != 0 && std::strchr("VAX", type) != nullptr) ||
                   (v7 && type == 'V')) {
            e.kind = kind::not_entry;
        } else if (writer && type != 0 && std::strchr("M346", type) != nullptr) {
            e.kind = kind::not_restored;
        } else if (writer && type == 'D') {
            e.kind = kind::dumpdir;
        } else if (type == 'S' && gnu_genuine(block)) {
            e.kind = kind::sparse;
            e.sparse = form::old_gnu;
            bool ended = false;
            old_gnu_entries(block + 386, 4, e, ended);
            e.extended = block[482] != 0;
            e.size = archive::scan_number_field(block + 483, 12);
        } else if (p.has_version || p.has_map || p.has_runs) {
            e.kind = kind::sparse;
            e.sparse = p.has_version ? (p.major_1 && p.minor_0 ? form::pax_1_0 : form::unknown)
                       : p.has_map   ? form::pax_0_1
                                     : form::pax_0_0;
            if (e.sparse != form::pax_1_0) {
                e.runs = p.runs;
                e.spoilt = p.spoilt || p.offset_pending;
            }
            if (p.has_sparse_size) e.size = p.sparse_size;
            if (p.has_sparse_name) {
                e.name = p.sparse_name;
                e.utf8 = p.sparse_name_utf8;
            }
        }
        return step::entry;
    }
    return step::end;
}

// Reads an old GNU entry's extension blocks after its line; false when the
// archive ends inside them.
inline bool extension_blocks(const std::uint8_t* data, std::size_t blocks,
                             std::size_t& next, entry& e) {
    if (!e.extended) return true;
    bool ended = false;
    // The header's own entries may have ended the map already.
    if (e.runs.size() < 4 || e.spoilt) ended = true;
    for (;;) {
        if (next >= blocks) return false;
        const unsigned char* block = data + 512 * next++;
        old_gnu_entries(block, 21, e, ended);
        if (block[504] == 0) return true;
    }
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

// What `ulbo t` must write for `data`, and its status.
inline int listing(const std::uint8_t* data, std::size_t size,
                   std::string& out, const char* archive_name = "fuzz.tar") {
    const std::size_t blocks = size / 512;
    std::size_t next = 0;
    walk w;
    for (;;) {
        entry e;
        const step found = next_entry(data, blocks, next, e, w);
        if (found == step::end) return 0;
        if (found == step::not_tar) {
            out += not_tar;
            out += archive_name;
            out += "\n";
            return 1;
        }
        if (found == step::truncated) {
            out += truncated;
            return 1;
        }
        if (e.kind != kind::not_entry) out += entry_line(e);
        if (!extension_blocks(data, blocks, next, e)) {
            out += truncated;
            return 1;
        }
        const std::uint64_t owned = owned_blocks(e.data_size);
        if (owned > blocks - next) {
            out += truncated;
            return 1;
        }
        next += static_cast<std::size_t>(owned);
    }
}

}  // namespace model
