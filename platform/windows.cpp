// The Windows host (a console program, the DOS family's living relative):
// buffered streams over file handles, creation confined below the current
// directory, text-mode standard output, local time.
//
// Names reach the file system through the ANSI code page, as the -A calls
// would pass them, so on a Japanese system (code page 932) a Shift_JIS name
// is one name even where its second byte is 0x5C; a name the archive marks
// as UTF-8 is read as UTF-8. Every file and directory is opened through a
// handle to its parent, and checked to be what its name says, so that
// nothing outside the current directory is ever reached by a name.
#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/host_exit.h"
#include "platform/platform.h"

// The C run-time would otherwise be free to expand "*" and "?" in the
// arguments; the archive name is taken as given.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace platform {

// Every 0x5C byte counts as a separator, whatever character it belongs to in
// some code page: a name refused here must stay refused under any of them.
const char path_separators[] = "/\\";
const bool has_drive_prefix = true;

constexpr std::size_t stream_buffer_size = 256 * 1024;
constexpr std::size_t output_buffer_size = 64 * 1024;

struct stream {
    HANDLE handle;
    bool writing;
    bool at_eof;
    bool failed;
    unsigned char* buffer;
    std::size_t start;  // reading: next unread byte
    std::size_t end;    // reading: bytes in the buffer; writing: bytes pending
};

namespace {

// One archive and one output file are open at a time, so the buffers are
// fixed and nothing is allocated per entry.
alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[stream_buffer_size];
stream archive_slot{INVALID_HANDLE_VALUE, false, false, false, archive_buffer, 0, 0};
stream file_slot{INVALID_HANDLE_VALUE, true, false, false, file_buffer, 0, 0};

char output_buffer[output_buffer_size];
std::size_t output_used = 0;
bool output_failed = false;
bool output_is_console = false;    // GetConsoleMode works: WriteConsoleW
bool output_is_character = false;  // a console or another character device
HANDLE output_handle = INVALID_HANDLE_VALUE;

// What a console is given: characters, so that the Japanese texts read
// right whatever the console's code page. Each piece converted is at most
// a quarter of the buffer, and gives at most one character a byte.
constexpr std::size_t console_capacity = 4096;
constexpr std::size_t console_piece = console_capacity / 4;
wchar_t console_buffer[console_capacity];
std::size_t console_used = 0;

// The code page the system's texts are held in, and the one names are
// read in (the ANSI code page, found at the start of the run).
constexpr UINT text_code_page = 932;
UINT name_code_page = CP_ACP;

zone_rule zone{zone_kind::utc, 0};

bool is_open(const stream* s) { return s->handle != INVALID_HANDLE_VALUE; }

// WriteFile takes 32-bit counts; every chunk here is far smaller.
bool write_all(HANDLE handle, const void* data, std::size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
        DWORD written = 0;
        if (WriteFile(handle, p, chunk, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        p += written;
        count -= written;
    }
    return true;
}

bool flush_file(stream* s) {
    if (s->failed) return false;
    // Whatever reached the disk before a failure stays there.
    if (!write_all(s->handle, s->buffer, s->end)) {
        s->failed = true;
        return false;
    }
    s->end = 0;
    return true;
}

bool write_console(const wchar_t* text, std::size_t count) {
    while (count > 0) {
        DWORD written = 0;
        if (WriteConsoleW(output_handle, text, static_cast<DWORD>(count), &written,
                          nullptr) == 0 ||
            written == 0) {
            return false;
        }
        text += written;
        count -= written;
    }
    return true;
}

bool flush_output() {
    if (output_failed) return false;
    bool ok = true;
    if (output_used > 0) ok = write_all(output_handle, output_buffer, output_used);
    if (console_used > 0) ok = write_console(console_buffer, console_used) && ok;
    output_used = 0;
    console_used = 0;
    if (!ok) output_failed = true;
    return ok;
}

void release(stream* s) {
    s->handle = INVALID_HANDLE_VALUE;
    s->at_eof = false;
    s->failed = false;
    s->start = 0;
    s->end = 0;
}

void refill(stream* s) {
    s->start = 0;
    s->end = 0;
    DWORD n = 0;
    if (ReadFile(s->handle, s->buffer, static_cast<DWORD>(stream_buffer_size), &n,
                 nullptr) != 0) {
        if (n > 0) {
            s->end = n;
        } else {
            s->at_eof = true;
        }
        return;
    }
    // A pipe reports its end as a broken pipe. Any other failure leaves the
    // end-of-file indicator clear, so the caller reports a read error rather
    // than the end of the archive.
    if (GetLastError() == ERROR_BROKEN_PIPE) {
        s->at_eof = true;
    } else {
        s->failed = true;
    }
}

// The longest path Windows handles, in UTF-16 units, with its terminator.
// Names from the archive may be far longer; one that does not fit is
// refused before anything is opened.
constexpr std::size_t path_capacity = 32768;

bool ascii_equal_nocase(const wchar_t* a, std::size_t length, const char* b) {
    if (std::strlen(b) != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        wchar_t c = a[i];
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

// CON, NUL, COM1 and the rest name devices in any directory and with any
// extension: writing to one is never writing a file below here.
bool is_device_name(const wchar_t* component, std::size_t length) {
    std::size_t base = 0;
    while (base < length && component[base] != L'.' && component[base] != L':') ++base;
    while (base > 0 && component[base - 1] == L' ') --base;
    static const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* name : plain) {
        if (ascii_equal_nocase(component, base, name)) return true;
    }
    if (base == 4 && (ascii_equal_nocase(component, 3, "COM") ||
                      ascii_equal_nocase(component, 3, "LPT"))) {
        const wchar_t n = component[3];
        return (n >= L'0' && n <= L'9') || n == 0x00B9 || n == 0x00B2 || n == 0x00B3;
    }
    return false;
}

// Windows drops trailing dots and spaces from a name: "foo.." would become
// "foo", and ".. " or "..." could even reach the file system as "..". Such a
// name cannot be stored as given, so it is refused ("." itself stays usable).
bool loses_its_end(const wchar_t* component, std::size_t length) {
    if (length == 0 || (length == 1 && component[0] == L'.')) return false;
    return component[length - 1] == L'.' || component[length - 1] == L' ';
}

// Characters no Windows file name holds. A ':' would name a stream of a file
// (or of the directory itself) rather than a file; '*', '?', '<', '>' and '"'
// are patterns to the file system.
bool has_forbidden_character(const wchar_t* component, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const wchar_t c = component[i];
        if (c < 0x20 || std::wcschr(L"\"*:<>?|", c) != nullptr) return true;
    }
    return false;
}

bool is_dot_dot(const wchar_t* component, std::size_t length) {
    return length == 2 && component[0] == L'.' && component[1] == L'.';
}

// The entry's name as given to the file system, "\" between components.
wchar_t host_name[path_capacity];

// Turns the "/"-form path into host_name: the bytes read in the ANSI code
// page (or as UTF-8 where the archive says so), every "/" made "\". False for
// a name that is too long, absolute, or could name something that is not a
// plain file or directory below here.
bool host_path(const char* path, name_encoding encoding) {
    const bool utf8 = encoding == name_encoding::utf8;
    const int n = MultiByteToWideChar(utf8 ? CP_UTF8 : CP_ACP,
                                      utf8 ? MB_ERR_INVALID_CHARS : 0, path, -1,
                                      host_name, static_cast<int>(path_capacity));
    if (n <= 1) return false;
    for (wchar_t* p = host_name; *p != L'\0'; ++p) {
        if (*p == L'/') *p = L'\\';
    }
    if (host_name[0] == L'\\') return false;
    const wchar_t* component = host_name;
    for (const wchar_t* p = host_name;; ++p) {
        if (*p == L'\\' || *p == L'\0') {
            const auto length = static_cast<std::size_t>(p - component);
            if (loses_its_end(component, length) || is_device_name(component, length) ||
                has_forbidden_character(component, length) || is_dot_dot(component, length)) {
                return false;
            }
            if (*p == L'\0') return true;
            component = p + 1;
        }
    }
}

// Who a file is: the same volume and file index is the same file, by
// whatever name it was reached.
struct file_identity {
    bool known;
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
};

file_identity archive_identity{false, 0, 0, 0};

bool same_file(const file_identity& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.known && a.volume == b.dwVolumeSerialNumber && a.index_high == b.nFileIndexHigh &&
           a.index_low == b.nFileIndexLow;
}

// The current directory, held open for the whole run.
HANDLE here = INVALID_HANDLE_VALUE;

// The directories from the current directory down to the last entry's
// parent, each opened through the one before it and held, without delete
// sharing, until an entry leads elsewhere: none of them can be renamed or
// replaced meanwhile. Each one's final path is its parent's followed by "\"
// and its name, so one buffer holds them all: the deepest, with each level's
// length.
struct held_directory {
    HANDLE handle;
    std::size_t name_start;    // its component in held_names
    std::size_t name_length;
    std::size_t final_length;  // its final path: that many units of held_path
};

constexpr std::size_t chain_capacity = path_capacity / 2;
held_directory chain[chain_capacity];
std::size_t chain_length = 0;
wchar_t held_names[path_capacity];
wchar_t held_path[path_capacity];  // final path of the chain's end, terminated there
std::size_t here_length = 0;       // the current directory's, in held_path
wchar_t opened_final[path_capacity];

HANDLE chain_end() { return chain_length == 0 ? here : chain[chain_length - 1].handle; }

// Lets go of every held directory below the first `keep`.
void truncate_chain(std::size_t keep) {
    while (chain_length > keep) CloseHandle(chain[--chain_length].handle);
    held_path[chain_length == 0 ? here_length : chain[chain_length - 1].final_length] = L'\0';
}

// The final path of an open handle, every link and junction resolved.
bool final_path(HANDLE handle, wchar_t* out) {
    const DWORD n = GetFinalPathNameByHandleW(handle, out, static_cast<DWORD>(path_capacity),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return n > 0 && n < path_capacity;
}

bool open_here() {
    if (here != INVALID_HANDLE_VALUE) return true;
    const HANDLE handle =
        CreateFileW(L".", FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (!final_path(handle, held_path)) {
        CloseHandle(handle);
        return false;
    }
    here = handle;
    here_length = std::wcslen(held_path);
    return true;
}

constexpr NTSTATUS status_name_collision = static_cast<NTSTATUS>(0xC0000035u);

// Opens `name` (one component) inside the directory `root`, never following
// a reparse point at its end. Null on failure; `status` says why.
HANDLE open_inside(HANDLE root, const wchar_t* name, std::size_t length, ACCESS_MASK access,
                   ULONG share, ULONG disposition, ULONG options, NTSTATUS* status) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name);
    text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, 0, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    *status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                           FILE_ATTRIBUTE_NORMAL, share, disposition,
                           options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                           nullptr, 0);
    return NT_SUCCESS(*status) ? handle : nullptr;
}

// True when `child` is `parent` followed by "\" and `name`, where only
// `name` may differ, and only in letter case.
bool is_child_path(const wchar_t* parent, const wchar_t* child, const wchar_t* name,
                   std::size_t length) {
    std::size_t p = std::wcslen(parent);
    if (std::wcsncmp(child, parent, p) != 0) return false;
    if (p == 0 || parent[p - 1] != L'\\') {
        if (child[p] != L'\\') return false;
        ++p;
    }
    if (std::wcslen(child + p) != length) return false;
    return CompareStringOrdinal(child + p, static_cast<int>(length), name,
                                static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID,
                                               PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS, BOOLEAN,
                                               PUNICODE_STRING, BOOLEAN);

alignas(8) unsigned char listing[sizeof(FILE_ID_BOTH_DIR_INFORMATION) +
                                 path_capacity * sizeof(wchar_t)];

// True when the entry `name` of `directory`, as the directory lists it, is
// no link and is the very object `info` describes. An open handle may have
// followed a link that a file system does not flag on the handle (Wine does
// so for the host's symbolic links); the listing still tells.
bool listed_as(HANDLE directory, const wchar_t* name, std::size_t length,
               const BY_HANDLE_FILE_INFORMATION& info) {
    NTSTATUS status = 0;
    // A handle of its own: a directory handle remembers its first pattern.
    const HANDLE list = open_inside(directory, L"", 0, FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                    FILE_DIRECTORY_FILE, &status);
    if (list == nullptr) return false;
    UNICODE_STRING pattern;
    pattern.Buffer = const_cast<wchar_t*>(name);
    pattern.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    pattern.MaximumLength = pattern.Length;
    IO_STATUS_BLOCK io{};
    status = NtQueryDirectoryFile(list, nullptr, nullptr, nullptr, &io, listing,
                                  static_cast<ULONG>(sizeof listing),
                                  FileIdBothDirectoryInformation, TRUE, &pattern, TRUE);
    CloseHandle(list);
    if (!NT_SUCCESS(status)) return false;
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(listing);
    const auto id = static_cast<ULONGLONG>(entry->FileId.QuadPart);
    return (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           id == ((static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// True when `handle`, just opened as `name` inside the end of the chain, is
// that entry itself: its final path is the parent's followed by the name,
// and the parent lists it as no link. `final` receives its final path.
bool is_entry(HANDLE handle, const wchar_t* name, std::size_t length,
              const BY_HANDLE_FILE_INFORMATION& info, wchar_t* final) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           final_path(handle, final) && is_child_path(held_path, final, name, length) &&
           listed_as(chain_end(), name, length, info);
}

// Holds every directory on the way to the last component of host_name, each
// one checked to be what its name gives below the current directory; no link
// or junction is followed. Directories the last entry held on the same way
// are kept. `last` is set to the last component. False when any step fails.
bool open_chain(const wchar_t** last) {
    if (!open_here()) return false;
    std::size_t level = 0;
    const wchar_t* component = host_name;
    for (const wchar_t* p = host_name;; ++p) {
        if (*p != L'\\' && *p != L'\0') continue;
        const auto length = static_cast<std::size_t>(p - component);
        if (*p == L'\0') {
            truncate_chain(level);
            *last = component;
            return true;
        }
        // Empty and "." components name the directory already reached.
        if (length > 0 && !(length == 1 && component[0] == L'.')) {
            if (level < chain_length && chain[level].name_length == length &&
                std::wmemcmp(held_names + chain[level].name_start, component, length) == 0) {
                ++level;
            } else {
                truncate_chain(level);
                NTSTATUS status = 0;
                const HANDLE next = level < chain_capacity
                                        ? open_inside(chain_end(), component, length,
                                                      FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                      FILE_OPEN, FILE_DIRECTORY_FILE, &status)
                                        : nullptr;
                if (next == nullptr) return false;
                BY_HANDLE_FILE_INFORMATION info;
                if (GetFileInformationByHandle(next, &info) == 0 ||
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                    !is_entry(next, component, length, info, opened_final)) {
                    CloseHandle(next);
                    return false;
                }
                const std::size_t start =
                    level == 0 ? 0 : chain[level - 1].name_start + chain[level - 1].name_length;
                std::wmemcpy(held_names + start, component, length);
                const std::size_t final_length = std::wcslen(opened_final);
                std::wmemcpy(held_path, opened_final, final_length + 1);
                chain[level] = held_directory{next, start, length, final_length};
                chain_length = ++level;
            }
        }
        component = p + 1;
    }
}

// A usable last component: a name, not "." or "" (a name ending in "\"),
// whose full path stays within the longest path Windows handles, so that it
// can be checked once made: one too long is refused before anything is made.
bool can_make(const wchar_t* last, std::size_t length) {
    if (length == 0 || (length == 1 && last[0] == L'.')) return false;
    return std::wcslen(held_path) + 1 + length < path_capacity;
}

// True when `handle`, just opened as `name` inside the end of the chain, is a
// disk file that is that entry itself; `info` is filled.
bool is_own_file(HANDLE handle, const wchar_t* name, std::size_t length,
                 BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           is_entry(handle, name, length, info, opened_final);
}

// Takes back a file this run created and then refused.
void remove_created(HANDLE handle) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
}

// An existing name is written over only when what stands there is a disk
// file that is the entry's own, with no other name (a hard link may have a
// name outside the current directory), not read-only and not the archive
// being read. It is not then opened by its name for writing: another process
// could swap a link in meanwhile, and an open can follow a link to a file
// (Wine's does, reparse-point flag or not). Instead a new file made beside
// it (which follows nothing) takes its place by a rename, which replaces
// whatever then stands under the name rather than following it.
HANDLE replace_existing(const wchar_t* last, std::size_t length) {
    NTSTATUS status = 0;
    const HANDLE existing = open_inside(chain_end(), last, length, FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        FILE_OPEN, FILE_NON_DIRECTORY_FILE, &status);
    if (existing == nullptr) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    const bool writable = is_own_file(existing, last, length, info) &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 &&
                          info.nNumberOfLinks == 1 && !same_file(archive_identity, info);
    CloseHandle(existing);
    if (!writable) return nullptr;

    // The new file's own name, unique to this run, inside the same parent.
    static unsigned long made = 0;
    wchar_t temporary[40];
    HANDLE handle = nullptr;
    for (int tries = 0; handle == nullptr && tries < 4; ++tries) {
        const int n = std::swprintf(temporary, sizeof temporary / sizeof(wchar_t),
                                    L".ulbo-%lx-%lx.tmp", GetCurrentProcessId(), made++);
        if (n <= 0) return nullptr;
        handle = open_inside(chain_end(), temporary, static_cast<std::size_t>(n),
                             GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                             FILE_CREATE, FILE_NON_DIRECTORY_FILE, &status);
        if (handle == nullptr && status != status_name_collision) return nullptr;
    }
    if (handle == nullptr) return nullptr;

    // FileRenameInformation takes a record laid out as FILE_RENAME_INFO.
    alignas(FILE_RENAME_INFO) static unsigned char rename_buffer[
        sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(rename_buffer);
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = chain_end();
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename->FileName, last, length);
    rename->FileName[length] = L'\0';
    IO_STATUS_BLOCK io{};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !NT_SUCCESS(NtSetInformationFile(
            handle, &io, rename,
            static_cast<ULONG>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t)),
            FileRenameInformation))) {
        remove_created(handle);
        CloseHandle(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace

stream* open_archive(const char* name) {
    if (is_open(&archive_slot)) return nullptr;
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
    if (disk && (GetFileInformationByHandle(handle, &info) == 0 ||
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        CloseHandle(handle);
        return nullptr;
    }
    // Kept so that no entry can cut the archive while it is being read.
    archive_identity = disk ? file_identity{true, info.dwVolumeSerialNumber, info.nFileIndexHigh,
                                            info.nFileIndexLow}
                            : file_identity{false, 0, 0, 0};
    release(&archive_slot);
    archive_slot.handle = handle;
    return &archive_slot;
}

std::size_t read(stream* s, unsigned char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (s->start == s->end) {
            if (s->at_eof || s->failed) break;
            refill(s);
            if (s->start == s->end) break;
        }
        std::size_t n = s->end - s->start;
        if (n > count - done) n = count - done;
        if (buffer != nullptr) std::memcpy(buffer + done, s->buffer + s->start, n);
        s->start += n;
        done += n;
    }
    return done;
}

bool at_end(const stream* s) { return s->at_eof; }

stream* create_file(const char* path, name_encoding encoding, const entry_meta&) {
    if (is_open(&file_slot)) return nullptr;
    const wchar_t* last = nullptr;
    if (!host_path(path, encoding) || !open_chain(&last)) return nullptr;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return nullptr;

    // A new file must not exist yet, so that nothing already there (a
    // dangling link, say) is followed.
    NTSTATUS status = 0;
    HANDLE handle = open_inside(chain_end(), last, length,
                                GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                                FILE_CREATE, FILE_NON_DIRECTORY_FILE, &status);
    if (handle == nullptr && status == status_name_collision) {
        handle = replace_existing(last, length);
    } else if (handle != nullptr) {
        // Only a disk file that is the entry's own is written.
        BY_HANDLE_FILE_INFORMATION info;
        if (!is_own_file(handle, last, length, info)) {
            remove_created(handle);
            CloseHandle(handle);
            handle = nullptr;
        }
    }
    if (handle == nullptr) return nullptr;
    release(&file_slot);
    file_slot.handle = handle;
    return &file_slot;
}

std::size_t write(stream* s, const unsigned char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (s->end == stream_buffer_size && !flush_file(s)) return 0;
        std::size_t n = stream_buffer_size - s->end;
        if (n > count - done) n = count - done;
        std::memcpy(s->buffer + s->end, data + done, n);
        s->end += n;
        done += n;
    }
    return s->failed ? 0 : done;
}

bool close(stream* s) {
    bool ok = true;
    if (s->writing) ok = flush_file(s);
    if (CloseHandle(s->handle) == 0) ok = false;
    release(s);
    return ok;
}

bool make_directory(const char* path, name_encoding encoding, const entry_meta&) {
    const wchar_t* last = nullptr;
    if (!host_path(path, encoding) || !open_chain(&last)) return false;
    bool made = false;
    const std::size_t length = std::wcslen(last);
    if (can_make(last, length)) {
        // One level, as DOS's mkdir, made inside the held parent.
        NTSTATUS status = 0;
        const HANDLE handle = open_inside(chain_end(), last, length,
                                          FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          FILE_CREATE, FILE_DIRECTORY_FILE, &status);
        if (handle != nullptr) {
            CloseHandle(handle);
            made = true;
        }
    }
    return made;
}

namespace {

// Text mode as on DOS: a carriage return before every line feed, and no
// other byte touched (0x1A and 0x5C inside Shift_JIS pass as they are).
void append_output(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (output_buffer_size - output_used < 2 && !flush_output()) end_run(1);
        if (bytes[i] == '\n') output_buffer[output_used++] = '\r';
        output_buffer[output_used++] = bytes[i];
    }
}

// The longest start of `bytes`, at most `limit` of them, that ends on a
// character boundary in `code_page`.
std::size_t whole_characters(const char* bytes, std::size_t count, std::size_t limit,
                             UINT code_page) {
    if (count <= limit) return count;
    std::size_t n = limit;
    if (code_page == CP_UTF8) {
        // Back to the start of the character the limit falls in.
        std::size_t back = 0;
        while (back < 3 && n > 1 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) {
            --n;
            ++back;
        }
        return n;
    }
    std::size_t i = 0;
    for (;;) {
        const std::size_t step =
            IsDBCSLeadByteEx(code_page, static_cast<BYTE>(bytes[i])) != 0 ? 2 : 1;
        if (i + step > limit) return i > 0 ? i : limit;
        i += step;
    }
}

void console_put(wchar_t a, wchar_t b) {
    if (console_capacity - console_used < 2 && !flush_output()) end_run(1);
    console_buffer[console_used++] = a;
    console_buffer[console_used++] = b;
}

// Bytes of `code_page` onto the console. A line feed of the system's texts
// ends a line with CR LF; in a name, a control byte (which no character of
// the code pages used holds) is shown in caret form, "^[" for ESC and "^?"
// for DEL, so that a name can neither drive the console nor start a line.
void append_console(const char* bytes, std::size_t count, UINT code_page, bool is_name) {
    std::size_t i = 0;
    while (i < count) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (is_name && (b < 0x20 || b == 0x7F)) {
            console_put(L'^', b == 0x7F ? L'?' : static_cast<wchar_t>(b + 0x40));
            ++i;
            continue;
        }
        if (!is_name && b == '\n') {
            console_put(L'\r', L'\n');
            ++i;
            continue;
        }
        std::size_t run = i;
        while (run < count) {
            const auto c = static_cast<unsigned char>(bytes[run]);
            if (is_name ? (c < 0x20 || c == 0x7F) : c == '\n') break;
            ++run;
        }
        const std::size_t n = whole_characters(bytes + i, run - i, console_piece, code_page);
        if (console_capacity - console_used < n && !flush_output()) end_run(1);
        const int made = MultiByteToWideChar(code_page, 0, bytes + i, static_cast<int>(n),
                                             console_buffer + console_used,
                                             static_cast<int>(console_capacity - console_used));
        if (made > 0) console_used += static_cast<std::size_t>(made);
        i += n;
    }
}

// A UTF-8 name in the ANSI code page, as the file system there reads names,
// when each of its characters has a form there; false when one has not (or
// the bytes are no UTF-8), for the name to go out as its UTF-8 bytes.
bool append_in_ansi(const char* bytes, std::size_t count, bool write) {
    if (name_code_page == CP_UTF8) return false;
    wchar_t wide[console_piece];
    char narrow[console_piece * 2];
    std::size_t i = 0;
    while (i < count) {
        const std::size_t n = whole_characters(bytes + i, count - i, console_piece, CP_UTF8);
        const int w = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes + i,
                                          static_cast<int>(n), wide, console_piece);
        if (w <= 0) return false;
        BOOL used_default = FALSE;
        const int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, w, narrow,
                                          sizeof narrow, nullptr, &used_default);
        if (m <= 0 || used_default != FALSE) return false;
        if (write) append_output(narrow, static_cast<std::size_t>(m));
        i += n;
    }
    return true;
}

}  // namespace

void write_output(const char* bytes, std::size_t count, output_kind kind) {
    if (output_failed) return;
    if (output_is_console) {
        const UINT code_page = kind == output_kind::text        ? text_code_page
                               : kind == output_kind::utf8_name ? CP_UTF8
                                                                : name_code_page;
        append_console(bytes, count, code_page, kind != output_kind::text);
    } else if (kind != output_kind::utf8_name || !append_in_ansi(bytes, count, false)) {
        append_output(bytes, count);
    } else {
        append_in_ansi(bytes, count, true);
    }
    // Someone watching a console sees each line as it comes; a file or a
    // pipe gets large writes.
    if (output_is_character && count > 0 && bytes[count - 1] == '\n' && !flush_output()) {
        end_run(1);
    }
}

civil_time local_time(std::int64_t seconds) {
    // Only the simple TZ forms are understood here; the C run-time's own
    // reading of TZ is narrower still, so anything else is shown as UTC.
    if (zone.kind == zone_kind::host) return utc_time(seconds);
    return zone_time(zone, seconds);
}

void start_run() {
    // A console program must never stop on a dialog box (a drive with no
    // medium, a failed load).
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output_handle == nullptr) output_handle = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    output_is_console = GetConsoleMode(output_handle, &mode) != 0;
    output_is_character = GetFileType(output_handle) == FILE_TYPE_CHAR;
    name_code_page = GetACP();
    zone = parse_zone(std::getenv("TZ"));
}

void end_run(int status) {
    if (is_open(&file_slot)) {
        flush_file(&file_slot);
        CloseHandle(file_slot.handle);
        release(&file_slot);
    }
    truncate_chain(0);
    if (is_open(&archive_slot)) {
        CloseHandle(archive_slot.handle);
        release(&archive_slot);
    }
    if (!flush_output()) status = 1;
    output_failed = false;
    exit_process(status);
}

}  // namespace platform
