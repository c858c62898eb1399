// The Windows process entry: the arguments as the user typed them, in
// UTF-16, so that no conversion to the ANSI code page picks another file
// ("best fit" turns a character it lacks into a similar one, or into "?").
// ulbo's logic is given them as bytes; the archive is opened by the UTF-16
// name itself.
#include "frontend/entry.h"
#include "host/windows/host.h"

int wmain(int argc, wchar_t** argv) {
    platform::start_run();
    platform::end_run(frontend::run_program(argc, platform::byte_arguments(argc, argv)));
}
