// The very last step of a run, apart so that an in-process harness (a fuzz
// target) can put its own in place and keep the process alive.
#pragma once

namespace platform {

// Ends the process with `status`; every stream is already flushed and closed.
[[noreturn]] void exit_process(int status);

// The end of a run inside a harness that keeps its process (the unit tests'
// and fuzz targets' host, the extraction fuzz target's last step): thrown
// where the process would end, carrying the exit status.
struct run_ended {
    int status;
};

}  // namespace platform
