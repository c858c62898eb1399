// The signature table and the member loop shared by every format.
#include "platform/decompress.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/decompress_codec.h"

namespace platform::decompress {

namespace {

// One signature: `length` bytes at `offset`, the byte at `range_at` (if any)
// anywhere from `low` to `high` instead of the one given.
struct signature {
    const char* bytes;
    unsigned char length;
    unsigned char offset;
    head_kind kind;
    format compression;
    signed char range_at;
    unsigned char low;
    unsigned char high;
};

constexpr signed char fixed = -1;

// Every format told by its first bytes. A zstd stream may start with a
// skippable frame (lz4 shares that magic; such a stream is read as zstd).
const signature signatures[] = {
    {"\x1f\x8b", 2, 0, head_kind::compressed, format::gzip, fixed, 0, 0},
    {"BZh?", 4, 0, head_kind::compressed, format::bzip2, 3, '1', '9'},
    {"\xfd" "7zXZ\0", 6, 0, head_kind::compressed, format::xz, fixed, 0, 0},
    {"LZIP", 4, 0, head_kind::compressed, format::lzip, fixed, 0, 0},
    {"\x28\xb5\x2f\xfd", 4, 0, head_kind::compressed, format::zstd, fixed, 0, 0},
    {"?\x2a\x4d\x18", 4, 0, head_kind::compressed, format::zstd, 0, 0x50, 0x5f},
    {"\x04\x22\x4d\x18", 4, 0, head_kind::compressed, format::lz4, fixed, 0, 0},
    // Other kinds of archive.
    {"PK\x03\x04", 4, 0, head_kind::not_tar, format::gzip, fixed, 0, 0},
    {"PK\x05\x06", 4, 0, head_kind::not_tar, format::gzip, fixed, 0, 0},
    {"7z\xbc\xaf\x27\x1c", 6, 0, head_kind::not_tar, format::gzip, fixed, 0, 0},
    {"Rar!\x1a\x07\x00", 7, 0, head_kind::not_tar, format::gzip, fixed, 0, 0},
    {"Rar!\x1a\x07\x01\x00", 8, 0, head_kind::not_tar, format::gzip, fixed, 0, 0},
    {"-lh?-", 5, 2, head_kind::not_tar, format::gzip, 3, 0x00, 0xff},
    {"-lz?-", 5, 2, head_kind::not_tar, format::gzip, 3, 0x00, 0xff},
    {"MSCF", 4, 0, head_kind::not_tar, format::gzip, fixed, 0, 0},
    // compress (.Z): no library worth taking reads it.
    {"\x1f\x9d", 2, 0, head_kind::not_tar, format::gzip, fixed, 0, 0},
};

bool matches(const signature& s, const unsigned char* head, std::size_t size) {
    if (size < std::size_t{s.offset} + s.length) return false;
    for (unsigned i = 0; i < s.length; ++i) {
        const unsigned char b = head[s.offset + i];
        if (static_cast<int>(i) == s.range_at) {
            if (b < s.low || b > s.high) return false;
        } else if (b != static_cast<unsigned char>(s.bytes[i])) {
            return false;
        }
    }
    return true;
}

// A tar header's checksum: the block's bytes summed with the checksum field
// as spaces, over unsigned or (as some old writers did) signed bytes.
bool is_tar_header(const unsigned char* block) {
    constexpr std::size_t at = 148;
    constexpr std::size_t width = 8;
    std::int64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < head_size; ++i) {
        const unsigned char b = i >= at && i < at + width ? ' ' : block[i];
        unsigned_sum += b;
        signed_sum += static_cast<signed char>(b);
    }
    std::size_t i = at;
    while (i < at + width && block[i] == ' ') ++i;
    if (i == at + width || block[i] < '0' || block[i] > '7') return false;
    std::int64_t value = 0;
    for (; i < at + width && block[i] >= '0' && block[i] <= '7'; ++i) {
        value = value * 8 + (block[i] - '0');
    }
    return value == unsigned_sum || value == signed_sum;
}

const codec* codec_of(format compression) {
    switch (compression) {
#ifdef ULBO_HAVE_GZIP
    case format::gzip: return &gzip_codec;
#endif
#ifdef ULBO_HAVE_BZIP2
    case format::bzip2: return &bzip2_codec;
#endif
#ifdef ULBO_HAVE_XZ
    case format::xz: return &xz_codec;
    case format::lzip: return &lzip_codec;
#endif
#ifdef ULBO_HAVE_ZSTD
    case format::zstd: return &zstd_codec;
#endif
#ifdef ULBO_HAVE_LZ4
    case format::lz4: return &lz4_codec;
#endif
    default: return nullptr;
    }
}

// Whether `head` starts a member of `compression`.
bool starts_member(format compression, const unsigned char* head,
                   std::size_t size) {
    for (const signature& s : signatures) {
        if (s.kind == head_kind::compressed && s.compression == compression &&
            matches(s, head, size)) {
            return true;
        }
    }
    // lz4 frames may be followed by skippable frames as well.
    return compression == format::lz4 && matches(signatures[5], head, size);
}

// The longest signature: enough to tell whether another member follows.
constexpr std::size_t signature_room = 8;
constexpr std::size_t input_size = 128 * 1024;

}  // namespace

struct filter {
    const codec* decoder;
    format compression;
    void* state;
    source_read read;
    void* context;
    bool in_member;
    bool input_ended;
    bool input_failed;
    status final_state;
    std::size_t start;  // next unused input byte
    std::size_t end;    // input bytes held
    unsigned char input[input_size];
};

namespace {

// Moves what is left to the front and reads until at least `wanted` bytes
// are held or the input ends.
void top_up(filter* f, std::size_t wanted) {
    if (f->start > 0) {
        std::memmove(f->input, f->input + f->start, f->end - f->start);
        f->end -= f->start;
        f->start = 0;
    }
    while (f->end < wanted && f->end < input_size && !f->input_ended) {
        bool failed = false;
        const std::size_t n =
            f->read(f->context, f->input + f->end, input_size - f->end, &failed);
        if (n == 0) {
            f->input_ended = true;
            f->input_failed = failed;
        }
        f->end += n;
    }
}

// Between members: zero bytes are passed over; then either another member
// starts, or the stream has ended.
void look_for_member(filter* f) {
    for (;;) {
        while (f->start < f->end && f->input[f->start] == 0) ++f->start;
        if (f->start < f->end || f->input_ended) break;
        top_up(f, 1);
    }
    if (f->end - f->start < signature_room) top_up(f, signature_room);
    const unsigned char* head = f->input + f->start;
    if (!starts_member(f->compression, head, f->end - f->start)) {
        // Nothing more, or bytes that start no member: the archive is over.
        f->final_state = f->input_failed ? status::damaged : status::end;
    } else if (!f->decoder->begin(f->state)) {
        f->final_state = status::damaged;
    } else {
        f->in_member = true;
    }
}

}  // namespace

verdict classify(const unsigned char* head, std::size_t size) {
    if (size >= head_size && is_tar_header(head)) {
        return verdict{head_kind::plain, format::gzip};
    }
    for (const signature& s : signatures) {
        if (!matches(s, head, size)) continue;
        if (s.kind == head_kind::compressed && codec_of(s.compression) == nullptr) {
            return verdict{head_kind::not_tar, s.compression};
        }
        return verdict{s.kind, s.compression};
    }
    return verdict{head_kind::plain, format::gzip};
}

filter* open(format compression, source_read read, void* context,
             const unsigned char* head, std::size_t head_bytes) {
    const codec* decoder = codec_of(compression);
    if (decoder == nullptr || head_bytes > input_size) return nullptr;
    filter* f = new (std::nothrow) filter;
    if (f == nullptr) return nullptr;
    f->decoder = decoder;
    f->compression = compression;
    f->state = nullptr;
    f->read = read;
    f->context = context;
    f->in_member = false;
    f->input_ended = false;
    f->input_failed = false;
    f->final_state = status::more;
    f->start = 0;
    f->end = head_bytes;
    if (head_bytes > 0) std::memcpy(f->input, head, head_bytes);
    if (!decoder->begin(f->state)) {
        end(f);
        return nullptr;
    }
    f->in_member = true;
    return f;
}

std::size_t fill(filter* f, unsigned char* out, std::size_t size,
                 status* state) {
    unsigned char* next = out;
    std::size_t room = size;
    while (room > 0 && f->final_state == status::more) {
        if (!f->in_member) {
            look_for_member(f);
            continue;
        }
        if (f->start == f->end && !f->input_ended) top_up(f, 1);
        const unsigned char* in = f->input + f->start;
        std::size_t in_left = f->end - f->start;
        const std::size_t before_in = in_left;
        const std::size_t before_out = room;
        const step s = f->decoder->run(f->state, in, in_left, next, room);
        f->start += before_in - in_left;
        if (s == step::damaged) {
            f->final_state = status::damaged;
        } else if (s == step::member_end) {
            f->in_member = false;
        } else if (in_left == before_in && room == before_out) {
            // Nothing moved: the decoder wants more input than is held.
            if (f->input_ended || f->end - f->start == input_size) {
                // The input ended inside a member (or could not be read).
                f->final_state = status::damaged;
            } else {
                top_up(f, f->end - f->start + 1);
            }
        }
    }
    *state = f->final_state;
    return size - room;
}

void end(filter* f) {
    if (f == nullptr) return;
    if (f->state != nullptr) f->decoder->finish(f->state);
    delete f;
}

}  // namespace platform::decompress
