// The frames are found here, ahead of the decoding: each zstd frame's
// header and block headers give its length, as a BGZF member's header
// gives its own, so that a whole frame (or a run of small members) is
// copied out of the input and handed to a thread of its own. Between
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

#include "input/codec.h"
#include "input/parallel.h"

#if defined(ULBO_HAVE_ZSTD)
#include <zstd.h>
#endif

namespace platform::parallel_frames {

namespace {

using decompress::status;

// A frame longer than this, compressed, or whose blocks may hold more than
// `out_most`, goes through the one-thread filter.
constexpr std::size_t in_most = 16 * 1024 * 1024;
constexpr std::size_t out_most = 64 * 1024 * 1024;
constexpr std::size_t most_jobs = 2 * parallel::most_threads;
constexpr std::size_t staged_size = 4096;

enum class job_state : unsigned char { free, queued, done, failed };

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
};

namespace {

job& job_at(engine* e, std::uint64_t order) {
    return e->jobs[static_cast<std::size_t>(order % e->job_slots)];
}

// The input --------------------------------------------------------------

std::size_t staged_held(const engine* e) { return e->staged_end - e->staged_start; }
std::size_t run_held(const engine* e) { return e->run_end - e->run_start; }

void next_run(engine* e) {
    bool failed = false;
    const unsigned char* data = nullptr;
    const std::size_t n = e->borrow(e->context, &data, &failed);
    e->run = data;
    e->run_start = 0;
    e->run_end = n;
    if (n == 0) {
        e->input_ended = true;
        e->input_failed = failed;
    }
}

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

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

bool is_skippable(const unsigned char* p) {
    return (p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18;
}

bool is_frame(const unsigned char* p) {
    return p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd;
}

// lz4's frame and its legacy form, which the member loop reads after a
// zstd frame as another member of the stream.
bool is_other_frame_form(const unsigned char* p) {
    return (p[0] == 0x04 && p[1] == 0x22 && p[2] == 0x4d && p[3] == 0x18) ||
           (p[0] == 0x02 && p[1] == 0x21 && p[2] == 0x4c && p[3] == 0x18);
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
        j.out_bound += le32(j.in + start + length - 4);
        any = true;
        if (j.in_size - j.frame_at >= batch || j.out_bound > out_most) return true;
        std::size_t held = 0;
        const unsigned char* p = peek(e, 2, &held);
        if (held < 2 || p[0] != 0x1f || p[1] != 0x8b) return true;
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
        const bool gzip = e->compression == decompress::format::gzip;
        if (gzip ? held < 2 || p[0] != 0x1f || p[1] != 0x8b
                 : held < 4 || !(is_frame(p) || is_skippable(p))) {
            // An lz4 frame may follow a zstd one: the one-thread filter
            // goes on with it. Other bytes after a whole frame start no
            // member: where the archive inside has ended, its end.
            if (!gzip && held >= 4 && is_other_frame_form(p)) return to_one_thread();
            e->gathering = stopped::stream_over;
            e->over = e->input_failed ? status::damaged
                      : held == 0     ? status::end
                                      : status::trailing;
            return false;
        }
        j.frame_at = j.in_size;
        if (gzip) return gather_members(e, j);
        j.out_bound = 0;
        const std::size_t f = j.frame_at;
        if (is_skippable(p)) {
            // No output: passed over here, unless it cannot be whole.
            if (!gather(e, j, f + 8)) return to_one_thread();
            const std::uint64_t total = 8 + std::uint64_t{le32(j.in + f + 4)};
            if (f + total > in_most || !gather(e, j, static_cast<std::size_t>(f + total))) {
                return to_one_thread();
            }
            continue;
        }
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

bool decode_frame(engine* e, void*& state, job& j) {
    return e->compression == decompress::format::gzip ? decode_gzip(state, j)
                                                      : decode_zstd(state, j);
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
    if (!framed || parallel::threads() < 2 || head_bytes > staged_size) return nullptr;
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
    // Two frames in hand per thread, each up to the largest frame held,
    // within the budget.
    const std::size_t threads = parallel::threads();
    const std::uint64_t fit = parallel::memory_budget() / (in_most + out_most);
    std::size_t slots = 2 * threads;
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
            e->finished.wait(held, [&] { return j.state == job_state::done ||
                                                j.state == job_state::failed; });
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
