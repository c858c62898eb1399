// Where a run enters ulbo's own logic.
#pragma once

namespace frontend {

// Checks the arguments and runs the command; returns the exit status of a
// run that reached the end of its archive. Every failure, the archive code's
// included, is reported and ends the run here.
int run_program(int argc, char** argv);

}  // namespace frontend
