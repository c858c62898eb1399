// What the files of the POSIX host share: the two streams and their
// buffers, who the archive and standard output's file are, the confined
// opening of names, and the name a path from the archive takes on disk.
// Nothing outside host/linux/ includes this.
#pragma once

#include <signal.h>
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
    bool ends_in_hole;  // writing: the last bytes added were a hole, so the
                        // length is set when the file closes
    // The archive's reading state is the portable reader's
    // (input/archive_input.cpp); its slot holds the descriptor.
};

// The one output file (host/linux/stream.cpp).
extern stream file_slot;
void release(stream* s);

// Writes all of `count` bytes, retrying short writes; false on a failure.
bool write_all(int fd, const void* data, std::size_t count);

// Writes out what a new output file still owes (a replacement is dropped)
// and closes both streams, as the run ends.
void close_streams();

// Who a file is: the same device and inode is the same file, by whatever
// name it was reached.
struct file_identity {
    bool known;
    dev_t device;
    ino_t inode;
};

bool same_file(const file_identity& a, dev_t device, ino_t inode);
dev_t device_of(const struct statx& seen);

// The open archive, so that no entry can write over it; and the file
// standard output goes to, where that is a regular file, so that no entry
// cuts the listing or mixes its data into it.
extern file_identity archive_identity;
extern file_identity output_identity;

// Confinement (host/linux/confine.cpp). Opens `path` relative to the current
// directory, never leaving it.
int open_beneath(const char* path, int flags, mode_t mode);

// The directory an entry's name lies in, opened beneath the current
// directory, and the name's last component.
struct place {
    int dir;
    char name[256];
};

// Opens the place of `path`; with `make_missing`, directories missing on the
// way are made first, each by mkdirat in its confined parent. False (errno
// set) when that cannot be done; nothing is left open then.
bool open_place(const char* path, bool make_missing, place* out);
void close_place(place* p);

// What stands under a place's name, looked at through an O_PATH descriptor
// that opens nothing: -1 with errno ENOENT when nothing does.
int look_at(const place& p, struct statx* seen);

// Whether `seen` (looked at under `p`) is a regular file that may give way
// to a new one: not the archive or standard output's file, not a mount
// point, on its directory's own file system, and one whose name the
// directory's rights let this user change (its own bits do not count: the
// old file is never opened, only renamed over). Nothing is opened.
bool may_replace(const place& p, const struct statx& seen);

// Makes a new file in the place's directory, with `mode` under the umask,
// that is no name's yet (O_TMPFILE); -1 with errno EOPNOTSUPP where the
// file system or a missing /proc does not allow that.
int make_nameless(const place& p, mode_t mode);
// Makes one under an unpredictable free name, which `temp` holds (empty
// when none could be made).
int make_named(const place& p, mode_t mode, char (&temp)[32]);

// An unpredictable name for something made beside a name and renamed over
// it (".ulbo-" and 16 random hex digits); false when the host gave no
// random bytes. Callers make it with O_EXCL or its like, and try a few
// names when one is taken.
constexpr int temporary_tries = 4;
bool temporary_name(char (&temp)[32]);

// Puts what was made under `temp` in `p` in the place of what stands under
// the place's name, by one atomic step: whatever happens, the name holds
// the old thing or the new one. False (and `temp` left) when it cannot.
bool put_in_place(const place& p, const char* temp);
// The same, with the old file already held (`old`, O_PATH, of `old_blocks`
// 512-byte blocks; -1 for none), which this closes or lets go beside the
// run.
bool put_in_place(const place& p, const char* temp, int old, std::uint64_t old_blocks);

// The last descriptor of an old file of `blocks` 512-byte blocks whose name
// is gone, taken to be closed beside the run (host/linux/remove.cpp), where
// the file is freed; false (the caller closes it) where no thread can be
// started, descriptors run short or the file alone passes the room kept for
// such files. finish_closing waits for all of them: true when there were
// any, so that a write that found the disk full may try again.
bool close_later(int fd, std::uint64_t blocks);
bool finish_closing();
// After a call that failed with errno: true (errno kept) when it found the
// disk or its inodes full while old files were still being freed, which
// are now; the caller tries once more. Making a file, its name or a link
// needs room as a write does.
bool freed_room();

// Gives the file open as `fd` (O_PATH, or a file of no name yet) the name
// `name` in `p`: the very file, whatever names have changed since.
bool link_descriptor(int fd, const place& p, const char* name);

// "/proc/self/fd/N" for an open descriptor, and whether /proc gives those.
const char* descriptor_path(int fd, char (&buffer)[32]);
bool proc_works();

// The process's umask, read once.
mode_t run_umask();

// Creation (host/linux/create.cpp). create_file for a name already on its disk
// form; the output file's last steps at close (`ok`: all its data went out;
// false when that or any step failed, a replacement then dropped) or as the
// run ends (a new file kept as far as it got, a replacement dropped);
// whether the open file replaces one; and the directories whose own
// permission bits wait for the end of the run. finish_file and
// abandon_file close `fd`.
stream* create_named(const char* path, const entry_meta& meta);
bool finish_file(int fd, bool ok);
void abandon_file(int fd);
bool replacing_file();
void finish_directories();
// Signals that end the run remove a replacement's named temporary file
// first; set as the run starts. Held back (by the thread that holds them)
// where a name and the flag the handler goes by must change together, and
// in the helper threads for good, so that the handler runs on the run's.
void drop_temporary_on_signals();
void hold_ending_signals(sigset_t* was);
void release_ending_signals(const sigset_t* was);

// The temporary name a replacement has on disk, watched by a process that
// outlives a run ended by SIGKILL and removes it then, if it still names
// that file (host/linux/watch.cpp). Given before the name is, taken back
// after the name is gone. A name given before its file is made has inode
// 0 (any regular file under it is removed), and gets its file's once made.
void watch_name(int dir, const char* name, dev_t device, ino_t inode);
void unwatch_name();
void finish_watch();

// Standard output (host/linux/terminal.cpp): set up for a terminal or not as the
// run starts; written out as it ends, false if that failed.
void start_output();
bool finish_output();

// Names (host/linux/names.cpp), set up as the run starts: whether the locale's
// character set is UTF-8, and there the UTF-8 form of a name read as
// Shift_JIS or EUC-JP. utf8_form writes that form to `out` (no NUL) and
// gives its length, or no_utf8_form where the name keeps its bytes: another
// locale, a name of another encoding, bytes the C library cannot convert,
// no room.
void start_names();
bool utf8_locale();
constexpr std::size_t no_utf8_form = static_cast<std::size_t>(-1);
std::size_t utf8_form(const char* bytes, std::size_t count, name_encoding encoding, char* out,
                      std::size_t capacity);

// The name `path`, a name from the archive in "/" form, has on disk. Every
// path from the archive passes through here on its way to the file system,
// and nothing else does. The result stays valid until the call after next,
// so that two names (a link and its target) can be held at once.
const char* disk_name(const char* path, name_encoding encoding);

}  // namespace platform
