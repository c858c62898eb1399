// The message table. Each entry's readable text stands in the comment above
// its bytes; "：" is the full-width colon 0x81 0x46.
#include "frontend/messages.h"

#include <cstring>

#include "platform/platform.h"

namespace frontend {

namespace {

// Indexed by message_id, so the entries must stand in the order of that enum: MSG_BAD_COMMAND is 6
// and takes the seventh entry. When editing the bytes, note that a hex escape takes in every hex
// digit that follows it; an ASCII digit or a letter from a to f right after one needs a new string
// literal.
const message messages[] = {
    // 指定ファイルがオープンできません：%s
    {"\x8e\x77\x92\xe8\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x83\x49\x81\x5b"
     "\x83\x76\x83\x93\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x46",
     true},
    // ファイル読み込みでエラーが発生しました
    {"\x83\x74\x83\x40\x83\x43\x83\x8b\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x82\xc5"
     "\x83\x47\x83\x89\x81\x5b\x82\xaa\x94\xad\x90\xb6\x82\xb5\x82\xdc\x82\xb5"
     "\x82\xbd",
     false},
    // ファイルが正しく読み込めません
    {"\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x90\xb3\x82\xb5\x82\xad\x93\xc7"
     "\x82\xdd\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1",
     false},
    // ファイルが作成できません：%s
    {"\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8d\xec\x90\xac\x82\xc5\x82\xab"
     "\x82\xdc\x82\xb9\x82\xf1\x81\x46",
     true},
    // ファイルに正しく書き込めません：%s
    {"\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc9\x90\xb3\x82\xb5\x82\xad\x8f\x91"
     "\x82\xab\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x81\x46",
     true},
    // ファイルのクローズに失敗しました：%s
    {"\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x83\x4e\x83\x8d\x81\x5b\x83\x59"
     "\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x46",
     true},
    // オプションの指定が違います
    {"\x83\x49\x83\x76\x83\x56\x83\x87\x83\x93\x82\xcc\x8e\x77\x92\xe8\x82\xaa"
     "\x88\xe1\x82\xa2\x82\xdc\x82\xb7",
     false},
    // カレントディレクトリの外には展開できません：%s
    {"\x83\x4a\x83\x8c\x83\x93\x83\x67\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67"
     "\x83\x8a\x82\xcc\x8a\x4f\x82\xc9\x82\xcd\x93\x57\x8a\x4a\x82\xc5\x82\xab"
     "\x82\xdc\x82\xb9\x82\xf1\x81\x46",
     true},
    // tar形式のファイルではありません：%s
    {"tar\x8c\x60\x8e\xae\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5"
     "\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x46",
     true},
    // リンクを作成できませんでした：%s
    {"\x83\x8a\x83\x93\x83\x4e\x82\xf0\x8d\xec\x90\xac\x82\xc5\x82\xab"
     "\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x46",
     true},
};

// A single slot, null while no step is set; fail empties it before running the step.
void (*closing_step)() = nullptr;

}  // namespace

// The " : " separators line up when 使い方 is shown two columns a character.
const char MSG_USAGE[] =
    //    使い方 : ulbo <command> <file>
    "   " "\x8e\x67\x82\xa2\x95\xfb" " : ulbo <command> <file>\n"
    // <command> : t ... 内容の表示      (表 ends in 0x5C)
    "<command> : t ... " "\x93\xe0\x97\x65\x82\xcc\x95\x5c\x8e\xa6" "\n"
    //           : x ... 復元
    "          : x ... " "\x95\x9c\x8c\xb3" "\n"
    //    <file> : tarファイルを１つだけ指定      (full-width １)
    "   <file> : tar"
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x82\x50\x82\xc2\x82\xbe\x82\xaf"
    "\x8e\x77\x92\xe8" "\n";

// The id is used as the index as it stands, so a new enumerator needs its table entry at the same
// position.
const message& message_for(message_id id) { return messages[id]; }

// The name goes out in a call of its own because its bytes may be of another kind than the
// Shift_JIS text around it. A name given to a message that takes none is dropped, so callers may
// pass one regardless; where the name is null, the line ends after the text.
void write_message(message_id id, const char* name, platform::output_kind kind) {
    const message& m = message_for(id);
    platform::write_output(m.text, std::strlen(m.text), platform::output_kind::text);
    if (m.takes_name && name != nullptr) {
        platform::write_output(name, std::strlen(name), kind);
    }
    platform::write_output("\n", 1, platform::output_kind::text);
}

void fail(message_id id, const char* name, platform::output_kind kind) {
    write_message(id, name, kind);
    void (*step)() = closing_step;
    // Emptied before the call, so that a step which itself ends in fail finds no step left and
    // goes on to end_run instead of running again without end.
    closing_step = nullptr;
    if (step != nullptr) step();
    platform::end_run(1);
}

// Replaces the step set before, if there was one; null takes it away.
void set_closing_step(void (*step)()) { closing_step = step; }

void show_usage(int status) {
    // The size of the array counts the closing NUL, which must not be written. The closing step is
    // not run on this way out.
    platform::write_output(MSG_USAGE, sizeof MSG_USAGE - 1, platform::output_kind::text);
    platform::end_run(status);
}

}  // namespace frontend
