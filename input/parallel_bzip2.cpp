// How the blocks are found and checked. The input is copied into a
// buffer and searched for either magic (a block's, or the end of stream's)
// at every bit offset; the bits from one magic to the next are a
// candidate, handed to a worker as a stream of its own ("BZh", the
// stream's level, the bits moved to a byte boundary, the end magic and the
// block's own CRC as the combined one). libbz2 then checks the block's CRC
// and, as the stream ends where the copy ends, that the block ends exactly
// where the next magic starts. The candidates are taken in order: the
// first starts where the stream's header ends, each next where the one
// before was found to end, so that a magic that is data inside a block
// makes its candidate fail rather than give a byte. The stream's combined
// CRC is checked here, as the blocks are given out.
//
// From a candidate that fails (or where none can be made: no magic where
// one must be, the input cut, a block too long), the rest goes through the
// one-thread filter. It is given a stream that puts libbz2 where a single
// thread would be at that point: "BZh" and the level, then (when blocks
// came before) a small block compressed here whose CRC is the combined CRC
// so far and whose length puts the next bit at the same place in its byte
// as in the input, then the input's own bytes from there on. The small
// block's output is dropped; all after it is what one thread makes.
#include "input/parallel_bzip2.h"

#if defined(ULBO_HAVE_BZIP2)
#include <bzlib.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "input/borrowed.h"
#include "input/parallel.h"
#endif

namespace platform::parallel_bzip2 {

#if !defined(ULBO_HAVE_BZIP2)
// Without libbz2, bzip2 is refused before a decoder is asked for.
struct engine {};
engine* open(decompress::format, decompress::source_borrow, void*,
             const unsigned char*, std::size_t) {
    return nullptr;
}
std::size_t next(engine*, unsigned char*, std::size_t, unsigned char**,
                 std::uint64_t*, decompress::status* state) {
    *state = decompress::status::damaged;
    return 0;
}
void give_back(engine*, std::uint64_t) {}
void end(engine*) {}
#else

namespace {

using decompress::next_run;
using decompress::status;

constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;

// A block's output held at most; one that makes more (long runs of one
// byte) sends the stream to the one-thread filter.
constexpr std::size_t out_most = 8 * 1024 * 1024;
// Blocks in hand per thread: enough that a thread slowed (by another
// process) on the oldest block seldom holds the others up.
constexpr std::size_t jobs_per_thread = 4;
constexpr std::size_t most_jobs = jobs_per_thread * parallel::most_threads;
// What is read of the input at a time.
constexpr std::size_t chunk = 64 * 1024;
// Zero bytes after a stream held here at most before the one-thread
// filter goes on with them.
constexpr std::size_t zeros_most = 1024 * 1024;
// libbz2's decoder: its state and a word per byte of the largest block.
constexpr std::size_t decoder_memory = 64 * 1024 + 4 * 900000;

// The longest a block of `level` can be, in bits: each of its at most
// level * 100000 + 1 symbols takes at most 20, and its tables less than
// 300,000. A candidate longer cannot be one.
std::uint64_t longest_block(unsigned level) {
    return (std::uint64_t{level} * 100000 + 1) * 20 + 300000;
}

std::size_t bytes_for(std::uint64_t bits) {
    return static_cast<std::size_t>((bits + 7) / 8);
}

// `count` (at most 48) bits at bit `at`, the first the highest; only the
// bytes they are in are read.
std::uint64_t bits_at(const unsigned char* p, std::uint64_t at,
                      unsigned count) {
    const unsigned char* q = p + at / 8;
    const auto skip = static_cast<unsigned>(at % 8);
    const unsigned need = (skip + count + 7) / 8;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < need; ++i) v = v << 8 | q[i];
    return (v >> (8 * need - skip - count)) & ((std::uint64_t{1} << count) - 1);
}

// The pairs of whole bytes that a magic at any bit offset puts after its
// first byte, as a 65,536-bit set: a byte pair not in it starts no magic
// one byte before it.
struct key_set {
    std::uint64_t words[1024];
};

key_set make_keys() {
    key_set k{};
    for (std::uint64_t magic : {block_magic, end_magic}) {
        for (unsigned shift = 0; shift < 8; ++shift) {
            const auto key =
                static_cast<unsigned>((magic >> (24 + shift)) & 0xffff);
            k.words[key >> 6] |= std::uint64_t{1} << (key & 63);
        }
    }
    return k;
}

const key_set keys = make_keys();

void work(engine* e);

// bzip2's CRC: CRC-32 taken from the highest bit down.
struct crc_table {
    std::uint32_t t[256];
};

crc_table make_crc_table() {
    crc_table c{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int b = 0; b < 8; ++b)
            r = (r & 0x80000000u) != 0 ? r << 1 ^ 0x04c11db7u : r << 1;
        c.t[i] = r;
    }
    return c;
}

std::uint32_t block_crc(const unsigned char* p, std::size_t n) {
    static const crc_table table = make_crc_table();
    std::uint32_t r = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i)
        r = r << 8 ^ table.t[(r >> 24 ^ p[i]) & 0xff];
    return ~r;
}

std::uint32_t rotate1(std::uint32_t c) {
    return c << 1 | c >> 31;
}

// libbz2's memory, kept between blocks: a thread asks for the same sizes
// block after block, and fresh pages cost more than the asking.
struct memory_cache {
    void* held[4];
    std::size_t size[4];
    bool used[4];
};

void* cache_alloc(void* opaque, int items, int size) {
    auto* c = static_cast<memory_cache*>(opaque);
    const std::size_t n =
        static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    for (int i = 0; i < 4; ++i) {
        if (c->held[i] != nullptr && !c->used[i] && c->size[i] == n) {
            c->used[i] = true;
            return c->held[i];
        }
    }
    void* p = std::malloc(n);
    if (p == nullptr) return nullptr;
    for (int i = 0; i < 4; ++i) {
        if (c->held[i] == nullptr || !c->used[i]) {
            std::free(c->held[i]);
            c->held[i] = p;
            c->size[i] = n;
            c->used[i] = true;
            return p;
        }
    }
    return p;  // not kept: freed when given back
}

void cache_free(void* opaque, void* p) {
    auto* c = static_cast<memory_cache*>(opaque);
    for (int i = 0; i < 4; ++i) {
        if (c->held[i] == p) {
            c->used[i] = false;
            return;
        }
    }
    std::free(p);
}

void cache_clear(memory_cache& c) {
    for (int i = 0; i < 4; ++i) {
        std::free(c.held[i]);
        c.held[i] = nullptr;
    }
}

enum class kind : unsigned char {
    block,       // a candidate, for a worker
    stream_end,  // the end magic, its CRC, and what follows the stream
};

enum class job_state : unsigned char { free, queued, done, failed };

// Whether threads decode the blocks: not asked until the first two parts
// of the input are found, so that a small archive (one block) costs no
// threads at all.
enum class threading : unsigned char { undecided, workers, one };

struct worker;

struct job {
    unsigned char* in = nullptr;
    std::size_t in_size = 0;
    std::size_t in_room = 0;
    std::uint64_t bit_start = 0;  // where its magic starts in `in`
    std::uint64_t bit_end = 0;    // a block's: where the next magic starts
    kind what = kind::block;
    unsigned level = 9;       // of the stream it is in
    std::uint32_t crc = 0;    // a block's own, or the stream's combined
    unsigned next_level = 0;  // a stream end's: the next stream's, 0 if none
    unsigned char* out = nullptr;
    std::size_t out_size = 0;
    std::size_t out_room = 0;
    job_state state = job_state::free;
    bool counted = false;  // its CRC taken into the combined one
    std::size_t lent = 0;  // runs of its output not given back
};

// Where the search of the input is.
enum class phase : unsigned char {
    magic,    // a magic must start at `at`
    block,    // a block starts at `at`; the next magic is looked for
    tail,     // an end magic starts at `at`
    stopped,  // no more candidates: the rest is the one-thread filter's
    over,     // the input ended after a stream
};

}  // namespace

struct engine {
    decompress::source_borrow borrow;
    void* context;
    const unsigned char* run;
    std::size_t run_start, run_end;
    bool input_ended, input_failed;

    // The input not yet handed to a job, from the magic at bit `at` on.
    unsigned char* held;
    std::size_t held_size, held_room;
    std::uint64_t at;
    std::size_t scanned;  // byte pairs before it looked at
    unsigned level;
    phase where;

    std::mutex lock;
    std::condition_variable queued;    // for the workers
    std::condition_variable finished;  // for the one who gives the output
    bool quitting;
    std::thread workers[parallel::most_threads];
    std::size_t worker_count, most_workers;
    threading how;
    worker* own;  // the blocks decoded on this thread, `how` being one
    std::size_t idle, waiting;  // workers waiting, blocks not taken
    job jobs[most_jobs];
    std::size_t job_slots;
    // Job numbers: before `reusable` given and given back, before `oldest`
    // given out whole, before `next` queued.
    std::uint64_t reusable, oldest, next, next_for_workers;
    std::size_t given;
    std::uint64_t total;     // bytes given out
    std::uint32_t combined;  // of the blocks given out in this stream

    // The one-thread filter, over a stream made to start where the job
    // `replay_job` does (or the held input, when it is `next`).
    decompress::filter* one_thread;
    unsigned char prefix[256];
    std::size_t prefix_size;
    std::size_t drop;  // of its output: the small block's
    std::uint64_t replay_job;
    std::size_t replay_from;  // of the first part
    unsigned replay_part;     // 0 prefix, 1 jobs, 2 held input, 3 the input
    bool replay_first;
    status final_state;
};

namespace {

job& job_at(engine* e, std::uint64_t order) {
    return e->jobs[static_cast<std::size_t>(order % e->job_slots)];
}

// The input -----------------------------------------------------------

bool grow(unsigned char*& p, std::size_t& room, std::size_t size,
          std::size_t wanted) {
    if (wanted <= room) return true;
    std::size_t bigger = room == 0 ? 256 * 1024 : room;
    while (bigger < wanted) bigger *= 2;
    auto* q = new (std::nothrow) unsigned char[bigger];
    if (q == nullptr) return false;
    if (size > 0) std::memcpy(q, p, size);
    delete[] p;
    p = q;
    room = bigger;
    return true;
}

// Adds up to a chunk of the input to the held bytes; false at its end (or
// without memory).
bool read_more(engine* e) {
    if (e->run_start == e->run_end) {
        if (e->input_ended) return false;
        next_run(e);
        if (e->input_ended) return false;
    }
    std::size_t n = e->run_end - e->run_start;
    if (n > chunk) n = chunk;
    if (!grow(e->held, e->held_room, e->held_size, e->held_size + n))
        return false;
    std::memcpy(e->held + e->held_size, e->run + e->run_start, n);
    e->held_size += n;
    e->run_start += n;
    return true;
}

bool hold(engine* e, std::size_t size) {
    while (e->held_size < size) {
        if (!read_more(e)) return false;
    }
    return true;
}

// The first magic at or after bit `from` of the held bytes, before the
// last six (which wait for more input); false when there is none yet.
bool find_magic(engine* e, std::uint64_t from, std::uint64_t* found,
                bool* is_end) {
    const unsigned char* p = e->held;
    std::size_t j = e->scanned < 1 ? 1 : e->scanned;
    const std::size_t last = e->held_size >= 6 ? e->held_size - 6 : 0;
    for (; j <= last; ++j) {
        const unsigned key = unsigned{p[j]} << 8 | p[j + 1];
        if ((keys.words[key >> 6] >> (key & 63) & 1) == 0) continue;
        for (std::uint64_t m = 8 * std::uint64_t{j - 1};
             m < 8 * std::uint64_t{j}; ++m) {
            if (m < from) continue;
            const std::uint64_t bits = bits_at(p, m, 48);
            if (bits == block_magic || bits == end_magic) {
                *found = m;
                *is_end = bits == end_magic;
                e->scanned = j;
                return true;
            }
        }
    }
    e->scanned = j;
    return false;
}

// Hands the held bytes before byte `keep` (or the whole byte when the next
// part starts inside it) to the job at `next`, keeping the rest.
bool hand_over(engine* e, job& j, std::size_t upto, std::size_t keep) {
    const std::size_t rest = e->held_size - keep;
    // The job's old memory takes the rest: the held bytes become the job's.
    if (!grow(j.in, j.in_room, 0, rest)) return false;
    if (rest > 0) std::memcpy(j.in, e->held + keep, rest);
    unsigned char* mine = j.in;
    const std::size_t mine_room = j.in_room;
    j.in = e->held;
    j.in_room = e->held_room;
    j.in_size = upto;
    e->held = mine;
    e->held_room = mine_room;
    e->held_size = rest;
    e->scanned = 0;
    return true;
}

// Starts a worker for each block waiting that no idle one will take.
void start_workers(engine* e) {
    for (;;) {
        {
            std::lock_guard<std::mutex> held(e->lock);
            if (e->waiting <= e->idle || e->worker_count >= e->most_workers)
                return;
        }
        try {
            e->workers[e->worker_count] = std::thread(work, e);
        } catch (const std::system_error&) {
            return;  // as many as could start
        }
        ++e->worker_count;
    }
}

void queue(engine* e) {
    {
        std::lock_guard<std::mutex> held(e->lock);
        job& j = job_at(e, e->next);
        j.state = j.what == kind::block ? job_state::queued : job_state::done;
        j.counted = false;
        j.lent = 0;
        ++e->next;
        if (j.what == kind::block) {
            ++e->waiting;
            e->queued.notify_one();
        }
    }
    if (e->how == threading::workers) start_workers(e);
}

// Makes the next job: false when none can be made (`where` says why).
bool gather(engine* e) {
    job& j = job_at(e, e->next);
    for (;;) {
        switch (e->where) {
            case phase::magic: {
                if (!hold(e, bytes_for(e->at + 48))) {
                    e->where = phase::stopped;
                    return false;
                }
                const std::uint64_t bits = bits_at(e->held, e->at, 48);
                if (bits == block_magic) {
                    e->where = phase::block;
                } else if (bits == end_magic) {
                    e->where = phase::tail;
                } else {
                    e->where = phase::stopped;
                    return false;
                }
                e->scanned = static_cast<std::size_t>(e->at / 8);
                break;
            }
            case phase::block: {
                std::uint64_t found = 0;
                bool is_end = false;
                // The magic and the CRC are the block's own.
                if (find_magic(e, e->at + 80, &found, &is_end)) {
                    j.what = kind::block;
                    j.bit_start = e->at;
                    j.bit_end = found;
                    j.level = e->level;
                    j.crc = static_cast<std::uint32_t>(
                        bits_at(e->held, e->at + 48, 32));
                    if (!hand_over(e, j, bytes_for(found),
                                   static_cast<std::size_t>(found / 8))) {
                        e->where = phase::stopped;
                        return false;
                    }
                    e->at = found % 8;
                    e->where = is_end ? phase::tail : phase::block;
                    return true;
                }
                if (8 * std::uint64_t{e->held_size} - e->at >
                        longest_block(e->level) ||
                    !read_more(e)) {
                    e->where = phase::stopped;
                    return false;
                }
                break;
            }
            case phase::tail: {
                // The combined CRC, the bits to the byte's end, zero bytes,
                // then another stream or the end of the input.
                const std::size_t after = bytes_for(e->at + 80);
                if (!hold(e, after)) {
                    e->where = phase::stopped;
                    return false;
                }
                std::size_t z = after;
                for (;;) {
                    while (z < e->held_size && e->held[z] == 0) ++z;
                    if (z < e->held_size || z - after > zeros_most ||
                        !read_more(e))
                        break;
                }
                j.what = kind::stream_end;
                j.bit_start = e->at;
                j.crc = static_cast<std::uint32_t>(
                    bits_at(e->held, e->at + 48, 32));
                j.level = e->level;
                if (z == e->held_size) {
                    if (e->input_failed || !e->input_ended) {
                        e->where = phase::stopped;
                        return false;
                    }
                    j.next_level = 0;
                    if (!hand_over(e, j, z, z)) {
                        e->where = phase::stopped;
                        return false;
                    }
                    e->where = phase::over;
                    return true;
                }
                // Anything but another stream (bytes after the archive, a read
                // error) is told as the filter tells it.
                hold(e, z + 4);
                const unsigned char* p = e->held + z;
                if (e->held_size < z + 4 || p[0] != 'B' || p[1] != 'Z' ||
                    p[2] != 'h' || p[3] < '1' || p[3] > '9') {
                    e->where = phase::stopped;
                    return false;
                }
                j.next_level = static_cast<unsigned>(p[3] - '0');
                if (!hand_over(e, j, z + 4, z + 4)) {
                    e->where = phase::stopped;
                    return false;
                }
                e->level = j.next_level;
                e->at = 0;
                e->where = phase::magic;
                return true;
            }
            case phase::stopped:
            case phase::over:
                return false;
        }
    }
}

// The workers --------------------------------------------------------------

struct worker {
    memory_cache cache{};
    unsigned char* stream = nullptr;
    std::size_t stream_room = 0;
};

// Appends bits to a byte buffer, the first the highest.
struct bit_writer {
    unsigned char* p;
    std::size_t at;  // bytes whole
    std::uint64_t acc;
    unsigned count;
};

void put_bits(bit_writer& w, std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
        w.acc = w.acc << 1 | (value >> i & 1);
        if (++w.count == 8) {
            w.p[w.at++] = static_cast<unsigned char>(w.acc);
            w.acc = 0;
            w.count = 0;
        }
    }
}

void flush_bits(bit_writer& w) {
    if (w.count > 0) put_bits(w, 0, 8 - w.count);
}

// The block as a stream of its own, into the worker's buffer: its size,
// or 0 without memory.
std::size_t one_block_stream(worker& w, const job& j) {
    const std::uint64_t bits = j.bit_end - j.bit_start;
    const std::size_t size = 4 + bytes_for(bits + 80);
    if (!grow(w.stream, w.stream_room, 0, size)) return 0;
    unsigned char* out = w.stream;
    out[0] = 'B';
    out[1] = 'Z';
    out[2] = 'h';
    out[3] = static_cast<unsigned char>('0' + j.level);
    const unsigned char* in = j.in + j.bit_start / 8;
    const unsigned shift = static_cast<unsigned>(j.bit_start % 8);
    const std::size_t whole = static_cast<std::size_t>(bits / 8);
    if (shift == 0) {
        std::memcpy(out + 4, in, whole);
    } else {
        for (std::size_t i = 0; i < whole; ++i) {
            out[4 + i] = static_cast<unsigned char>(in[i] << shift |
                                                    in[i + 1] >> (8 - shift));
        }
    }
    bit_writer b{out, 4 + whole, 0, 0};
    const unsigned left = static_cast<unsigned>(bits % 8);
    if (left > 0) {
        const std::size_t last =
            j.in_size - static_cast<std::size_t>(j.bit_start / 8);
        unsigned v = unsigned{in[whole]} << 8;
        if (whole + 1 < last) v |= in[whole + 1];
        put_bits(b, (v << shift) >> (16 - left), left);
    }
    put_bits(b, end_magic, 48);
    put_bits(b, j.crc, 32);
    flush_bits(b);
    return b.at;
}

bool decode_block(worker& w, job& j) {
    const std::size_t size = one_block_stream(w, j);
    if (size == 0) return false;
    const std::size_t first_room = std::size_t{j.level} * 125000;
    if (j.out_room < first_room && !grow(j.out, j.out_room, 0, first_room))
        return false;
    bz_stream s{};
    s.bzalloc = cache_alloc;
    s.bzfree = cache_free;
    s.opaque = &w.cache;
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
    s.next_in = reinterpret_cast<char*>(w.stream);
    s.avail_in = static_cast<unsigned>(size);
    std::size_t made = 0;
    bool ok = false;
    for (;;) {
        s.next_out = reinterpret_cast<char*>(j.out + made);
        s.avail_out = static_cast<unsigned>(j.out_room - made);
        const unsigned before = s.avail_out;
        const int r = BZ2_bzDecompress(&s);
        made += before - s.avail_out;
        if (r == BZ_STREAM_END) {
            // Ended where the copy ends: the block ended at the next magic.
            ok = s.avail_in == 0;
            break;
        }
        if (r != BZ_OK) break;
        if (s.avail_out == 0) {
            if (j.out_room >= out_most ||
                !grow(j.out, j.out_room, made,
                      j.out_room * 2 > out_most ? out_most : j.out_room * 2)) {
                break;
            }
        } else if (s.avail_in == 0) {
            break;  // wants more than the block
        }
    }
    BZ2_bzDecompressEnd(&s);
    j.out_size = made;
    return ok;
}

void work(engine* e) {
    auto* w = new (std::nothrow) worker;
    std::unique_lock<std::mutex> held(e->lock);
    for (;;) {
        ++e->idle;
        e->queued.wait(held, [&] {
            while (e->next_for_workers < e->next &&
                   job_at(e, e->next_for_workers).what != kind::block) {
                ++e->next_for_workers;
            }
            return e->quitting || e->next_for_workers < e->next;
        });
        --e->idle;
        if (e->quitting) break;
        job& j = job_at(e, e->next_for_workers++);
        --e->waiting;
        held.unlock();
        const bool ok = w != nullptr && decode_block(*w, j);
        held.lock();
        j.state = ok ? job_state::done : job_state::failed;
        e->finished.notify_all();
    }
    held.unlock();
    if (w == nullptr) return;
    cache_clear(w->cache);
    delete[] w->stream;
    delete w;
}

// The one-thread filter ----------------------------------------------------

// The one-thread filter's input: the made prefix, then the input from the
// job `replay_job` (or the held input) on.
std::size_t replay(void* context, const unsigned char** data, bool* failed) {
    auto* e = static_cast<engine*>(context);
    for (;;) {
        const std::size_t from = e->replay_first ? e->replay_from : 0;
        switch (e->replay_part) {
            case 0:
                e->replay_part = 1;
                if (e->prefix_size > 0) {
                    *data = e->prefix;
                    return e->prefix_size;
                }
                break;
            case 1:
                if (e->replay_job == e->next) {
                    e->replay_part = 2;
                    break;
                } else {
                    const job& j = job_at(e, e->replay_job++);
                    // A block's last byte is the next part's first.
                    const std::size_t to =
                        j.what == kind::block
                            ? static_cast<std::size_t>(j.bit_end / 8)
                            : j.in_size;
                    e->replay_first = false;
                    if (to > from) {
                        *data = j.in + from;
                        return to - from;
                    }
                }
                break;
            case 2:
                e->replay_part = 3;
                e->replay_first = false;
                if (e->held_size > from) {
                    *data = e->held + from;
                    return e->held_size - from;
                }
                break;
            default:
                if (e->run_start == e->run_end) {
                    if (e->input_ended) {
                        *failed = e->input_failed;
                        return 0;
                    }
                    next_run(e);
                    break;
                }
                *data = e->run + e->run_start;
                {
                    const std::size_t n = e->run_end - e->run_start;
                    e->run_start = e->run_end;
                    return n;
                }
        }
    }
}

// The small block whose CRC is `combined` and whose bits take `fit` more
// than a whole number of bytes after the 32 of the stream's header, put
// after that header into the prefix; its output's length, or 0 when none
// was found (or no memory).
std::size_t small_block(engine* e, std::uint32_t combined, unsigned fit,
                        std::uint64_t* bits) {
    constexpr unsigned longest = 40;
    unsigned char data[longest];
    unsigned char packed[600];
    // The lengths in bits of the blocks tried vary with their bytes: some
    // hundreds of tries give every one of the eight (seen: at most 61).
    for (unsigned attempt = 0; attempt < 16 * (longest - 4); ++attempt) {
        const unsigned length = 4 + attempt % (longest - 4);
        const unsigned step = 7 + 2 * (attempt / (longest - 4));
        // Some bytes, then four that make the CRC.
        for (unsigned i = 0; i < length; ++i)
            data[i] =
                static_cast<unsigned char>('a' + (i * step + length) % 26);
        std::memset(data + length - 4, 0, 4);
        const std::uint32_t base = block_crc(data, length);
        std::uint32_t basis[32] = {};
        std::uint32_t made_of[32] = {};
        for (unsigned b = 0; b < 32; ++b) {
            data[length - 4 + b / 8] ^=
                static_cast<unsigned char>(1u << (b % 8));
            std::uint32_t v = block_crc(data, length) ^ base;
            data[length - 4 + b / 8] ^=
                static_cast<unsigned char>(1u << (b % 8));
            std::uint32_t c = 1u << b;
            for (unsigned bit = 32; bit-- > 0;) {
                if ((v >> bit & 1) == 0) continue;
                if (basis[bit] == 0) {
                    basis[bit] = v;
                    made_of[bit] = c;
                    break;
                }
                v ^= basis[bit];
                c ^= made_of[bit];
            }
        }
        std::uint32_t want = combined ^ base;
        std::uint32_t flips = 0;
        for (unsigned bit = 32; bit-- > 0 && want != 0;) {
            if ((want >> bit & 1) == 0) continue;
            if (basis[bit] == 0) break;
            want ^= basis[bit];
            flips ^= made_of[bit];
        }
        if (want != 0) continue;
        for (unsigned b = 0; b < 32; ++b) {
            if ((flips >> b & 1) != 0) {
                data[length - 4 + b / 8] ^=
                    static_cast<unsigned char>(1u << (b % 8));
            }
        }
        unsigned packed_size = sizeof packed;
        if (BZ2_bzBuffToBuffCompress(
                reinterpret_cast<char*>(packed), &packed_size,
                reinterpret_cast<char*>(data), length, 1, 0, 0) != BZ_OK ||
            packed_size < 4 + 6 + 10) {
            continue;
        }
        // The end magic and the CRC, then fewer than 8 bits of padding.
        const std::uint64_t total = 8 * std::uint64_t{packed_size};
        std::uint64_t end_at = 0;
        for (std::uint64_t m = total - 87; m <= total - 80; ++m) {
            if (bits_at(packed, m, 48) == end_magic) end_at = m;
        }
        if (end_at == 0 || (end_at - 32) % 8 != fit) continue;
        *bits = end_at - 32;
        bit_writer w{e->prefix + 4, 0, 0, 0};
        for (std::uint64_t b = 32; b < end_at; ++b) {
            put_bits(w, packed[b / 8] >> (7 - b % 8) & 1, 1);
        }
        // The last, partial byte stays in `acc`: the caller fills it.
        e->prefix[4 + w.at] =
            static_cast<unsigned char>(w.acc << (8 - w.count));
        e->prefix_size = 4 + w.at + (w.count > 0 ? 1 : 0);
        return length;
    }
    return 0;
}

// From the job `order` (or the held input, when it is `next`) on, through
// the one-thread filter.
void go_one_thread(engine* e, std::uint64_t order) {
    const bool held = order == e->next;
    const unsigned char* bytes = held ? e->held : job_at(e, order).in;
    const std::size_t size = held ? e->held_size : job_at(e, order).in_size;
    const std::uint64_t at = held ? e->at : job_at(e, order).bit_start;
    const unsigned level = held ? e->level : job_at(e, order).level;
    const auto shift = static_cast<unsigned>(at % 8);
    e->prefix[0] = 'B';
    e->prefix[1] = 'Z';
    e->prefix[2] = 'h';
    e->prefix[3] = static_cast<unsigned char>('0' + level);
    e->prefix_size = 4;
    e->drop = 0;
    std::size_t from = static_cast<std::size_t>(at / 8);
    if (shift != 0 || e->combined != 0) {
        std::uint64_t bits = 0;
        e->drop = small_block(e, e->combined, shift, &bits);
        if (e->drop == 0 || from >= size) {
            e->final_state = status::damaged;
            return;
        }
        if (shift != 0) {
            // The byte the position is in: the small block's last bits,
            // then the input's.
            e->prefix[e->prefix_size - 1] =
                static_cast<unsigned char>(e->prefix[e->prefix_size - 1] |
                                           (bytes[from] & (0xff >> shift)));
            ++from;
        }
    }
    e->replay_job = order;
    e->replay_part = 0;
    e->replay_from = from;
    e->replay_first = true;
    e->one_thread =
        decompress::open(decompress::format::bzip2, replay, e, nullptr, 0);
    if (e->one_thread == nullptr) e->final_state = status::damaged;
}

// Once the first two parts are found (or all there is): a stream of one
// block is decoded on this thread; else by as many threads as the cores
// and the memory allow, or, with one core, all by the one-thread filter
// from the start, as if no thread had looked.
void decide(engine* e) {
    std::size_t blocks = 0;
    for (std::uint64_t o = e->oldest; o < e->next; ++o) {
        if (job_at(e, o).what == kind::block) ++blocks;
    }
    if ((e->where == phase::over || e->where == phase::stopped) &&
        blocks <= 1) {
        e->how = threading::one;
        return;
    }
    // Each thread: libbz2's work, its copy of a block, and its blocks in
    // hand, each with its output, at the most each can take (what is taken
    // is what the blocks need: about a block and its output each).
    const std::uint64_t largest = bytes_for(longest_block(9));
    const std::uint64_t per_thread =
        decoder_memory + largest + jobs_per_thread * (largest + out_most);
    const std::uint64_t fit = parallel::memory_budget() / per_thread;
    std::size_t threads = parallel::threads();
    if (threads > fit) threads = static_cast<std::size_t>(fit);
    if (threads >= 2) {
        // The jobs so far keep their places: none has wrapped around.
        e->most_workers = threads;
        e->job_slots = jobs_per_thread * threads;
        e->how = threading::workers;
        start_workers(e);
        if (e->worker_count > 0) return;
    }
    e->how = threading::one;
    go_one_thread(e, e->oldest);
}

void move_reusable(engine* e) {
    while (e->reusable < e->oldest && job_at(e, e->reusable).lent == 0)
        ++e->reusable;
}

}  // namespace

engine* open(decompress::format compression, decompress::source_borrow borrow,
             void* context, const unsigned char* head, std::size_t head_bytes) {
    if (compression != decompress::format::bzip2 || head_bytes < 4)
        return nullptr;
    auto* e = new (std::nothrow) engine;
    if (e == nullptr) return nullptr;
    e->borrow = borrow;
    e->context = context;
    e->run = nullptr;
    e->run_start = e->run_end = 0;
    e->input_ended = e->input_failed = false;
    e->held = nullptr;
    e->held_size = e->held_room = 0;
    if (!grow(e->held, e->held_room, 0, head_bytes)) {
        delete e;
        return nullptr;
    }
    std::memcpy(e->held, head, head_bytes);
    e->held_size = head_bytes;
    e->level = static_cast<unsigned>(head[3] - '0');
    e->at = 32;
    e->scanned = 0;
    e->where = phase::magic;
    e->quitting = false;
    e->worker_count = 0;
    e->most_workers = 0;
    e->how = threading::undecided;
    e->own = nullptr;
    e->idle = 0;
    e->waiting = 0;
    e->job_slots = 2;
    e->reusable = e->oldest = e->next = e->next_for_workers = 0;
    e->given = 0;
    e->total = 0;
    e->combined = 0;
    e->one_thread = nullptr;
    e->prefix_size = 0;
    e->drop = 0;
    e->replay_job = 0;
    e->replay_from = 0;
    e->replay_part = 0;
    e->replay_first = false;
    e->final_state = status::more;
    return e;
}

std::size_t next(engine* e, unsigned char* room, std::size_t size,
                 unsigned char** data, std::uint64_t* ticket, status* state) {
    *ticket = no_ticket;
    *data = room;
    while (e->final_state == status::more) {
        if (e->one_thread != nullptr) {
            // Where a block's output turns out damaged, libbz2 gives none
            // of what it made since it was last called: the filter is asked
            // for runs that end where one thread's end (every `size` bytes
            // of the output), so that the same bytes come out before the
            // damage. The small block's output is asked for alone.
            if (e->drop > 0) {
                e->drop -= decompress::fill(e->one_thread, room, e->drop,
                                            &e->final_state);
                continue;
            }
            const std::size_t n = decompress::fill(
                e->one_thread, room, size - e->total % size, &e->final_state);
            e->total += n;
            if (n == 0) continue;
            *state = status::more;
            return n;
        }
        move_reusable(e);
        while (e->next - e->reusable < e->job_slots && gather(e)) queue(e);
        if (e->how == threading::undecided) {
            decide(e);
            continue;
        }
        if (e->oldest == e->next) {
            if (e->where == phase::over) {
                e->final_state = status::end;
            } else {
                go_one_thread(e, e->next);
            }
            continue;
        }
        job& j = job_at(e, e->oldest);
        if (j.what == kind::stream_end) {
            if (j.crc != e->combined) {
                go_one_thread(e, e->oldest);
                continue;
            }
            e->combined = 0;
            ++e->oldest;
            continue;
        }
        if (e->how == threading::one) {
            if (e->own == nullptr) e->own = new (std::nothrow) worker;
            j.state = e->own != nullptr && decode_block(*e->own, j)
                          ? job_state::done
                          : job_state::failed;
        } else {
            std::unique_lock<std::mutex> held(e->lock);
            e->finished.wait(held, [&] {
                return j.state == job_state::done ||
                       j.state == job_state::failed;
            });
        }
        if (j.state == job_state::failed) {
            go_one_thread(e, e->oldest);
            continue;
        }
        if (!j.counted) {
            j.counted = true;
            e->combined = rotate1(e->combined) ^ j.crc;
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
        e->total += n;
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
    move_reusable(e);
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
    delete[] e->held;
    if (e->own != nullptr) {
        cache_clear(e->own->cache);
        delete[] e->own->stream;
        delete e->own;
    }
    delete e;
}

#endif

}  // namespace platform::parallel_bzip2
