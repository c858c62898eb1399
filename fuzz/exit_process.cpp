// The fuzz build's last step of a run: hand the status back to the target.
#include "fuzz/run_ended.h"
#include "platform/host_exit.h"

namespace platform {

void exit_process(int status) { throw fuzz::run_ended{status}; }

}  // namespace platform
