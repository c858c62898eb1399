// Tar blocks as the writers make them, for the in-process tests: headers
// with a checksum of the chosen kind, extended headers, pax records, data.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace test_tar {

// `spaces`: the field left as eight spaces, as a hand-made header may have it.
enum class sum { right, signed_bytes, wrong, base256, spaces };

inline const std::string posix_magic("ustar\0" "00", 8);
inline const std::string gnu_magic("ustar  \0", 8);

struct fields {
    std::string name;
    long long size = 0;
    char type = '0';
    std::string magic = posix_magic;
    std::string prefix;
    sum checksum = sum::right;
    std::string mtime = "04764723015";  // 1991-03-05 14:07:09 UTC
    std::string size_field;             // raw, in place of `size`
    std::string mode = "0000644";
    std::string link;                   // the link name field
    // Raw bytes put in at an offset, before the checksum is made.
    std::vector<std::pair<std::size_t, std::string>> patches;
};

inline std::string octal(long long value, int width) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llo", width, value);
    return text;
}

// A header block as the writers make it, with a checksum of the chosen kind.
inline std::string header(const fields& f) {
    std::string b(512, '\0');
    b.replace(0, f.name.size(), f.name);
    b.replace(100, f.mode.size(), f.mode);
    b.replace(124, 12, f.size_field.empty() ? octal(f.size, 11) + '\0' : f.size_field);
    b.replace(136, f.mtime.size(), f.mtime);
    b[156] = f.type;
    b.replace(257, f.magic.size(), f.magic);
    b.replace(157, f.link.size(), f.link);
    b.replace(345, f.prefix.size(), f.prefix);
    for (const auto& [offset, bytes] : f.patches) b.replace(offset, bytes.size(), bytes);
    long unsigned_sum = 0;
    long signed_sum = 0;
    b.replace(148, 8, "        ");
    for (char c : b) {
        unsigned_sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    std::string field;
    switch (f.checksum) {
        case sum::right: field = octal(unsigned_sum, 6) + '\0' + ' '; break;
        case sum::signed_bytes:
            field = signed_sum < 0 ? "-" + octal(-signed_sum, 6) + '\0'
                                   : octal(signed_sum, 7) + '\0';
            break;
        case sum::wrong: field = octal(unsigned_sum + 1, 6) + '\0' + ' '; break;
        case sum::base256:
            field = std::string("\x80\0\0\0\0\0", 6);
            field += static_cast<char>(unsigned_sum >> 8);
            field += static_cast<char>(unsigned_sum & 0xFF);
            break;
        case sum::spaces: field = "        "; break;
    }
    b.replace(148, 8, field);
    return b;
}

inline std::string padded(const std::string& data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// An extended header of `type` holding `data`.
inline std::string extended(char type, const std::string& data, fields f = {}) {
    if (f.name.empty()) f.name = "././@PaxHeader";
    f.type = type;
    f.size = static_cast<long long>(data.size());
    return header(f) + padded(data);
}

// "LEN KEY=VALUE\n" with LEN counting itself.
inline std::string record(const std::string& key, const std::string& value) {
    const std::size_t rest = key.size() + value.size() + 3;
    std::size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length) ++length;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

inline std::string pax(const std::string& records, fields f = {}) {
    return extended('x', records, f);
}

inline std::string file(const std::string& name, const std::string& content = "",
                 fields f = {}) {
    f.name = name;
    f.size = static_cast<long long>(content.size());
    return header(f) + padded(content);
}

inline const std::string end(1024, '\0');
inline const std::string when = " Tue Mar 05 14:07:09 1991\n";

inline std::string line(const std::string& name, long long size,
                 const std::string& time = when) {
    return name + " " + std::to_string(size) + time;
}

}  // namespace test_tar
