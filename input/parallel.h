// How many decoding threads a stream may use, and how much memory they may
// take together: the decoders that split a stream into independent parts
// (xz blocks, zstd frames, bzip2 blocks) ask here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::parallel {

// The cores this process may run on (its affinity where the host has one),
// at least 1 and at most `most_threads`, and no more than can be started
// beside the reading threads; 1 means decode as one thread does.
constexpr std::size_t most_threads = 64;
std::size_t threads();

// What the decoding threads of one stream may hold together: a quarter of
// the machine's memory (as `xz -T0` allows itself), never less than one
// thread's need, which the decoders check for themselves.
std::uint64_t memory_budget();

}  // namespace platform::parallel
