// The Windows host's way to an entry: every directory from the current one
// down to the entry's parent opened through a handle to its parent, checked
// to be what its name says and held, so that nothing outside the current
// directory is ever reached by a name.
#include <winternl.h>

#include <cwchar>

#include "host/windows/host.h"

namespace platform {

file_identity archive_identity{false, false, 0, 0, 0};
file_identity output_identity{false, false, 0, 0, 0};

bool same_file(const file_identity& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.known && (a.any_volume || a.volume == b.dwVolumeSerialNumber) &&
           a.index_high == b.nFileIndexHigh && a.index_low == b.nFileIndexLow;
}

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return file_identity{true, false, info.dwVolumeSerialNumber, info.nFileIndexHigh,
                         info.nFileIndexLow};
}

file_identity identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) != 0) return identity_of(info);
    // The file index alone: a file on another volume with the same index is
    // refused too, which is the safe side.
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(handle, &io, &internal, sizeof internal,
                                           FileInternalInformation))) {
        return file_identity{false, false, 0, 0, 0};
    }
    const auto index = static_cast<ULONGLONG>(internal.IndexNumber.QuadPart);
    return file_identity{true, true, 0, static_cast<DWORD>(index >> 32),
                         static_cast<DWORD>(index & 0xFFFFFFFFu)};
}

wchar_t held_path[path_capacity];
wchar_t opened_final[path_capacity];

namespace {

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
std::size_t here_length = 0;  // the current directory's, in held_path

}  // namespace

HANDLE chain_end() { return chain_length == 0 ? here : chain[chain_length - 1].handle; }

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

}  // namespace

HANDLE open_inside(HANDLE root, const wchar_t* name, std::size_t length, ACCESS_MASK access,
                   ULONG share, ULONG disposition, ULONG options, NTSTATUS* status,
                   ULONG attributes, void* security) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name);
    text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, 0, root, security);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    *status = NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes,
                           share, disposition,
                           options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                           nullptr, 0);
    return NT_SUCCESS(*status) ? handle : nullptr;
}

namespace {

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

// Makes the missing directory `name` in the chain's end, checked as what
// its name gives before it is let go, and taken back otherwise. It is then
// opened again as any directory on the way: a directory made with the
// right to delete it cannot be opened again without delete sharing, nor
// hold what is made in it under Wine.
bool make_one(const wchar_t* name, std::size_t length) {
    NTSTATUS status = 0;
    const HANDLE made =
        open_inside(chain_end(), name, length, FILE_READ_ATTRIBUTES | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE, &status);
    if (made == nullptr) return status == status_name_collision;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(made, &info) != 0 &&
                    is_entry(made, name, length, info, opened_final);
    if (!ok) remove_created(made);
    CloseHandle(made);
    return ok;
}

}  // namespace

// Every directory on the way is checked to be what its name gives below the
// current directory; no link or junction is followed. Directories the last
// entry held on the same way are kept. A missing one is made (one level, as
// DOS's mkdir, inside the held parent) and then checked the same way. False
// when any step fails.
bool open_chain(const wchar_t** last, bool make_missing) {
    if (!open_here()) return false;
    // A name whose whole path could not be checked once made is refused
    // before any of its parents is made.
    if (make_missing && here_length + 1 + std::wcslen(host_name) >= path_capacity) return false;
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
                if (level >= chain_capacity || !can_make(component, length)) return false;
                NTSTATUS status = 0;
                const ACCESS_MASK access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
                const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
                HANDLE next = open_inside(chain_end(), component, length, access, share,
                                          FILE_OPEN, FILE_DIRECTORY_FILE, &status);
                if (next == nullptr && make_missing && status == status_name_not_found) {
                    if (!make_one(component, length)) return false;
                    next = open_inside(chain_end(), component, length, access, share,
                                       FILE_OPEN, FILE_DIRECTORY_FILE, &status);
                }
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

bool is_own_directory(HANDLE handle, const wchar_t* name, std::size_t length) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           is_entry(handle, name, length, info, opened_final);
}

// Takes back a file or directory this run created and then refused; on a
// file still to be finished, it marks it to go when its handle closes,
// however the run ends.
void remove_created(HANDLE handle) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
}

bool keep_created(HANDLE handle) {
    FILE_DISPOSITION_INFO dispose{FALSE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

}  // namespace platform
