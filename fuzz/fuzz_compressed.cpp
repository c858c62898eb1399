// The listing of a compressed archive, held in memory and read through the
// decompression filter as the hosts read it. The stream is decoded apart
// first; the listing must be the model's listing of what came out, ending in
// the read error where the stream was damaged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/model.h"
#include "input/decompress.h"
#include "tests/fake_platform.h"

namespace {

namespace d = platform::decompress;

// Output beyond this counts as damage, so that a small input that expands
// without end still ends in time.
constexpr std::size_t most_output = 8 * 1024 * 1024;

const unsigned char* input = nullptr;
std::size_t input_size = 0;
std::size_t input_at = 0;

std::size_t read_input(void*, unsigned char* buffer, std::size_t count, bool*) {
    const std::size_t n = fake::input_piece(input_at, count, input_size);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = input[input_at + i];
    input_at += n;
    return n;
}

// The whole stream decoded; how it ended (damaged when too long).
d::status decode(std::string& out) {
    const d::verdict found = d::classify(input, input_size < d::head_size
                                                    ? input_size
                                                    : d::head_size);
    input_at = 0;
    d::filter* f = d::open(found.compression, read_input, nullptr, nullptr, 0);
    if (f == nullptr) std::abort();
    // The pieces the memory host asks for: where a check fails, how much of
    // the last block came out may depend on them.
    static unsigned char piece[fake::decoded_piece];
    d::status state = d::status::more;
    bool capped = false;
    while (state == d::status::more && !capped) {
        const std::size_t n = d::fill(f, piece, sizeof piece, &state);
        if (n < sizeof piece && state == d::status::more) std::abort();
        out.append(reinterpret_cast<const char*>(piece), n);
        if (out.size() > most_output) {
            out.resize(most_output);
            capped = true;
        }
    }
    if (!capped) {
        // Once over, it stays over.
        d::status again = d::status::more;
        if (d::fill(f, piece, sizeof piece, &again) != 0 || again != state) {
            std::abort();
        }
    }
    d::end(f);
    return capped ? d::status::damaged : state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
    const d::verdict found =
        d::classify(data, size < d::head_size ? size : d::head_size);
    if (found.form != d::input_form::compressed) return 0;
    input = data;
    input_size = size;
    std::string decoded;
    const d::status ended = decode(decoded);
    const bool whole = ended == d::status::end;

    // What reading the decoded bytes says, the damage being a read error
    // where they end; with no damage, the model's listing too.
    fake::host& plain = fake::reset();
    plain.archive = decoded;
    if (!whole) plain.read_error_at = decoded.size();
    plain.trailing_at_error = ended == d::status::trailing;
    const int expected_status = fake::run({"ulbo", "t", "fuzz.tar"});
    const std::string expected = fake::current().output;
    if (whole) {
        std::string modelled;
        const int modelled_status = model::listing(
            reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size(),
            modelled);
        if (modelled_status != expected_status || modelled != expected) std::abort();
    }

    fake::host& compressed = fake::reset();
    compressed.archive.assign(reinterpret_cast<const char*>(data), size);
    compressed.classify = true;
    compressed.decoded_most = most_output;
    const int status = fake::run({"ulbo", "t", "fuzz.tar"});
    if (fake::wrote_anything()) std::abort();
    if (status != expected_status || fake::current().output != expected) {
        std::fprintf(stderr, "status %d, expected %d\noutput:\n%s\nexpected:\n%s\n",
                     status, expected_status, fake::current().output.c_str(),
                     expected.c_str());
        std::abort();
    }
    return 0;
}
