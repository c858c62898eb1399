// The narrow seam between ulbo's logic and the host it runs on.
//
// ulbo was written for MS-DOS; everything the logic needs from the host is
// declared here and implemented once per host (host/linux/, host/windows/). The
// archive and front-end code include this header and nothing host-specific.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/local_time.h"

namespace platform {

// An open archive or output file. Its insides belong to the host file.
struct stream;

// What open_archive found.
enum class open_result {
    opened,
    unopenable,  // it cannot be opened; a directory counts as unopenable, as
                 // it does on DOS
    not_tar,     // it opens, but its first bytes are another kind of archive
                 // (ZIP, 7z, RAR, LZH, CAB) or a compression this build
                 // cannot read: nothing is to be read
};

// Opens the archive for binary reading; null unless `*result` is `opened`.
// A compressed archive (gzip, bzip2, xz, lzip, zstd, lz4, legacy lz4,
// .lzma, lzop, .Z, told by its first bytes) is read decompressed: read() gives the archive's own bytes, and
// damage to the compressed stream is a read error after the bytes before it.
stream* open_archive(const char* name, open_result* result);

// Reads up to `count` bytes, fewer only at the end of the file or on a read
// error; at_end() tells the two apart afterwards. A null `buffer` skips the
// bytes without copying them anywhere; on an uncompressed regular file it
// may move past them without reading them, with the same result.
//
// Zero copy: bytes read into `buffer` and then given to write() as they are
// (the same pointer, no more bytes) must be left as read until then: the
// host may write them from its own archive buffer instead. It holds such
// bytes at most until the archive is read on past its buffer, and writes
// them out (or into the file's buffer) before it reads over them; so a
// read() may write to the output file, and its failure shows on the next
// write() or close(). All of this is the hosts' (input/archive_input.h,
// host_calls::give_back).
std::size_t read(stream* archive, unsigned char* buffer, std::size_t count);
bool at_end(const stream* archive);

// After a short read that was no end: whether it was a compressed archive's
// stream stopping at bytes after a complete member that start no member it
// can go on with. Only the reader knows whether the archive had reached its
// end marker before them (then it is the end), or not (a read error).
bool stopped_at_trailing_bytes(const stream* archive);

// How the bytes of a name from the archive are to be read: the encoding
// the archive's names are found to be in (common/name_encoding.h), or, for
// a name of ASCII alone or one that fits no encoding known here, the bytes
// of the writer's system (native). A host whose file system is not
// byte-based (Windows) converts a name from its encoding rather than from
// its own code page; a UTF-8 one (Linux in a UTF-8 locale) turns Shift_JIS
// and EUC-JP names into UTF-8.
enum class name_encoding { native, utf8, shift_jis, euc_jp };

// What the archive says of an entry beyond its name and data. A value not
// given leaves the host's default.
struct entry_meta {
    bool has_mode = false;
    std::uint32_t mode = 0;      // permission bits (0777) only: never setuid,
                                 // setgid or sticky
    bool has_mtime = false;
    std::int64_t mtime = 0;      // seconds since 1970-01-01 00:00:00 UTC
};

// Creates `path` for binary writing. Paths use "/" between components and
// are resolved below the current directory only; missing parent
// directories are made first, confined the same way. Null when the file
// cannot be created there, for anything under the name that is not a
// regular file (nothing is written to it, and it is not waited on), for a
// mount point or a file on another file system than its directory, for the
// open archive itself and for the file standard output goes to.
//
// A new name is written in place: a run that stops inside it keeps what was
// written. Where a regular file already stands under the name, the data goes
// to a new file beside it that takes the old one's place only when close()
// succeeds; until then, and whenever the run ends before, the old file stays
// exactly as it was and nothing of the new one is left. Permission bits:
// `meta.mode` under the umask; without it the default for a new file and
// the old file's bits for a replacement. The time is set by close().
stream* create_file(const char* path, name_encoding encoding,
                    const entry_meta& meta = {});

// Returns how many of `count` bytes were accepted; fewer means the file
// cannot take more (a full disk, a size limit).
std::size_t write(stream* file, const unsigned char* data, std::size_t count);

// Adds `count` zero bytes after what was written, as a hole where the file
// system keeps one (a sparse file); false when the file cannot take them.
bool write_hole(stream* file, std::uint64_t count);

// Writes out what is still buffered, sets the modification time given to
// create_file, puts a replacement in the old file's place and closes; false
// if any of that failed (a replaced file then stays as it was).
bool close(stream* file);

// Makes one directory below the current directory, and its missing
// parents; the result is only a hint. It gets `meta.mode` under the umask,
// applied so that the run's later entries still go into it.
bool make_directory(const char* path, name_encoding encoding,
                    const entry_meta& meta = {});

// Gives `path` the contents of `target` (both "/"-form, below the current
// directory): any regular file that the confined lookup of the name reaches
// (links on the way followed only while they stay inside), whether this run
// restored it or not. A second name for it where the host can, else a copy.
// No later entry writes through the second name: a file that stands under
// a name is replaced by a new one, never written in place. Missing parents
// are made; an existing file under `path` is replaced as by create_file.
// False when `target` reaches no such file or neither can be made.
bool make_hard_link(const char* target, name_encoding target_encoding,
                    const char* path, name_encoding encoding);

// Makes `path` a symbolic link whose text is `target` as stored, wherever it
// leads, absolute or climbing. The caller makes links after every other
// entry, and no entry below a link's name, so that nothing is written
// through one; the host's confinement keeps the later links' own names
// inside. A host that may not make links makes instead, where the target
// read from the link's directory stays inside, a junction to a directory or
// a copy of a regular file. Missing parents are made; an existing file or
// link under `path` is replaced, never followed. False when none of that
// can be done.
bool make_symbolic_link(const char* target, name_encoding target_encoding,
                        const char* path, name_encoding encoding);

// The bytes under which the host keeps `path` ("/" form), for telling two
// names of the archive apart: names the host stores as one (one name in
// two encodings, say) give the same bytes. Valid until the next call; `path`
// itself where the host keeps its bytes.
const char* name_form(const char* path, name_encoding encoding);

// Bytes that separate path components on this host, and whether names may
// start with a drive prefix such as "C:".
extern const char path_separators[];
extern const bool has_drive_prefix;

// What a piece of standard output is. A program reading the output gets the
// same bytes whatever the kind; a host may show the kinds differently on a
// console (the system's Shift_JIS texts in the console's own encoding, say),
// which is why the logic says which bytes are which.
enum class output_kind {
    text,       // the system's own texts (Shift_JIS), numbers, line ends
    name,       // a name as stored (archive or command line), native bytes
    utf8_name,  // a name read as UTF-8 (name_encoding::utf8)
    shift_jis_name,  // a name read as Shift_JIS (name_encoding::shift_jis)
    euc_jp_name,     // a name read as EUC-JP (name_encoding::euc_jp)
};

// Appends bytes to standard output. A failure to write it ends the run with
// status 1.
void write_output(const char* bytes, std::size_t count, output_kind kind);

// `seconds` since 1970-01-01 00:00:00 UTC as local time under TZ, which is
// read once per run.
civil_time local_time(std::int64_t seconds);

// Sets the process up before the logic runs.
void start_run();

// Flushes and closes every open stream, then ends the process.
[[noreturn]] void end_run(int status);

}  // namespace platform
