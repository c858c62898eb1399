// The frames are found here, ahead of the decoding: each zstd frame's
// header and block headers give its length, as a BGZF member's header
// gives its own, an lz4 block's header its own, and an lzip member's
// trailer its own (found before the next member's magic), so that a whole
// frame (or a run of small members or blocks) is copied out of the input
// and handed to a thread of its own. Between
// frames the input is read as the member loop of decompress.cpp reads it
// (zero bytes passed over, anything that starts no frame ends the stream).
#include "input/parallel_frames.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "input/borrowed.h"
#include "input/codec.h"
#include "input/gather.h"
#include "input/parallel.h"

#include "input/xxh32.h"

#if defined(ULBO_HAVE_ZSTD)
#include <zstd.h>
#endif
#if defined(ULBO_HAVE_XZ)
#include <lzma.h>
#endif
#if defined(ULBO_HAVE_LZ4)
#include <lz4.h>
#endif

namespace platform::parallel_frames {

namespace {

using decompress::little_endian_32;
using decompress::next_run;
using decompress::run_held;
using decompress::staged_held;
using decompress::status;

// A frame longer than this, compressed, or whose blocks may hold more than
// `out_most`, goes through the one-thread filter.
constexpr std::size_t in_most = 16 * 1024 * 1024;
constexpr std::size_t out_most = 64 * 1024 * 1024;
constexpr std::size_t most_jobs = 2 * parallel::most_threads;
constexpr std::size_t staged_size = 4096;

enum class job_state : unsigned char { free, queued, done, failed };

// What comes after a job's output.
enum class after_job : unsigned char {
    more,
    damaged,    // the stream ends damaged there
    frame_end,  // an lz4 frame ends: its content is checked
};

// An lz4 block of a job: where its bytes lie in the job's input.
struct lz4_block {
    std::size_t at;
    std::size_t size;
    bool stored;
    bool check;  // its checksum follows it
};
constexpr std::size_t most_blocks = 64;

struct job {
    unsigned char* in = nullptr;
    std::size_t in_size = 0;
    std::size_t in_room = 0;
    std::size_t frame_at = 0;  // after the zero bytes and skippable frames
    unsigned char* out = nullptr;
    std::size_t out_size = 0;
    std::size_t out_room = 0;
    std::size_t out_bound = 0;  // what its blocks can hold at most
    job_state state = job_state::free;
    std::size_t lent = 0;  // runs of its output not given back
    after_job after = after_job::more;
    // lz4: a run of one frame's blocks, each up to `block_most` decoded;
    // the frame's content checks, for its first and its last job.
    lz4_block blocks[most_blocks];
    std::size_t block_count = 0;
    std::size_t block_most = 0;
    bool frame_first = false;
    bool content_checked = false;
    bool content_sized = false;
    std::uint32_t content_sum = 0;
    std::uint64_t content_size = 0;
};

// Why no more frames are gathered.
enum class stopped : unsigned char {
    no,
    stream_over,  // `over` says how
    one_thread,   // the frame at `next` is gathered in part: the filter's
};

}  // namespace

struct engine {
    decompress::format compression;
    decompress::source_borrow borrow;
    void* context;
    // The input: the staged bytes, then the rest of the run borrowed last.
    unsigned char staged[staged_size];
    std::size_t staged_start, staged_end;
    const unsigned char* run;
    std::size_t run_start, run_end;
    bool input_ended, input_failed;

    std::mutex lock;
    std::condition_variable queued;    // for the workers
    std::condition_variable finished;  // for the one who gives the output
    bool quitting;
    std::thread workers[parallel::most_threads];
    std::size_t worker_count;
    std::size_t workers_wanted;  // started as frames are queued
    job jobs[most_jobs];
    std::size_t job_slots;
    // Frame numbers: frames before `reusable` are given and given back,
    // before `oldest` given out whole.
    std::uint64_t reusable, oldest, next, next_for_workers;
    std::size_t given;  // of the oldest frame's output
    stopped gathering;
    status over;

    // From a frame on, the one-thread filter, over the frames from
    // `replay_at` to `replay_end` copied already and then the input.
    decompress::filter* one_thread;
    std::uint64_t replay_at, replay_end;
    bool replay_first, replay_lent;
    status final_state;

    // lzip: the dictionary each thread's decoder may take.
    std::uint64_t lzip_memory;
    // lz4: the frame whose blocks are being gathered, if any.
    bool lz4_in_frame;
    std::size_t lz4_block_most;
    bool lz4_block_sums, lz4_content_checked, lz4_content_sized;
    std::uint64_t lz4_content_size;
    // lz4: the content of the frame being hashed, by one worker at a
    // time, up to the job `hashed`.
    decompress::xxh32_state content;
    std::uint64_t content_count;
    std::uint64_t hashed;
    bool hashing;
};

namespace {

job& job_at(engine* e, std::uint64_t order) {
    return e->jobs[static_cast<std::size_t>(order % e->job_slots)];
}

// The input --------------------------------------------------------------

// The next bytes, borrowing when none are held; 0 at the end.
const unsigned char* input_at(engine* e, std::size_t* count) {
    if (staged_held(e) == 0 && run_held(e) == 0 && !e->input_ended) next_run(e);
    if (staged_held(e) > 0) {
        *count = staged_held(e);
        return e->staged + e->staged_start;
    }
    *count = run_held(e);
    return e->run + e->run_start;
}

void consume(engine* e, std::size_t used) {
    if (staged_held(e) > 0) {
        e->staged_start += used;
    } else {
        e->run_start += used;
    }
}

// At least `wanted` bytes (at most staged_size) at once, fewer only at the
// end of the input.
const unsigned char* peek(engine* e, std::size_t wanted, std::size_t* count) {
    std::size_t held = 0;
    const unsigned char* p = input_at(e, &held);
    if (held >= wanted) {
        *count = held;
        return p;
    }
    std::memmove(e->staged, e->staged + e->staged_start, staged_held(e));
    e->staged_end -= e->staged_start;
    e->staged_start = 0;
    while (e->staged_end < wanted) {
        if (run_held(e) == 0) {
            if (e->input_ended) break;
            next_run(e);
            continue;
        }
        std::size_t n = run_held(e);
        if (n > wanted - e->staged_end) n = wanted - e->staged_end;
        std::memcpy(e->staged + e->staged_end, e->run + e->run_start, n);
        e->staged_end += n;
        e->run_start += n;
    }
    *count = staged_held(e);
    return e->staged;
}

// Copies input into the job until it holds `total` bytes; false when the
// input ends first.
bool job_room(job& j, std::size_t total);

bool gather(engine* e, job& j, std::size_t total) {
    if (!job_room(j, total)) return false;
    while (j.in_size < total) {
        std::size_t held = 0;
        const unsigned char* p = input_at(e, &held);
        if (held == 0) return false;
        if (held > total - j.in_size) held = total - j.in_size;
        std::memcpy(j.in + j.in_size, p, held);
        j.in_size += held;
        consume(e, held);
    }
    return true;
}

bool is_skippable(const unsigned char* p) {
    return (p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18;
}

bool is_frame(const unsigned char* p) {
    return p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd;
}

bool is_lz4_frame(const unsigned char* p) {
    return p[0] == 0x04 && p[1] == 0x22 && p[2] == 0x4d && p[3] == 0x18;
}

bool is_lzip(const unsigned char* p) {
    return p[0] == 'L' && p[1] == 'Z' && p[2] == 'I' && p[3] == 'P';
}

// The frame forms the member loop reads after a zstd or lz4 frame as
// another member of the stream (zstd, lz4 and its legacy form mixed).
bool is_other_frame_form(decompress::format compression, const unsigned char* p) {
    const bool legacy = p[0] == 0x02 && p[1] == 0x21 && p[2] == 0x4c && p[3] == 0x18;
    return compression == decompress::format::lz4 ? legacy || is_frame(p)
                                                  : legacy || is_lz4_frame(p);
}

std::uint64_t le64(const unsigned char* p) {
    return std::uint64_t{little_endian_32(p)} | std::uint64_t{little_endian_32(p + 4)} << 32;
}

// The frames --------------------------------------------------------------

// Makes room in the job for `total` bytes; false without memory.
bool job_room(job& j, std::size_t total) {
    if (total <= j.in_room) return true;
    std::size_t room = j.in_room == 0 ? 1024 * 1024 : j.in_room;
    while (room < total) room *= 2;
    auto* bigger = new (std::nothrow) unsigned char[room];
    if (bigger == nullptr) return false;
    if (j.in_size > 0) std::memcpy(bigger, j.in, j.in_size);
    delete[] j.in;
    j.in = bigger;
    j.in_room = room;
    return true;
}

// The length of the gzip member the bytes start, where its header records
// it (BGZF, as bgzip and htslib write: the "BC" field of the extra bytes);
// 0 elsewhere.
std::size_t recorded_length(engine* e) {
    std::size_t held = 0;
    const unsigned char* p = peek(e, 12, &held);
    if (held < 12 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & 0x04) == 0) {
        return 0;
    }
    const std::size_t extra = std::size_t{p[10]} | std::size_t{p[11]} << 8;
    if (12 + extra > staged_size) return 0;
    p = peek(e, 12 + extra, &held);
    if (held < 12 + extra) return 0;
    for (std::size_t at = 12; at + 4 <= 12 + extra;) {
        const std::size_t size = std::size_t{p[at + 2]} | std::size_t{p[at + 3]} << 8;
        if (p[at] == 'B' && p[at + 1] == 'C' && size == 2 && at + 6 <= 12 + extra) {
            return (std::size_t{p[at + 4]} | std::size_t{p[at + 5]} << 8) + 1;
        }
        at += 4 + size;
    }
    return 0;
}

// Whole gzip members that record their length, one after another, up to
// about 256 KiB a job, so that a thread gets more than one small
// member's work at a time: true when at least one is there; else
// `gathering` says why not. A member that does not record its length
// starts the one-thread filter.
bool gather_members(engine* e, job& j) {
    constexpr std::size_t batch = 256 * 1024;
    j.out_bound = 0;
    bool any = false;
    for (;;) {
        const std::size_t length = recorded_length(e);
        if (length < 18) {
            if (any) return true;
            e->gathering = stopped::one_thread;
            return false;
        }
        const std::size_t start = j.in_size;
        if (!gather(e, j, start + length)) {
            e->gathering = stopped::one_thread;
            return false;
        }
        j.out_bound += little_endian_32(j.in + start + length - 4);
        any = true;
        if (j.in_size - j.frame_at >= batch || j.out_bound > out_most) return true;
        std::size_t held = 0;
        const unsigned char* p = peek(e, 2, &held);
        if (held < 2 || p[0] != 0x1f || p[1] != 0x8b) return true;
    }
}

// lzip members do not record their length before their data, only in
// their trailer: a member is taken to end where "LZIP" starts the next
// one (or the input ends) and the trailer before it records the member's
// length exactly. The thread that decodes it confirms this (the member's
// data ends exactly there, the trailer's sizes and CRC checked by the
// library), or the member and all after it go through the one-thread
// filter. Several small members go to one thread together.
bool lzip_member_ends(const job& j, std::size_t member, std::size_t* data) {
    const std::size_t length = j.in_size - member;
    if (length < 26 || le64(j.in + j.in_size - 8) != length) return false;
    const std::uint64_t size = le64(j.in + j.in_size - 16);
    // Not trusted further than the largest output a job holds.
    *data = size > out_most ? out_most + 1 : static_cast<std::size_t>(size);
    return true;
}

bool take_in(engine* e, job& j, const unsigned char* p, std::size_t count) {
    if (count == 0) return true;
    if (!job_room(j, j.in_size + count)) return false;
    std::memcpy(j.in + j.in_size, p, count);
    j.in_size += count;
    consume(e, count);
    return true;
}

bool gather_lzip(engine* e, job& j) {
    constexpr std::size_t batch_in = 1024 * 1024;
    constexpr std::size_t batch_out = 16 * 1024 * 1024;
    const auto to_one_thread = [&] {
        e->gathering = stopped::one_thread;
        return false;
    };
    j.out_bound = 0;
    std::size_t member = j.in_size;
    // The first byte of the member's magic, so that it is not taken for
    // the next member's.
    std::size_t held = 0;
    if (!take_in(e, j, input_at(e, &held), 1)) return to_one_thread();
    for (;;) {
        const unsigned char* p = input_at(e, &held);
        std::size_t data = 0;
        if (held == 0) {
            if (e->input_failed || !lzip_member_ends(j, member, &data)) return to_one_thread();
            j.out_bound += data;
            return j.out_bound <= out_most ? true : to_one_thread();
        }
        const auto* hit = static_cast<const unsigned char*>(std::memchr(p, 'L', held));
        const std::size_t before = hit == nullptr ? held : static_cast<std::size_t>(hit - p);
        if (j.in_size + before - j.frame_at > in_most) return to_one_thread();
        if (!take_in(e, j, p, before)) return to_one_thread();
        if (hit == nullptr) continue;
        const unsigned char* q = peek(e, 4, &held);
        if (held >= 4 && is_lzip(q)) {
            if (lzip_member_ends(j, member, &data)) {
                j.out_bound += data;
                if (j.out_bound > out_most) return to_one_thread();
                if (j.in_size - j.frame_at >= batch_in || j.out_bound >= batch_out) return true;
                member = j.in_size;
            }
        }
        if (!take_in(e, j, input_at(e, &held), 1)) return to_one_thread();
    }
}

// lz4: a frame's header, gathered into the job after `frame_at`; false
// where the one-thread filter is to read the frame (linked blocks, or a
// header it refuses).
bool lz4_header(engine* e, job& j) {
    const std::size_t f = j.frame_at;
    if (!gather(e, j, f + 7)) return false;
    const unsigned char flags = j.in[f + 4];
    const unsigned char sizes = j.in[f + 5];
    const bool independent = (flags & 0x20) != 0;
    if ((flags >> 6) != 1 || (flags & 0x02) != 0 || !independent || (sizes & 0x8f) != 0 ||
        (sizes >> 4) < 4) {
        return false;
    }
    const std::size_t length = 7u + ((flags & 0x08) != 0 ? 8u : 0u) + ((flags & 0x01) != 0 ? 4u : 0u);
    if (!gather(e, j, f + length)) return false;
    const std::uint32_t sum = decompress::xxh32(j.in + f + 4, length - 5);
    if (static_cast<unsigned char>(sum >> 8) != j.in[f + length - 1]) return false;
    e->lz4_in_frame = true;
    e->lz4_block_most = std::size_t{1} << (8u + 2u * (sizes >> 4u));
    e->lz4_block_sums = (flags & 0x10) != 0;
    e->lz4_content_checked = (flags & 0x04) != 0;
    // A size of 0 is not checked (as liblz4 reads it).
    e->lz4_content_size = (flags & 0x08) != 0 ? le64(j.in + f + 6) : 0;
    e->lz4_content_sized = e->lz4_content_size != 0;
    j.frame_first = true;
    return true;
}

// lz4: the frame's next blocks into the job, up to about 1 MiB of input or
// 4 MiB of output, or to the frame's end. From inside a frame there is no
// going back to the one-thread filter: what it would tell is told here,
// after the blocks before it (a block longer than the frame allows, the
// input cut short: what a cut stored block holds comes out, as the filter
// gives it).
bool gather_blocks(engine* e, job& j) {
    constexpr std::size_t batch_in = 1024 * 1024;
    constexpr std::size_t batch_out = 4 * 1024 * 1024;
    j.block_most = e->lz4_block_most;
    j.block_count = 0;
    j.out_bound = 0;
    j.content_checked = e->lz4_content_checked;
    const auto ends_damaged = [&] {
        j.after = after_job::damaged;
        e->gathering = stopped::stream_over;
        e->over = status::damaged;
        e->lz4_in_frame = false;
        return true;
    };
    const std::size_t sum_bytes = e->lz4_block_sums ? 4 : 0;
    std::size_t at = j.in_size;
    for (;;) {
        if (!gather(e, j, at + 4)) return ends_damaged();
        const std::uint32_t word = little_endian_32(j.in + at);
        at += 4;
        if (word == 0) {
            if (e->lz4_content_checked) {
                if (!gather(e, j, at + 4)) return ends_damaged();
                j.content_sum = little_endian_32(j.in + at);
            }
            j.content_sized = e->lz4_content_sized;
            j.content_size = e->lz4_content_size;
            j.after = after_job::frame_end;
            e->lz4_in_frame = false;
            return true;
        }
        const std::size_t size = word & 0x7fffffffu;
        const bool stored = (word >> 31) != 0;
        if (size > j.block_most) return ends_damaged();
        lz4_block& b = j.blocks[j.block_count];
        b.at = at;
        b.size = size;
        b.stored = stored;
        b.check = sum_bytes != 0;
        if (!gather(e, j, at + size + sum_bytes)) {
            if (!stored || j.in_size <= at) return ends_damaged();
            // A stored block's bytes come out as they come.
            b.size = j.in_size - at < size ? j.in_size - at : size;
            b.check = false;
            ++j.block_count;
            j.out_bound += b.size;
            return ends_damaged();
        }
        ++j.block_count;
        j.out_bound += stored ? size : j.block_most;
        at += size + sum_bytes;
        if (j.block_count == most_blocks || at - j.frame_at >= batch_in ||
            j.out_bound >= batch_out) {
            return true;
        }
    }
}

// Copies the next frame into the job at `next`, after the zero bytes and
// skippable frames before it (kept, so that the one-thread filter can be
// given every byte from a frame on): true when it is there whole; else
// `gathering` says why not.
bool gather_frame(engine* e) {
    job& j = job_at(e, e->next);
    j.in_size = 0;
    j.frame_at = 0;
    j.after = after_job::more;
    j.frame_first = false;
    j.block_count = 0;
    if (e->lz4_in_frame) return gather_blocks(e, j);
    const auto to_one_thread = [&] {
        e->gathering = stopped::one_thread;
        return false;
    };
    for (;;) {
        // Between frames, as the member loop: zero bytes passed over, then
        // a frame starts, or the stream is over.
        for (;;) {
            std::size_t held = 0;
            const unsigned char* p = input_at(e, &held);
            std::size_t zeros = 0;
            while (zeros < held && p[zeros] == 0) ++zeros;
            if (zeros > 0) {
                if (!job_room(j, j.in_size + zeros)) return to_one_thread();
                std::memset(j.in + j.in_size, 0, zeros);
                j.in_size += zeros;
                consume(e, zeros);
            }
            if (zeros < held || held == 0) break;
        }
        std::size_t held = 0;
        const unsigned char* p = peek(e, 8, &held);
        const decompress::format form = e->compression;
        const bool gzip = form == decompress::format::gzip;
        const bool lzip = form == decompress::format::lzip;
        const bool lz4 = form == decompress::format::lz4;
        const bool starts = gzip   ? held >= 2 && p[0] == 0x1f && p[1] == 0x8b
                            : lzip ? held >= 4 && is_lzip(p)
                                   : held >= 4 && ((lz4 ? is_lz4_frame(p) : is_frame(p)) ||
                                                   is_skippable(p));
        if (!starts) {
            // An lz4 frame may follow a zstd one, and the other way round:
            // the one-thread filter goes on with it. Other bytes after a
            // whole frame start no member: where the archive inside has
            // ended, its end.
            if (!gzip && !lzip && held >= 4 && is_other_frame_form(form, p)) {
                return to_one_thread();
            }
            e->gathering = stopped::stream_over;
            e->over = e->input_failed ? status::damaged
                      : held == 0     ? status::end
                                      : status::trailing;
            return false;
        }
        j.frame_at = j.in_size;
        if (gzip) return gather_members(e, j);
        if (lzip) return gather_lzip(e, j);
        j.out_bound = 0;
        const std::size_t f = j.frame_at;
        if (is_skippable(p)) {
            // No output: passed over here, unless it cannot be whole.
            if (!gather(e, j, f + 8)) return to_one_thread();
            const std::uint64_t total = 8 + std::uint64_t{little_endian_32(j.in + f + 4)};
            if (f + total > in_most || !gather(e, j, static_cast<std::size_t>(f + total))) {
                return to_one_thread();
            }
            continue;
        }
        if (lz4) return lz4_header(e, j) ? gather_blocks(e, j) : to_one_thread();
        if (!gather(e, j, f + 5)) return to_one_thread();
        const unsigned char descriptor = j.in[f + 4];
        const unsigned size_flag = descriptor >> 6;
        const bool single_segment = (descriptor & 0x20) != 0;
        const bool checksum = (descriptor & 0x04) != 0;
        static constexpr std::size_t id_bytes[4] = {0, 1, 2, 4};
        static constexpr std::size_t size_bytes[4] = {0, 2, 4, 8};
        const std::size_t content_bytes =
            size_flag == 0 ? (single_segment ? 1 : 0) : size_bytes[size_flag];
        std::size_t at = f + 5 + (single_segment ? 0 : 1) + id_bytes[descriptor & 3] + content_bytes;
        if (!gather(e, j, at)) return to_one_thread();
        if (!single_segment) {
            // A window above the limit: refused where the one-thread
            // filter refuses it.
            const unsigned window = j.in[f + 5];
            const std::uint64_t base = std::uint64_t{1} << (10 + (window >> 3));
            if (base + base / 8 * (window & 7) > decompress::memory_limit()) {
                return to_one_thread();
            }
        }
        if (content_bytes > 0) {
            std::uint64_t content = 0;
            for (std::size_t i = 0; i < content_bytes; ++i) {
                content |= std::uint64_t{j.in[at - content_bytes + i]} << (8 * i);
            }
            if (content_bytes == 2) content += 256;
            if (content > out_most) return to_one_thread();
        }
        for (;;) {
            if (!gather(e, j, at + 3)) return to_one_thread();
            const std::uint32_t block = std::uint32_t{j.in[at]} |
                                        std::uint32_t{j.in[at + 1]} << 8 |
                                        std::uint32_t{j.in[at + 2]} << 16;
            const unsigned type = (block >> 1) & 3;
            if (type == 3) return to_one_thread();  // reserved: damage, told there
            at += 3 + (type == 1 ? 1 : block >> 3);
            // A compressed block makes at most 128 KiB, a stored or
            // repeated one the size it gives.
            j.out_bound += type == 2 ? 128 * 1024 : block >> 3;
            if ((block & 1) != 0) break;
            if (at > in_most || j.out_bound > out_most) return to_one_thread();
        }
        if (checksum) at += 4;
        if (at > in_most || !gather(e, j, at)) return to_one_thread();
        return true;
    }
}

// Decodes one frame into its job's output at once, where the block headers
// say it fits; false when that fails in any way (the one-thread filter
// then tells what it is).
bool decode_zstd(void*& state, job& j) {
#if defined(ULBO_HAVE_ZSTD)
    auto* d = static_cast<ZSTD_DCtx*>(state);
    if (d == nullptr) {
        d = ZSTD_createDCtx();
        if (d == nullptr) return false;
        state = d;
    }
    if (j.out_bound > j.out_room) {
        delete[] j.out;
        j.out = new (std::nothrow) unsigned char[j.out_bound];
        j.out_room = j.out == nullptr ? 0 : j.out_bound;
        if (j.out == nullptr) return false;
    }
    const std::size_t made = ZSTD_decompressDCtx(d, j.out, j.out_bound, j.in + j.frame_at,
                                                 j.in_size - j.frame_at);
    if (ZSTD_isError(made)) return false;
    j.out_size = made;
    return true;
#else
    (void)state;
    (void)j;
    return false;
#endif
}

// The members of a job one by one, each checked by the library as the
// filter checks it.
bool decode_gzip(void*& state, job& j) {
#if defined(ULBO_HAVE_GZIP)
    const decompress::codec& codec = decompress::gzip_codec;
    // The lengths the members' ends record are not trusted further.
    if (j.out_bound > out_most) return false;
    if (j.out_bound > j.out_room) {
        delete[] j.out;
        j.out = new (std::nothrow) unsigned char[j.out_bound];
        j.out_room = j.out == nullptr ? 0 : j.out_bound;
        if (j.out == nullptr) return false;
    }
    const unsigned char* in = j.in + j.frame_at;
    std::size_t in_left = j.in_size - j.frame_at;
    unsigned char* out = j.out;
    std::size_t out_left = j.out_bound;
    while (in_left > 0) {
        if (!codec.begin(state)) return false;
        if (codec.run(state, in, in_left, out, out_left) != decompress::step::member_end) {
            return false;
        }
    }
    j.out_size = static_cast<std::size_t>(out - j.out);
    return true;
#else
    (void)state;
    (void)j;
    return false;
#endif
}

bool out_room(job& j) {
    if (j.out_bound <= j.out_room) return true;
    delete[] j.out;
    j.out = new (std::nothrow) unsigned char[j.out_bound];
    j.out_room = j.out == nullptr ? 0 : j.out_bound;
    return j.out != nullptr;
}

// The members of a job one by one, each ending where the next starts and
// the last at the job's end, as the one-thread filter would read them
// (with the same library, which checks each trailer).
bool decode_lzip(void*& state, job& j, std::uint64_t memory) {
#if defined(ULBO_HAVE_XZ)
    auto* s = static_cast<lzma_stream*>(state);
    if (s == nullptr) {
        s = new (std::nothrow) lzma_stream;
        if (s == nullptr) return false;
        *s = LZMA_STREAM_INIT;
        state = s;
    }
    if (!out_room(j)) return false;
    const unsigned char* in = j.in + j.frame_at;
    std::size_t in_left = j.in_size - j.frame_at;
    unsigned char* out = j.out;
    std::size_t out_left = j.out_bound;
    while (in_left > 0) {
        if (in_left < 4 || !is_lzip(in)) return false;
        if (lzma_lzip_decoder(s, memory, 0) != LZMA_OK) return false;
        s->next_in = in;
        s->avail_in = in_left;
        s->next_out = out;
        s->avail_out = out_left;
        lzma_ret ret = LZMA_OK;
        for (;;) {
            const std::size_t before = s->avail_in + s->avail_out;
            ret = lzma_code(s, LZMA_RUN);
            if (ret != LZMA_OK || s->avail_in + s->avail_out == before) break;
        }
        if (ret != LZMA_STREAM_END) return false;
        in = s->next_in;
        in_left = s->avail_in;
        out = s->next_out;
        out_left = s->avail_out;
    }
    j.out_size = static_cast<std::size_t>(out - j.out);
    return true;
#else
    (void)state;
    (void)j;
    (void)memory;
    return false;
#endif
}

// Each block on its own, its checksum checked first; a block that fails
// ends the job's output before it, and the stream there.
bool decode_lz4(job& j) {
#if defined(ULBO_HAVE_LZ4)
    std::size_t made = 0;
    // Inside a frame the one-thread filter cannot take over.
    const bool room = out_room(j);
    if (!room) j.block_count = 0;
    for (std::size_t i = 0; i < j.block_count; ++i) {
        const lz4_block& b = j.blocks[i];
        const unsigned char* p = j.in + b.at;
        if (b.check && decompress::xxh32(p, b.size) != little_endian_32(p + b.size)) {
            j.after = after_job::damaged;
            break;
        }
        if (b.stored) {
            if (b.size > 0) std::memcpy(j.out + made, p, b.size);
            made += b.size;
            continue;
        }
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p),
                                          reinterpret_cast<char*>(j.out + made),
                                          static_cast<int>(b.size),
                                          static_cast<int>(j.block_most));
        if (n < 0) {
            j.after = after_job::damaged;
            break;
        }
        made += static_cast<std::size_t>(n);
    }
    if (!room) j.after = after_job::damaged;
    j.out_size = made;
    return true;
#else
    (void)j;
    return false;
#endif
}

bool decode_frame(engine* e, void*& state, job& j) {
    switch (e->compression) {
    case decompress::format::gzip: return decode_gzip(state, j);
    case decompress::format::lzip: return decode_lzip(state, j, e->lzip_memory);
    case decompress::format::lz4: return decode_lz4(j);
    default: return decode_zstd(state, j);
    }
}

// lz4: the frame's content, hashed in order, and at the frame's end
// checked against its checksum and its size; a mismatch makes the stream
// damaged after the frame's output. The hash runs through every byte in
// order, as long as the decoding: a worker whose job is next to be hashed
// hashes it and those done after it, while the one who gives the output
// and gathers the frames goes on.
void check_content(engine* e, job& j) {
    if (j.frame_first) {
        decompress::xxh32_reset(e->content);
        e->content_count = 0;
    }
    if (j.content_checked) decompress::xxh32_update(e->content, j.out, j.out_size);
    e->content_count += j.out_size;
    if (j.after != after_job::frame_end) return;
    if ((j.content_checked && decompress::xxh32_digest(e->content) != j.content_sum) ||
        (j.content_sized && e->content_count != j.content_size)) {
        j.after = after_job::damaged;
    }
}

// With the lock held: hashes the jobs done, in order, unless another
// worker does so already.
void hash_done(engine* e, std::unique_lock<std::mutex>& held) {
    if (e->hashing) return;
    e->hashing = true;
    while (!e->quitting && e->hashed < e->next &&
           job_at(e, e->hashed).state == job_state::done) {
        job& h = job_at(e, e->hashed);
        held.unlock();
        check_content(e, h);
        held.lock();
        ++e->hashed;
        e->finished.notify_all();
    }
    e->hashing = false;
}

void work(engine* e) {
    void* state = nullptr;
    std::unique_lock<std::mutex> held(e->lock);
    for (;;) {
        e->queued.wait(held, [&] { return e->quitting || e->next_for_workers < e->next; });
        if (e->quitting) break;
        job& j = job_at(e, e->next_for_workers++);
        held.unlock();
        const bool ok = decode_frame(e, state, j);
        held.lock();
        j.state = ok ? job_state::done : job_state::failed;
        if (e->compression == decompress::format::lz4) hash_done(e, held);
        e->finished.notify_all();
    }
    held.unlock();
    if (state == nullptr) return;
#if defined(ULBO_HAVE_GZIP)
    if (e->compression == decompress::format::gzip) decompress::gzip_codec.finish(state);
#endif
#if defined(ULBO_HAVE_ZSTD)
    if (e->compression == decompress::format::zstd) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(state));
#endif
#if defined(ULBO_HAVE_XZ)
    if (e->compression == decompress::format::lzip) {
        lzma_end(static_cast<lzma_stream*>(state));
        delete static_cast<lzma_stream*>(state);
    }
#endif
}

// Another worker, where there may be one more; none when the threads run
// out (the frames wait for those there are).
void start_worker(engine* e) {
    if (e->worker_count >= e->workers_wanted) return;
    try {
        e->workers[e->worker_count] = std::thread(work, e);
    } catch (const std::system_error&) {
        e->workers_wanted = e->worker_count;
        return;
    }
    ++e->worker_count;
}

// The one-thread filter's input: the frames copied, then the input.
std::size_t replay(void* context, const unsigned char** data, bool* failed) {
    auto* e = static_cast<engine*>(context);
    if (e->replay_lent) {
        // The bytes lent last are given back.
        e->replay_lent = false;
        if (e->replay_at < e->replay_end) {
            ++e->replay_at;
        } else if (staged_held(e) > 0) {
            e->staged_start = e->staged_end;
        } else {
            e->run_start = e->run_end;
        }
    }
    while (e->replay_at < e->replay_end) {
        const job& j = job_at(e, e->replay_at);
        // The first from its frame, the rest with what came before them.
        const std::size_t from = e->replay_first ? j.frame_at : 0;
        e->replay_first = false;
        if (j.in_size > from) {
            e->replay_lent = true;
            *data = j.in + from;
            return j.in_size - from;
        }
        ++e->replay_at;
    }
    std::size_t held = 0;
    const unsigned char* p = input_at(e, &held);
    if (held == 0) {
        *failed = e->input_failed;
        return 0;
    }
    e->replay_lent = true;
    *data = p;
    return held;
}

// From the frame `from` on, through the one-thread filter.
void go_one_thread(engine* e, std::uint64_t from, std::uint64_t to) {
    e->replay_at = from;
    e->replay_end = to;
    e->replay_first = true;
    e->replay_lent = false;
    e->one_thread = decompress::open(e->compression, replay, e, nullptr, 0);
    if (e->one_thread == nullptr) e->final_state = status::damaged;
}

}  // namespace

engine* open(decompress::format compression, decompress::source_borrow borrow,
             void* context, const unsigned char* head, std::size_t head_bytes) {
    bool framed = false;
#if defined(ULBO_HAVE_ZSTD)
    framed = framed || compression == decompress::format::zstd;
#endif
#if defined(ULBO_HAVE_GZIP)
    framed = framed || compression == decompress::format::gzip;
#endif
#if defined(ULBO_HAVE_XZ)
    framed = framed || compression == decompress::format::lzip;
#endif
#if defined(ULBO_HAVE_LZ4)
    framed = framed || compression == decompress::format::lz4;
#endif
    if (!framed || parallel::threads() < 2 || head_bytes > staged_size) return nullptr;
    // Each lzip thread's decoder may hold a dictionary as large as the
    // first member's, or as lzip's largest level makes (a later member
    // that asks more goes through the one-thread filter): within the
    // budget beside the frames in hand.
    std::uint64_t dictionary = 0;
    if (compression == decompress::format::lzip) {
        if (head_bytes < 6 || !is_lzip(head)) return nullptr;
        const unsigned log = head[5] & 0x1fu;
        if (log < 12 || log > 29) return nullptr;  // refused there
        const std::uint64_t base = std::uint64_t{1} << log;
        dictionary = base - base / 16 * (head[5] >> 5);
        if (dictionary > decompress::memory_limit()) return nullptr;
        const std::uint64_t usual = std::uint64_t{32} * 1024 * 1024;
        if (dictionary < usual) dictionary = usual;
        if (dictionary > decompress::memory_limit()) dictionary = decompress::memory_limit();
        dictionary += 1024 * 1024;
    }
    std::size_t threads = parallel::threads();
    const std::uint64_t thread_fit =
        parallel::memory_budget() / (dictionary + 2 * (in_most + out_most));
    if (threads > thread_fit) threads = static_cast<std::size_t>(thread_fit);
    if (threads < 2) return nullptr;
    auto* e = new (std::nothrow) engine;
    if (e == nullptr) return nullptr;
    e->compression = compression;
    e->borrow = borrow;
    e->context = context;
    if (head_bytes > 0) std::memcpy(e->staged, head, head_bytes);
    e->staged_start = 0;
    e->staged_end = head_bytes;
    e->run = nullptr;
    e->run_start = e->run_end = 0;
    e->input_ended = e->input_failed = false;
    e->quitting = false;
    // Frames in hand, each up to the largest frame held, within the
    // budget: two per thread for lzip members and BGZF runs, which take
    // long and unevenly to decode; two more than the threads for zstd
    // frames and lz4 blocks, which decode quickly, where each further job
    // is buffers touched afresh (pzstd's source tree 167 against 196 ms;
    // plzip's 976 against 756 with that few).
    const std::uint64_t fit = parallel::memory_budget() / (in_most + out_most);
    const bool quick = compression == decompress::format::zstd ||
                       compression == decompress::format::lz4;
    std::size_t slots = quick ? threads + 2 : 2 * threads;
    if (slots > fit) slots = static_cast<std::size_t>(fit);
    if (slots > most_jobs) slots = most_jobs;
    if (slots < 2) {
        delete e;
        return nullptr;
    }
    e->job_slots = slots;
    e->reusable = e->oldest = e->next = e->next_for_workers = 0;
    e->given = 0;
    e->gathering = stopped::no;
    e->over = status::end;
    e->one_thread = nullptr;
    e->replay_at = e->replay_end = 0;
    e->replay_first = e->replay_lent = false;
    e->final_state = status::more;
    e->lzip_memory = dictionary;
    e->lz4_in_frame = false;
    e->lz4_block_most = 0;
    e->lz4_block_sums = e->lz4_content_checked = e->lz4_content_sized = false;
    e->lz4_content_size = 0;
    decompress::xxh32_reset(e->content);
    e->content_count = 0;
    e->hashed = 0;
    e->hashing = false;
    e->worker_count = 0;
    e->workers_wanted = threads < slots ? threads : slots;
    // One now, the others as frames come for them: a stream of one frame
    // starts no more.
    start_worker(e);
    if (e->worker_count == 0) {
        delete e;
        return nullptr;
    }
    return e;
}

std::size_t next(engine* e, unsigned char* room, std::size_t size,
                 unsigned char** data, std::uint64_t* ticket, status* state) {
    *ticket = no_ticket;
    *data = room;
    while (e->final_state == status::more) {
        if (e->one_thread != nullptr) {
            const std::size_t n = decompress::fill(e->one_thread, room, size, &e->final_state);
            *state = e->final_state;
            return n;
        }
        // Keep every thread busy, while frames are there to be had.
        while (e->gathering == stopped::no && e->next - e->reusable < e->job_slots) {
            if (!gather_frame(e)) break;
            {
                std::lock_guard<std::mutex> held(e->lock);
                job_at(e, e->next).state = job_state::queued;
                ++e->next;
                e->queued.notify_one();
            }
            if (e->next - e->oldest > e->worker_count) start_worker(e);
        }
        if (e->oldest == e->next) {
            if (e->gathering == stopped::one_thread) {
                go_one_thread(e, e->next, e->next + 1);
            } else {
                e->final_state = e->over;
            }
            continue;
        }
        job& j = job_at(e, e->oldest);
        {
            std::unique_lock<std::mutex> held(e->lock);
            // lz4's jobs once hashed.
            const bool hashed = e->compression == decompress::format::lz4;
            e->finished.wait(held, [&] {
                return (j.state == job_state::done && (!hashed || e->hashed > e->oldest)) ||
                       j.state == job_state::failed;
            });
        }
        if (j.state == job_state::failed) {
            // This frame and all after it as one thread reads them; the
            // threads still on later frames are waited for at the end.
            go_one_thread(e, e->oldest, e->next + (e->gathering != stopped::no ? 1 : 0));
            continue;
        }
        std::size_t n = j.out_size - e->given;
        if (n > size) n = size;
        const std::uint64_t order = e->oldest;
        *data = j.out + e->given;
        e->given += n;
        if (e->given == j.out_size) {
            // Damage after the job's output ends the stream there, though
            // later frames are in hand.
            if (j.after == after_job::damaged) e->final_state = status::damaged;
            std::lock_guard<std::mutex> held(e->lock);
            j.state = job_state::free;
            ++e->oldest;
            e->given = 0;
        }
        if (n == 0) continue;
        ++j.lent;
        *ticket = order;
        *state = status::more;
        return n;
    }
    *state = e->final_state;
    return 0;
}

void give_back(engine* e, std::uint64_t ticket) {
    if (ticket == no_ticket) return;
    --job_at(e, ticket).lent;
    while (e->reusable < e->oldest && job_at(e, e->reusable).lent == 0) ++e->reusable;
}

void end(engine* e) {
    if (e == nullptr) return;
    {
        std::lock_guard<std::mutex> held(e->lock);
        e->quitting = true;
    }
    e->queued.notify_all();
    for (std::size_t i = 0; i < e->worker_count; ++i) e->workers[i].join();
    decompress::end(e->one_thread);
    for (job& j : e->jobs) {
        delete[] j.in;
        delete[] j.out;
    }
    delete e;
}

}  // namespace platform::parallel_frames
