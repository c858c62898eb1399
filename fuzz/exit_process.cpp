// The fuzz build's last step of a run: hand the status back to the target.
#include "platform/host_exit.h"

namespace platform {

void exit_process(int status) { throw run_ended{status}; }

}  // namespace platform
