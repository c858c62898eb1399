// The reading thread and its ring.
#include "platform/read_ahead.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::read_ahead {

namespace {

constexpr std::size_t most_slots = 8;

// A slot's `filled` (and the ring's `over`) change under the lock, but are
// also read without it, so that the host can look for its next buffer
// without going to sleep.
struct slot {
    std::size_t size;
    std::atomic<bool> filled;
};

// Created once and never destroyed, so that nothing is torn down under a
// thread still running when the process ends.
struct ring {
    std::mutex lock;
    std::condition_variable changed;
    std::thread reader;
    slot slots[most_slots];
    unsigned char* memory = nullptr;
    std::size_t slot_size = 0;
    std::size_t count = 0;
    std::size_t handed = 0;   // the slot the host holds, when holding
    bool holding = false;
    std::atomic<bool> over{false};  // the thread has filled its last slot
    decompress::status final_state = decompress::status::more;
    decompress::filter* source = nullptr;
};

ring& the_ring() {
    static ring* r = new ring;
    return *r;
}

std::atomic<bool> stop_asked{false};

void fill_ring(ring* r) {
    std::size_t at = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(r->lock);
            r->changed.wait(held, [&] { return !r->slots[at].filled || stop_asked; });
            if (stop_asked) return;
        }
        // The slot is the thread's alone until it is marked filled.
        decompress::status state = decompress::status::more;
        const std::size_t made = decompress::fill(
            r->source, r->memory + at * r->slot_size, r->slot_size, &state);
        {
            std::lock_guard<std::mutex> held(r->lock);
            r->slots[at].size = made;
            r->slots[at].filled = true;
            if (state != decompress::status::more) {
                r->over = true;
                r->final_state = state;
            }
        }
        r->changed.notify_all();
        if (state != decompress::status::more) return;
        at = (at + 1) % r->count;
    }
}

}  // namespace

void start(decompress::filter* f, unsigned char* memory, std::size_t slot_size,
           std::size_t slots) {
    ring& r = the_ring();
    r.memory = memory;
    r.slot_size = slot_size;
    r.count = slots < most_slots ? slots : most_slots;
    for (slot& s : r.slots) {
        s.size = 0;
        s.filled = false;
    }
    r.handed = 0;
    r.holding = false;
    r.over = false;
    r.final_state = decompress::status::more;
    r.source = f;
    stop_asked = false;
    r.reader = std::thread(fill_ring, &r);
}

// How often the host looks for its next buffer before it sleeps on the
// lock: a listing takes a buffer far faster than one is filled, and waking
// a sleeping thread for every buffer cost about a third of the listing's
// time on a gzip archive.
constexpr int looks_before_sleeping = 2000;

std::size_t next(unsigned char** data, decompress::status* state) {
    ring& r = the_ring();
    if (r.holding) {
        std::lock_guard<std::mutex> held(r.lock);
        r.slots[r.handed].filled = false;
        r.slots[r.handed].size = 0;
        r.handed = (r.handed + 1) % r.count;
        r.holding = false;
        r.changed.notify_all();
    }
    for (int i = 0; i < looks_before_sleeping; ++i) {
        if (r.slots[r.handed].filled || r.over) break;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> held(r.lock);
    // After the last slot nothing more is filled.
    r.changed.wait(held, [&] { return r.slots[r.handed].filled || r.over; });
    if (!r.slots[r.handed].filled || r.slots[r.handed].size == 0) {
        *state = r.final_state;
        return 0;
    }
    r.holding = true;
    *data = r.memory + r.handed * r.slot_size;
    *state = decompress::status::more;
    return r.slots[r.handed].size;
}

bool stopping() { return stop_asked; }

void stop() {
    ring& r = the_ring();
    if (!r.reader.joinable()) return;
    {
        std::lock_guard<std::mutex> held(r.lock);
        stop_asked = true;
    }
    r.changed.notify_all();
    r.reader.join();
    decompress::end(r.source);
    r.source = nullptr;
}

}  // namespace platform::read_ahead
