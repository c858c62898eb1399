// The whole listing walk on an arbitrary archive, held in memory. The
// output is checked against a model of the walk: which blocks are headers,
// how many data blocks each entry owns, and how the walk ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/entry_header.h"
#include "fuzz/memory_host.h"
#include "platform/local_time.h"

namespace {

const char weekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "ファイルが正しく読み込めません" in Shift_JIS.
const char truncated_message[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x90\xb3\x82\xb5\x82\xad\x93\xc7"
    "\x82\xdd\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\n";

void append_line(std::string& out, const unsigned char* block) {
    archive::block b;
    std::memcpy(b.bytes, block, sizeof b.bytes);
    archive::entry_header h;
    archive::scan_header_numbers(b, h);

    std::size_t name_length = 0;
    while (name_length < 100 && block[name_length] != 0) ++name_length;
    out.append(reinterpret_cast<const char*>(block), name_length);

    const platform::civil_time t = platform::utc_time(h.mtime);
    char text[128];
    const int n = std::snprintf(
        text, sizeof text, " %lld %s %s %02d %02d:%02d:%02d %lld\n",
        static_cast<long long>(h.size), weekdays[t.weekday],
        months[t.month - 1], t.day, t.hour, t.minute, t.second,
        static_cast<long long>(t.year));
    out.append(text, static_cast<std::size_t>(n));
}

// What `ulbo t` must write for `data`, and its status.
int model_listing(const std::uint8_t* data, std::size_t size,
                  std::string& out) {
    const std::size_t blocks = size / 512;
    std::size_t next = 0;
    while (next < blocks) {
        const unsigned char* block = data + 512 * next++;
        if (block[0] == 0) continue;
        append_line(out, block);
        archive::block b;
        std::memcpy(b.bytes, block, sizeof b.bytes);
        archive::entry_header h;
        archive::scan_header_numbers(b, h);
        if (h.size <= 0) continue;
        const std::uint64_t owned =
            static_cast<std::uint64_t>(h.size) / 512 + (h.size % 512 != 0);
        if (owned > blocks - next) {
            out += truncated_message;
            return 1;
        }
        next += static_cast<std::size_t>(owned);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
    memory_host::set_archive(data, size);
    memory_host::reset_output();
    const int status = memory_host::run("t");

    std::string expected;
    const int expected_status = model_listing(data, size, expected);
    if (status != expected_status || memory_host::output() != expected) {
        std::fprintf(stderr, "status %d, expected %d\n", status,
                     expected_status);
        std::abort();
    }
    return 0;
}
