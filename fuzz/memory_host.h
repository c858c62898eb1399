// A host held in memory for the fuzz targets that need no file system: the
// archive is the fuzzer's input, standard output is kept for the target to
// check, and the end of a run is an exception carrying the status.
#pragma once

#include <cstddef>
#include <string>

namespace memory_host {

struct run_ended {
    int status;
};

// The bytes the next opened archive holds; they must outlive the run.
void set_archive(const unsigned char* data, std::size_t size);

// Everything written to standard output since the last reset_output().
const std::string& output();
void reset_output();

// Runs ulbo with the command letter `command` on the archive set above and
// returns the exit status.
int run(const char* command);

}  // namespace memory_host
