// What a writer's header says beyond name, size and time: links, sparse
// files in each of their forms, modes and times, run through both commands
// against the memory host; and the rule for symbolic link targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/entry_header.h"
#include "tests/fake_platform.h"
#include "tests/tar_builder.h"

namespace {

using fake::sjis;
using namespace test_tar;

// Eleven octal digits and a NUL, the 12 bytes of one number in an old GNU map: 600 gives
// "00000001130". An offset and a size together take 24 bytes, the step `old_gnu` counts in.
std::string field12(long long value) { return octal(value, 11) + '\0'; }

const std::string read_error = sjis("ファイル読み込みでエラーが発生しました\n");

// Resets the host first, so anything else set on it is lost; tests that need `refuse_links` do
// these steps by hand. What the run left is read through `fake::current()` and stands until the
// next reset.
int run(const char* command, const std::string& archive) {
    fake::reset().archive = archive;
    return fake::run({"ulbo", command, "a.tar"});
}

// A mode is all or nothing. The number fields keep the digits before a bad character, but here one
// such character leaves the entry without a mode, as do a sign, a blank field and the base-256
// form. Only the low nine bits are kept: 0104755 gives 0755 and 07777777 gives 0777.
TEST(Modes, ModeFieldReadsOnlyAsAnOctalNumber) {
    struct mode_case {
        std::string field;
        bool has_mode;
        std::uint32_t mode;
    } cases[] = {
        {std::string("0000644\0", 8), true, 0644},   // GNU tar
        {std::string("000755 \0", 8), true, 0755},   // bsdtar
        {"   600", true, 0600},
        {std::string("0104755\0", 8), true, 0755},   // setuid dropped
        {"07777777", true, 0777},
        {std::string(8, '\0'), false, 0},
        {"        ", false, 0},
        {"0000648", false, 0},
        {"rwxr-xr-", false, 0},
        {"0644 x", false, 0},
        {"-0000644", false, 0},
        {std::string("\x80\0\0\0\0\0\x01\xa4", 8), false, 0},
    };
    for (const mode_case& c : cases) {
        // A start value that no case expects, so a scan that reports a mode without setting it
        // fails.
        std::uint32_t mode = 12345;
        const bool has = archive::scan_mode_field(
            reinterpret_cast<const unsigned char*>(c.field.data()), 8, mode);
        EXPECT_EQ(has, c.has_mode) << c.field;
        if (has) EXPECT_EQ(mode, c.mode) << c.field;
    }
}

TEST(Modes, FilesAndDirectoriesGetModeAndTime) {
    fields exec;
    exec.mode = "0000755";
    fields junk;
    junk.mode = "junk";
    junk.checksum = sum::wrong;  // a hand-made header: mode and time still count
    fields dir;
    dir.mode = "0000700";
    EXPECT_EQ(run("x", file("d/", "", dir) + file("d/run", "#!", exec) +
                           file("plain", "p", junk) +
                           pax(record("mtime", "1234567890.5")) + file("late", "l")),
              0);
    auto& meta = fake::current().meta;
    EXPECT_TRUE(meta["d"].has_mode);
    EXPECT_EQ(meta["d"].mode, 0700u);
    EXPECT_TRUE(meta["d/run"].has_mode);
    EXPECT_EQ(meta["d/run"].mode, 0755u);
    EXPECT_TRUE(meta["d/run"].has_mtime);
    // No header here is given a time of its own, so this is the builder's. "plain" below has it
    // too, although its checksum is wrong and its mode unreadable.
    EXPECT_EQ(meta["d/run"].mtime, 668182029);
    EXPECT_FALSE(meta["plain"].has_mode);
    EXPECT_EQ(meta["plain"].mtime, 668182029);
    // The pax record wins over the header's time and loses its fraction: 1234567890.5 becomes
    // 1234567890.
    EXPECT_EQ(meta["late"].mtime, 1234567890);
}

TEST(Links, KindsAndTargets) {
    fields hard;
    hard.type = '1';
    hard.link = "dir/target";
    fields sym;
    sym.type = '2';
    sym.link = "target";
    // The same type flag and target as `hard`, but with a checksum that does not match: the flag
    // is then not believed, and the entry comes out as an empty plain file.
    fields made_up = hard;
    made_up.checksum = sum::wrong;
    fields absolute = hard;
    absolute.link = "//dir/target";
    fields other;
    other.type = '5';  // no "/": a file, as ever
    // Goes before the hard links in each archive, since the memory host links only to a file it
    // already holds.
    const std::string target = file("dir/target", "T");
    // At 154 bytes this is more than the 100 of the header's link field, so it has to come in a
    // `K` entry.
    const std::string long_target = "dir/" + std::string(150, 't');
    // With the link field empty, the long name before the entry is the only source of the target.
    fields no_field = sym;
    no_field.link = "";

    // The maps are compared whole, so an extra link or file fails as well. A hard link also
    // appears in `files` with its target's bytes, because the memory host copies them; a symbolic
    // link does not.
    struct link_case {
        const char* what;
        std::string archive;
        std::map<std::string, std::string> hard_links;
        std::map<std::string, std::string> symbolic_links;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"hard link", target + file("h", "", hard), {{"h", "dir/target"}}, {},
         {{"dir/target", "T"}, {"h", "T"}}},
        {"its target's leading separators dropped", target + file("h", "", absolute),
         {{"h", "dir/target"}}, {}, {{"dir/target", "T"}, {"h", "T"}}},
        {"symbolic link, its data passed over",
         file("d/s", "ignored", sym) + file("after", "a"), {}, {{"d/s", "target"}},
         {{"after", "a"}}},
        {"a long link name", extended('K', long_target + '\0') + file("s", "", no_field),
         {}, {{"s", long_target}}, {}},
        {"a pax linkpath wins over the K",
         extended('K', "k") + pax(record("linkpath", "p")) + file("s", "", sym), {},
         {{"s", "p"}}, {}},
        {"not a writer's header: a plain file", file("h", "", made_up), {}, {},
         {{"h", ""}}},
        {"other type flags: plain files", file("dev", "xy", other), {}, {},
         {{"dev", "xy"}}},
    };
    for (const link_case& c : cases) {
        EXPECT_EQ(run("x", c.archive), 0) << c.what;
        EXPECT_EQ(fake::current().hard_links, c.hard_links) << c.what;
        EXPECT_EQ(fake::current().symbolic_links, c.symbolic_links) << c.what;
        EXPECT_EQ(fake::current().files, c.files) << c.what;
    }
    // The listing of link entries is as it always was.
    EXPECT_EQ(run("t", target + file("h", "", hard) + file("s", "", sym)), 0);
    EXPECT_EQ(fake::current().output, line("dir/target", 1) + line("h", 0) + line("s", 0));
}

// The entry's name follows each of these three, with its "/" written as a backslash, which is why
// the expected names below differ from those in the archive.
const std::string unsafe = sjis("カレントディレクトリの外には展開できません：");
const std::string create = sjis("ファイルが作成できません：");
const std::string link_failed = sjis("リンクを作成できませんでした：");

fields link_fields(char type, const std::string& target) {
    fields f;
    f.type = type;
    f.link = target;
    return f;
}
std::string sym(const std::string& name, const std::string& target) {
    return file(name, "", link_fields('2', target));
}
std::string hard(const std::string& name, const std::string& target) {
    return file(name, "", link_fields('1', target));
}

// What the run wrote after its entry lines.
std::string messages_of(const std::string& output) {
    std::string rest;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find('\n', at);
        const std::string one = output.substr(at, end + 1 - at);
        // An entry line is known by the `when` text in it. The other lines are kept whole and in
        // order, each with its line end, so tests can compare the order of messages too.
        if (one.find(when) == std::string::npos) rest += one;
        at = end + 1;
    }
    return rest;
}

TEST(Links, RefusedHardLinks) {
    // The first two targets climb out of the current directory; "d/../../x" goes one down and two
    // up. The other two name nothing that can be linked to: "missing" was never made, and "/" has
    // no name left once its leading separators are dropped. Each refusal ends the run with status
    // 1, so "later" is not made.
    struct refusal_case {
        std::string archive;
        std::string message;
    } cases[] = {
        {hard("a/h", "../x"), unsafe + "a\\h\n"},
        {hard("h", "d/../../x"), unsafe + "h\n"},
        {hard("h", "missing"), create + "h\n"},
        {hard("h", "/"), create + "h\n"},
    };
    for (const refusal_case& c : cases) {
        EXPECT_EQ(run("x", c.archive + file("later", "l")), 1) << c.message;
        // Skips the first line, the entry's own, which is written even though the link is then
        // refused.
        EXPECT_EQ(fake::current().output.substr(fake::current().output.find('\n') + 1),
                  c.message);
        EXPECT_TRUE(fake::current().hard_links.empty());
        EXPECT_EQ(fake::current().files.count("later"), 0u);
    }
}

// Symbolic links wait until the other entries are done, so no entry of the archive is written
// through one. While a link waits it holds its name: a later file, directory or link of that name
// pushes it out, and an entry below it is not made. Names are matched by their parts, so "./l" and
// "l//" both meet "l".
TEST(Links, SymbolicLinksAreMadeLastAsStored) {
    using links = std::map<std::string, std::string>;
    // In the first case this stands behind the link that leads to it, which works because a
    // symbolic link is made without looking at its target.
    const std::string later_target = file("t", "T");
    // An entry below a waiting link fares by its kind. A file or a hard link gives the create
    // message and status 1, a directory is left out silently with status 0, and another symbolic
    // link is reported at once while the run goes on to "after" and ends with 1.
    struct link_case {
        const char* what;
        std::string archive;
        // Targets are expected exactly as stored. A second name copies the text too: "d/h" gets
        // "../t" just as "h" does, though from inside "d" it leads to another place.
        links symbolic_links;
        std::string messages;  // after the entry lines, in order
        int status;
        // Left empty, the order is not compared; it does not say that nothing was asked for.
        // Refused attempts are listed as well, such as "link a/b" below the file "a".
        std::vector<std::string> made = {};  // when the order matters
    } cases[] = {
        {"after every other entry, in order, wherever they lead",
         sym("abs", "/etc/passwd") + sym("d/up", "../../x") + file("d/f", "F") +
             sym("climb", "a/../../x") + sym("to-later", "t") + later_target,
         {{"abs", "/etc/passwd"}, {"d/up", "../../x"}, {"climb", "a/../../x"},
          {"to-later", "t"}},
         "", 0,
         {"file d/f", "file t", "link abs", "link d/up", "link climb", "link to-later"}},
        {"a later file of the name takes its place", sym("l", "a") + file("./l", "F"), {},
         "", 0, {"file ./l"}},
        {"so does a directory", sym("l", "a") + file("l//"), {}, "", 0, {"dir l/"}},
        {"and a hard link", later_target + sym("l", "/x") + hard("l", "t"), {}, "", 0,
         {"file t", "hard l"}},
        {"a later link of the name: the last one, in its place",
         sym("a", "1") + sym("b", "2") + sym("a/", "3"), {{"a", "3"}, {"b", "2"}}, "", 0,
         {"link b", "link a"}},
        {"a file below one: the create message, and the link still made",
         sym("l", "/") + file("l/f", "F") + file("later"), {{"l", "/"}},
         create + "l\\f\n", 1},
        {"a hard link below one", later_target + sym("l", "/") + hard("./l//h", "t"),
         {{"l", "/"}}, create + ".\\l\\\\h\n", 1},
        {"a directory below one: not made, as any that cannot be",
         sym("l", "..") + file("l/sub/") + file("after"), {{"l", ".."}}, "", 0,
         {"file after", "link l"}},
        {"a link below one: not made, and the run goes on",
         sym("l", "x") + sym("l/./s", "y") + file("after"), {{"l", "x"}},
         link_failed + "l\\.\\s\n", 1, {"file after", "link l"}},
        {"below one of two names for it", sym("l", "x") + hard("m", "l") + file("m/f"),
         {{"l", "x"}, {"m", "x"}}, create + "m\\f\n", 1},
        {"a second name of a waiting link is that link again",
         sym("s", "../t") + hard("/h", "s") + hard("d/h", "/s"),
         {{"s", "../t"}, {"h", "../t"}, {"d/h", "../t"}}, "", 0},
        {"a name ending in . names a directory", sym("d/.", "x") + sym(".", "x"), {},
         link_failed + "d\\.\n" + link_failed + ".\n", 1, {}},
        {"a link below a file: the link message at the end",
         file("a", "A") + sym("a/b", "..") + file("z"), {}, link_failed + "a\\b\n", 1,
         {"file a", "file z", "link a/b"}},
        {"a directory standing under the name",
         file("d/") + file("d/f") + sym("d", "x") + file("z"), {},
         link_failed + "d\n", 1},
        {"made after a failure too", sym("l", "t") + file("cut", "data").substr(0, 600),
         {{"l", "t"}}, sjis("ファイルが正しく読み込めません\n"), 1, {"file cut", "link l"}},
    };
    // In the case made after a failure, 600 bytes hold the header of "cut" and 88 bytes of its
    // data block. The file is begun, the read comes up short, and the waiting link is still made
    // before the run ends with 1.
    for (const link_case& c : cases) {
        const int status = run("x", c.archive);
        const std::string messages = messages_of(fake::current().output);
        EXPECT_EQ(fake::current().symbolic_links, c.symbolic_links) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(messages, c.messages) << c.what;
        if (!c.made.empty()) EXPECT_EQ(fake::current().made, c.made) << c.what;
    }
    // Where the host cannot make one, it is named once every link is tried,
    // and the others are made.
    fake::reset().archive = sym("s", "t") + sym("u", "v") + file("after");
    // Set after the reset, which is why `run` above cannot be used. "s" is named only after the
    // line of "after", "u" is still made, and the status is 1 although every other entry
    // succeeded.
    fake::current().refuse_links = {"s"};
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    EXPECT_EQ(fake::current().output,
              line("s", 0) + line("u", 0) + line("after", 0) + link_failed + "s\n");
    EXPECT_EQ(fake::current().symbolic_links, (links{{"u", "v"}}));
    // After a failure, too.
    fake::reset().archive = sym("s", "t") + hard("h", "missing");
    // The hard link fails first and stops the entries, yet the waiting link is still tried, so its
    // message comes second.
    fake::current().refuse_links = {"s"};
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    EXPECT_EQ(messages_of(fake::current().output), create + "h\n" + link_failed + "s\n");
}

TEST(Links, StoreOfWaitingLinksIsBounded) {
    // Sixteen links of a target near the longest fill the bytes the links
    // may take; the seventeenth is named and left out, the rest go on.
    const std::size_t long_target = 1048000;
    // The target travels in a pax record, as it is far too long for the header's field, which
    // stays empty. Each link repeats a letter of its own, so bytes taken from a neighbour's target
    // would show.
    auto big = [&](const std::string& name, char fill) {
        return pax(record("linkpath", std::string(long_target, fill))) + sym(name, "");
    };
    std::string archive;
    for (int i = 0; i < 17; ++i) archive += big("l" + std::to_string(i), static_cast<char>('a' + i));
    EXPECT_EQ(run("x", archive + file("after")), 1);
    EXPECT_EQ(messages_of(fake::current().output), link_failed + "l16\n");
    EXPECT_EQ(fake::current().symbolic_links.size(), 16u);
    EXPECT_EQ(fake::current().symbolic_links["l15"], std::string(long_target, 'a' + 15));
    EXPECT_EQ(fake::current().files.count("after"), 1u);

    // Once half of them have given way to later entries, the rest are moved
    // together to make room, a second name of a moved one included.
    archive.clear();
    for (int i = 0; i < 16; ++i) archive += big("l" + std::to_string(i), static_cast<char>('a' + i));
    // These files take the names l0 to l7 and so free 8 * 1048000 = 8384000 bytes. If that room
    // were not used again, "m" would be left out as l16 was above.
    for (int i = 0; i < 8; ++i) archive += file("l" + std::to_string(i), "F");
    // "h" takes the target of l9, so it must still come out as the letter 'j' throughout, even
    // though "m" then needs the store to be packed.
    archive += hard("h", "l9") + big("m", 'z');
    EXPECT_EQ(run("x", archive), 0);
    EXPECT_EQ(messages_of(fake::current().output), "");
    std::map<std::string, std::string> expected;
    for (int i = 8; i < 16; ++i) {
        expected["l" + std::to_string(i)] = std::string(long_target, static_cast<char>('a' + i));
    }
    expected["h"] = std::string(long_target, 'a' + 9);
    expected["m"] = std::string(long_target, 'z');
    // Compared with `==` inside EXPECT_TRUE, so that a failure does not print ten targets of about
    // a megabyte each.
    EXPECT_TRUE(fake::current().symbolic_links == expected);
    EXPECT_EQ(fake::current().files.size(), 8u);
}

// A file of 10000 bytes with 600 bytes of 'a' at 1000 and 700 of 'b' at
// 5000, as each writer stores it.
constexpr long long real_size = 10000;
const std::string run_a(600, 'a');
const std::string run_b(700, 'b');
// The runs end to end, 1300 bytes in all; where they belong in the file is known only from the
// map.
const std::string stored = run_a + run_b;

// Starts as 10000 zeros and puts the runs over bytes 1000 to 1599 and 5000 to 5699. Each
// replacement has the length of what it replaces, so the size stays.
std::string restored() {
    std::string bytes(real_size, '\0');
    bytes.replace(1000, 600, run_a);
    bytes.replace(5000, 700, run_b);
    return bytes;
}

// An old GNU header with `entries` in its map, and extension blocks for
// the rest, 21 entries each.
std::string old_gnu(const std::string& name,
                    const std::vector<std::pair<long long, long long>>& entries,
                    const std::string& data, long long real = real_size) {
    fields f;
    f.name = name;
    f.type = 'S';
    f.magic = gnu_magic;
    // The header's size counts the stored bytes alone. The real size goes into the patch at 483,
    // and the extension blocks are counted in neither.
    f.size = static_cast<long long>(data.size());
    std::string map;
    for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
        map += field12(entries[i].first) + field12(entries[i].second);
    }
    // Four entries of 24 bytes fill 386 to 481. The byte at 482 tells whether an extension block
    // follows, and the real size starts at 483.
    f.patches = {{386, map}, {483, field12(real)}};
    if (entries.size() > 4) f.patches.push_back({482, "\x01"});
    std::string out = header(f);
    // The 21 entries of a block take 504 bytes, and byte 504 says whether yet another block
    // follows. Six entries give one block, with entries 4 and 5 at offsets 0 and 24 and that byte
    // left 0.
    for (std::size_t i = 4; i < entries.size(); i += 21) {
        std::string block(512, '\0');
        for (std::size_t j = i; j < entries.size() && j < i + 21; ++j) {
            block.replace(24 * (j - i), 24,
                          field12(entries[j].first) + field12(entries[j].second));
        }
        if (i + 21 < entries.size()) block[504] = 1;
        out += block;
    }
    return out + padded(data);
}

// The number of runs, then each offset and size, every number on a line of its own: 2, 1000, 600,
// 5000, 700 for `two_runs`. It is padded so that the data after it starts on a block boundary.
std::string map_lines(const std::vector<std::pair<long long, long long>>& runs) {
    std::string text = std::to_string(runs.size()) + "\n";
    for (const auto& [offset, size] : runs) {
        text += std::to_string(offset) + "\n" + std::to_string(size) + "\n";
    }
    return padded(text);
}

// The map lies at the front of the entry's data and counts in its size: 512 + 1300 = 1812 bytes
// for `two_runs`. The name and size to show come from the records, not from the header.
std::string pax_1_0(const std::string& map, const std::string& data,
                    const std::string& extra = "") {
    return pax(record("GNU.sparse.major", "1") + record("GNU.sparse.minor", "0") +
               record("GNU.sparse.name", "dir/big") +
               record("GNU.sparse.realsize", std::to_string(real_size)) + extra) +
           file("dir/GNUSparseFile.0/big", map + data);
}

// The whole map is one record. `numblocks` stays 2 whatever `map` holds, so a bad case changes the
// map or the data and nothing else.
std::string pax_0_1(const std::string& map, const std::string& data = stored) {
    return pax(record("GNU.sparse.size", std::to_string(real_size)) +
               record("GNU.sparse.numblocks", "2") +
               record("GNU.sparse.name", "dir/big") + record("GNU.sparse.map", map)) +
           file("dir/GNUSparseFile.1/big", data);
}

// Each run is a pair of repeated keys, so `records` is a vector: the reader must get them in this
// order and with their duplicates, which a `std::map` would lose. The entry carries its real name
// itself.
std::string pax_0_0(const std::vector<std::pair<std::string, std::string>>& records,
                    const std::string& data = stored) {
    std::string text = record("GNU.sparse.size", std::to_string(real_size));
    for (const auto& [key, value] : records) text += record("GNU.sparse." + key, value);
    return pax(text) + file("dir/big", data);
}

const std::vector<std::pair<long long, long long>> two_runs = {{1000, 600},
                                                              {5000, 700}};

// Both commands must show the real size of 10000, not that of the stored data, and "next" behind
// each archive shows that the reader stopped at the right block. The empty runs among the six must
// change nothing in the file.
TEST(Sparse, EveryFormListsAndRestoresTheRealFile) {
    // Six runs, so that the old GNU map needs an extension block.
    std::vector<std::pair<long long, long long>> six = {{0, 0},     {1000, 600},
                                                        {1600, 0},  {1600, 0},
                                                        {5000, 700}, {real_size, 0}};
    // Enough runs that the 1.0 map passes a block: 120 of one byte.
    std::vector<std::pair<long long, long long>> many;
    std::string many_data;
    std::string many_file(real_size, '\0');
    // One byte at every 50th place. The text comes to 821 bytes, 4 for the count, 577 for the
    // offsets and 240 for the sizes, so the map needs two blocks. Neighbouring letters differ, so
    // a run put one place off would show.
    for (long long i = 0; i < 120; ++i) {
        many.push_back({i * 50, 1});
        many_data += static_cast<char>('A' + i % 26);
        many_file[static_cast<std::size_t>(i * 50)] = static_cast<char>('A' + i % 26);
    }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> holes = {
        {0, 1000}, {1600, 3400}, {5700, 4300}};

    struct form_case {
        const char* what;
        std::string archive;
        std::string name;
        std::string content;
    } cases[] = {
        {"old GNU", old_gnu("dir/big", two_runs, stored), "dir/big", restored()},
        {"old GNU with an extension block", old_gnu("dir/big", six, stored), "dir/big",
         restored()},
        {"pax 0.0",
         pax_0_0({{"offset", "1000"}, {"numbytes", "600"}, {"offset", "5000"},
                  {"numbytes", "700"}}),
         "dir/big", restored()},
        {"pax 0.1", pax_0_1("1000,600,5000,700"), "dir/big", restored()},
        {"pax 1.0", pax_1_0(map_lines(two_runs), stored), "dir/big", restored()},
        {"pax 1.0, a map of more than a block", pax_1_0(map_lines(many), many_data),
         "dir/big", many_file},
        {"pax 1.0, all hole", pax_1_0(map_lines({{real_size, 0}}), ""), "dir/big",
         std::string(real_size, '\0')},
    };
    for (const form_case& c : cases) {
        const std::string next = file("next", "n");
        EXPECT_EQ(run("t", c.archive + next), 0) << c.what;
        EXPECT_EQ(fake::current().output, line(c.name, real_size) + line("next", 1))
            << c.what;

        EXPECT_EQ(run("x", c.archive + next), 0) << c.what;
        EXPECT_EQ(fake::current().output, line(c.name, real_size) + line("next", 1))
            << c.what;
        EXPECT_EQ(fake::current().files[c.name], c.content) << c.what;
        EXPECT_EQ(fake::current().files["next"], "n") << c.what;
    }
    // The gaps go to the host as holes, not as written zeros.
    EXPECT_EQ(run("x", pax_1_0(map_lines(two_runs), stored)), 0);
    EXPECT_EQ(fake::current().holes["dir/big"], holes);
}

TEST(Sparse, MapsThatLieAreReadErrors) {
    const std::string next = file("next", "n");
    // Several maps miss by little: 1000 + 600 runs past the next offset of 1500, 600 + 701 is one
    // byte more than the 1300 stored, and an offset of 10001 is refused even for a run of size 0.
    struct lie_case {
        const char* what;
        std::string archive;
    } cases[] = {
        {"0.1: decreasing offsets", pax_0_1("5000,700,1000,600")},
        {"0.1: overlapping runs", pax_0_1("1000,600,1500,700")},
        {"0.1: past the real size", pax_0_1("1000,600,9500,700")},
        {"0.1: offset past the real size", pax_0_1("1000,600,10001,0")},
        {"0.1: more than the data holds", pax_0_1("1000,600,5000,701")},
        {"0.1: not a number", pax_0_1("1000,6x0,5000,700")},
        {"0.1: a sign", pax_0_1("1000,+600,5000,700")},
        {"0.1: an empty number", pax_0_1("1000,,5000,700")},
        {"0.1: an offset without its size", pax_0_1("1000,600,5000")},
        {"0.1: beyond 64 bits", pax_0_1("1000,600,99999999999999999999,0")},
        {"0.0: a size before its offset",
         pax_0_0({{"numbytes", "600"}, {"offset", "1000"}})},
        {"0.0: two offsets", pax_0_0({{"offset", "1000"}, {"offset", "5000"},
                                      {"numbytes", "700"}})},
        {"0.0: an offset left without its size",
         pax_0_0({{"offset", "1000"}, {"numbytes", "600"}, {"offset", "5000"}})},
        {"0.0: not a number", pax_0_0({{"offset", "1e3"}, {"numbytes", "600"}})},
        {"old GNU: decreasing offsets",
         old_gnu("dir/big", {{5000, 700}, {1000, 600}}, stored)},
        {"old GNU: past the real size", old_gnu("dir/big", two_runs, stored, 5000)},
        {"old GNU: more than the data holds",
         old_gnu("dir/big", {{1000, 600}, {5000, 1000}}, stored)},
        {"1.0: decreasing offsets",
         pax_1_0(map_lines({{5000, 700}, {1000, 600}}), stored)},
        {"1.0: more than the data holds",
         pax_1_0(map_lines({{1000, 600}, {5000, 1200}}), stored)},
        {"1.0: a number with a letter", pax_1_0(padded("2\n1000\n6o0\n5000\n700\n"), stored)},
        {"1.0: an empty line", pax_1_0(padded("2\n1000\n\n600\n5000\n700\n"), stored)},
        {"1.0: a space", pax_1_0(padded("2\n1000 \n600\n5000\n700\n"), stored)},
        {"1.0: cut: the data ends inside the map", pax_1_0("", padded("2\n1000\n600\n"))},
        {"1.0: a count the data cannot hold",
         pax_1_0(padded("99999999999\n1000\n600\n"), stored)},
        {"1.0: the count alone, no line end", pax_1_0("", std::string(512, '7'))},
        {"an unknown version",
         pax(record("GNU.sparse.major", "2") + record("GNU.sparse.minor", "0")) +
             file("dir/big", stored)},
    };
    for (const lie_case& c : cases) {
        EXPECT_EQ(run("x", c.archive + next), 1) << c.what;
        const std::string& out = fake::current().output;
        EXPECT_EQ(out.substr(out.find('\n') + 1), read_error) << c.what;
        // The map has to be checked to its last run before the file is created: many of these go
        // wrong only there, and still no file may be left. The entry's line is already out by
        // then.
        EXPECT_TRUE(fake::current().files.empty()) << c.what;
        // The listing reads no map: it passes over the stored data.
        EXPECT_EQ(run("t", c.archive + next), 0) << c.what;
    }
}

TEST(Sparse, MapsPastTheStoreAreRefused) {
    // Valid runs, one more than a map may hold: memory stays bounded.
    std::vector<std::pair<long long, long long>> runs;
    // The loop takes in its last value, so this makes 262145 empty runs. Their offsets stay below
    // the real size of 1048576 and they need no data, so their number is the one reason to refuse
    // them.
    for (long long i = 0; i <= 256 * 1024; ++i) runs.push_back({i, 0});
    const std::string archive = old_gnu("big", runs, "", 1 << 20) + file("next");
    EXPECT_EQ(run("x", archive), 1);
    EXPECT_EQ(fake::current().output, line("big", 1 << 20) + read_error);
    EXPECT_EQ(run("t", archive), 0);
    EXPECT_EQ(fake::current().output, line("big", 1 << 20) + line("next", 0));
    // At 262144 runs the same map is accepted, which pins the limit from both sides.
    runs.pop_back();
    EXPECT_EQ(run("x", old_gnu("big", runs, "", 1 << 20)), 0);
    EXPECT_EQ(fake::current().files["big"].size(), 1u << 20);
}

TEST(Sparse, CutAndFailingArchives) {
    const std::string truncated = sjis("ファイルが正しく読み込めません\n");
    // Cut inside an old GNU extension block: after the entry's line.
    std::vector<std::pair<long long, long long>> six(6, {0, 0});
    const std::string ext = old_gnu("big", six, "");
    // The cut leaves the 512 bytes of the header and 188 of the extension block. Even the listing
    // fails, since it has to get past the extension blocks to find where the entry's data starts.
    EXPECT_EQ(run("t", ext.substr(0, 700)), 1);
    EXPECT_EQ(fake::current().output, line("big", real_size) + truncated);
    // Cut inside the data runs: the file keeps what came.
    EXPECT_EQ(run("x", pax_0_1("1000,600,5000,700").substr(0, 4 * 512)), 1);
    EXPECT_EQ(fake::current().output, line("dir/big", real_size) + truncated);
    EXPECT_EQ(fake::current().files["dir/big"], std::string(1000, '\0') + run_a.substr(0, 512));
}

}  // namespace
