// The .Z decoder alone (it is ulbo's own, not a library's): any bytes after
// the magic, decoded from input given in one piece and given a byte at a
// time, into room of one size and of another, must give the same bytes and
// end the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "input/decompress.h"

namespace {

namespace d = platform::decompress;

// Output beyond this is cut off, so that an input that expands a lot still
// ends in time.
constexpr std::size_t most_output = 4 * 1024 * 1024;

struct source {
    std::string bytes;
    std::size_t at;
    std::size_t piece;
};

std::size_t read_piece(void* context, unsigned char* buffer, std::size_t count,
                       bool*) {
    auto* s = static_cast<source*>(context);
    std::size_t n = s->bytes.size() - s->at;
    if (n > s->piece) n = s->piece;
    if (n > count) n = count;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(s->bytes[s->at + i]);
    s->at += n;
    return n;
}

d::status decode(const std::string& stream, std::size_t piece, std::size_t room,
                 std::string& out) {
    source s{stream, 0, piece};
    d::filter* f = d::open(d::format::compress, read_piece, &s, nullptr, 0);
    if (f == nullptr) std::abort();
    static unsigned char buffer[65536];
    d::status state = d::status::more;
    while (state == d::status::more && out.size() < most_output) {
        out.append(reinterpret_cast<char*>(buffer), d::fill(f, buffer, room, &state));
    }
    d::end(f);
    if (out.size() >= most_output) {
        out.resize(most_output);
        state = d::status::more;
    }
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string stream =
        "\x1f\x9d" + std::string(reinterpret_cast<const char*>(data), size);
    std::string whole;
    std::string bytewise;
    const d::status a = decode(stream, stream.size(), 65536, whole);
    const d::status b = decode(stream, 1, 7, bytewise);
    if (a != b || whole != bytewise) std::abort();
    // No checks and no end marker: it ends at the end of the input unless a
    // code names no entry.
    if (a != d::status::more && a != d::status::end && a != d::status::damaged) std::abort();
    return 0;
}
