// The Windows host's creation of files and directories. Every file and
// directory is opened through a handle to its parent, and checked to be what
// its name says, so that nothing outside the current directory is ever
// reached by a name.
#include <winternl.h>

#include <cstdio>
#include <cwchar>

#include "platform/windows_host.h"

namespace platform {

file_identity archive_identity{false, 0, 0, 0};

namespace {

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

}  // namespace

// Lets go of every held directory below the first `keep`.
void truncate_chain(std::size_t keep) {
    while (chain_length > keep) CloseHandle(chain[--chain_length].handle);
    held_path[chain_length == 0 ? here_length : chain[chain_length - 1].final_length] = L'\0';
}

namespace {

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

}  // namespace platform
