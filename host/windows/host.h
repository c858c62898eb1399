// What the Windows host's files share among themselves, not part of the
// seam: the stream record and its two slots, the entry's name in UTF-16, the
// archive's identity, the held directory chain and standard output.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

namespace platform {

constexpr std::size_t stream_buffer_size = 256 * 1024;

// What a file being written gets at close besides its data.
struct file_meta {
    bool has_time = false;
    LARGE_INTEGER write_time{};  // FILETIME units
    bool read_only = false;
};

struct stream {
    HANDLE handle;
    bool writing;
    bool at_eof;
    bool failed;
    unsigned char* buffer;
    std::size_t start;  // reading: next unread byte
    std::size_t end;    // reading: bytes in the buffer; writing: bytes pending

    // Writing: what close() does besides, as create_file set it up.
    HANDLE parent = nullptr;     // the held directory the file was made in
    bool replacing = false;      // made under a name of its own, renamed at close
    bool hole_tried = false;     // the file has been marked sparse where it can be
    bool ends_in_hole = false;   // the length still has to be set
    file_meta meta;
    BY_HANDLE_FILE_INFORMATION made{};  // the file as created: who it is
};

// host/windows/stream.cpp. One archive and one output file are open at a time,
// so the buffers are fixed and nothing is allocated per entry.
extern stream archive_slot;
extern stream file_slot;
bool is_open(const stream* s);
void release(stream* s);
bool write_all(HANDLE handle, const void* data, std::size_t count);
bool flush_file(stream* s);

// host/windows/names.cpp
// The longest path Windows handles, in UTF-16 units, with its terminator.
// Names from the archive may be far longer; one that does not fit is
// refused before anything is opened.
constexpr std::size_t path_capacity = 32768;
extern wchar_t host_name[path_capacity];
bool host_path(const char* path, name_encoding encoding);
// Turns the text of a symbolic link `link` into host_name: the name below
// here that it leads to, read from the link's own directory. `link_text`
// receives the text itself, "\" between components. False for a text that
// leads nowhere below here or names what a file cannot be.
extern wchar_t link_text[path_capacity];
bool host_link_target(const char* link, name_encoding link_encoding, const char* target,
                      name_encoding target_encoding);

// host/windows/chain.cpp: the directories on the way to an entry, held.
// Who a file is: the same volume and file index is the same file, by
// whatever name it was reached.
struct file_identity {
    bool known;
    bool any_volume;  // the volume could not be learnt: any matches
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
};
extern file_identity archive_identity;
extern file_identity output_identity;
bool same_file(const file_identity& a, const BY_HANDLE_FILE_INFORMATION& b);
file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info);
// Who the file of `handle` is, from a handle that may lack the access
// GetFileInformationByHandle needs (Wine's standard output has it not).
file_identity identity_of_handle(HANDLE handle);

// The final path of the chain's end, terminated there.
extern wchar_t held_path[path_capacity];
// Scratch for the final path of what was last opened.
extern wchar_t opened_final[path_capacity];
constexpr NTSTATUS status_name_collision = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS status_name_not_found = static_cast<NTSTATUS>(0xC0000034u);

HANDLE chain_end();
void truncate_chain(std::size_t keep);
// Opens `name` (one component) inside the directory `root`, never following
// a reparse point at its end. Null on failure; `status` says why. `security`,
// when given, is the new file's security descriptor.
HANDLE open_inside(HANDLE root, const wchar_t* name, std::size_t length, ACCESS_MASK access,
                   ULONG share, ULONG disposition, ULONG options, NTSTATUS* status,
                   ULONG attributes = FILE_ATTRIBUTE_NORMAL, void* security = nullptr);
// Holds the directories on the way to the last component of host_name,
// making the missing ones when `make_missing`; `last` is set to the last
// component.
bool open_chain(const wchar_t** last, bool make_missing);
bool can_make(const wchar_t* last, std::size_t length);
bool is_own_file(HANDLE handle, const wchar_t* name, std::size_t length,
                 BY_HANDLE_FILE_INFORMATION& info);
// The same for a directory; its final path is left in opened_final.
bool is_own_directory(HANDLE handle, const wchar_t* name, std::size_t length);
void remove_created(HANDLE handle);
// Undoes remove_created before the file takes its name: a file under a name
// of its own is marked to go from its making on (as one opened
// delete-on-close, which could not be undone), so that no end of the run,
// a kill included, leaves it behind.
bool keep_created(HANDLE handle);

// host/windows/create.cpp
// What stands under an entry's name in the chain's end.
enum class existing_kind {
    none,      // nothing
    file,      // the entry's own file, which may be replaced (`info` filled)
    dangling,  // a symbolic link or junction whose target is missing: it is
               // replaced itself, never followed
    link,      // one whose target exists: only a link entry replaces it (the
               // link itself, never followed)
    refused,   // anything else: never touched
};
existing_kind look_at_existing(const wchar_t* last, std::size_t length,
                               BY_HANDLE_FILE_INFORMATION& info);
// A name no one can guess beforehand, for a file while it is made; its
// length, 0 when no random bits could be had. `out` takes 48 units.
std::size_t unpredictable_name(wchar_t* out);
// Gives the file of `handle` the name `name` in `parent`, replacing whatever
// stands there (when `replace`) rather than following it.
bool rename_into(HANDLE handle, HANDLE parent, const wchar_t* name, std::size_t length,
                 bool replace = true);
// Gives the finished file of `handle` the name `name` in `parent`, in place
// of what look_at_existing last found there.
bool put_in_place(HANDLE handle, HANDLE parent, const wchar_t* name, std::size_t length);
// Opens the file slot for the entry whose name ends the held chain; a link
// standing there is replaced itself only when `over_link` (a link entry's
// copy).
stream* create_in_chain(const wchar_t* last, std::size_t length, const file_meta& meta,
                        bool over_link = false);
// What close() does for a file being written, after its last flush; `ok`
// says whether everything before went well.
bool finish_file(stream* s, bool ok);
// Lets go of the file being written as the run stops: a new name keeps what
// was written, a half-made replacement is removed.
void abandon_file(stream* s);

// host/windows/arguments.cpp
// The arguments of wmain as bytes for the logic (see there).
char** byte_arguments(int argc, wchar_t** argv);
// The UTF-16 text of the argument whose bytes are `bytes` (the very
// pointer byte_arguments gave), else null.
const wchar_t* wide_argument(const char* bytes);
// Whether that argument was given as UTF-8 (the ANSI code page lacks one of
// its characters).
bool is_utf8_argument(const char* bytes);

// host/windows/console.cpp
extern bool output_failed;
extern bool output_is_console;    // GetConsoleMode works: WriteConsoleW
extern bool output_is_character;  // a console or another character device
extern HANDLE output_handle;
extern UINT name_code_page;
// EUC-JP as Windows reads it (JIS X 0208 and half-width katakana).
constexpr UINT euc_jp_code_page = 20932;
bool flush_output();

}  // namespace platform
