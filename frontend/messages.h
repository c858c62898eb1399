// ulbo's own texts and the one way a run fails.
//
// Every text is held as the exact Shift_JIS bytes that DOS users see. They are
// never rebuilt from characters: the second byte of some characters (表 is
// 0x95 0x5C) has the value of an ASCII backslash.
#pragma once

#include "platform/platform.h"

namespace frontend {

enum message_id {
    MSG_OPEN_FAILED,
    MSG_READ_ERROR,
    MSG_TRUNCATED,
    MSG_CREATE_FAILED,
    MSG_WRITE_FAILED,
    MSG_CLOSE_FAILED,
    MSG_BAD_COMMAND,
    MSG_UNSAFE_PATH,
    MSG_NOT_TAR,
    MSG_LINK_FAILED,
};

struct message {
    const char* text;  // Shift_JIS bytes, without the name and line feed
    bool takes_name;   // the name the message is about follows the text
};

const message& message_for(message_id id);

// The four usage lines, each ended by a line feed.
extern const char MSG_USAGE[];

// Writes one message line; `name` is used only by messages that take one,
// and `kind` tells how its bytes are to be read.
void write_message(message_id id, const char* name = nullptr,
                   platform::output_kind kind = platform::output_kind::name);

// Writes the message and ends the run with status 1.
[[noreturn]] void fail(message_id id, const char* name = nullptr,
                       platform::output_kind kind = platform::output_kind::name);

// Writes the usage text and ends the run with `status`.
[[noreturn]] void show_usage(int status);

}  // namespace frontend
