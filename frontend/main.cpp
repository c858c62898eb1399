// The process entry: hands the arguments to ulbo and the status to the host.
// (Windows enters through host/windows/start.cpp, with the arguments as typed.)
#include "frontend/entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform::start_run();
    platform::end_run(frontend::run_program(argc, argv));
}
