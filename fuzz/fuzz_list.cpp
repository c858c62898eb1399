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

#include "fuzz/model.h"
#include "tests/fake_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
    fake::reset().archive.assign(reinterpret_cast<const char*>(data), size);
    const int status = fake::run({"ulbo", "t", "fuzz.tar"});
    // The listing writes nothing to disk.
    if (fake::wrote_anything()) std::abort();

    std::string expected;
    const int expected_status = model::listing(data, size, expected);
    if (status != expected_status || fake::current().output != expected) {
        std::fprintf(stderr, "status %d, expected %d\n", status,
                     expected_status);
        std::abort();
    }
    return 0;
}
