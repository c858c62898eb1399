// xz through liblzma, on as many threads as the process has cores: the
// library's threaded decoder hands blocks that record their sizes (as every
// threaded xz writes them) to threads of their own and gives their output
// back in order; a stream of one block, or of blocks without sizes, decodes
// on one thread as the plain decoder does. One stream at a time (the member
// loop finds the next one), each checked by the library.
//
// The threads together may hold the budget of input/parallel.h, more than
// one dictionary's limit; so that no stream gets a dictionary above the
// limit through it, each block header is read here before the library sees
// it, and a dictionary above the limit is refused before it is allocated.
// Where the headers cannot be followed (a block without its size), the
// library's own limit is lowered to one dictionary's for the rest.
// (liblzma holds the threads to the lower of its two limits, and each
// block's dictionary to the second: one limit cannot do both.)
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "input/codec.h"
#include "input/decompress.h"
#include "input/parallel.h"

namespace platform::decompress {

namespace {

// The dictionary and the decoder's own few tens of KiB.
std::uint64_t lzma_memory() { return memory_limit() + 1024 * 1024; }

constexpr std::size_t stream_header_size = 12;
constexpr std::size_t largest_block_header = 1024;

// Where the reading of the stream's layout is.
enum class part : unsigned char {
    stream_header,  // the 12 bytes before the first block
    block_header,   // the header of a block, or the index's first byte
    block_body,     // a block's data, padding and check, passed over
    unfollowed,     // the index and after, or a layout not followed
};

struct xz_state {
    lzma_stream stream;
    bool threaded;
    // The layout, as far as the bytes handed to the library were read.
    part at;
    std::size_t check_size;
    std::uint64_t skip;        // of the block body still to pass
    std::size_t ahead;         // bytes read here that the library has not used
    std::size_t header_size;   // of the block header being gathered
    std::size_t gathered;
    unsigned char header[largest_block_header];
};

std::size_t check_size_of(unsigned char flags) {
    static constexpr unsigned char sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16,
                                                16, 16, 32, 32, 32, 64, 64, 64};
    return sizes[flags & 0x0f];
}

// A variable-length integer of the block header; false when it does not
// fit in what is there.
bool read_number(const unsigned char* p, std::size_t size, std::size_t& at,
                 std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
        if (at >= size) return false;
        const unsigned char byte = p[at++];
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Reads a whole block header: false when its dictionary is above the
// limit. A header the library would refuse is left to it.
bool header_allowed(xz_state& x) {
    const unsigned char* p = x.header;
    const std::size_t size = x.header_size - 4;  // without its CRC
    const unsigned char flags = p[1];
    std::size_t at = 2;
    std::uint64_t compressed = 0;
    std::uint64_t ignored = 0;
    const bool sized = (flags & 0x40) != 0;
    bool readable = true;
    if (sized) readable = read_number(p, size, at, compressed);
    if (readable && (flags & 0x80) != 0) readable = read_number(p, size, at, ignored);
    const unsigned filters = (flags & 0x03u) + 1;
    for (unsigned i = 0; readable && i < filters; ++i) {
        std::uint64_t id = 0;
        std::uint64_t props = 0;
        readable = read_number(p, size, at, id) && read_number(p, size, at, props) &&
                   props <= size - at;
        if (!readable) break;
        std::uint64_t dictionary = 0;
        if (id == LZMA_FILTER_LZMA2 && props == 1) {
            const unsigned code = p[at];
            if (code > 40) return true;  // the library refuses it
            dictionary = code == 40 ? UINT32_MAX
                                    : std::uint64_t{2u | (code & 1u)} << (code / 2 + 11);
        } else if (id == LZMA_FILTER_LZMA1 && props == 5) {
            dictionary = std::uint64_t{p[at + 1]} | std::uint64_t{p[at + 2]} << 8 |
                         std::uint64_t{p[at + 3]} << 16 | std::uint64_t{p[at + 4]} << 24;
        }
        if (dictionary > memory_limit()) return false;
        at += static_cast<std::size_t>(props);
    }
    if (!readable || !sized) {
        // Its end cannot be found here: the library keeps to one
        // dictionary's limit from now on (such a block is decoded by one
        // thread anyway). It refuses to lower it below what it holds
        // already, which only blocks of a stream written by threads that
        // hold more than that can make it hold: the budget then stays the
        // bound for the rest of the stream.
        x.at = part::unfollowed;
        lzma_memlimit_set(&x.stream, lzma_memory());
        return true;
    }
    const std::uint64_t padded = (compressed + 3) & ~std::uint64_t{3};
    x.skip = padded + x.check_size;
    x.at = part::block_body;
    return true;
}

// Reads the layout over `count` bytes not read before; false when a block
// header among them is refused.
bool follow(xz_state& x, const unsigned char* p, std::size_t count) {
    std::size_t i = 0;
    while (i < count && x.at != part::unfollowed) {
        switch (x.at) {
        case part::stream_header: {
            std::size_t n = stream_header_size - x.gathered;
            if (n > count - i) n = count - i;
            std::memcpy(x.header + x.gathered, p + i, n);
            x.gathered += n;
            i += n;
            if (x.gathered == stream_header_size) {
                x.check_size = check_size_of(x.header[7]);
                x.at = part::block_header;
                x.gathered = 0;
            }
            break;
        }
        case part::block_header:
            if (x.gathered == 0) {
                if (p[i] == 0) {
                    // The index: no block follows in this stream.
                    x.at = part::unfollowed;
                    break;
                }
                x.header_size = (std::size_t{p[i]} + 1) * 4;
            }
            {
                std::size_t n = x.header_size - x.gathered;
                if (n > count - i) n = count - i;
                std::memcpy(x.header + x.gathered, p + i, n);
                x.gathered += n;
                i += n;
            }
            if (x.gathered == x.header_size) {
                x.gathered = 0;
                if (!header_allowed(x)) return false;
            }
            break;
        case part::block_body: {
            std::uint64_t n = x.skip;
            if (n > count - i) n = count - i;
            x.skip -= n;
            i += static_cast<std::size_t>(n);
            if (x.skip == 0) x.at = part::block_header;
            break;
        }
        case part::unfollowed: break;
        }
    }
    return true;
}

bool xz_begin(void*& state) {
    auto* x = static_cast<xz_state*>(state);
    if (x == nullptr) {
        x = new (std::nothrow) xz_state;
        if (x == nullptr) return false;
        x->stream = LZMA_STREAM_INIT;
        x->threaded = parallel::threads() > 1;
        state = x;
    }
    x->at = part::stream_header;
    x->check_size = 0;
    x->skip = 0;
    x->ahead = 0;
    x->header_size = 0;
    x->gathered = 0;
    // A decoder set up again on the same stream reuses its memory and its
    // threads.
    if (!x->threaded) {
        x->at = part::unfollowed;
        return lzma_stream_decoder(&x->stream, lzma_memory(), 0) == LZMA_OK;
    }
    lzma_mt mt{};
    mt.flags = 0;
    mt.threads = static_cast<std::uint32_t>(parallel::threads());
    mt.timeout = 0;
    // The library holds the threads to the lower of the two limits, and
    // decodes on one thread, within the second, what the first cannot
    // hold; as many threads as the budget holds each block's dictionary,
    // input and output. A thread that cannot be started leaves the rest to
    // those there are.
    const std::uint64_t budget = parallel::memory_budget();
    mt.memlimit_threading = budget;
    mt.memlimit_stop = budget > lzma_memory() ? budget : lzma_memory();
    return lzma_stream_decoder_mt(&x->stream, &mt) == LZMA_OK;
}

step xz_run(void* state, const unsigned char*& in, std::size_t& in_left,
            unsigned char*& out, std::size_t& out_left) {
    auto* x = static_cast<xz_state*>(state);
    if (x->at != part::unfollowed && in_left > x->ahead) {
        if (!follow(*x, in + x->ahead, in_left - x->ahead)) return step::damaged;
        x->ahead = in_left;
    }
    lzma_stream* s = &x->stream;
    s->next_in = in;
    s->avail_in = in_left;
    s->next_out = out;
    s->avail_out = out_left;
    // The member loop gives no input only once it has ended: the threaded
    // decoder, told so, gives all it can of a block cut short before it
    // says the input is short, as one thread does.
    const lzma_ret ret = lzma_code(s, in_left == 0 ? LZMA_FINISH : LZMA_RUN);
    const std::size_t used = in_left - s->avail_in;
    x->ahead = x->ahead > used ? x->ahead - used : 0;
    in = s->next_in;
    in_left = s->avail_in;
    out = s->next_out;
    out_left = s->avail_out;
    if (ret == LZMA_STREAM_END) return step::member_end;
    return ret == LZMA_OK ? step::going : step::damaged;
}

void xz_finish(void* state) {
    auto* x = static_cast<xz_state*>(state);
    lzma_end(&x->stream);
    delete x;
}

}  // namespace

const codec xz_codec{xz_begin, xz_run, xz_finish};

}  // namespace platform::decompress
