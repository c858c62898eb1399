// The signature table and the member loop shared by every format.
#include "input/decompress.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "archive/tar_format.h"
#include "input/codec.h"
#include "input/borrowed.h"
#include "input/gather.h"

namespace platform::decompress {

namespace {

// One signature: `length` bytes at `offset`, the byte at `range_at` (if any)
// anywhere from `low` to `high` instead of the one given.
struct signature {
    const char* bytes;
    unsigned char length;
    unsigned char offset;
    input_form form;
    format compression;
    signed char range_at;
    unsigned char low;
    unsigned char high;
};

constexpr signed char fixed = -1;

// Every format told by its first bytes. A stream may start with skippable
// frames (zstd's and lz4's magic): the member loop passes over them and
// reads the frame behind them, whichever of zstd, lz4 and legacy lz4 it is.
const signature signatures[] = {
    {"\x1f\x8b", 2, 0, input_form::compressed, format::gzip, fixed, 0, 0},
    {"BZh?", 4, 0, input_form::compressed, format::bzip2, 3, '1', '9'},
    {"\xfd" "7zXZ\0", 6, 0, input_form::compressed, format::xz, fixed, 0, 0},
    {"LZIP", 4, 0, input_form::compressed, format::lzip, fixed, 0, 0},
    {"\x28\xb5\x2f\xfd", 4, 0, input_form::compressed, format::zstd, fixed, 0, 0},
    {"?\x2a\x4d\x18", 4, 0, input_form::compressed, format::zstd, 0, 0x50, 0x5f},
    {"\x04\x22\x4d\x18", 4, 0, input_form::compressed, format::lz4, fixed, 0, 0},
    {"\x02\x21\x4c\x18", 4, 0, input_form::compressed, format::lz4_legacy, fixed, 0, 0},
    {"\x89" "LZO\0\r\n\x1a\n", 9, 0, input_form::compressed, format::lzop, fixed, 0, 0},
    {"\x1f\x9d", 2, 0, input_form::compressed, format::compress, fixed, 0, 0},
    // LZMA-alone: the usual properties byte and a dictionary of a whole
    // number of 64 KiB.
    {"\x5d\0\0", 3, 0, input_form::compressed, format::lzma, fixed, 0, 0},
    // Other kinds of archive.
    {"PK\x03\x04", 4, 0, input_form::not_tar, format::none, fixed, 0, 0},
    {"PK\x05\x06", 4, 0, input_form::not_tar, format::none, fixed, 0, 0},
    {"7z\xbc\xaf\x27\x1c", 6, 0, input_form::not_tar, format::none, fixed, 0, 0},
    {"Rar!\x1a\x07\x00", 7, 0, input_form::not_tar, format::none, fixed, 0, 0},
    {"Rar!\x1a\x07\x01\x00", 8, 0, input_form::not_tar, format::none, fixed, 0, 0},
    {"-lh?-", 5, 2, input_form::not_tar, format::none, 3, 0x00, 0xff},
    {"-lz?-", 5, 2, input_form::not_tar, format::none, 3, 0x00, 0xff},
    {"MSCF", 4, 0, input_form::not_tar, format::none, fixed, 0, 0},
};

// zstd's and lz4's skippable frame: magic, 32-bit length, that many bytes.
const signature skippable = signatures[5];
constexpr std::size_t skippable_head = 8;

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

static_assert(head_size == archive::block_size);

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
    case format::lzma: return &lzma_codec;
#endif
#ifdef ULBO_HAVE_ZSTD
    case format::zstd: return &zstd_codec;
#endif
#ifdef ULBO_HAVE_LZ4
    case format::lz4: return &lz4_codec;
    case format::lz4_legacy: return &lz4_legacy_codec;
#endif
#ifdef ULBO_HAVE_LZO
    case format::lzop: return &lzop_codec;
#endif
    case format::compress: return &compress_codec;
    default: return nullptr;
    }
}

// zstd and both lz4 forms may follow one another in one stream, as their
// own tools read them.
bool frame_form(format compression) {
    return compression == format::zstd || compression == format::lz4 ||
           compression == format::lz4_legacy;
}

// The format of the member `head` starts, if it is one a stream of
// `compression` may go on with.
bool member_format(format compression, const unsigned char* head,
                   std::size_t size, format* found) {
    for (const signature& s : signatures) {
        if (s.form != input_form::compressed || !matches(s, head, size)) continue;
        if (s.compression == compression ||
            (frame_form(compression) && frame_form(s.compression) &&
             codec_of(s.compression) != nullptr)) {
            *found = s.compression;
            return true;
        }
    }
    return false;
}

// The longest signature (lzop's): enough to tell whether another member
// follows, and a skippable frame's head.
constexpr std::size_t signature_room = 9;
static_assert(skippable_head <= signature_room);
// What a filter that reads reads at a time.
constexpr std::size_t input_size = 128 * 1024;
// The bytes a filter holds itself: the head the host read, a signature
// that straddles two runs of input, and what a decoder that made no
// progress on a short run is given at once.
constexpr std::size_t staged_size = 4096;
static_assert(head_size <= staged_size);

}  // namespace

struct filter {
    const codec* decoder;
    format compression;
    void* state;
    source_borrow borrow;
    void* context;
    // For a filter that reads into a buffer of its own.
    source_read read;
    void* read_context;
    unsigned char* own;
    bool in_member;
    bool input_ended;
    bool input_failed;
    status final_state;
    // The input, in order: the staged bytes, then the rest of the run
    // borrowed last.
    std::size_t staged_start;
    std::size_t staged_end;
    const unsigned char* run;
    std::size_t run_start;
    std::size_t run_end;
    unsigned char staged[staged_size];
};

namespace {

std::size_t read_into_own(void* context, const unsigned char** data,
                          bool* failed) {
    auto* f = static_cast<filter*>(context);
    *data = f->own;
    return f->read(f->read_context, f->own, input_size, failed);
}

// Moves bytes of the input into the staged ones until `wanted` are held
// there or the input ends; false when nothing more could be added.
bool stage(filter* f, std::size_t wanted) {
    if (f->staged_start > 0) {
        std::memmove(f->staged, f->staged + f->staged_start, staged_held(f));
        f->staged_end -= f->staged_start;
        f->staged_start = 0;
    }
    if (wanted > staged_size) wanted = staged_size;
    bool added = false;
    while (f->staged_end < wanted) {
        if (run_held(f) == 0) {
            if (f->input_ended) break;
            next_run(f);
            continue;
        }
        std::size_t n = run_held(f);
        if (n > wanted - f->staged_end) n = wanted - f->staged_end;
        std::memcpy(f->staged + f->staged_end, f->run + f->run_start, n);
        f->staged_end += n;
        f->run_start += n;
        added = true;
    }
    return added;
}

// The next bytes of the input, straight from the run when nothing is
// staged.
const unsigned char* input_at(const filter* f, std::size_t* count) {
    if (staged_held(f) > 0) {
        *count = staged_held(f);
        return f->staged + f->staged_start;
    }
    *count = run_held(f);
    return f->run + f->run_start;
}

void consume(filter* f, std::size_t used) {
    if (staged_held(f) > 0) {
        f->staged_start += used;
    } else {
        f->run_start += used;
    }
}

// Passes over `count` bytes of the input; false when it ends first.
bool skip_input(filter* f, std::uint64_t count) {
    while (count > 0) {
        std::size_t held = 0;
        input_at(f, &held);
        if (held == 0) {
            if (f->input_ended) return false;
            next_run(f);
            continue;
        }
        const std::size_t n = held < count ? held : static_cast<std::size_t>(count);
        consume(f, n);
        count -= n;
    }
    return true;
}

// Between members (and before the first): zero bytes are passed over, and
// skippable frames where the form has them; then either another member
// starts, or the stream has ended.
void look_for_member(filter* f) {
    std::size_t held = 0;
    const unsigned char* head = nullptr;
    for (;;) {
        for (;;) {
            const unsigned char* p = input_at(f, &held);
            std::size_t zeros = 0;
            while (zeros < held && p[zeros] == 0) ++zeros;
            consume(f, zeros);
            if (zeros < held || (staged_held(f) == 0 && f->input_ended)) break;
            if (staged_held(f) == 0) next_run(f);
        }
        input_at(f, &held);
        if (held < signature_room) stage(f, signature_room);
        head = input_at(f, &held);
        if (!frame_form(f->compression) || !matches(skippable, head, held)) break;
        if (held < skippable_head ||
            !skip_input(f, skippable_head + std::uint64_t{little_endian_32(head + 4)})) {
            f->final_state = status::damaged;  // cut inside the frame
            return;
        }
    }
    format next = f->compression;
    if (!member_format(f->compression, head, held, &next)) {
        // Nothing more, or bytes that start no member: whether the archive
        // is over is the reader's to tell.
        f->final_state = f->input_failed ? status::damaged
                         : held == 0     ? status::end
                                         : status::trailing;
        return;
    }
    // A gzip header with flag bits that no version of the form defines.
    if (next == format::gzip && held >= 4 && (head[3] & 0xe0) != 0) {
        f->final_state = status::damaged;
        return;
    }
    const codec* decoder = codec_of(next);
    if (decoder != f->decoder) {
        if (f->state != nullptr) f->decoder->finish(f->state);
        f->state = nullptr;
        f->decoder = decoder;
        f->compression = next;
    }
    if (!f->decoder->begin(f->state)) {
        f->final_state = status::damaged;
    } else {
        f->in_member = true;
    }
}

filter* make(format compression, source_borrow borrow, void* context,
             const unsigned char* head, std::size_t head_bytes) {
    const codec* decoder = codec_of(compression);
    if (decoder == nullptr || head_bytes > staged_size) return nullptr;
    filter* f = new (std::nothrow) filter;
    if (f == nullptr) return nullptr;
    f->decoder = decoder;
    f->compression = compression;
    f->state = nullptr;
    f->borrow = borrow;
    f->context = context;
    f->read = nullptr;
    f->read_context = nullptr;
    f->own = nullptr;
    // The first member is looked for as any other (past skippable frames)
    // when the first bytes are asked for: a filter over the reading threads
    // may take no input before they run.
    f->in_member = false;
    f->input_ended = false;
    f->input_failed = false;
    f->final_state = status::more;
    f->staged_start = 0;
    f->staged_end = head_bytes;
    if (head_bytes > 0) std::memcpy(f->staged, head, head_bytes);
    f->run = nullptr;
    f->run_start = 0;
    f->run_end = 0;
    return f;
}

}  // namespace

verdict classify(const unsigned char* head, std::size_t size) {
    if (size >= head_size && archive::checksum_matches(head)) {
        return verdict{input_form::plain, format::none};
    }
    for (const signature& s : signatures) {
        if (!matches(s, head, size)) continue;
        if (s.form == input_form::compressed && codec_of(s.compression) == nullptr) {
            return verdict{input_form::not_tar, s.compression};
        }
        return verdict{s.form, s.compression};
    }
    return verdict{input_form::plain, format::none};
}

filter* open(format compression, source_read read, void* context,
             const unsigned char* head, std::size_t head_bytes) {
    filter* f = make(compression, read_into_own, nullptr, head, head_bytes);
    if (f == nullptr) return nullptr;
    f->context = f;
    f->read = read;
    f->read_context = context;
    f->own = new (std::nothrow) unsigned char[input_size];
    if (f->own == nullptr) {
        end(f);
        return nullptr;
    }
    return f;
}

filter* open(format compression, source_borrow borrow, void* context,
             const unsigned char* head, std::size_t head_bytes) {
    return make(compression, borrow, context, head, head_bytes);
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
        if (staged_held(f) == 0 && run_held(f) == 0 && !f->input_ended) {
            next_run(f);
        }
        std::size_t in_left = 0;
        const unsigned char* in = input_at(f, &in_left);
        if (in_left == 0 && f->input_ended) in = nullptr;
        const std::size_t before_in = in_left;
        const std::size_t before_out = room;
        const step s = f->decoder->run(f->state, in, in_left, next, room);
        consume(f, before_in - in_left);
        if (s == step::damaged) {
            f->final_state = status::damaged;
        } else if (s == step::member_end) {
            f->in_member = false;
        } else if (in_left == before_in && room == before_out) {
            // Nothing moved: the decoder wants more input than it was given
            // at once, or the input ended inside a member (or could not be
            // read).
            if (before_in == 0 ? f->input_ended
                               : before_in >= staged_size || !stage(f, staged_size)) {
                f->final_state = status::damaged;
            }
        }
    }
    *state = f->final_state;
    return size - room;
}

void end(filter* f) {
    if (f == nullptr) return;
    if (f->state != nullptr) f->decoder->finish(f->state);
    delete[] f->own;
    delete f;
}

namespace {
std::uint64_t physical_memory = 0;
}  // namespace

std::uint64_t memory_limit() {
    if (physical_memory == 0) return std::uint64_t{256} * 1024 * 1024;
    return physical_memory / 2;
}

void set_physical_memory(std::uint64_t bytes) { physical_memory = bytes; }

}  // namespace platform::decompress
