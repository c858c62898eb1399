// Names: which encoding an archive's names are read in (each name's bytes,
// and the names before it), and the names Windows cannot hold mapped to
// ones it can.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/name_encoding.h"
#include "common/windows_name.h"
#include "tests/fake_platform.h"
#include "tests/tar_builder.h"

namespace {

using platform::name_encoding;
using namespace test_tar;

constexpr auto native = name_encoding::native;
constexpr auto utf8 = name_encoding::utf8;
constexpr auto sjis = name_encoding::shift_jis;
constexpr auto euc = name_encoding::euc_jp;

struct named {
    std::string bytes;
    bool declared;  // a pax path without hdrcharset=BINARY
    name_encoding expected;
};

// Each case is one archive's names in order, with what each is read as.
TEST(NameEncoding, EachNameByItsBytesAndTheNamesBefore) {
    // Readable text, then how it is stored.
    const std::string yuki = "\xd5\xb7.txt";             // ﾕｷ.txt in Shift_JIS
    const std::string tesuto = "\xc3\xbd\xc4.TXT";       // ﾃｽﾄ.TXT
    const std::string tesu = "\xc3\xbd.txt";             // ﾃｽ.txt
    const std::string folder =                           // 日本語フォルダ in UTF-8
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x95\xe3\x82\xa9\xe3\x83\xab\xe3\x83\x80";
    const std::string ai = "\xe3\x81\x82\xe3\x81\x84";  // あい in UTF-8; three kanji in Shift_JIS
    const std::string nihongo = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // 日本語, UTF-8 only
    const std::string cafe = "caf\xc3\xa9.txt";          // café.txt in UTF-8
    const std::string fail = "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt";  // файл.txt
    const std::string greek = "\xce\xb1\xce\xb2\xce\xb3";             // αβγ
    const std::string touna = "\xc4\xb3\xc5\xb6";        // ﾄｳﾅｶ: ĳŶ as UTF-8
    const std::string katakana = "\xa5\xab\xa5\xbf\xa5\xab\xa5\xca.txt";  // カタカナ.txt in EUC-JP
    const std::string kanji = "\xb4\xc1\xbb\xfa.txt";    // 漢字.txt in EUC-JP only
    const std::string shashin = "\xbc\xcc\xbf\xbf.jpg";  // 写真.jpg in EUC-JP; ｼﾌｿｿ in Shift_JIS
    const std::string hyou = "\x95\x5c.txt";             // 表.txt, Shift_JIS only
    const struct {
        const char* what;
        std::vector<named> names;
    } cases[] = {
        {"plain ASCII says nothing", {{"readme.txt", false, native}, {yuki, false, sjis}}},
        {"fits none: its bytes", {{"lone\x81", false, native}, {"\x80.txt", false, native},
                                  {"\xa0", false, native}, {"\xfd\xfe", false, native}}},
        {"fits one", {{tesuto, false, sjis}, {kanji, false, euc}, {nihongo, false, utf8},
                      {fail, false, utf8}, {hyou, false, sjis}}},
        // Before any evidence: half-width katakana stay Shift_JIS, UTF-8
        // with CJK or words of letters stays UTF-8, EUC-JP kana are EUC-JP.
        {"half-width kana before evidence", {{yuki, false, sjis}}},
        {"a lone Latin letter is kana", {{tesu, false, sjis}}},
        {"Latin letters without ASCII are kana", {{touna, false, sjis}}},
        {"UTF-8 with CJK", {{ai, false, utf8}, {folder, false, utf8}}},
        {"UTF-8 words", {{cafe, false, utf8}}},
        {"Greek words", {{greek, false, utf8}}},
        {"EUC-JP kana", {{katakana, false, euc}}},
        {"EUC-JP kanji alone read as kana", {{shashin, false, sjis}}},
        // Evidence: the encoding the most names before fitted alone.
        {"after EUC-JP", {{kanji, false, euc}, {shashin, false, euc}, {yuki, false, euc}}},
        {"after UTF-8", {{nihongo, false, utf8}, {yuki, false, utf8}, {tesu, false, utf8}}},
        // (日本語フォルダ ends in 0x80 read as Shift_JIS, which is none.)
        {"after Shift_JIS", {{hyou, false, sjis}, {katakana, false, sjis}, {cafe, false, sjis},
                             {ai, false, sjis}, {folder, false, utf8}}},
        {"the most names win", {{hyou, false, sjis}, {kanji, false, euc}, {tesuto, false, sjis},
                                {shashin, false, sjis}}},
        {"a tie goes by the bytes", {{hyou, false, sjis}, {kanji, false, euc},
                                     {katakana, false, euc}, {shashin, false, sjis}}},
        {"evidence only among the fits", {{kanji, false, euc}, {folder, false, utf8}}},
        // A pax path is UTF-8 when it is; it counts as evidence.
        {"declared", {{"\xd5\xb7", true, utf8}, {yuki, false, utf8}}},
        {"declared but no UTF-8", {{hyou, true, sjis}, {"\x95", true, native}}},
    };
    for (const auto& c : cases) {
        platform::name_evidence evidence;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            const named& n = c.names[i];
            EXPECT_EQ(platform::read_name_encoding(evidence, n.bytes.data(), n.bytes.size(),
                                                   n.declared),
                      n.expected)
                << c.what << ", name " << i;
        }
    }
}

// The tables of defined codes against the C library's own converters, code
// by code: a name the rule reads as Shift_JIS or EUC-JP converts on the
// host, and one that converts is read so. (The C library takes the single
// bytes 80-8D and 90-9F as EUC-JP controls, and JIS X 0212 after 8F, which
// the rule leaves out: Windows does not read them.)
bool converts(iconv_t converter, const std::string& bytes) {
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    char out[16];
    char* in = const_cast<char*>(bytes.data());
    std::size_t left = bytes.size();
    char* put = out;
    std::size_t room = sizeof out;
    return iconv(converter, &in, &left, &put, &room) != static_cast<std::size_t>(-1) &&
           left == 0;
}

TEST(NameEncoding, CodeTablesMatchTheConverters) {
    const iconv_t cp932 = iconv_open("UTF-8", "CP932");
    const iconv_t euc_jp = iconv_open("UTF-8", "EUC-JP");
    ASSERT_NE(cp932, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(euc_jp, reinterpret_cast<iconv_t>(-1));
    int mismatches = 0;
    for (int first = 0x80; first <= 0xFF; ++first) {
        const std::string one(1, static_cast<char>(first));
        if (platform::is_shift_jis(one.data(), 1) != converts(cp932, one)) ++mismatches;
        for (int second = 0; second <= 0xFF; ++second) {
            const std::string two{static_cast<char>(first), static_cast<char>(second)};
            if (platform::is_shift_jis(two.data(), 2) != converts(cp932, two)) {
                ADD_FAILURE() << "Shift_JIS " << std::hex << first << " " << second;
                ++mismatches;
            }
            const bool euc_single = (first >= 0x80 && first <= 0x8D) ||
                                    (first >= 0x90 && first <= 0x9F);
            if (!euc_single && first != 0x8F &&
                platform::is_euc_jp(two.data(), 2) != converts(euc_jp, two)) {
                ADD_FAILURE() << "EUC-JP " << std::hex << first << " " << second;
                ++mismatches;
            }
        }
        if (mismatches > 20) break;
    }
    EXPECT_EQ(mismatches, 0);
    iconv_close(cp932);
    iconv_close(euc_jp);
}

// Through the walk: names and link targets in the archive's order, the
// evidence afresh for each archive.
TEST(NameEncoding, TheWalkReadsEachArchiveByItsOwnNames) {
    const std::string kanji = "\xb4\xc1\xbb\xfa";      // 漢字 in EUC-JP
    const std::string katakana = "\xa5\xab\xa5\xbf";   // カタ in EUC-JP (also Shift_JIS)
    const std::string shashin = "\xbc\xcc\xbf\xbf";    // 写真 in EUC-JP (also Shift_JIS)
    fake::reset().archive = file(kanji + "/") + file(kanji + "/" + shashin, "a") +
                            file(katakana, "", {.type = '1', .link = kanji + "/" + shashin}) +
                            end;
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 0);
    EXPECT_EQ(fake::current().encodings,
              (std::map<std::string, name_encoding>{{kanji, euc},
                                                    {kanji + "/" + shashin, euc},
                                                    {katakana, euc}}));
    EXPECT_EQ(fake::current().hard_links[katakana], kanji + "/" + shashin);
    // Without the kanji before it, the same name reads as half-width kana.
    fake::reset().archive = file(shashin, "b") + end;
    EXPECT_EQ(fake::run({"ulbo", "x", "a.tar"}), 0);
    EXPECT_EQ(fake::current().encodings, (std::map<std::string, name_encoding>{{shashin, sjis}}));
}

std::wstring mapped(std::wstring name, std::size_t capacity = 64) {
    name.resize(capacity, L'\0');
    if (!platform::map_to_windows_name(name.data(), capacity)) return L"(too long)";
    return name.c_str();
}

TEST(WindowsNames, UnholdableComponentsAreMapped) {
    const struct {
        const wchar_t* stored;
        const wchar_t* restored;
    } cases[] = {
        {L"plain\\name.txt", L"plain\\name.txt"},
        {L"logs\\app-2024-01-01T12:00:00.log", L"logs\\app-2024-01-01T12_00_00.log"},
        {L"a<b>c\"d|e?f*g", L"a_b_c_d_e_f_g"},
        {L"Icon\r", L"Icon_"},
        {L"tab\there\x1f", L"tab_here_"},
        {L"foo.", L"foo._"},
        {L"foo ", L"foo _"},
        {L"d.\\x", L"d._\\x"},
        {L"...", L"..._"},
        {L".. ", L".. _"},
        {L"CON", L"CON_"},
        {L"aux.c", L"aux_.c"},
        {L"con.h", L"con_.h"},
        {L"d\\Nul.tar.gz", L"d\\Nul_.tar.gz"},
        {L"com1", L"com1_"},
        {L"LPT9.txt", L"LPT9_.txt"},
        {L"COM\u00b9", L"COM\u00b9_"},
        {L"conout$", L"conout$_"},
        {L"CON .txt", L"CON_ .txt"},
        {L"prn.", L"prn_._"},
        {L"aux:1", L"aux_1"},
        // Not devices: more letters, another digit place.
        {L"console", L"console"},
        {L"com10", L"com10"},
        {L"auxiliary.c", L"auxiliary.c"},
        {L"xcon", L"xcon"},
        // The confinement's own business.
        {L".\\..\\a", L".\\..\\a"},
        {L"a\\\\b\\", L"a\\\\b\\"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mapped(c.stored), c.restored) << "stored as " << testing::PrintToString(
                                                       std::wstring(c.stored));
    }
    // No room for the added "_": the name cannot be had.
    EXPECT_EQ(mapped(L"foo.", 5), L"(too long)");
    EXPECT_EQ(mapped(L"foo.", 6), L"foo._");
}

}  // namespace
