// The argument check and the command table.
#include "frontend/entry.h"

#include "archive/commands.h"
#include "frontend/messages.h"

namespace frontend {

namespace {

struct command {
    char letter;
    archive::failure (*perform)(const char* archive_name);
};

// Only the first letter of the command argument counts: "xv" extracts.
const command commands[] = {
    {'t', archive::list_archive},
    {'T', archive::list_archive},
    {'x', archive::extract_archive},
    {'X', archive::extract_archive},
};

// The message of each fault the archive code reports.
message_id message_of(archive::fault what) {
    switch (what) {
        case archive::fault::open_failed: return MSG_OPEN_FAILED;
        case archive::fault::not_tar: return MSG_NOT_TAR;
        case archive::fault::truncated: return MSG_TRUNCATED;
        case archive::fault::create_failed: return MSG_CREATE_FAILED;
        case archive::fault::write_failed: return MSG_WRITE_FAILED;
        case archive::fault::close_failed: return MSG_CLOSE_FAILED;
        case archive::fault::unsafe_path: return MSG_UNSAFE_PATH;
        case archive::fault::none:
        case archive::fault::read_error: break;
    }
    return MSG_READ_ERROR;
}

// The one place a command's failure is told: its message, the usage text
// after an archive that cannot be opened, and the end of the run.
[[noreturn]] void report(const archive::failure& stopped) {
    if (stopped.what == archive::fault::open_failed) {
        write_message(MSG_OPEN_FAILED, stopped.name, stopped.name_kind);
        show_usage(1);
    }
    fail(message_of(stopped.what), stopped.name, stopped.name_kind);
}

}  // namespace

int run_program(int argc, char** argv) {
    // A wrong count is not an error: the user asked what the tool does.
    if (argc != 3) show_usage(0);

    const char letter = argv[1][0];
    for (const command& c : commands) {
        if (c.letter == letter) {
            const archive::failure stopped = c.perform(argv[2]);
            if (stopped.what != archive::fault::none) report(stopped);
            return 0;
        }
    }
    write_message(MSG_BAD_COMMAND);
    show_usage(1);
}

}  // namespace frontend
