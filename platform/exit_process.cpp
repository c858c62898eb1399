// Ends the process for real: the program's own streams are already flushed.
#include <cstdlib>

#include "platform/host_exit.h"

namespace platform {

void exit_process(int status) { std::_Exit(status); }

}  // namespace platform
