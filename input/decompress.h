// Compressed archives, read as they come: the first bytes name the format
// (never the file name), and a filter turns the compressed bytes into the
// archive's own, which the host then hands out in blocks as from a file.
// Portable: no host header, only the decompression libraries'.
#pragma once

#include <cstddef>

namespace platform::decompress {

// `none`: no compression (a plain archive, or another kind of archive).
enum class format : unsigned char { none, gzip, bzip2, xz, lzip, zstd, lz4 };

// What the first bytes of an archive are.
enum class input_form {
    plain,       // a tar archive, or anything that is read as one
    compressed,  // a format below, whose decoder this build has
    not_tar,     // another kind of archive (ZIP, 7z, RAR, LZH, CAB, .Z), or
                 // a compression this build has no decoder for
};

struct verdict {
    input_form form;
    format compression;  // for `compressed`; `none` for a plain archive
};

// The bytes classify() wants to see: a whole first block, so that a tar
// header whose name merely starts like a signature (a checksum that
// matches) stays a tar header.
constexpr std::size_t head_size = 512;

// `size` may be less than head_size when the archive is shorter.
verdict classify(const unsigned char* head, std::size_t size);

// Reads up to `count` compressed bytes into `buffer`; 0 at the end of the
// input, and then `*failed` tells a read error from the end.
using source_read = std::size_t (*)(void* context, unsigned char* buffer,
                                    std::size_t count, bool* failed);

enum class status {
    more,     // more bytes may follow
    end,      // the stream ended cleanly after the bytes given
    damaged,  // a check failed, the data is corrupt, the stream stops before
              // its end marker, it needs more memory than allowed, or the
              // input could not be read: a read error after the bytes given
};

// Lends the next run of compressed bytes: `*data` stays valid until the
// next call, which gives it back; 0 at the end of the input, and then
// `*failed` tells a read error from the end.
using source_borrow = std::size_t (*)(void* context, const unsigned char** data,
                                      bool* failed);

// One filter at a time. `head` is what the host already read of the input
// (it comes first); the rest comes from `read` (into a buffer of the
// filter's own) or from `borrow` (decoded where it lies, with no copy).
// Null when the decoder cannot be set up (no memory).
struct filter;
filter* open(format compression, source_read read, void* context,
             const unsigned char* head, std::size_t head_bytes);
filter* open(format compression, source_borrow borrow, void* context,
             const unsigned char* head, std::size_t head_bytes);

// Fills `out` with up to `size` bytes of the archive, fewer only when
// `*state` is no longer `more`; once it is not, every later call gives 0 and
// the same state. Members and frames that follow one another are one
// stream; zero bytes after a member end it, as does anything after a member
// that does not start another of the same format.
std::size_t fill(filter* f, unsigned char* out, std::size_t size,
                 status* state);

// Frees the decoder.
void end(filter* f);

// The largest window (zstd) or dictionary (xz, lzip) accepted; a stream that
// asks for more is damaged before the memory is taken.
constexpr std::size_t memory_limit = std::size_t{256} * 1024 * 1024;

}  // namespace platform::decompress
