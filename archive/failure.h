// What stops a walk before the end of its archive, as a value: the reading
// and restoring functions return it, and the command table (the front end)
// is the one place that writes its message and ends the run.
#pragma once

#include "platform/platform.h"

namespace archive {

// Each fault but `none` has its message in the front end's table.
enum class fault : unsigned char {
    none,
    open_failed,    // the archive cannot be opened (the usage text follows)
    not_tar,        // it opens, but it is no tar archive ulbo can read
    read_error,
    truncated,      // the archive ends inside an entry's data
    create_failed,
    write_failed,
    close_failed,
    unsafe_path,    // the entry would land outside the current directory
    link_failed,    // a symbolic link cannot be made: told, and the run goes
                    // on (a notice, never what stops a walk)
};

// A fault with the name its message shows: the archive's or the entry's
// (in static storage, valid until the run ends), or none.
struct failure {
    fault what;
    const char* name;
    platform::output_kind name_kind;
};

constexpr failure no_failure{fault::none, nullptr, platform::output_kind::name};

constexpr failure failure_of(fault what) {
    return failure{what, nullptr, platform::output_kind::name};
}

// Where a command tells what does not stop it (a link it could not make):
// the front end writes the message and ends the run with status 1 later.
using notice_sink = void (*)(const failure& notice);

}  // namespace archive
