// The end of a run inside a fuzz target: the real host flushes and closes
// its streams as always, and its last step throws this instead of ending the
// process, so the next input runs in the same process.
#pragma once

namespace fuzz {

struct run_ended {
    int status;
};

}  // namespace fuzz
