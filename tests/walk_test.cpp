// Both commands run in-process against the memory host: what reaches standard
// output, in which order, with which status, and what extraction creates.
#include <gtest/gtest.h>

#include <string>

#include "tests/fake_platform.h"
#include "tests/tar_builder.h"

namespace {

using fake::sjis;

// The whole expected text, compared byte for byte with what the run printed. The wrong-count test
// expects it alone, the others after an error message.
std::string usage() {
    return sjis("   使い方 : ulbo <command> <file>\n"
                "<command> : t ... 内容の表示\n"
                "          : x ... 復元\n"
                "   <file> : tarファイルを１つだけ指定\n");
}

// A hand-made header: only the fields ulbo reads are filled, the checksum
// left as spaces, no type flag, "ustar" without its version.
std::string header(const std::string& name, const std::string& size_field,
                   const std::string& mtime_field = "04764723015") {
    // The size field must be at most 12 characters, since the NUL fill is 12 minus its length and
    // an unsigned result below zero would ask for a huge string. Padded like this the field is
    // never empty, so the builder writes it as given and ignores its numeric size, which lets a
    // test pass "-1000".
    test_tar::fields f;
    f.name = name;
    // The field as given, the rest of its 12 bytes NUL.
    f.size_field = size_field + std::string(12 - size_field.size(), '\0');
    f.mtime = mtime_field;
    f.type = '\0';
    f.magic = "ustar";
    f.checksum = test_tar::sum::spaces;
    return test_tar::header(f);
}

// Eleven digits leave the twelfth byte of the field for a NUL: 700 gives "00000001274".
std::string octal(long long value) { return test_tar::octal(value, 11); }

// Content filled up with NULs to whole blocks: data(700, 'c') is 700 letters and 324 NULs, 1024
// bytes. Tests that need a cut inside a block take a substr of it.
std::string data(std::size_t size, char fill) {
    return test_tar::padded(std::string(size, fill));
}

const std::string zero_block(512, '\0');

using test_tar::when;

// Returns the exit status; the output stays in fake::current() until the next reset. A test that
// sets a read error or a time zone does the steps itself, because the setting has to go between
// the reset and the run.
int list(const std::string& archive) {
    fake::reset().archive = archive;
    return fake::run({"ulbo", "t", "a.tar"});
}

TEST(Arguments, WrongCountShowsUsageWithStatusZero) {
    // The first list spells out its type because nested braces alone give the loop nothing to
    // deduce from; the others convert to it.
    for (std::initializer_list<const char*> args :
         {std::initializer_list<const char*>{"ulbo"}, {"ulbo", "t"},
          {"ulbo", "t", "a.tar", "b.tar"}}) {
        fake::reset();
        EXPECT_EQ(fake::run(args), 0);
        EXPECT_EQ(fake::current().output, usage());
    }
}

TEST(Arguments, UnknownLetterIsRefusedBeforeTheArchiveIsOpened) {
    for (const char* command : {"a", "", "-t", "v"}) {
        // With no archive on the host, a command that opened it before checking the letter would
        // print the cannot-open message instead of the one expected here.
        fake::reset().archive_exists = false;
        EXPECT_EQ(fake::run({"ulbo", command, "a.tar"}), 1) << command;
        EXPECT_EQ(fake::current().output,
                  sjis("オプションの指定が違います\n") + usage())
            << command;
    }
}

TEST(Arguments, OnlyTheFirstLetterCounts) {
    const struct {
        const char* command;
        bool extracts;
    } cases[] = {{"t", false}, {"T", false}, {"tf", false}, {"Tx", false},
                 {"x", true},  {"X", true},  {"xv", true},  {"Xt", true}};
    for (const auto& c : cases) {
        fake::reset().archive = header("f", octal(1)) + data(1, 'f') + zero_block;
        EXPECT_EQ(fake::run({"ulbo", c.command, "a.tar"}), 0) << c.command;
        EXPECT_EQ(fake::current().output, "f 1" + when) << c.command;
        // Listing and extraction print the same line for this entry, so only the created file
        // tells which of the two ran.
        EXPECT_EQ(fake::current().files.count("f"), c.extracts ? 1u : 0u) << c.command;
    }
}

TEST(Listing, MissingArchiveNamesItThenUsage) {
    fake::reset().archive_exists = false;
    EXPECT_EQ(fake::run({"ulbo", "t", "No Such.TAR"}), 1);
    EXPECT_EQ(fake::current().output,
              sjis("指定ファイルがオープンできません：") + "No Such.TAR\n" +
                  usage());
}

TEST(Listing, EmptyAndAllZeroArchivesPrintNothing) {
    EXPECT_EQ(list(""), 0);
    EXPECT_EQ(fake::current().output, "");
    EXPECT_EQ(list(zero_block + zero_block + zero_block), 0);
    EXPECT_EQ(fake::current().output, "");
}

TEST(Listing, DataBlocksAreSkippedByTheSize) {
    // Each entry is followed by a header named "next": it is only listed if
    // exactly ceil(size / 512) blocks were skipped.
    struct size_case {
        // The size written in the header, and the number of data blocks it must cause to be
        // skipped: 513 needs 2, 512 just 1.
        long long size;
        std::size_t blocks;
    } cases[] = {{0, 0}, {1, 1}, {511, 1}, {512, 1}, {513, 2}, {1000, 2}};
    for (const size_case& c : cases) {
        // The data is 'x' up to the end of its last block, without NUL padding. Skipping one block
        // too few would take a block of 'x' for a header, and one too many would pass over "next".
        const std::string archive = header("f", octal(c.size)) +
                                    data(c.blocks * 512, 'x') +
                                    header("next", octal(0)) + zero_block;
        EXPECT_EQ(list(archive), 0) << c.size;
        EXPECT_EQ(fake::current().output,
                  "f " + std::to_string(c.size) + when + "next 0" + when)
            << c.size;
    }
}

TEST(Listing, NegativeSizeSkipsNothing) {
    // The field is read as octal with a sign, so "-1000" is listed as -512. The header of "next"
    // follows directly and is still found, so a negative size must not move the position either
    // way.
    EXPECT_EQ(list(header("f", "-1000") + header("next", octal(0))), 0);
    EXPECT_EQ(fake::current().output, "f -512" + when + "next 0" + when);
}

TEST(Listing, DirectoriesAreSkippedByTheirSizeToo) {
    // The 512 bytes counted for "d/" are the header block of "hidden", which is therefore passed
    // over. Extraction treats the same layout differently, see DirectoryEntryReadsNoData.
    EXPECT_EQ(list(header("d/", octal(512)) + header("hidden", octal(0)) +
                   header("next", octal(0))),
              0);
    EXPECT_EQ(fake::current().output, "d/ 512" + when + "next 0" + when);
}

TEST(Listing, NameOfExactlyHundredBytes) {
    // A name this long fills its field with no NUL after it, and the next byte is the first digit
    // of the mode. Reading on to a NUL would list the mode as part of the name.
    const std::string name(100, 'n');
    EXPECT_EQ(list(header(name, octal(0))), 0);
    EXPECT_EQ(fake::current().output, name + " 0" + when);
}

TEST(Listing, NamesPassThroughByteForByte) {
    // The second byte of the Shift_JIS character is 0x5C, the code of the backslash. Listing must
    // change neither that byte, nor the real backslash, nor the slash.
    const std::string name = "\x95\x5c/\xe8\xa1\xa8\\x";  // Shift_JIS 表, UTF-8 表, "\"
    EXPECT_EQ(list(header(name, octal(0))), 0);
    EXPECT_EQ(fake::current().output, name + " 0" + when);
}

TEST(Listing, PartialLastBlockEndsSilently) {
    // 1000 bytes: a header of an empty file, then 488 more bytes.
    EXPECT_EQ(list(header("empty", octal(0)) + std::string(488, 'z')), 0);
    EXPECT_EQ(fake::current().output, "empty 0" + when);
}

TEST(Listing, ArchiveCutInsideDataIsTruncated) {
    // "big" announces 1024 bytes but only 600 follow, one full block and 88 bytes. Its line is
    // still expected, as an entry is printed before its data is skipped.
    EXPECT_EQ(list(header("a", octal(5)) + data(5, 'a') + header("big", octal(1024)) +
                   data(600, 'b').substr(0, 600)),
              1);
    EXPECT_EQ(fake::current().output,
              "a 5" + when + "big 1024" + when + sjis("ファイルが正しく読み込めません\n"));
}

TEST(Listing, ReadErrorsAreToldFromTheEnd) {
    const std::string archive = header("a", octal(600)) + data(600, 'a') +
                                header("b", octal(0)) + zero_block;
    // Failing inside a's data: a's line, then the error.
    fake::reset().archive = archive;
    // Offset 700 lies in the first data block of a, which spans 512 to 1023.
    fake::current().read_error_at = 700;
    EXPECT_EQ(fake::run({"ulbo", "t", "a.tar"}), 1);
    EXPECT_EQ(fake::current().output,
              "a 600" + when + sjis("ファイル読み込みでエラーが発生しました\n"));

    // Failing where the next header should be: after a's line.
    fake::reset().archive = archive;
    // Offset 2058 lies in the zero block: a's header and two data blocks, then b's header, fill
    // the first 2048 bytes. Both entries are listed before the error.
    fake::current().read_error_at = 4 * 512 + 10;
    EXPECT_EQ(fake::run({"ulbo", "t", "a.tar"}), 1);
    EXPECT_EQ(fake::current().output, "a 600" + when + "b 0" + when +
                                          sjis("ファイル読み込みでエラーが発生しました\n"));
}

TEST(Listing, TimeFollowsTz) {
    // The sign in TZ counts hours west of UTC, so "JST-9" is nine hours ahead (14:07 becomes
    // 23:07) and "EST5" five behind (09:07). A null pointer leaves the variable unset.
    struct tz_case {
        const char* tz;
        const char* expected;
    } cases[] = {
        {nullptr, " Tue Mar 05 14:07:09 1991\n"},
        {"", " Tue Mar 05 14:07:09 1991\n"},
        {"JST-9", " Tue Mar 05 23:07:09 1991\n"},
        {"EST5", " Tue Mar 05 09:07:09 1991\n"},
    };
    for (const tz_case& c : cases) {
        fake::reset().archive = header("f", octal(0));
        fake::current().tz = c.tz;
        EXPECT_EQ(fake::run({"ulbo", "t", "a.tar"}), 0);
        EXPECT_EQ(fake::current().output, std::string("f 0") + c.expected)
            << (c.tz == nullptr ? "unset" : c.tz);
    }
}

int extract(const std::string& archive) {
    fake::reset().archive = archive;
    return fake::run({"ulbo", "x", "a.tar"});
}

TEST(Extraction, RoadOfOneRun) {
    const std::string content = data(700, 'c').substr(0, 700);
    EXPECT_EQ(extract(header("src/", octal(0)) + header("src/main.c", octal(700)) +
                      data(700, 'c') + zero_block + zero_block),
              0);
    EXPECT_EQ(fake::current().output, "src/ 0" + when + "src/main.c 700" + when);
    EXPECT_EQ(fake::current().directories, std::set<std::string>{"src"});
    ASSERT_EQ(fake::current().files.count("src/main.c"), 1u);
    // Only the 700 bytes of the size are written; the 324 NULs that fill up the second block must
    // not reach the file.
    EXPECT_EQ(fake::current().files["src/main.c"], std::string(700, 'c'));
}

TEST(Extraction, DirectoryEntryReadsNoData) {
    // The block after a directory's header is the next header candidate,
    // whatever the directory's size says.
    EXPECT_EQ(extract(header("d/", octal(512)) + header("d/f", octal(1)) +
                      data(1, 'f')),
              0);
    EXPECT_EQ(fake::current().output, "d/ 512" + when + "d/f 1" + when);
    EXPECT_EQ(fake::current().files["d/f"], "f");
}

TEST(Extraction, MessagesNameTheDosForm) {
    fake::reset().archive = header("docs/readme.txt", octal(700)) + data(700, 'r');
    // The host knows the path with slashes, while the message shows it with backslashes. The
    // listed line keeps the name as the archive has it.
    fake::current().refuse_create = {"docs/readme.txt"};
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    EXPECT_EQ(fake::current().output,
              "docs/readme.txt 700" + when +
                  sjis("ファイルが作成できません：") + "docs\\readme.txt\n");
}

TEST(Extraction, LeadingSeparatorsAreDropped) {
    // The names "/" and "//" have nothing left once their separators are dropped; they must create
    // nothing and still leave the status 0.
    EXPECT_EQ(extract(header("/etc/", octal(0)) + header("//etc/x", octal(1)) +
                      data(1, 'x') + header("/", octal(0)) + header("//", octal(0))),
              0);
    EXPECT_EQ(fake::current().directories, std::set<std::string>{"etc"});
    EXPECT_EQ(fake::current().files.size(), 1u);
    EXPECT_EQ(fake::current().files["etc/x"], "x");
}

TEST(Extraction, ParentComponentsAreRefused) {
    struct unsafe_case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"../x", "..\\x"},
        {"a/../../x", "a\\..\\..\\x"},
        {"..", ".."},
        {"../", ".."},
        {"/../x", "..\\x"},
        {"a/..", "a\\.."},
    };
    // Any component that is exactly ".." is refused, even in "a/..", which would not leave the
    // current directory. The message shows the name after leading and trailing separators are
    // dropped: "/../x" becomes "..\x" and "../" becomes "..".
    for (const unsafe_case& c : cases) {
        EXPECT_EQ(extract(header("ok", octal(2)) + data(2, 'o') +
                          header(c.name, octal(1)) + data(1, 'u') +
                          header("later", octal(0))),
                  1)
            << c.name;
        // The refused entry's own line comes first, then the message, and the run stops there:
        // "later" is not listed. The file "ok" from before stays.
        EXPECT_EQ(fake::current().output,
                  "ok 2" + when + c.name + " 1" + when +
                      sjis("カレントディレクトリの外には展開できません：") + c.shown +
                      "\n")
            << c.name;
        EXPECT_EQ(fake::current().files.size(), 1u) << c.name;
        // No directory "a" may be left by "a/../../x", so the name has to be checked before any
        // parent directory is made.
        EXPECT_TRUE(fake::current().directories.empty()) << c.name;
    }
}

TEST(Extraction, DotsInsideNamesAreOrdinary) {
    EXPECT_EQ(extract(header("..foo", octal(1)) + data(1, 'a') +
                      header("foo..", octal(1)) + data(1, 'b') +
                      header("a/...", octal(1)) + data(1, 'c')),
              0);
    EXPECT_EQ(fake::current().files.size(), 3u);
    EXPECT_EQ(fake::current().files["a/..."], "c");
}

TEST(Extraction, ShortWriteNamesTheFile) {
    fake::reset().archive = header("d/big", octal(2000)) + data(2000, 'b');
    // Room for half of the 2000 bytes. The part that fitted stays in the file; it is not removed
    // after the failure.
    fake::current().disk_space = 1000;
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    EXPECT_EQ(fake::current().output,
              "d/big 2000" + when + sjis("ファイルに正しく書き込めません：") + "d\\big\n");
    EXPECT_EQ(fake::current().files["d/big"], std::string(1000, 'b'));
}

TEST(Extraction, CloseFailureNamesTheFile) {
    fake::reset().archive = header("f", octal(3)) + data(3, 'f') + header("g", octal(0));
    fake::current().fail_close = true;
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 1);
    EXPECT_EQ(fake::current().output,
              "f 3" + when + sjis("ファイルのクローズに失敗しました：") + "f\n");
    // A failed close ends the run, so g is neither listed nor created.
    EXPECT_EQ(fake::current().files.count("g"), 0u);
}

TEST(Extraction, TruncatedDataKeepsWhatWasWritten) {
    // Two of the four announced blocks are there, so the archive ends exactly between blocks. That
    // still counts as truncated, unlike an end where a header is expected.
    EXPECT_EQ(extract(header("f", octal(2048)) + data(1024, 'f')), 1);
    EXPECT_EQ(fake::current().output,
              "f 2048" + when + sjis("ファイルが正しく読み込めません\n"));
    EXPECT_EQ(fake::current().files["f"], std::string(1024, 'f'));
}

}  // namespace
