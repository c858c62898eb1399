// Telling a name's encoding from its bytes.
//
// Many names fit more than one encoding: half-width katakana in Shift_JIS
// (A1-DF) pair up as EUC-JP kanji and, where they alternate C2-DF with
// A1-BF, as UTF-8 letters; EUC-JP kana (A4 xx, A5 xx) read as Shift_JIS
// half-width kana. A writer uses one encoding for all its names, so such a
// name is read as the names before it that fitted only one were; before
// any such name, by what the readings look like (read_name_encoding).
#include "common/name_encoding.h"

#include "common/utf8.h"

namespace platform {

namespace {

struct code_range {
    unsigned char first_byte;
    unsigned char low;
    unsigned char high;
};

// The second bytes code page 932 defines after each first byte. Rows
// 89-97, 99-9F, E0-E9, ED and F0-FB hold every second byte 40-7E and 80-FC
// and are not listed; 85, 86, EB and EC hold none.
constexpr code_range shift_jis_rows[] = {
    {0x81, 0x40, 0x7E}, {0x81, 0x80, 0xAC}, {0x81, 0xB8, 0xBF}, {0x81, 0xC8, 0xCE},
    {0x81, 0xDA, 0xE8}, {0x81, 0xF0, 0xF7}, {0x81, 0xFC, 0xFC},
    {0x82, 0x4F, 0x58}, {0x82, 0x60, 0x79}, {0x82, 0x81, 0x9A}, {0x82, 0x9F, 0xF1},
    {0x83, 0x40, 0x7E}, {0x83, 0x80, 0x96}, {0x83, 0x9F, 0xB6}, {0x83, 0xBF, 0xD6},
    {0x84, 0x40, 0x60}, {0x84, 0x70, 0x7E}, {0x84, 0x80, 0x91}, {0x84, 0x9F, 0xBE},
    {0x87, 0x40, 0x5D}, {0x87, 0x5F, 0x75}, {0x87, 0x7E, 0x7E}, {0x87, 0x80, 0x9C},
    {0x88, 0x9F, 0xFC},
    {0x98, 0x40, 0x72}, {0x98, 0x9F, 0xFC},
    {0xEA, 0x40, 0x7E}, {0xEA, 0x80, 0xA4},
    {0xEE, 0x40, 0x7E}, {0xEE, 0x80, 0xEC}, {0xEE, 0xEF, 0xFC},
    {0xFC, 0x40, 0x4B},
};

// The second bytes JIS X 0208 defines in its rows of symbols and kana
// (first bytes A1-A8); the kanji rows B0-F4 are full but for CF and F4.
constexpr code_range jis_rows[] = {
    {0xA1, 0xA1, 0xFE},
    {0xA2, 0xA1, 0xAE}, {0xA2, 0xBA, 0xC1}, {0xA2, 0xCA, 0xD0}, {0xA2, 0xDC, 0xEA},
    {0xA2, 0xF2, 0xF9}, {0xA2, 0xFE, 0xFE},
    {0xA3, 0xB0, 0xB9}, {0xA3, 0xC1, 0xDA}, {0xA3, 0xE1, 0xFA},
    {0xA4, 0xA1, 0xF3}, {0xA5, 0xA1, 0xF6},
    {0xA6, 0xA1, 0xB8}, {0xA6, 0xC1, 0xD8},
    {0xA7, 0xA1, 0xC1}, {0xA7, 0xD1, 0xF1},
    {0xA8, 0xA1, 0xC0},
    {0xCF, 0xA1, 0xD3}, {0xF4, 0xA1, 0xA6},
};

// The same rows as one bit per first byte 80-FF and second byte, built
// once by the compiler: a name is checked a byte pair at a time.
struct code_table {
    std::uint64_t bits[128][4] = {};

    constexpr void add(unsigned char first, unsigned char low, unsigned char high) {
        for (unsigned second = low; second <= high; ++second) {
            bits[first - 0x80][second >> 6] |= std::uint64_t{1} << (second & 63);
        }
    }
    constexpr bool has(unsigned char first, unsigned char second) const {
        return first >= 0x80 && ((bits[first - 0x80][second >> 6] >> (second & 63)) & 1) != 0;
    }
};

constexpr code_table make_shift_jis_table() {
    code_table table;
    for (unsigned first = 0x80; first <= 0xFF; ++first) {
        const bool full = (first >= 0x89 && first <= 0x97) || (first >= 0x99 && first <= 0x9F) ||
                          (first >= 0xE0 && first <= 0xE9) || first == 0xED ||
                          (first >= 0xF0 && first <= 0xFB);
        if (full) {
            table.add(static_cast<unsigned char>(first), 0x40, 0x7E);
            table.add(static_cast<unsigned char>(first), 0x80, 0xFC);
        }
    }
    for (const code_range& r : shift_jis_rows) table.add(r.first_byte, r.low, r.high);
    return table;
}

constexpr code_table make_jis_table() {
    code_table table;
    for (unsigned first = 0xB0; first <= 0xF3; ++first) {
        if (first != 0xCF) table.add(static_cast<unsigned char>(first), 0xA1, 0xFE);
    }
    for (const code_range& r : jis_rows) table.add(r.first_byte, r.low, r.high);
    return table;
}

constexpr code_table shift_jis_table = make_shift_jis_table();
constexpr code_table jis_table = make_jis_table();

bool shift_jis_pair(unsigned char first, unsigned char second) {
    return shift_jis_table.has(first, second);
}

bool jis_pair(unsigned char first, unsigned char second) {
    return jis_table.has(first, second);
}

bool has_high_byte(const unsigned char* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (p[i] > 0x7F) return true;
    }
    return false;
}

bool ascii_letter(std::uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Letters of the scripts whose UTF-8 takes two bytes that Western and
// Eastern European names use: Latin (U+00C0-U+024F but for x and the
// division sign), Greek and Cyrillic.
bool latin_letter(std::uint32_t c) {
    return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
}
bool greek_or_cyrillic(std::uint32_t c) { return c >= 0x370 && c <= 0x4FF; }

// The UTF-8 reading of a name that is UTF-8, as characters.
struct utf8_reading {
    bool has_long_character = false;  // one of three or four bytes
    bool reads_as_words = false;      // see read_utf8
};

// Whether each non-ASCII character of the (valid) UTF-8 `p` is a letter
// in a word of two letters or more, and each word holding a Latin letter
// beyond ASCII holds an ASCII letter too: "café", "Müller", "файл",
// "αβγ". What half-width katakana turn into when read as UTF-8 rarely
// is: ﾕｷ is one Armenian letter, ﾃｽ a lone "ý".
utf8_reading read_utf8(const unsigned char* p, std::size_t count) {
    utf8_reading reading;
    bool words = true;
    std::size_t letters = 0;
    bool word_has_ascii = false;
    bool word_has_latin = false;
    bool word_has_other = false;  // a non-ASCII letter of any script
    auto end_word = [&] {
        if (word_has_other && (letters < 2 || (word_has_latin && !word_has_ascii))) {
            words = false;
        }
        letters = 0;
        word_has_ascii = word_has_latin = word_has_other = false;
    };
    for (std::size_t i = 0; i < count;) {
        const unsigned char b = p[i];
        std::uint32_t c = b;
        std::size_t length = 1;
        if (b >= 0xF0) {
            length = 4;
        } else if (b >= 0xE0) {
            length = 3;
        } else if (b >= 0xC0) {
            length = 2;
            c = static_cast<std::uint32_t>(b & 0x1F) << 6 | (p[i + 1] & 0x3Fu);
        }
        i += length;
        if (length > 2) {
            reading.has_long_character = true;
            end_word();
            continue;
        }
        if (ascii_letter(c)) {
            ++letters;
            word_has_ascii = true;
        } else if (latin_letter(c) || greek_or_cyrillic(c)) {
            ++letters;
            word_has_other = true;
            if (latin_letter(c)) word_has_latin = true;
        } else {
            if (c > 0x7F) words = false;
            end_word();
        }
    }
    end_word();
    reading.reads_as_words = words;
    return reading;
}

// Whether a character of the EUC-JP `p` lies in the rows of symbols,
// full-width letters and kana (first byte A1-A5): read as Shift_JIS these
// become half-width punctuation (｡｢｣､･) before every other character, which
// no DOS name is made of.
bool has_euc_kana_or_symbol(const unsigned char* p, std::size_t count) {
    for (std::size_t i = 0; i < count;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
        } else {
            if (b >= 0xA1 && b <= 0xA5) return true;
            i += 2;
        }
    }
    return false;
}

enum fit : unsigned { fits_utf8 = 1, fits_shift_jis = 2, fits_euc_jp = 4 };

name_encoding encoding_of_fit(unsigned f) {
    return f == fits_utf8        ? name_encoding::utf8
           : f == fits_shift_jis ? name_encoding::shift_jis
                                 : name_encoding::euc_jp;
}

std::uint32_t& count_of(name_evidence& evidence, unsigned f) {
    return f == fits_utf8 ? evidence.utf8 : f == fits_shift_jis ? evidence.shift_jis
                                                                : evidence.euc_jp;
}

void add_one(std::uint32_t& count) {
    if (count < UINT32_MAX) ++count;
}

}  // namespace

bool is_shift_jis(const char* bytes, std::size_t count) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count;) {
        const unsigned char b = p[i];
        if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) {
            ++i;
            continue;
        }
        if (count - i < 2 || !shift_jis_pair(b, p[i + 1])) return false;
        i += 2;
    }
    return true;
}

bool is_euc_jp(const char* bytes, std::size_t count) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
        } else if (b == 0x8E) {
            if (count - i < 2 || p[i + 1] < 0xA1 || p[i + 1] > 0xDF) return false;
            i += 2;
        } else {
            if (count - i < 2 || !jis_pair(b, p[i + 1])) return false;
            i += 2;
        }
    }
    return true;
}

name_encoding read_name_encoding(name_evidence& evidence, const char* bytes,
                                 std::size_t count, bool declared_utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    if (!has_high_byte(p, count)) return name_encoding::native;
    const bool utf8 = is_utf8(bytes, count);
    if (declared_utf8 && utf8) {
        add_one(evidence.utf8);
        return name_encoding::utf8;
    }
    unsigned fits = 0;
    if (utf8) fits |= fits_utf8;
    if (is_shift_jis(bytes, count)) fits |= fits_shift_jis;
    if (is_euc_jp(bytes, count)) fits |= fits_euc_jp;
    if (fits == 0) return name_encoding::native;
    if ((fits & (fits - 1)) == 0) {
        add_one(count_of(evidence, fits));
        return encoding_of_fit(fits);
    }
    // Fits two or three. The order the readings are preferred in without
    // evidence: UTF-8 first when its reading holds a character of three
    // bytes or more (CJK and kana are) or reads as words of letters; EUC-JP
    // before Shift_JIS when it holds kana or symbols; else Shift_JIS first,
    // which keeps DOS-era half-width katakana.
    unsigned order[3];
    bool utf8_first = false;
    if ((fits & fits_utf8) != 0) {
        const utf8_reading reading = read_utf8(p, count);
        utf8_first = reading.has_long_character || reading.reads_as_words;
    }
    const bool euc_first = (fits & fits_euc_jp) != 0 && has_euc_kana_or_symbol(p, count);
    if (utf8_first) {
        order[0] = fits_utf8;
        order[1] = euc_first ? fits_euc_jp : fits_shift_jis;
        order[2] = euc_first ? fits_shift_jis : fits_euc_jp;
    } else if (euc_first) {
        order[0] = fits_euc_jp;
        order[1] = fits_shift_jis;
        order[2] = fits_utf8;
    } else {
        order[0] = fits_shift_jis;
        order[1] = fits_utf8;
        order[2] = fits_euc_jp;
    }
    // The encoding the most names before fitted alone wins; a tie, or no
    // evidence, goes by the order.
    unsigned chosen = 0;
    std::uint32_t most = 0;
    for (const unsigned f : order) {
        if ((fits & f) != 0 && (chosen == 0 || count_of(evidence, f) > most)) {
            chosen = f;
            most = count_of(evidence, f);
        }
    }
    return encoding_of_fit(chosen);
}

}  // namespace platform
