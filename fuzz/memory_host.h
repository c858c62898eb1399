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

// With `on`, the archive is read as the real hosts read it: its first bytes
// tell whether it is compressed (then it is read through the decompression
// filter, at most `most` bytes of output, more being damage) or another
// kind of archive.
void set_compressed(bool on, std::size_t most = 0);

// With `on`, reading past the end of the (uncompressed) archive is a read
// error rather than its end; with `trailing` as well, one at bytes after a
// compressed member that start none.
void set_error_at_end(bool on, bool trailing = false);

// How many compressed bytes a read at `at` gives: small and uneven pieces,
// so that every boundary the member loop keeps is crossed.
inline std::size_t input_piece(std::size_t at, std::size_t count,
                               std::size_t size) {
    std::size_t n = 1 + (at * 7919) % 4099;
    if (n > count) n = count;
    return n < size - at ? n : size - at;
}

// How many decoded bytes the host asks the filter for at a time.
constexpr std::size_t decoded_piece = 64 * 1024;

// Everything written to standard output since the last reset_output().
const std::string& output();
void reset_output();

// Runs ulbo with the command letter `command` on the archive set above and
// returns the exit status.
int run(const char* command);

}  // namespace memory_host
