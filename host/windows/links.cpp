// The Windows host's links: a hard link as a second name of a regular file
// inside (or a copy of it); a symbolic link where the run may make one, else
// a junction for a directory inside (no right is needed for one) or a copy
// of a regular file inside.
#include <windows.h>

#include <winioctl.h>
#include <winternl.h>

#include <cwchar>

#include "host/windows/host.h"

namespace platform {

namespace {

bool same_identity(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
           a.index_low == b.index_low;
}

// What a link's target is, reached through the chain from the current
// directory without making anything and without following any link.
enum class target_kind { none, file, directory };

// The final path of a directory a link leads to, for a junction.
wchar_t directory_final[path_capacity];

// Opens what host_name names: a regular file inside (for reading; `info`
// filled), whoever made it, or a directory inside (for its final path,
// left in directory_final). Null, and `none`, for anything else.
HANDLE open_target(BY_HANDLE_FILE_INFORMATION& info, target_kind* kind) {
    *kind = target_kind::none;
    const wchar_t* last = nullptr;
    if (!open_chain(&last, false)) return nullptr;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return nullptr;
    NTSTATUS status = 0;
    // Delete sharing: the link's name may be one of this very file's, which
    // is looked at with the access a rename needs.
    HANDLE handle =
        open_inside(chain_end(), last, length, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                    FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &status);
    if (handle != nullptr) {
        if (is_own_file(handle, last, length, info)) {
            *kind = target_kind::file;
            return handle;
        }
        CloseHandle(handle);
        return nullptr;
    }
    handle = open_inside(chain_end(), last, length, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE,
                         &status);
    if (handle == nullptr) return nullptr;
    if (is_own_directory(handle, last, length)) {
        std::wmemcpy(directory_final, opened_final, std::wcslen(opened_final) + 1);
        *kind = target_kind::directory;
        return handle;
    }
    CloseHandle(handle);
    return nullptr;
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
    stream* out = create_in_chain(last, length, meta, true);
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
// or replaced as create_file would; a link there is replaced itself.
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

// Whether `handle` is a reparse point of the kind `tag`.
bool has_tag(HANDLE handle, DWORD tag) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) != 0 &&
           (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && info.ReparseTag == tag;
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
    // A link standing there is replaced itself, whatever it leads to.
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
    remove_created(made);
    bool ok = has_tag(made, IO_REPARSE_TAG_SYMLINK);
    ok = ok && keep_created(made) && put_in_place(made, chain_end(), last, length);
    if (!ok) remove_created(made);
    CloseHandle(made);
    return ok;
}

// A mount point's data, as FSCTL_SET_REPARSE_POINT takes it: the target's
// NT path ("\??\C:\...") and the form shown for it ("C:\..."), each
// ended by a zero. 16 KiB is the most any reparse point holds.
constexpr std::size_t reparse_most = 16 * 1024;
struct mount_point_record {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
    wchar_t text[(reparse_most - 16) / sizeof(wchar_t)];
};
mount_point_record mount_point;

// Fills mount_point with the directory of directory_final; false where no
// junction can lead there (a share: a junction leads to a local volume) or
// the path does not fit.
bool fill_mount_point(std::size_t* size) {
    const wchar_t* dos = directory_final;
    if (std::wcsncmp(dos, L"\\\\?\\", 4) != 0 || std::wcsncmp(dos + 4, L"UNC\\", 4) == 0) {
        return false;
    }
    const std::size_t print = std::wcslen(dos + 4);
    const std::size_t substitute = print + 4;
    if (substitute + 1 + print + 1 > sizeof mount_point.text / sizeof(wchar_t)) return false;
    std::wmemcpy(mount_point.text, L"\\??\\", 4);
    std::wmemcpy(mount_point.text + 4, dos + 4, print + 1);
    std::wmemcpy(mount_point.text + substitute + 1, dos + 4, print + 1);
    mount_point.tag = IO_REPARSE_TAG_MOUNT_POINT;
    mount_point.reserved = 0;
    mount_point.substitute_offset = 0;
    mount_point.substitute_length = static_cast<USHORT>(substitute * sizeof(wchar_t));
    mount_point.print_offset = static_cast<USHORT>((substitute + 1) * sizeof(wchar_t));
    mount_point.print_length = static_cast<USHORT>(print * sizeof(wchar_t));
    mount_point.data_length = static_cast<USHORT>(8 + (substitute + print + 2) * sizeof(wchar_t));
    *size = 8 + std::size_t{mount_point.data_length};
    return true;
}

// The junction: an empty directory under a name of its own in the held
// parent, made a mount point leading to directory_final, checked through
// its handle and renamed into place, as a symbolic link is.
bool make_junction(const char* path, name_encoding encoding) {
    std::size_t size = 0;
    if (!fill_mount_point(&size)) return false;
    const wchar_t* last = nullptr;
    if (!host_path(path, encoding) || !open_chain(&last, true)) return false;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return false;
    BY_HANDLE_FILE_INFORMATION old;
    if (look_at_existing(last, length, old) == existing_kind::refused) return false;
    wchar_t name[48];
    const std::size_t n = unpredictable_name(name);
    if (n == 0) return false;
    NTSTATUS status = 0;
    const HANDLE made = open_inside(
        chain_end(), name, n, FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE, &status);
    if (made == nullptr) return false;
    DWORD returned = 0;
    bool ok = DeviceIoControl(made, FSCTL_SET_REPARSE_POINT, &mount_point,
                              static_cast<DWORD>(size), nullptr, 0, &returned, nullptr) != 0;
    remove_created(made);
    ok = ok && has_tag(made, IO_REPARSE_TAG_MOUNT_POINT) && keep_created(made) &&
         put_in_place(made, chain_end(), last, length);
    if (!ok) remove_created(made);
    CloseHandle(made);
    return ok;
}

}  // namespace

bool make_hard_link(const char* target, name_encoding target_encoding, const char* path,
                    name_encoding encoding) {
    if (is_open(&file_slot) || !host_path(target, target_encoding)) return false;
    BY_HANDLE_FILE_INFORMATION info;
    target_kind kind = target_kind::none;
    const HANDLE source = open_target(info, &kind);
    if (source == nullptr) return false;
    const bool ok = kind == target_kind::file && link_or_copy(source, info, path, encoding, true);
    CloseHandle(source);
    return ok;
}

// Every directory on the way to a name is held and none may be a link or
// junction (the chain refuses them), so the link's directory is where its
// name says. The target's own steps are not looked at: under Wine no link
// is ever made, and where Windows makes them a target through an earlier
// link of the run is taken as its names read. A junction or a copy is made
// only of what the chain reaches, which never goes through a link.
bool link_target_beneath(const char*, name_encoding, const char*, name_encoding) {
    return true;
}

bool make_symbolic_link(const char* target, name_encoding target_encoding, const char* path,
                        name_encoding encoding) {
    if (is_open(&file_slot) || !host_link_target(path, encoding, target, target_encoding)) {
        return false;
    }
    // The target stays held (a directory cannot be renamed meanwhile).
    BY_HANDLE_FILE_INFORMATION info;
    target_kind kind = target_kind::none;
    const HANDLE source = open_target(info, &kind);
    bool ok = make_link_itself(path, encoding, kind == target_kind::directory);
    if (!ok && kind == target_kind::directory) ok = make_junction(path, encoding);
    if (!ok && kind == target_kind::file) ok = link_or_copy(source, info, path, encoding, false);
    if (source != nullptr) CloseHandle(source);
    return ok;
}

}  // namespace platform
