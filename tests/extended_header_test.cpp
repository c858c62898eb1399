// Extended headers and the ustar prefix, on hand-made archives run through
// both commands against the memory host: which blocks count as a writer's
// header, what pax records and GNU long names say, in which order, and how
// far.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "tests/fake_platform.h"
#include "tests/tar_builder.h"

namespace {

using fake::sjis;
using namespace test_tar;

// An archive with what `t` must print for it and the exit status. `what` is only for the failure
// message.
struct listing_case {
    const char* what;
    std::string archive;
    std::string expected;
    int status;
};

// Each case starts from a reset host, so no output or setting of an earlier one is left. The
// checks are EXPECTs, so a failing case doesn't keep the later ones from running. After the return
// the host still holds this run's results, which a caller may look at.
void check_listing(const listing_case& c) {
    fake::reset().archive = c.archive;
    EXPECT_EQ(fake::run({"ulbo", "t", "a.tar"}), c.status) << c.what;
    EXPECT_EQ(fake::current().output, c.expected) << c.what;
}

// 125 bytes, more than the 100 of a header's name field, so seeing it in full in a listing proves
// that it came from the extended data.
const std::string long_name = "long/" + std::string(120, 'n');
const std::string path_record = record("path", long_name);

// A header that is no writer's is an entry as any other: its line, and its
// data skipped by its size.
std::string as_entry(const std::string& name, std::size_t data_size) {
    return line(name, static_cast<long long>(data_size));
}

// The listing tells which way a header went. Where it counts, its path replaces "short" and one
// line is printed. Where it doesn't, the header gets a line of its own and "short" keeps its name.
// K, g and V are between the two: no line, and no effect on the entry.
TEST(ExtendedHeaders, OnlyAWritersHeaderCounts) {
    fields high;  // a byte of 0x80 or more tells the two sums apart
    // Each 0xe9 adds 233 to the unsigned sum but -23 to the signed one, so with two of them the
    // sums lie 512 apart. With ASCII names alone they would be equal and the signed case would
    // prove nothing.
    high.name = "\xe9\xe9/@PaxHeader";
    fields signed_sum = high;
    signed_sum.checksum = sum::signed_bytes;
    fields wrong;
    wrong.checksum = sum::wrong;
    fields base256;
    base256.checksum = sum::base256;
    fields gnu;
    gnu.magic = gnu_magic;
    fields no_nul;
    no_nul.magic = "ustar ";
    fields v7;
    v7.magic = "";
    fields upper;
    // The length is given so that the NUL is part of the magic. Otherwise the case would fail for
    // the missing NUL and not for the capitals.
    upper.magic = std::string("USTAR\0", 6);

    const std::string entry = file("short", "abc");
    const std::string entry_line = line("short", 3);
    const std::string taken = line(long_name, 3);
    // The name a header made by pax() or extended() is listed under when it is taken for an entry.
    const std::string p = "././@PaxHeader";
    const listing_case cases[] = {
        {"right sum, POSIX magic", pax(path_record) + entry, taken, 0},
        {"right sum over bytes of 0x80 and more", pax(path_record, high) + entry,
         taken, 0},
        {"signed sum", pax(path_record, signed_sum) + entry, taken, 0},
        {"checksum in base-256", pax(path_record, base256) + entry, taken, 0},
        {"GNU magic", pax(path_record, gnu) + entry, taken, 0},
        {"wrong sum", pax(path_record, wrong) + entry,
         as_entry(p, path_record.size()) + entry_line, 0},
        {"magic without its NUL", pax(path_record, no_nul) + entry,
         as_entry(p, path_record.size()) + entry_line, 0},
        {"no magic", pax(path_record, v7) + entry,
         as_entry(p, path_record.size()) + entry_line, 0},
        {"magic in capitals", pax(path_record, upper) + entry,
         as_entry(p, path_record.size()) + entry_line, 0},
        {"L", extended('L', long_name + '\0') + entry, taken, 0},
        {"K is read and dropped", extended('K', long_name + '\0') + entry,
         entry_line, 0},
        {"g is read and its records not applied", extended('g', path_record) + entry,
         entry_line, 0},
        {"an unknown type flag is an entry", extended('Q', path_record) + entry,
         as_entry(p, path_record.size()) + entry_line, 0},
        {"a volume label is none: no line, its data passed over",
         extended('V', path_record) + entry, entry_line, 0},
        {"a plain file with pax-looking data is a file", extended('0', path_record) + entry,
         as_entry(p, path_record.size()) + entry_line, 0},
    };
    for (const listing_case& c : cases) check_listing(c);
}

// Records are applied one by one until one is malformed. What came before it holds, and the rest
// of the header is dropped without an error: after "7 size\n", seven bytes as it says but with no
// =, the mtime record is not applied.
TEST(ExtendedHeaders, PaxRecords) {
    const std::string entry = file("own", "abc");
    // A good record, also put behind bad ones: a listed "p" would show that parsing had picked up
    // again after the fault, "own" that it had stopped.
    const std::string path = record("path", "p");
    // The bad lengths are chosen to miss in one way each. "9 pathqq\n" is nine bytes long and
    // lacks only the =, while "9 path=qq" has its ninth byte on a q instead of a line feed.
    // 18446744073709551617 is 2^64 + 1, which would wrap to 1 if the digits were added up
    // unchecked. For the huge sizes the entry's line is printed first, then the data is found
    // missing, so the status is 1.
    const listing_case cases[] = {
        {"path, size and time",
         pax(record("path", "a/b") + record("size", "2") + record("mtime", "1")) +
             file("own", "ab"),
         line("a/b", 2, " Thu Jan 01 00:00:01 1970\n"), 0},
        {"other keys are ignored",
         pax(record("comment", "path=x") + record("uid", "7") + path) + entry,
         line("p", 3), 0},
        {"value holding = and a line feed", pax(record("path", "a=b\nc")) + entry,
         line("a=b\nc", 3), 0},
        {"LEN not a number", pax("x5 path=q\n" + path) + entry, line("own", 3), 0},
        {"LEN not followed by a space", pax("10path=qqq\n") + entry, line("own", 3),
         0},
        {"LEN running past the data", pax(path + "99 path=q\n") + entry,
         line("p", 3), 0},
        {"LEN of 20 digits", pax("18446744073709551617 path=q\n") + entry,
         line("own", 3), 0},
        {"LEN too short", pax("3 path=q\n") + entry, line("own", 3), 0},
        {"LEN of the digits and the space only", pax("2 path=q\n") + entry,
         line("own", 3), 0},
        {"no =", pax("9 pathqq\n" + path) + entry, line("own", 3), 0},
        {"no line feed where LEN ends", pax("9 path=qq" + path) + entry,
         line("own", 3), 0},
        {"records before a bad one count",
         pax(path + "7 size\n" + record("mtime", "1")) + entry, line("p", 3), 0},
        {"a NUL in a path ends it", pax(record("path", std::string("ab\0cd", 5))) + entry,
         line("ab", 3), 0},
        {"an empty path is ignored", pax(record("path", "")) + entry,
         line("own", 3), 0},
        {"a path that starts with a NUL is empty", pax(record("path", std::string("\0x", 2))) + entry,
         line("own", 3), 0},
        {"size over 8 GiB", pax(record("size", "10000000000")) + entry,
         line("own", 10000000000) + sjis("ファイルが正しく読み込めません\n"), 1},
        {"size beyond 64 bits saturates", pax(record("size", "99999999999999999999")) + entry,
         line("own", INT64_MAX) + sjis("ファイルが正しく読み込めません\n"), 1},
        // The data block 'abc' is then the next header candidate.
        {"size 0", pax(record("size", "0")) + entry,
         line("own", 0) + line("abc", 0, " Thu Jan 01 00:00:00 1970\n"), 0},
    };
    for (const listing_case& c : cases) check_listing(c);

    // Sizes and times not of their form leave the header's own.
    const char* bad_sizes[] = {"", "-5", "+5", " 5", "5 ", "5.0", "0x10", "5a"};
    for (const char* value : bad_sizes) {
        // The value serves as the case's name too, so a failure shows which one it was. The
        // entry's own size of 3 must stay, and its data be skipped by it.
        check_listing({value, pax(record("size", value)) + entry, line("own", 3), 0});
    }
    // A time may have a sign and a fraction, which a size may not, but the sign stands once and in
    // front, and a dot needs digits on both sides: ".5" and "1." are both refused.
    const char* bad_times[] = {"", "-", "+", ".5", "1.", "1.5.5", "1e3", " 1", "1 ",
                               "--1", "1.-5", "abc"};
    for (const char* value : bad_times) {
        check_listing({value, pax(record("mtime", value)) + entry, line("own", 3), 0});
    }
    // Fractions round down, not toward zero: 1.999999999 shows second 1, while -1.5 becomes -2 and
    // shows 23:59:58. A fraction of zeros takes nothing off, so -1.000 stays -1. Values beyond 64
    // bits stop at the nearest limit, and -9223372036854775807.5 reaches the lowest one by
    // rounding alone.
    struct time_case {
        const char* value;
        const char* shown;
    } times[] = {
        {"1234567890", " Fri Feb 13 23:31:30 2009\n"},
        {"+1", " Thu Jan 01 00:00:01 1970\n"},
        {"1.999999999", " Thu Jan 01 00:00:01 1970\n"},
        {"-1", " Wed Dec 31 23:59:59 1969\n"},
        {"-1.5", " Wed Dec 31 23:59:58 1969\n"},
        {"-1.000", " Wed Dec 31 23:59:59 1969\n"},
        {"-0.5", " Wed Dec 31 23:59:59 1969\n"},
        {"0.0", " Thu Jan 01 00:00:00 1970\n"},
        {"9223372036854775807", " Sun Dec 04 15:30:07 292277026596\n"},
        {"99999999999999999999.5", " Sun Dec 04 15:30:07 292277026596\n"},
        {"-9223372036854775808", " Sun Jan 27 08:29:52 -292277022657\n"},
        {"-9223372036854775807.5", " Sun Jan 27 08:29:52 -292277022657\n"},
        {"-99999999999999999999", " Sun Jan 27 08:29:52 -292277022657\n"},
    };
    for (const time_case& t : times) {
        check_listing({t.value, pax(record("mtime", t.value)) + entry,
                       line("own", 3, t.shown), 0});
    }
}

// The prefix is joined to the name with a slash only under the POSIX magic and a right checksum.
// Names from an L or a pax path are whole already, so no prefix goes in front of them.
TEST(ExtendedHeaders, UstarPrefix) {
    fields prefixed;
    prefixed.prefix = "a/b";
    // Copied from `prefixed`, as is `wrong`, so that each differs from the case that works in a
    // single field.
    fields gnu = prefixed;
    gnu.magic = gnu_magic;
    fields wrong = prefixed;
    wrong.checksum = sum::wrong;
    fields full;
    // 155 and 100 bytes fill prefix and name with no room for a closing NUL. Each must be read by
    // its field's length, or the name would run on into the fields behind it. Joined they make 256
    // bytes.
    full.prefix = std::string(155, 'p');
    const std::string name_100(100, 'n');
    const listing_case cases[] = {
        {"prefix, / and name", file("c", "x", prefixed), line("a/b/c", 1), 0},
        {"a directory", file("d/", "", prefixed), line("a/b/d/", 0), 0},
        {"GNU headers have no prefix", file("c", "x", gnu), line("c", 1), 0},
        {"not a writer's header", file("c", "x", wrong), line("c", 1), 0},
        {"fields filled to the last byte", file(name_100, "", full),
         line(std::string(155, 'p') + "/" + name_100, 0), 0},
        {"an L names the entry", extended('L', "l") + file("c", "x", prefixed),
         line("l", 1), 0},
        {"a path names the entry", pax(record("path", "q")) + file("c", "x", prefixed),
         line("q", 1), 0},
    };
    for (const listing_case& c : cases) check_listing(c);
}

// Names, sizes and times wait until the next real entry, which uses them up. Between headers of
// one kind the later value wins; between kinds the order doesn't count, and a pax path beats an L
// on either side of it.
TEST(ExtendedHeaders, OrderAndCarryOver) {
    const std::string entry = file("own", "abc");
    const std::string own = line("own", 3);
    // Two of these are tar's usual end mark. Here the entry after them is still read, and the L
    // from before them still names it.
    const std::string zero_block(512, '\0');
    // Values merge field by field: with size 1 and mtime 5 in one header and mtime 1 in the next,
    // the entry gets size 1 and time 1. A pending size is for the entry alone. If 5000 were
    // applied to the L header between, the L's data would be read wrong and "own" swallowed with
    // it. Values with no entry to follow are dropped, with status 0.
    const listing_case cases[] = {
        {"L up to its first NUL", extended('L', std::string("ln\0junk", 7)) + entry,
         line("ln", 3), 0},
        {"L without a NUL", extended('L', "ln") + entry, line("ln", 3), 0},
        {"an empty L is ignored", extended('L', std::string("\0x", 2)) + entry, own, 0},
        {"the later L wins", extended('L', "l1") + extended('L', "l2") + entry,
         line("l2", 3), 0},
        {"an empty L leaves the earlier",
         extended('L', "l1") + extended('L', std::string(1, '\0')) + entry,
         line("l1", 3), 0},
        {"the later path wins",
         pax(record("path", "p1")) + pax(record("path", "p2")) + entry, line("p2", 3),
         0},
        {"path wins over a later L",
         pax(record("path", "p")) + extended('L', "l") + entry, line("p", 3), 0},
        {"path wins over an earlier L",
         extended('L', "l") + pax(record("path", "p")) + entry, line("p", 3), 0},
        {"size and time from different headers",
         pax(record("size", "1") + record("mtime", "5")) + pax(record("mtime", "1")) +
             entry,
         line("own", 1, " Thu Jan 01 00:00:01 1970\n"), 0},
        {"K and g between change nothing",
         extended('L', "l") + extended('K', "k") + extended('g', record("path", "g")) +
             entry,
         line("l", 3), 0},
        {"zero blocks between", extended('L', "l") + zero_block + zero_block + entry,
         line("l", 3), 0},
        {"nothing carries past its entry",
         extended('L', "l") + pax(record("size", "1")) + file("own", "a") + entry,
         line("l", 1) + own, 0},
        {"an extended header's own size is its header's",
         pax(record("size", "5000")) + extended('L', "l") + entry, line("l", 5000) +
             sjis("ファイルが正しく読み込めません\n"), 1},
        {"the archive ends after extended headers",
         file("first") + extended('L', "l") + pax(record("path", "p")) + end,
         line("first", 0), 0},
        {"the archive ends in a partial block after them",
         extended('L', "l") + std::string(100, 'x'), "", 0},
    };
    for (const listing_case& c : cases) check_listing(c);
}

// The bound is on the data of one extended header, and 1 MiB itself is still within it. One byte
// more and the whole header is passed over, even where, as with the added line feed, the record in
// front is complete.
TEST(ExtendedHeaders, SizeBound) {
    const std::string entry = file("own", "abc");
    // Two bytes of "m/" and 1048574 more make 1 MiB exactly, so this is the longest L that counts.
    const std::string mib_path = "m/" + std::string(1024 * 1024 - 2, 'm');
    // A record of exactly 1 MiB: "1048576 path=" and a line feed around it.
    const std::string mib_record = record("path", mib_path.substr(0, 1048576 - 14));
    // The cases lie one byte to either side of the bound, so a wrong length here would make them
    // meaningless; the test stops instead.
    ASSERT_EQ(mib_record.size(), 1048576u);
    fields negative;
    negative.name = "././@LongLink";
    negative.type = 'L';
    // Octal 1000 is 512, so this is minus one block. Taken without its sign it would skip the
    // header of "own", and going back by it would read the same block again. As no data, the next
    // block is simply the next header.
    negative.size_field = std::string("-0000001000\0", 12);
    const listing_case cases[] = {
        {"1 MiB of data counts", pax(mib_record) + entry,
         line(mib_path.substr(0, 1048576 - 14), 3), 0},
        {"an L of 1 MiB counts", extended('L', mib_path) + entry, line(mib_path, 3), 0},
        {"beyond 1 MiB is read past", pax(mib_record + "\n") + entry, line("own", 3), 0},
        {"an L beyond 1 MiB too", extended('L', mib_path + "x") + entry, line("own", 3),
         0},
        {"a negative size owns no data", header(negative) + entry, line("own", 3), 0},
    };
    for (const listing_case& c : cases) check_listing(c);
}

TEST(ExtendedHeaders, OversizedPaxNeverLeavesDataWrittenUnderTheStoredName) {
    // Beyond 1 MiB a pax header is read past; where it held the entry's
    // sparse map or size (its data cannot then be read right), x stops with
    // the read error before anything is made. Its key may straddle the pieces
    // the header is read in (1 MiB less the 15 bytes kept from the piece
    // before: the key below spans the first boundary).
    const std::string filler = record("comment", std::string(1024 * 1024, 'c'));
    // This record is 1048553 bytes long, and "22 " comes before the next key, which thus lies at
    // 1048556 to 1048569. The first piece ends at 1048561, five bytes into it. That record ends at
    // 1048575, one short of 1 MiB, so the case needs the "over" record to pass the bound at all.
    const std::string straddling = record("comment", std::string(1048576 - 40, 'c'));
    const std::string sparse_map = record("GNU.sparse.map", "0,3");
    const struct {
        const char* what;
        std::string archive;
        bool refused;
    } cases[] = {
        {"a sparse map", pax(filler + sparse_map + record("GNU.sparse.size", "9")) +
                             file("GNUSparseFile.0/s", "abc"), true},
        {"a size", pax(filler + record("size", "3")) + file("own", "abc"), true},
        {"a sparse key across pieces",
         pax(straddling + record("GNU.sparse.map", "0,3") + record("comment", "over")) +
             file("own", "abc"),
         true},
        {"nothing of the data's layout", pax(filler + record("path", "p")) +
                                             file("own", "abc"), false},
    };
    for (const auto& c : cases) {
        fake::reset().archive = c.archive + end;
        EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), c.refused ? 1 : 0) << c.what;
        if (c.refused) {
            EXPECT_TRUE(fake::current().files.empty()) << c.what;
            const std::string& out = fake::current().output;
            const std::string error = sjis("ファイル読み込みでエラーが発生しました\n");
            // The sizes are unsigned: with output shorter than the message the subtraction below
            // would wrap, so this must stop the test first.
            ASSERT_GE(out.size(), error.size()) << c.what;
            EXPECT_EQ(out.substr(out.size() - error.size()), error) << c.what;
        } else {
            // The path "p" was in the header that was passed over, so the file is made under its
            // stored name. That is allowed, as its data is read right all the same.
            EXPECT_EQ(fake::current().files, (std::map<std::string, std::string>{{"own", "abc"}}))
                << c.what;
        }
    }
}

TEST(ExtendedHeaders, CutInsideAnExtendedHeader) {
    // A header block and 600 bytes padded to two blocks, 1536 in all. Keeping 1024 loses the
    // second data block; 700 and 513 leave 188 bytes and one byte of the first.
    const std::string whole = pax(std::string(600, 'r'));
    // Its data cut after one block, and inside its first block.
    for (std::size_t keep : {1024u, 700u, 513u}) {
        check_listing({"cut", file("first") + whole.substr(0, keep),
                       line("first", 0) + sjis("ファイルが正しく読み込めません\n"), 1});
    }
    fake::reset().archive = whole + file("own");
    // Set after reset, which would clear it. 600 is 88 bytes past the 512-byte header, so the
    // error falls in the extended data. It gives the read error's message, not the one for an
    // archive cut short.
    fake::current().read_error_at = 600;
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    EXPECT_EQ(fake::current().output, sjis("ファイル読み込みでエラーが発生しました\n"));
}

// Four entries in one archive, so that a name, size or encoding left over from one would show in
// the next. The last can't be created on purpose, which is why the status is 1 though the others
// are written.
TEST(ExtendedHeaders, ExtractionUsesTheNameSizeAndEncoding) {
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本 in UTF-8
    fake::reset().archive =
        pax(record("path", japanese + "/")) + file("d/") +
        pax(record("path", japanese + "/" + long_name) + record("size", "2")) +
        file("f", "abc") +
        pax(record("hdrcharset", "BINARY") + record("path", "bin")) + file("b", "x") +
        extended('L', "gnu/" + long_name) + file("g", "y");
    fake::current().refuse_create = {"gnu/" + long_name};
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    // Messages show names with backslashes. Index 4 is the slash in "long/", and the one after
    // "gnu" is written out, so both are turned.
    const std::string shown = "gnu\\" + std::string(long_name).replace(4, 1, "\\");
    EXPECT_EQ(fake::current().output,
              line(japanese + "/", 0) + line(japanese + "/" + long_name, 2) +
                  line("bin", 1) + line("gnu/" + long_name, 1) +
                  sjis("ファイルが作成できません：") + shown + "\n");
    EXPECT_EQ(fake::current().directories, std::set<std::string>{japanese});
    // The pax size of 2 cuts "abc" short. Either size takes one data block, so the next header is
    // found where it should be.
    EXPECT_EQ(fake::current().files[japanese + "/" + long_name], "ab");
    EXPECT_EQ(fake::current().files["bin"], "x");
    // Only the pax paths without hdrcharset=BINARY are UTF-8.
    EXPECT_EQ(fake::current().utf8_paths,
              (std::set<std::string>{japanese, japanese + "/" + long_name}));
    // The host strings together what was put out as UTF-8, with nothing between: the first slash
    // ends the directory's name, then the file's begins. "bin" and the GNU name are not in it.
    EXPECT_EQ(fake::current().utf8_output, japanese + "/" + japanese + "/" + long_name);

    // A message names a UTF-8 name as UTF-8, and '..' is refused in any name.
    fake::reset().archive = pax(record("path", japanese + "/../x")) + file("f", "a");
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    // The entry's line comes before the refusal, so the name is shown twice, with slashes in the
    // line and backslashes in the message. The UTF-8 output below holds both.
    EXPECT_EQ(fake::current().output,
              line(japanese + "/../x", 1) +
                  sjis("カレントディレクトリの外には展開できません：") + japanese +
                  "\\..\\x\n");
    EXPECT_EQ(fake::current().utf8_output,
              japanese + "/../x" + japanese + "\\..\\x");
}

// Linux and macOS writers (GNU tar's default, git archive) store names as
// their UTF-8 bytes: a name outside a pax path that is UTF-8 and not plain
// ASCII is read as UTF-8, also where a pax header of the entry says BINARY
// (bsdtar in a C locale marks its UTF-8 names so).
TEST(ExtendedHeaders, NamesThatAreUtf8BeyondAscii) {
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e";  // 日本/語 in UTF-8
    // The refused names each break one rule of UTF-8: 0x95 can't start a character, c0 af is a
    // slash in two bytes, ed a0 80 is U+D800, f4 90 80 80 is U+110000, and e6 97 lacks its third
    // byte. They are listed byte for byte as stored. Literals are split before a "b" because it
    // would be read as part of the hex escape.
    const struct {
        const char* what;
        std::string archive;
        std::string name;
        bool utf8;
    } cases[] = {
        {"UTF-8 in the name field", file(japanese), japanese, true},
        {"UTF-8 in a GNU long name", extended('L', japanese + long_name) + file("x"),
         japanese + long_name, true},
        {"UTF-8 in the prefix", file("f", "", {.prefix = japanese}), japanese + "/f", true},
        {"marked BINARY without a path", pax(record("hdrcharset", "BINARY")) + file(japanese),
         japanese, true},
        {"marked BINARY in a path", pax(record("hdrcharset", "BINARY") + record("path", japanese)) +
         file("x"), japanese, true},
        {"ASCII", file("plain/name.txt"), "plain/name.txt", false},
        {"Shift_JIS", file("\x95\x5c.txt"), "\x95\x5c.txt", false},
        {"overlong slash", file("a\xc0\xaf" "b"), "a\xc0\xaf" "b", false},
        {"surrogate", file("\xed\xa0\x80"), "\xed\xa0\x80", false},
        {"above U+10FFFF", file("\xf4\x90\x80\x80"), "\xf4\x90\x80\x80", false},
        {"cut off at the end", file("\xe6\x97"), "\xe6\x97", false},
    };
    for (const auto& c : cases) {
        check_listing({c.what, c.archive + end, line(c.name, 0), 0});
        // check_listing has reset the host, so this is the output of the one case. An empty string
        // means that the name was put out, but not as UTF-8.
        EXPECT_EQ(fake::current().utf8_output, c.utf8 ? c.name : "") << c.what;
    }
}

}  // namespace
