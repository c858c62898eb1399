// What the filter of decompress.cpp and the engines that decode on threads
// of their own share of their input: the bytes the host read first,
// staged, then runs borrowed from the source one at a time. Each keeps
// these fields in its own record.
#pragma once

#include <cstddef>

namespace platform::decompress {

template <typename Input>
std::size_t staged_held(const Input* in) {
    return in->staged_end - in->staged_start;
}

template <typename Input>
std::size_t run_held(const Input* in) {
    return in->run_end - in->run_start;
}

// Gives back the run and borrows the next; at the end of the input, notes
// how it ended.
template <typename Input>
void next_run(Input* in) {
    bool failed = false;
    const unsigned char* data = nullptr;
    const std::size_t n = in->borrow(in->context, &data, &failed);
    in->run = data;
    in->run_start = 0;
    in->run_end = n;
    if (n == 0) {
        in->input_ended = true;
        in->input_failed = failed;
    }
}

}  // namespace platform::decompress
