// Which encoding a name from the archive is in: UTF-8, Shift_JIS (code page
// 932) or EUC-JP, told apart by its bytes and by what the archive's names
// before it showed. Both hosts read names by this one rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Strict code page 932: its single bytes (ASCII, half-width katakana A1-DF)
// and the double-byte codes it defines (user-defined rows F0-F9 included);
// 0x80, 0xA0 and FD-FF, which map to nothing in Shift_JIS, count as none.
bool is_shift_jis(const char* bytes, std::size_t count);

// EUC-JP: ASCII, the codes JIS X 0208 defines (two bytes A1-FE) and
// half-width katakana (8E A1-DF). The rare kanji of JIS X 0212 (8F and two
// bytes) are left out: Windows' EUC-JP (code page 20932) does not read
// them so, and a name must read the same on both hosts.
bool is_euc_jp(const char* bytes, std::size_t count);

// What the names read so far in one archive say of the writer's encoding:
// how many fitted only one encoding (a pax name declared UTF-8 counts as
// fitting UTF-8 only). A writer uses one encoding for all its names.
struct name_evidence {
    std::uint32_t utf8 = 0;
    std::uint32_t shift_jis = 0;
    std::uint32_t euc_jp = 0;
};

// The encoding to read `bytes` in, adding what the name shows to
// `evidence`. A plain ASCII name is `native` (every form is the same); a
// name that fits none of the three is `native` too, and keeps its bytes.
// `declared_utf8`: a pax record gives the name without hdrcharset=BINARY;
// it is taken as UTF-8 when it is.
name_encoding read_name_encoding(name_evidence& evidence, const char* bytes,
                                 std::size_t count, bool declared_utf8);

}  // namespace platform
