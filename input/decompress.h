// Compressed archives, read as they come: the first bytes name the format
// (never the file name), and a filter turns the compressed bytes into the
// archive's own, which the host then hands out in blocks as from a file.
// Portable: no host header, only the decompression libraries'.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::decompress {

// `none`: no compression (a plain archive, or another kind of archive).
enum class format : unsigned char {
    none, gzip, bzip2, xz, lzip, zstd, lz4,
    lzma,        // the old LZMA-alone form (.lzma)
    lz4_legacy,  // lz4's first form, 8 MiB blocks (kernels, initramfs)
    lzop,        // .lzo
    compress,    // .Z: LZW
};

// What the first bytes of an archive are.
enum class input_form {
    plain,       // a tar archive, or anything that is read as one
    compressed,  // a format below, whose decoder this build has
    not_tar,     // another kind of archive (ZIP, 7z, RAR, LZH, CAB), or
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
    trailing, // a member ended and bytes followed that start no member this
              // stream may go on with: a read error after the bytes given,
              // unless the archive inside had already ended before them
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
// stream (zstd, lz4 and legacy lz4 frames mixed, with skippable frames
// anywhere among them); zero bytes after a member end it, and anything else
// after a member that does not start another is `trailing`.
std::size_t fill(filter* f, unsigned char* out, std::size_t size,
                 status* state);

// Frees the decoder.
void end(filter* f);

// The largest window (zstd) or dictionary (xz, lzip, .lzma) accepted; a
// stream that asks for more is damaged before the memory is taken. Half of
// the machine's physical memory, once the host has told it (the window is
// all resident when a stream uses all of it, and more than half would push
// the rest of the machine out to swap, or to the OOM killer where there is
// none); 256 MiB until then. Memory is taken as the stream uses it, not all
// when the decoder starts.
std::uint64_t memory_limit();
void set_physical_memory(std::uint64_t bytes);

}  // namespace platform::decompress
