// What the files of the POSIX host share: the two streams and their
// buffers, who the archive and standard output's file are, the confined
// opening of names, and the name a path from the archive takes on disk.
// Nothing outside platform/posix_*.cpp includes this.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Large chunks behind the 512-byte interface: a block costs a copy at most,
// never a system call of its own. Extracted data is written from this
// buffer too; 1 MiB runs a large extraction about a tenth faster than
// 256 KiB (fewer, longer reads and writes) and changes nothing for listing.
constexpr std::size_t stream_buffer_size = 1024 * 1024;
constexpr std::size_t file_buffer_size = 64 * 1024;

struct stream {
    int fd;
    bool writing;
    bool at_eof;
    bool failed;
    unsigned char* buffer;
    std::size_t start;  // reading: next unread byte
    std::size_t end;    // reading: bytes in the buffer; writing: bytes pending
    // The archive only. A compressed archive is read through a filter and
    // its buffers are the reading thread's; an uncompressed regular file is
    // seekable, and skipped data is moved past rather than read.
    bool filtered = false;
    bool seekable = false;
    std::uint64_t offset = 0;  // seekable: the file offset of the buffer's end
    std::uint64_t size = 0;    // seekable: the file's size, as last seen
    std::size_t chunk = 0;     // seekable: what the next refill reads
};

// The one output file (posix_stream.cpp).
extern stream file_slot;
void release(stream* s);

// Writes all of `count` bytes, retrying short writes; false on a failure.
bool write_all(int fd, const void* data, std::size_t count);

// Writes out what the output file still owes and closes both streams, as
// the run ends.
void close_streams();

// Who a file is: the same device and inode is the same file, by whatever
// name it was reached.
struct file_identity {
    bool known;
    dev_t device;
    ino_t inode;
};

bool same_file(const file_identity& a, const struct stat& b);

// The open archive, so that no entry can write over it; and the file
// standard output goes to, where that is a regular file, so that no entry
// cuts the listing or mixes its data into it.
extern file_identity archive_identity;
extern file_identity output_identity;

// Opens `path` relative to the current directory (posix_create.cpp),
// never leaving it.
int open_beneath(const char* path, int flags, mode_t mode);

// Standard output (posix_terminal.cpp): set up for a terminal or not as the
// run starts; written out as it ends, false if that failed.
void start_output();
bool finish_output();

// The name `path`, a name from the archive in "/" form, has on disk. Every
// path from the archive passes through here on its way to the file system,
// and nothing else does. The result stays valid until the call after next,
// so that two names (a link and its target) can be held at once.
const char* disk_name(const char* path, name_encoding encoding);

}  // namespace platform
