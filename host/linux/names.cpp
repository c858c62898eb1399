// The POSIX host: the name a path from the archive has on disk, and the form
// a terminal shows a name in.
//
// A UTF-8 system shows a Shift_JIS name, as DOS and Windows in Japan store
// them, or an EUC-JP one, as older Japanese Unix systems did, as garbage in
// every program. So in a UTF-8 locale a name read as either (the archive
// decides which, common/name_encoding.h) takes its UTF-8 form, on disk and
// on a terminal; every other name, and every name in any other locale, keeps
// its bytes as stored. Only "/" separates on this host, and it is never part
// of a Shift_JIS or EUC-JP character, so the conversion keeps the components
// as they are: the 0x5C second byte of 表 stays inside its character.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdint>
#include <cstring>

#include "host/linux/host.h"

namespace platform {

namespace {

const iconv_t no_conversion = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));

bool locale_is_utf8 = false;
bool locale_known = false;
iconv_t from_cp932 = no_conversion;
iconv_t from_euc_jp = no_conversion;

// A name is at most 1 MiB; its UTF-8 form at most three times that (a
// half-width katakana of one byte takes three), with a NUL. Two forms are
// held at once (a link and its target), so there are two buffers, static
// as names are large.
constexpr std::size_t stored_name_limit = 1024 * 1024;
constexpr std::size_t disk_capacity = 3 * stored_name_limit + 1;
char disk_forms[2][disk_capacity];
int next_form = 0;

// Asked when first needed: loading the locale and the converter costs more
// than listing a large archive of plain names, which never needs them.
void know_locale() {
    if (locale_known) return;
    locale_known = true;
    // The same test that makes a terminal's texts UTF-8 (LC_ALL, LC_CTYPE,
    // LANG, as usual). The locale is put back to "C" afterwards, so that
    // nothing else in the run depends on it.
    locale_is_utf8 = ::setlocale(LC_CTYPE, "") != nullptr &&
                     std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    ::setlocale(LC_CTYPE, "C");
    // Without the C library's CP932, every name keeps its bytes. Opened
    // once, however often a run starts in the process.
    if (locale_is_utf8 && from_cp932 == no_conversion) {
        from_cp932 = ::iconv_open("UTF-8", "CP932");
    }
    if (locale_is_utf8 && from_euc_jp == no_conversion) {
        from_euc_jp = ::iconv_open("UTF-8", "EUC-JP");
    }
}

}  // namespace

void start_names() { locale_known = false; }

bool utf8_locale() {
    know_locale();
    return locale_is_utf8;
}

std::size_t utf8_form(const char* bytes, std::size_t count, name_encoding encoding, char* out,
                      std::size_t capacity) {
    if (encoding != name_encoding::shift_jis && encoding != name_encoding::euc_jp) {
        return no_utf8_form;
    }
    know_locale();
    const iconv_t converter = encoding == name_encoding::shift_jis ? from_cp932 : from_euc_jp;
    if (!locale_is_utf8 || converter == no_conversion) return no_utf8_form;
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // iconv takes its input as non-const; it only reads it.
    char* in = const_cast<char*>(bytes);
    std::size_t left = count;
    char* put = out;
    std::size_t room = capacity;
    // Any byte that starts no character, a character cut off at the end, or
    // no room: the name stays as stored.
    if (::iconv(converter, &in, &left, &put, &room) == static_cast<std::size_t>(-1) ||
        left != 0) {
        return no_utf8_form;
    }
    return capacity - room;
}

const char* disk_name(const char* path, name_encoding encoding) {
    const std::size_t length = std::strlen(path);
    if (length > stored_name_limit) return path;
    char* form = disk_forms[next_form];
    const std::size_t made = utf8_form(path, length, encoding, form, disk_capacity - 1);
    if (made == no_utf8_form) return path;
    form[made] = '\0';
    next_form = 1 - next_form;
    return form;
}

const char* name_form(const char* path, name_encoding encoding) {
    return disk_name(path, encoding);
}

}  // namespace platform
