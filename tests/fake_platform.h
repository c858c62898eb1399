// The host held in memory, so the archive code runs in-process in the unit
// tests and the fuzz targets that need no file system: the archive comes
// from a string, standard output and created files are recorded, and the
// end of a run throws platform::run_ended with the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_exit.h"
#include "platform/platform.h"

namespace fake {

struct host {
    std::string archive;                // bytes of the one archive
    bool archive_exists = true;
    std::size_t read_error_at = std::string::npos;  // a read there fails
    // ... as a compressed stream stopping at bytes that start no member
    bool trailing_at_error = false;
    std::string output;                 // standard output
    std::string utf8_output;            // the part of it written as UTF-8 names
    std::map<std::string, std::string> files;       // created files
    // What each file and directory was given, by path.
    std::map<std::string, platform::entry_meta> meta;
    // Each file's holes, in order: (offset, length).
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> holes;
    std::set<std::string> directories;              // made directories
    std::map<std::string, std::string> hard_links;     // path: target
    std::map<std::string, std::string> symbolic_links; // path: target
    std::set<std::string> refuse_links;  // link paths that cannot be made
    std::vector<std::string> made;       // "file P", "dir P", "hard P", "link P"
                                         // in the order asked
    std::set<std::string> replaced;      // files that stood there already
    std::set<std::string> utf8_paths;   // files and directories named in UTF-8
    // The encoding every name given to the host came with, links' targets too.
    std::map<std::string, platform::name_encoding> encodings;
    std::size_t disk_space = std::string::npos;     // bytes the disk takes
    bool fail_close = false;
    std::set<std::string> refuse_create;             // paths that cannot be made
    const char* tz = nullptr;
    // Read as the real hosts read an archive: its first bytes tell whether
    // it is compressed (then it is read through the decompression filter, at
    // most `decoded_most` bytes of output, more being damage) or another
    // kind of archive.
    bool classify = false;
    std::size_t decoded_most = 0;
};

// How many compressed bytes a read at `at` gives: small and uneven pieces,
// so that every boundary the member loop keeps is crossed.
inline std::size_t input_piece(std::size_t at, std::size_t count, std::size_t size) {
    std::size_t n = 1 + (at * 7919) % 4099;
    if (n > count) n = count;
    return n < size - at ? n : size - at;
}

// How many decoded bytes the host asks the filter for at a time.
constexpr std::size_t decoded_piece = 64 * 1024;

// A readable text as the CP932 bytes ulbo writes, encoded here so that the
// tests do not share the product's bytes.
std::string sjis(const std::string& utf8);

// Whether the run made anything: a file, a directory or a link.
bool wrote_anything();

// Resets the host for a new run.
host& reset();
host& current();

// Runs ulbo with `args` (program name first) and returns the exit status.
int run(std::initializer_list<const char*> args);

}  // namespace fake
