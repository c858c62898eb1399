// The whole listing walk on an arbitrary archive, held in memory. The
// output is checked against a model of the walk: which blocks are headers,
// which are a writer's extended headers and what they say, how many data
// blocks each entry owns (a sparse file's stored data, an old GNU map's
// extension blocks), and how the walk ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/memory_host.h"
#include "fuzz/model.h"

namespace {

// What `ulbo t` must write for `data`, and its status.
int model_listing(const std::uint8_t* data, std::size_t size,
                  std::string& out) {
    const std::size_t blocks = size / 512;
    std::size_t next = 0;
    for (;;) {
        model::entry e;
        const model::step found = model::next_entry(data, blocks, next, e);
        if (found == model::step::end) return 0;
        if (found == model::step::truncated) {
            out += model::truncated;
            return 1;
        }
        out += model::entry_line(e);
        if (!model::extension_blocks(data, blocks, next, e)) {
            out += model::truncated;
            return 1;
        }
        const std::uint64_t owned = model::owned_blocks(e.data_size);
        if (owned > blocks - next) {
            out += model::truncated;
            return 1;
        }
        next += static_cast<std::size_t>(owned);
    }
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
