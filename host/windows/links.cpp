// The Windows host's links: a hard link as a second name of a file this run
// restored (or a copy of it), a symbolic link where the run may make one
// (or a copy of a restored file it leads to).
#include <windows.h>

#include <winternl.h>

#include <cwchar>

#include "host/windows/host.h"

namespace platform {

namespace {

// Regular files this run restored, by identity, for the links to them: a
// fixed table in which each identity has a set of `ways` places, and a full
// set forgets its oldest. Over 65,000 files are remembered whatever the
// archive holds.
constexpr std::size_t sets = 16384;
constexpr std::size_t ways = 4;
file_identity restored[sets][ways];
unsigned char next_way[sets];

std::size_t set_of(const file_identity& id) {
    std::uint64_t h = (static_cast<std::uint64_t>(id.index_high) << 32) | id.index_low;
    h ^= static_cast<std::uint64_t>(id.volume) * 0x9E3779B97F4A7C15u;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 32;
    return static_cast<std::size_t>(h % sets);
}

bool same_identity(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
           a.index_low == b.index_low;
}

bool was_restored(const BY_HANDLE_FILE_INFORMATION& info) {
    const file_identity id = identity_of(info);
    for (const file_identity& r : restored[set_of(id)]) {
        if (same_identity(r, id)) return true;
    }
    return false;
}

// Opens what host_name names, through the chain, without making anything: a
// regular file this run restored (for reading; `info` filled), else null.
// `directory` tells whether a directory stands there instead.
HANDLE open_restored(BY_HANDLE_FILE_INFORMATION& info, bool* directory) {
    *directory = false;
    const wchar_t* last = nullptr;
    if (!open_chain(&last, false)) return nullptr;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return nullptr;
    NTSTATUS status = 0;
    const HANDLE handle =
        open_inside(chain_end(), last, length, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
                    &status);
    if (handle == nullptr) {
        const HANDLE other = open_inside(chain_end(), last, length, FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                         FILE_DIRECTORY_FILE, &status);
        if (other != nullptr) {
            *directory = true;
            CloseHandle(other);
        }
        return nullptr;
    }
    if (!is_own_file(handle, last, length, info) || !was_restored(info)) {
        CloseHandle(handle);
        return nullptr;
    }
    return handle;
}

// Gives the file of `source` the further name `name` in the chain's end.
NTSTATUS link_into(HANDLE source, const wchar_t* name, std::size_t length, bool replace) {
    alignas(FILE_LINK_INFORMATION) static unsigned char link_buffer[
        sizeof(FILE_LINK_INFORMATION) + path_capacity * sizeof(wchar_t)];
    auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(link_buffer);
    link->ReplaceIfExists = replace ? TRUE : FALSE;
    link->RootDirectory = chain_end();
    link->FileNameLength = static_cast<ULONG>(length * sizeof(wchar_t));
    std::wmemcpy(link->FileName, name, length);
    link->FileName[length] = L'\0';
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(
        source, &io, link,
        static_cast<ULONG>(sizeof(FILE_LINK_INFORMATION) + length * sizeof(wchar_t)),
        FileLinkInformation);
}

// A copy of `source` under the entry whose name ends the chain, with its
// time and read-only attribute, replacing an existing file as create_file
// does.
bool copy_into(HANDLE source, const BY_HANDLE_FILE_INFORMATION& info, const wchar_t* last,
               std::size_t length) {
    file_meta meta;
    meta.has_time = true;
    meta.write_time.LowPart = info.ftLastWriteTime.dwLowDateTime;
    meta.write_time.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
    meta.read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    stream* out = create_in_chain(last, length, meta);
    if (out == nullptr) return false;
    for (;;) {
        DWORD n = 0;
        if (ReadFile(source, out->buffer, static_cast<DWORD>(stream_buffer_size), &n,
                     nullptr) == 0) {
            out->failed = true;
            break;
        }
        if (n == 0) break;
        out->end = n;
        if (!flush_file(out)) break;
    }
    return close(out);
}

// The entry `path` as a second name of `source` (when `link` and the file
// system can), else as a copy. Whatever stands under the name is refused
// or replaced as create_file would.
bool link_or_copy(HANDLE source, const BY_HANDLE_FILE_INFORMATION& info, const char* path,
                  name_encoding encoding, bool link) {
    const wchar_t* last = nullptr;
    if (!host_path(path, encoding) || !open_chain(&last, true)) return false;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return false;
    if (link) {
        NTSTATUS status = link_into(source, last, length, false);
        if (NT_SUCCESS(status)) return true;
        if (status == status_name_collision) {
            BY_HANDLE_FILE_INFORMATION old;
            const existing_kind existing = look_at_existing(last, length, old);
            if (existing == existing_kind::refused) return false;
            // Already a name of the very file: nothing to do.
            if (existing == existing_kind::file &&
                same_identity(identity_of(old), identity_of(info))) {
                return true;
            }
            if (existing != existing_kind::none &&
                NT_SUCCESS(link_into(source, last, length, true))) {
                return true;
            }
        }
    }
    return copy_into(source, info, last, length);
}

// The symbolic link itself, made under a name of its own in the held parent
// and renamed into place. CreateSymbolicLinkW takes a path: the held
// parent's final path, which cannot change while it is held. What it made
// is checked through the handle (a host may report success and make
// nothing).
bool make_link_itself(const char* path, name_encoding encoding, bool directory) {
    const wchar_t* last = nullptr;
    if (!host_path(path, encoding) || !open_chain(&last, true)) return false;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return false;
    BY_HANDLE_FILE_INFORMATION old;
    if (look_at_existing(last, length, old) == existing_kind::refused) return false;

    static wchar_t full[path_capacity];
    wchar_t name[48];
    const std::size_t n = unpredictable_name(name);
    const std::size_t parent = std::wcslen(held_path);
    if (n == 0 || parent + 1 + n >= path_capacity) return false;
    std::wmemcpy(full, held_path, parent);
    full[parent] = L'\\';
    std::wmemcpy(full + parent + 1, name, n);
    full[parent + 1 + n] = L'\0';
    const DWORD kind = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    // Developer mode lets a user make links with the flag; a system that
    // predates it refuses the flag itself.
    if (CreateSymbolicLinkW(full, link_text, kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ==
            0 &&
        (GetLastError() != ERROR_INVALID_PARAMETER ||
         CreateSymbolicLinkW(full, link_text, kind) == 0)) {
        return false;
    }
    NTSTATUS status = 0;
    const HANDLE made = open_inside(chain_end(), name, n, DELETE | FILE_READ_ATTRIBUTES, 0,
                                    FILE_OPEN, 0, &status);
    if (made == nullptr) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    bool ok = GetFileInformationByHandleEx(made, FileAttributeTagInfo, &tag, sizeof tag) != 0 &&
              (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
              tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    ok = ok && put_in_place(made, chain_end(), last, length);
    if (!ok) remove_created(made);
    CloseHandle(made);
    return ok;
}

}  // namespace

void note_restored(const BY_HANDLE_FILE_INFORMATION& info) {
    if (was_restored(info)) return;
    const file_identity id = identity_of(info);
    const std::size_t set = set_of(id);
    restored[set][next_way[set]] = id;
    next_way[set] = static_cast<unsigned char>((next_way[set] + 1) % ways);
}

bool make_hard_link(const char* target, name_encoding target_encoding, const char* path,
                    name_encoding encoding) {
    if (is_open(&file_slot) || !host_path(target, target_encoding)) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool directory = false;
    const HANDLE source = open_restored(info, &directory);
    if (source == nullptr) return false;
    const bool ok = link_or_copy(source, info, path, encoding, true);
    CloseHandle(source);
    return ok;
}

// Every directory on the way to a name is held and none may be a link or
// junction (the chain refuses them), so the link's directory is where its
// name says. The target's own steps are not looked at: under Wine no link
// is ever made, and where Windows makes them a target through an earlier
// link of the run is taken as its names read.
bool link_target_beneath(const char*, name_encoding, const char*, name_encoding) {
    return true;
}

bool make_symbolic_link(const char* target, name_encoding target_encoding, const char* path,
                        name_encoding encoding) {
    if (is_open(&file_slot) || !host_link_target(path, encoding, target, target_encoding)) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool directory = false;
    const HANDLE source = open_restored(info, &directory);
    bool ok = make_link_itself(path, encoding, directory);
    if (!ok && source != nullptr) ok = link_or_copy(source, info, path, encoding, false);
    if (source != nullptr) CloseHandle(source);
    return ok;
}

}  // namespace platform
