// The argument check and the command table.
#include "frontend/entry.h"

#include "archive/commands.h"
#include "frontend/messages.h"

namespace frontend {

namespace {

struct command {
    char letter;
    void (*run)(const char* archive_name);
};

// Only the first letter of the command argument counts: "xv" extracts.
const command commands[] = {
    {'t', archive::list_archive},
    {'T', archive::list_archive},
    {'x', archive::extract_archive},
    {'X', archive::extract_archive},
};

}  // namespace

int run_program(int argc, char** argv) {
    // A wrong count is not an error: the user asked what the tool does.
    if (argc != 3) show_usage(0);

    const char letter = argv[1][0];
    for (const command& c : commands) {
        if (c.letter == letter) {
            c.run(argv[2]);
            return 0;
        }
    }
    write_message(MSG_BAD_COMMAND);
    show_usage(1);
}

}  // namespace frontend
