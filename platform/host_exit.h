// The very last step of a run, apart so that an in-process harness (a fuzz
// target) can put its own in place and keep the process alive.
#pragma once

namespace platform {

// Ends the process with `status`; every stream is already flushed and closed.
[[noreturn]] void exit_process(int status);

}  // namespace platform
