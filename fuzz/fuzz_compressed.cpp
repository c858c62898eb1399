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
#include "input/parallel_bzip2.h"
#include "input/parallel_frames.h"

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

// The input lent in pieces of every size up to a few KiB, for the frame
// engine.
std::size_t lend_input(void*, const unsigned char** data, bool*) {
    const std::size_t n = fake::input_piece(input_at, 4096, input_size);
    *data = input + input_at;
    input_at += n;
    return n;
}

// Every byte an engine that decodes on threads of its own gives, up to a
// little past most_output, each run given back as the reader does.
template <typename Engine, typename Next, typename GiveBack>
std::string drain(Engine* e, Next next, GiveBack give_back, d::status* state) {
    static unsigned char room[fake::decoded_piece];
    std::string out;
    while (*state == d::status::more && out.size() <= most_output) {
        unsigned char* bytes = room;
        std::uint64_t ticket = 0;
        const std::size_t n = next(e, room, sizeof room, &bytes, &ticket, state);
        out.append(reinterpret_cast<const char*>(bytes), n);
        give_back(e, ticket);
    }
    return out;
}

// zstd, gzip, lzip and lz4 streams through the engine that decodes frames,
// members and blocks on threads of their own: where both read the stream
// whole, the same bytes.
void check_frames(d::format compression, const std::string& alone, bool whole) {
    input_at = 0;
    namespace pf = platform::parallel_frames;
    pf::engine* e = pf::open(compression, lend_input, nullptr, nullptr, 0);
    if (e == nullptr) return;  // one core, or not a format it decodes
    d::status state = d::status::more;
    std::string out = drain(e, pf::next, pf::give_back, &state);
    pf::end(e);
    if (out.size() > most_output) out.resize(most_output);
    // Whole both, the same bytes. Else nothing is asked of the bytes but
    // that they came without fault: how much of a damaged frame comes out
    // before the damage is found, and even which bytes (ISA-L on broken
    // deflate data), and whether bytes after a member end the stream or
    // damage it, can depend in the filter itself on how its input came,
    // and the engine's one-thread part gets it in other pieces.
    if (whole && state == d::status::end && out != alone) {
        std::fprintf(stderr, "frame engine: %zu bytes; the filter %zu\n", out.size(),
                     alone.size());
        std::abort();
    }
}

// bzip2 through the engine that decodes blocks on threads of their own:
// the same bytes and the same end as the filter, whole or not (a block
// that fails goes on through the filter, started at that block).
void check_bzip2(d::format compression, const std::string& alone, d::status ended) {
    input_at = 0;
    namespace pb = platform::parallel_bzip2;
    pb::engine* e = pb::open(compression, lend_input, nullptr, input,
                             input_size < d::head_size ? input_size : d::head_size);
    if (e == nullptr) return;  // one core, or not bzip2
    input_at = input_size < d::head_size ? input_size : d::head_size;
    d::status state = d::status::more;
    std::string out = drain(e, pb::next, pb::give_back, &state);
    pb::end(e);
    const bool capped = out.size() > most_output;
    if (capped) out.resize(most_output);
    if (out != alone || (!capped && alone.size() < most_output && state != ended)) {
        std::fprintf(stderr, "bzip2 engine: %zu bytes, state %d; the filter %zu, state %d\n",
                     out.size(), static_cast<int>(state), alone.size(), static_cast<int>(ended));
        std::abort();
    }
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
    check_frames(found.compression, decoded, whole);
    check_bzip2(found.compression, decoded, ended);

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
