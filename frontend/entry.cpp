// The argument check and the command table.
#include "frontend/entry.h"

#include "archive/commands.h"
#include "frontend/messages.h"

namespace frontend {

namespace {

struct command {
    char letter;
    archive::failure (*perform)(const char* archive_name, archive::notice_sink notify);
    // What still follows the walk, after the report of a failure too.
    void (*finish)(archive::notice_sink notify);
};

// Only the first letter of the command argument counts: "xv" extracts.
const command commands[] = {
    {'t', archive::list_archive, nullptr},
    {'T', archive::list_archive, nullptr},
    {'x', archive::extract_archive, archive::finish_extraction},
    {'X', archive::extract_archive, archive::finish_extraction},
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
        case archive::fault::link_failed: return MSG_LINK_FAILED;
        case archive::fault::none:
        case archive::fault::read_error: break;
    }
    return MSG_READ_ERROR;
}

// A notice tells something that did not stop the command; the run still
// ends with status 1.
bool noticed = false;

void notice(const archive::failure& told) {
    write_message(message_of(told.what), told.name, told.name_kind);
    noticed = true;
}

// The one place a command's failure is told: its message, the usage text
// after an archive that cannot be opened; then what the command still does
// after it, and the end of the run.
int finish(const command& c, const archive::failure& stopped) {
    if (stopped.what == archive::fault::open_failed) {
        write_message(MSG_OPEN_FAILED, stopped.name, stopped.name_kind);
        show_usage(1);
    }
    if (stopped.what != archive::fault::none) {
        write_message(message_of(stopped.what), stopped.name, stopped.name_kind);
    }
    if (c.finish != nullptr) c.finish(notice);
    if (stopped.what != archive::fault::none || noticed) platform::end_run(1);
    return 0;
}

}  // namespace

int run_program(int argc, char** argv) {
    noticed = false;  // an in-process harness runs the program again
    // A wrong count is not an error: the user asked what the tool does.
    if (argc != 3) show_usage(0);

    const char letter = argv[1][0];
    for (const command& c : commands) {
        if (c.letter == letter) {
            return finish(c, c.perform(argv[2], notice));
        }
    }
    write_message(MSG_BAD_COMMAND);
    show_usage(1);
}

}  // namespace frontend
