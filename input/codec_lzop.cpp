// lzop (.lzo) through liblzo2's lzo1x_decompress_safe: a header of the
// file it was made from (its checksum checked), then blocks of a 32-bit
// decoded size (0 ends the member), a 32-bit compressed size, the checksums
// the header's flags ask for (Adler-32 or CRC-32, of the decoded and of the
// compressed bytes: each checked) and the bytes, stored as they are when
// compressing would not have made them smaller.
#include <lzo/lzo1x.h>

#include "input/codec.h"
#include "input/gather.h"

namespace platform::decompress {

namespace {

// The header's flags that matter here, and those no version defines.
constexpr std::uint32_t adler32_decoded = 0x1;
constexpr std::uint32_t adler32_compressed = 0x2;
constexpr std::uint32_t extra_field = 0x40;
constexpr std::uint32_t crc32_decoded = 0x100;
constexpr std::uint32_t crc32_compressed = 0x200;
constexpr std::uint32_t multipart = 0x400;
constexpr std::uint32_t filtered = 0x800;
constexpr std::uint32_t crc32_header = 0x1000;
constexpr std::uint32_t reserved_flags = 0x000fc000;
// Neither lzop nor these adapters read those.
constexpr std::uint32_t refused_flags = extra_field | multipart | filtered | reserved_flags;

// The version from which the header has its longer form, and the newest
// whose files this reads (lzop 1.04's).
constexpr unsigned long_header_version = 0x0940;
constexpr unsigned newest_version = 0x1040;
// lzop's own bound on a block.
constexpr std::uint32_t block_most = 64 * 1024 * 1024;
constexpr std::size_t magic_size = 9;
// The longest header: the fields of the long form and a name of 255 bytes.
constexpr std::size_t header_most = magic_size + 2 + 2 + 2 + 1 + 1 + 4 + 4 + 4 + 4 + 4 + 1 + 255 + 4;

enum class phase { header, block_head, block_data };

struct lzop_state {
    phase at;
    unsigned char header[header_most];
    std::size_t header_have;
    std::uint32_t flags;
    unsigned char head[6 * 4];  // a block's sizes and checksums
    std::size_t head_have;
    std::uint32_t decoded_size;
    std::uint32_t compressed_size;
    gathered compressed;
    gathered decoded;
    const unsigned char* out_from;
    std::size_t handed;
    std::size_t out_end;
};

std::uint16_t big_endian_16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The header's length as far as `have` bytes of it tell it: more fields are
// known as each length field comes.
std::size_t header_length(const unsigned char* h, std::size_t have) {
    std::size_t n = magic_size + 4;
    if (have < n) return n;
    const bool long_form = big_endian_16(h + magic_size) >= long_header_version;
    const std::size_t flags_at = n + (long_form ? 4 : 1);
    n = flags_at + 4;
    if (have < n) return n;
    const std::uint32_t flags = big_endian_32(h + flags_at);
    const std::size_t name_at = n + ((flags & filtered) != 0 ? 4 : 0) + 8 + (long_form ? 4 : 0);
    n = name_at + 1;
    if (have < n) return n;
    return n + h[name_at] + 4;
}

// Whether the whole header is one this reads, its checksum right.
bool header_sound(lzop_state* s) {
    const unsigned char* h = s->header;
    const unsigned version = big_endian_16(h + magic_size);
    const bool long_form = version >= long_header_version;
    std::size_t at = magic_size + 4;
    if (long_form) {
        if (big_endian_16(h + at) > newest_version) return false;
        at += 2;
    }
    const unsigned method = h[at];
    // LZO1X-1, LZO1X-1(15) and LZO1X-999 all decode as LZO1X.
    if (method < 1 || method > 3) return false;
    at += long_form ? 2 : 1;
    s->flags = big_endian_32(h + at);
    if ((s->flags & refused_flags) != 0) return false;
    const std::size_t checked = s->header_have - 4;
    const std::uint32_t sum =
        (s->flags & crc32_header) != 0
            ? lzo_crc32(0, h + magic_size, static_cast<lzo_uint>(checked - magic_size))
            : lzo_adler32(1, h + magic_size, static_cast<lzo_uint>(checked - magic_size));
    return sum == big_endian_32(h + checked);
}

std::size_t block_head_length(const lzop_state* s) {
    if (s->head_have < 8) return s->head_have < 4 ? 4 : 8;
    const std::uint32_t f = s->flags;
    std::size_t n = std::size_t{8} + ((f & adler32_decoded) != 0 ? 4u : 0u) + ((f & crc32_decoded) != 0 ? 4u : 0u);
    if (s->compressed_size < s->decoded_size) {
        n += ((f & adler32_compressed) != 0 ? 4u : 0u) + ((f & crc32_compressed) != 0 ? 4u : 0u);
    }
    return n;
}

// The checksums of a block's head, in their order, against its bytes.
bool block_sound(const lzop_state* s, const unsigned char* decoded) {
    const std::uint32_t f = s->flags;
    const unsigned char* sum = s->head + 8;
    const auto size = static_cast<lzo_uint>(s->decoded_size);
    if ((f & adler32_decoded) != 0) {
        if (lzo_adler32(1, decoded, size) != big_endian_32(sum)) return false;
        sum += 4;
    }
    if ((f & crc32_decoded) != 0) {
        if (lzo_crc32(0, decoded, size) != big_endian_32(sum)) return false;
        sum += 4;
    }
    if (s->compressed_size == s->decoded_size) return true;
    const auto compressed = static_cast<lzo_uint>(s->compressed_size);
    if ((f & adler32_compressed) != 0) {
        if (lzo_adler32(1, s->compressed.bytes, compressed) != big_endian_32(sum)) return false;
        sum += 4;
    }
    return (f & crc32_compressed) == 0 ||
           lzo_crc32(0, s->compressed.bytes, compressed) == big_endian_32(sum);
}

bool lzop_begin(void*& state) {
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) return false;
    auto* s = static_cast<lzop_state*>(state);
    if (s == nullptr) {
        s = new (std::nothrow) lzop_state{};
        if (s == nullptr) return false;
        state = s;
    }
    s->at = phase::header;
    s->header_have = 0;
    s->head_have = 0;
    s->out_from = nullptr;
    s->handed = s->out_end = 0;
    return true;
}

step lzop_run(void* state, const unsigned char*& in, std::size_t& in_left,
              unsigned char*& out, std::size_t& out_left) {
    auto* s = static_cast<lzop_state*>(state);
    for (;;) {
        if (!hand_out(s->out_from, s->handed, s->out_end, out, out_left)) return step::going;
        if (s->at == phase::header) {
            std::size_t wanted = 0;
            while ((wanted = header_length(s->header, s->header_have)) > s->header_have) {
                if (!take(s->header, s->header_have, wanted, in, in_left)) return step::going;
            }
            if (!header_sound(s)) return step::damaged;
            s->at = phase::block_head;
            s->head_have = 0;
        }
        if (s->at == phase::block_head) {
            std::size_t wanted = 0;
            while ((wanted = block_head_length(s)) > s->head_have) {
                if (!take(s->head, s->head_have, wanted, in, in_left)) return step::going;
                if (s->head_have == 4) {
                    s->decoded_size = big_endian_32(s->head);
                    if (s->decoded_size == 0) return step::member_end;
                    if (s->decoded_size > block_most) return step::damaged;
                }
                if (s->head_have == 8) {
                    s->compressed_size = big_endian_32(s->head + 4);
                    if (s->compressed_size == 0 || s->compressed_size > s->decoded_size) {
                        return step::damaged;
                    }
                }
            }
            if (!make_room(s->compressed, s->compressed_size)) return step::damaged;
            s->at = phase::block_data;
        }
        if (!gather(s->compressed, s->compressed_size, in, in_left)) return step::going;
        const unsigned char* decoded = s->compressed.bytes;
        if (s->compressed_size < s->decoded_size) {
            if (!make_room(s->decoded, s->decoded_size)) return step::damaged;
            lzo_uint made = s->decoded_size;
            if (lzo1x_decompress_safe(s->compressed.bytes, s->compressed_size,
                                      s->decoded.bytes, &made, nullptr) != LZO_E_OK ||
                made != s->decoded_size) {
                return step::damaged;
            }
            decoded = s->decoded.bytes;
        }
        if (!block_sound(s, decoded)) return step::damaged;
        s->out_from = decoded;
        s->handed = 0;
        s->out_end = s->decoded_size;
        s->at = phase::block_head;
        s->head_have = 0;
    }
}

void lzop_finish(void* state) {
    auto* s = static_cast<lzop_state*>(state);
    free_room(s->compressed);
    free_room(s->decoded);
    delete s;
}

}  // namespace

const codec lzop_codec{lzop_begin, lzop_run, lzop_finish};

}  // namespace platform::decompress
