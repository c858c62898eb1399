// The reading threads and their rings.
#include "input/read_ahead.h"

#include "input/parallel.h"
#include "input/parallel_bzip2.h"
#include "input/parallel_frames.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::read_ahead {

namespace {

constexpr std::size_t most_slots = 8;

// The compressed bytes' ring. Reading them from the page cache costs about
// as much as decoding stored data, so it is done beside the decoding
// rather than before it, and from a file by two threads at once, each
// reading every other slot at its place in the file: one core copies out
// of the page cache no faster than a decoder copies stored data.
constexpr std::size_t input_slots = 4;
constexpr std::size_t most_readers = 2;

// A stream decoded on one thread takes the narrow form of the memory
// given: 1.5 MiB in all, so that the run stays within 4 MiB. One decoded
// by threads of their own (which hold far more for their blocks) takes
// all of it: deeper rings keep them busy (pzstd frames 7% and xz blocks
// 2-7% faster than with the narrow form).
constexpr std::size_t narrow_input_bytes = 768 * 1024;
constexpr std::size_t narrow_slot_size = 256 * 1024;
constexpr std::size_t narrow_slots = 3;
static_assert(narrow_input_bytes <= input_bytes);
static_assert(input_slots % most_readers == 0);

// A slot is the filler's until `filled` is set, and the taker's until it
// is cleared again: the flag alone hands its bytes over.
struct slot {
    unsigned char* data;  // the slot's own memory, or lent
    std::size_t size;
    // `more`, or how the ring ends after it; atomic, as a filler may look
    // at another's slot to tell whether the taker is to be woken.
    std::atomic<decompress::status> state;
    std::atomic<bool> filled;
};

// Slots filled in turn (by one thread, or every other one by each of two)
// and taken in turn by another. A thread with nothing to do sleeps on one
// of the ring's two counters, and is woken only when what it waits for is
// there (and only when it sleeps: no call to the kernel otherwise). The
// compressed bytes' ring wakes its taker once two slots are filled (or
// the last) and its readers once half the ring is given back, so that
// both readers have a slot to read and the decoder a run to decode. The
// decoded ring wakes either side for each slot: its slots are large, and
// a decoder left asleep beside a free slot would leave the ring less full
// for the stretch of large files that the writer then takes faster than
// the decoder makes them.
struct ring {
    std::atomic<std::uint32_t> published{0};  // moved on for the taker
    std::atomic<std::uint32_t> freed{0};      // moved on for the fillers
    std::atomic<bool> taker_sleeps{false};
    std::atomic<std::size_t> taker_waits_at{0};
    std::atomic<int> fillers_sleeping{0};
    slot slots[most_slots];
    unsigned char* memory = nullptr;
    std::size_t slot_size = 0;
    std::size_t count = 0;
    std::size_t wake_after = 1;  // slots given back per wake of the fillers
    bool taker_wants_two = false;
    // The taker's own.
    std::size_t handed = 0;        // the slot it holds, when holding
    std::size_t given_back = 0;    // since the fillers were last woken
    bool holding = false;
    decompress::status final_state = decompress::status::more;  // once taken
};

// Created once and never destroyed, so that nothing is torn down under a
// thread still running when the process ends.
struct pipeline {
    ring input;    // compressed, filled by `readers`
    ring output;   // decoded, filled by `decoder`
    std::thread readers[most_readers];
    std::thread decoder;
    decompress::source_read read = nullptr;
    read_at_offset read_at = nullptr;
    void* read_context = nullptr;
    std::uint64_t first_offset = 0;
    std::size_t reader_count = 1;
    decompress::filter* source = nullptr;
    parallel_frames::engine* frames = nullptr;  // in place of `source`
    parallel_bzip2::engine* bzip2 = nullptr;    // in place of `source`
    // Where no thread could be started: decoded on the run's own thread,
    // into the first decoded slot, as the host asks.
    bool on_own_thread = false;
    decompress::status own_state = decompress::status::more;
};

pipeline& the_pipeline() {
    static pipeline* p = new pipeline;
    return *p;
}

std::atomic<bool> stop_asked{false};

// Sleeping and waking on a counter: the kernel's futex on Linux (the
// library's own wait first spins and yields); elsewhere a lock and a
// condition shared by all counters (libstdc++ 12's atomic wait, where it
// has no futex, was seen to miss a wake-up under Wine).
#if !defined(__linux__)
std::mutex sleepers_lock;
std::condition_variable sleepers;
#endif

void sleep_on(std::atomic<std::uint32_t>& counter, std::uint32_t seen) {
#if defined(__linux__)
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter), FUTEX_WAIT_PRIVATE,
              seen, nullptr, nullptr, 0);
#else
    std::unique_lock<std::mutex> held(sleepers_lock);
    sleepers.wait(held, [&] { return counter.load(std::memory_order_seq_cst) != seen; });
#endif
}

void move_on(std::atomic<std::uint32_t>& counter) {
#if defined(__linux__)
    counter.fetch_add(1, std::memory_order_seq_cst);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter), FUTEX_WAKE_PRIVATE,
              INT32_MAX, nullptr, nullptr, 0);
#else
    {
        std::lock_guard<std::mutex> held(sleepers_lock);
        counter.fetch_add(1, std::memory_order_seq_cst);
    }
    sleepers.notify_all();
#endif
}

// Sleeps on `counter` until `ready()` holds or stop() was asked for. The
// counter is read before the condition is looked at: a change made after
// the look has moved it on, and the sleep returns at once. The sleeper
// says it sleeps before it looks, and the waker looks whether anyone
// sleeps after its change (both in one order, seq_cst), so that one of
// the two sees the other.
template <typename Ready>
void wait_until(std::atomic<std::uint32_t>& counter, Ready ready) {
    for (;;) {
        const std::uint32_t seen = counter.load(std::memory_order_seq_cst);
        if (ready() || stop_asked.load(std::memory_order_seq_cst)) return;
        sleep_on(counter, seen);
    }
}

// Whether the taker waiting at slot `at` is to be woken.
bool taker_ready(const ring& r, std::size_t at) {
    const slot& s = r.slots[at];
    return s.filled.load(std::memory_order_seq_cst) &&
           (!r.taker_wants_two ||
            s.state.load(std::memory_order_relaxed) != decompress::status::more ||
            r.slots[(at + 1) % r.count].filled.load(std::memory_order_seq_cst));
}

void reset(ring& r, unsigned char* memory, std::size_t slot_size,
           std::size_t slots, bool in_runs) {
    r.memory = memory;
    r.slot_size = slot_size;
    r.count = slots < most_slots ? slots : most_slots;
    r.wake_after = in_runs ? r.count / 2 : 1;
    r.taker_wants_two = in_runs;
    for (slot& s : r.slots) {
        s.data = nullptr;
        s.size = 0;
        s.state.store(decompress::status::more, std::memory_order_relaxed);
        s.filled.store(false, std::memory_order_relaxed);
    }
    r.handed = 0;
    r.given_back = 0;
    r.holding = false;
    r.final_state = decompress::status::more;
}

// The filler's side: false once stop() was asked for.
bool wait_for_room(ring& r, std::size_t at) {
    const slot& s = r.slots[at];
    if (s.filled.load(std::memory_order_seq_cst)) {
        r.fillers_sleeping.fetch_add(1, std::memory_order_seq_cst);
        wait_until(r.freed, [&] { return !s.filled.load(std::memory_order_seq_cst); });
        r.fillers_sleeping.fetch_sub(1, std::memory_order_seq_cst);
    }
    return !stop_asked.load(std::memory_order_seq_cst);
}

void publish(ring& r, std::size_t at, std::size_t size, decompress::status state,
             unsigned char* data) {
    r.slots[at].data = data;
    r.slots[at].size = size;
    r.slots[at].state.store(state, std::memory_order_relaxed);
    r.slots[at].filled.store(true, std::memory_order_seq_cst);
    if (r.taker_sleeps.load(std::memory_order_seq_cst) &&
        taker_ready(r, r.taker_waits_at.load(std::memory_order_seq_cst))) {
        move_on(r.published);
    }
}

void wake_fillers(ring& r) {
    r.given_back = 0;
    if (r.fillers_sleeping.load(std::memory_order_seq_cst) > 0) move_on(r.freed);
}

// The taker's side: gives back the slot taken before and waits for the
// next; 0 once a slot said the ring is over (or stop() was asked for:
// damaged). What fillers put in later slots is not looked at.
std::size_t take(ring& r, unsigned char** data, decompress::status* state) {
    if (r.holding) {
        r.slots[r.handed].filled.store(false, std::memory_order_seq_cst);
        r.handed = (r.handed + 1) % r.count;
        r.holding = false;
        // The fillers are woken for a run of slots, and before the taker
        // sleeps itself: then no filler sleeps on a slot given back while
        // the taker waits for it.
        if (++r.given_back >= r.wake_after) wake_fillers(r);
    }
    if (r.final_state != decompress::status::more) {
        *state = r.final_state;
        return 0;
    }
    slot& s = r.slots[r.handed];
    if (!s.filled.load(std::memory_order_seq_cst)) {
        if (r.given_back > 0) wake_fillers(r);
        r.taker_waits_at.store(r.handed, std::memory_order_seq_cst);
        r.taker_sleeps.store(true, std::memory_order_seq_cst);
        wait_until(r.published, [&] { return taker_ready(r, r.handed); });
        r.taker_sleeps.store(false, std::memory_order_seq_cst);
        if (!s.filled.load(std::memory_order_seq_cst)) {
            *state = decompress::status::damaged;
            return 0;
        }
    }
    r.final_state = s.state.load(std::memory_order_relaxed);
    if (s.size == 0) {
        *state = r.final_state;
        return 0;
    }
    r.holding = true;
    *data = s.data;
    *state = decompress::status::more;
    return s.size;
}

// As the input comes: one read at a time, each slot as full as it came.
void read_input(pipeline* p) {
    ring& r = p->input;
    std::size_t at = 0;
    for (;;) {
        if (!wait_for_room(r, at)) return;
        // The slot is the thread's alone until it is marked filled.
        bool failed = false;
        const std::size_t n =
            p->read(p->read_context, r.memory + at * r.slot_size, r.slot_size, &failed);
        const decompress::status state =
            n > 0 ? decompress::status::more
                  : failed ? decompress::status::damaged : decompress::status::end;
        publish(r, at, n, state, r.memory + at * r.slot_size);
        if (n == 0) return;
        at = (at + 1) % r.count;
    }
}

// From a file, reader `first` of several: every slot but the last holds a
// whole slot's bytes, so the slots' places in the file follow from their
// order.
void read_input_at(pipeline* p, std::size_t first) {
    ring& r = p->input;
    for (std::uint64_t order = first;; order += p->reader_count) {
        const std::size_t at = static_cast<std::size_t>(order % r.count);
        if (!wait_for_room(r, at)) return;
        unsigned char* bytes = r.memory + at * r.slot_size;
        const std::uint64_t offset = p->first_offset + order * r.slot_size;
        bool failed = false;
        std::size_t got = 0;
        while (got < r.slot_size && !failed) {
            const std::size_t n =
                p->read_at(p->read_context, bytes + got, r.slot_size - got, offset + got, &failed);
            if (n == 0) break;
            got += n;
        }
        // A slot cut short ends the ring: at the end of the file, or at a
        // read error after the bytes before it.
        const decompress::status state =
            failed ? decompress::status::damaged
                   : got < r.slot_size ? decompress::status::end : decompress::status::more;
        publish(r, at, got, state, bytes);
        if (state != decompress::status::more) return;
    }
}

// The filter's input: the reading threads' slots, where they lie.
std::size_t borrow_input(void* context, const unsigned char** data, bool* failed) {
    auto* p = static_cast<pipeline*>(context);
    unsigned char* slot_bytes = nullptr;
    decompress::status state = decompress::status::more;
    const std::size_t n = take(p->input, &slot_bytes, &state);
    if (n == 0) {
        *failed = state != decompress::status::end;
        return 0;
    }
    *data = slot_bytes;
    return n;
}

void decode(pipeline* p) {
    ring& r = p->output;
    std::size_t at = 0;
    // What each slot lent of the frames' own output, given back once the
    // slot is free again.
    std::uint64_t tickets[most_slots];
    for (std::uint64_t& t : tickets) t = parallel_frames::no_ticket;
    for (;;) {
        if (!wait_for_room(r, at)) return;
        decompress::status state = decompress::status::more;
        unsigned char* bytes = r.memory + at * r.slot_size;
        std::size_t made = 0;
        if (p->bzip2 != nullptr) {
            parallel_bzip2::give_back(p->bzip2, tickets[at]);
            made = parallel_bzip2::next(p->bzip2, bytes, r.slot_size, &bytes,
                                        &tickets[at], &state);
        } else if (p->frames != nullptr) {
            parallel_frames::give_back(p->frames, tickets[at]);
            made = parallel_frames::next(p->frames, bytes, r.slot_size, &bytes,
                                         &tickets[at], &state);
        } else {
            made = decompress::fill(p->source, bytes, r.slot_size, &state);
        }
        publish(r, at, made, state, bytes);
        if (state != decompress::status::more) return;
        at = (at + 1) % r.count;
    }
}

// Whether the frames engine may decode any of the stream on threads of its
// own. A gzip member that does not record its length (as gzip and pigz
// write them) is decoded by the one-thread filter, and so is every member
// after it: such a stream goes to the filter at once, so that no thread
// is counted or started for it and no layer lies between.
bool frames_may_help(decompress::format compression, const unsigned char* head,
                     std::size_t size) {
    if (compression != decompress::format::gzip) return true;
    // BGZF: extra bytes (FEXTRA) holding a "BC" field of two bytes.
    if (size < 12 || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 ||
        (head[3] & 0x04) == 0) {
        return false;
    }
    const std::size_t extra_end = 12 + (std::size_t{head[10]} | std::size_t{head[11]} << 8);
    // Extra bytes past the head: the engine looks for itself.
    if (extra_end > size) return true;
    for (std::size_t at = 12; at + 4 <= extra_end;) {
        const std::size_t field = std::size_t{head[at + 2]} | std::size_t{head[at + 3]} << 8;
        if (head[at] == 'B' && head[at + 1] == 'C' && field == 2) return true;
        at += 4 + field;
    }
    return false;
}

}  // namespace

bool start(decompress::format compression, decompress::source_read read,
           read_at_offset read_at, void* context, const unsigned char* head,
           std::size_t head_bytes, unsigned char* memory, std::size_t slot_size,
           std::size_t slots) {
    pipeline& p = the_pipeline();
    // Frames that threads of their own can decode, else the filter.
    p.frames = frames_may_help(compression, head, head_bytes)
                   ? parallel_frames::open(compression, borrow_input, &p, head, head_bytes)
                   : nullptr;
    if (p.frames == nullptr) {
        p.bzip2 = parallel_bzip2::open(compression, borrow_input, &p, head, head_bytes);
    }
    if (p.frames == nullptr && p.bzip2 == nullptr) {
        p.source = decompress::open(compression, borrow_input, &p, head, head_bytes);
        if (p.source == nullptr) return false;
    }
    p.read = read;
    p.read_at = read_at;
    p.read_context = context;
    p.first_offset = head_bytes;
    p.reader_count = read_at != nullptr ? most_readers : 1;
    const bool threaded =
        p.frames != nullptr || p.bzip2 != nullptr ||
        (compression == decompress::format::xz && parallel::threads() > 1);
    const std::size_t in_bytes = threaded ? input_bytes : narrow_input_bytes;
    if (!threaded) {
        slot_size = slot_size < narrow_slot_size ? slot_size : narrow_slot_size;
        slots = slots < narrow_slots ? slots : narrow_slots;
    }
    reset(p.input, memory, in_bytes / input_slots, input_slots, true);
    reset(p.output, memory + in_bytes, slot_size, slots, false);
    stop_asked = false;
    p.on_own_thread = false;
    try {
        // The decoder first: until a reader runs, nothing of the input has
        // been taken, so that it can still be read on this thread.
        p.decoder = std::thread(decode, &p);
        if (read_at == nullptr) {
            p.readers[0] = std::thread(read_input, &p);
        } else {
            for (std::size_t i = 0; i < p.reader_count; ++i) {
                p.readers[i] = std::thread(read_input_at, &p, i);
            }
        }
        return true;
    } catch (const std::system_error&) {
        // A limit on processes or threads: the threads started go, and the
        // stream is read and decoded as it comes, on the run's own thread
        // (a second reader at offsets read nothing that the first needs).
    }
    stop();
    stop_asked = false;
    p.source = decompress::open(compression, read, context, head, head_bytes);
    if (p.source == nullptr) return false;
    p.on_own_thread = true;
    p.own_state = decompress::status::more;
    return true;
}

std::size_t next(unsigned char** data, decompress::status* state) {
    pipeline& p = the_pipeline();
    if (!p.on_own_thread) return take(p.output, data, state);
    *state = p.own_state;
    if (p.own_state != decompress::status::more) return 0;
    ring& r = p.output;
    const std::size_t made = decompress::fill(p.source, r.memory, r.slot_size, &p.own_state);
    if (made == 0) *state = p.own_state;
    *data = r.memory;
    return made;
}

bool stopping() { return stop_asked; }

void stop() {
    pipeline& p = the_pipeline();
    if (p.on_own_thread) {
        decompress::end(p.source);
        p.source = nullptr;
        p.on_own_thread = false;
        return;
    }
    stop_asked.store(true, std::memory_order_release);
    for (ring* r : {&p.input, &p.output}) {
        move_on(r->published);
        move_on(r->freed);
    }
    if (p.decoder.joinable()) p.decoder.join();
    for (std::thread& reader : p.readers) {
        if (reader.joinable()) reader.join();
    }
    decompress::end(p.source);
    p.source = nullptr;
    parallel_frames::end(p.frames);
    p.frames = nullptr;
    parallel_bzip2::end(p.bzip2);
    p.bzip2 = nullptr;
}

}  // namespace platform::read_ahead
