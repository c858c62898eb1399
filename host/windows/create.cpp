// The Windows host's creation of files and directories inside the held
// chain, and the replacement of an existing file by a complete new one.
#include <windows.h>

#include <bcrypt.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "host/windows/host.h"

extern "C" NTSTATUS NTAPI NtQuerySecurityObject(HANDLE, SECURITY_INFORMATION,
                                                PSECURITY_DESCRIPTOR, ULONG, PULONG);

namespace platform {

namespace {

// The old file's security descriptor (its DACL): a replacement that would
// grant other access than the old file did is made with it instead, as a
// file given its own access list keeps it. A DACL is at most 64 KiB.
alignas(8) unsigned char old_security[64 * 1024];
alignas(8) unsigned char new_security[64 * 1024];
bool have_old_security = false;
ULONG old_attributes = 0;

// Attributes a replacement takes over from the file it replaces.
constexpr ULONG kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The name a replacement takes at close, inside the parent it was made in.
wchar_t replaced_name[path_capacity];
std::size_t replaced_length = 0;

constexpr ACCESS_MASK write_access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE;
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr NTSTATUS status_no_such_file = static_cast<NTSTATUS>(0xC000000Fu);
constexpr NTSTATUS status_path_not_found = static_cast<NTSTATUS>(0xC000003Au);

// A link last looked at that stands as a directory (a junction, a link made
// for a directory), which no rename replaces, and its file index, to know it
// again when it is moved aside.
bool link_directory = false;
ULONGLONG link_index = 0;

// The file last looked at when it is read-only: it is replaced all the same,
// as the user could clear the attribute (see put_in_place).
bool old_read_only = false;
ULONGLONG old_index = 0;
DWORD old_links = 0;

ULONGLONG index_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Whether the link `name` in the chain's end leads to nothing. Only this
// question goes through the link, with no access beyond the attributes and
// closed at once: a missing target opens nothing.
bool target_missing(const wchar_t* name, std::size_t length) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name);
    text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, 0, chain_end(), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status = NtOpenFile(&handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &object,
                                       &io, share_all, FILE_SYNCHRONOUS_IO_NONALERT);
    if (NT_SUCCESS(status)) {
        CloseHandle(handle);
        return false;
    }
    return status == status_name_not_found || status == status_path_not_found;
}

bool query_dacl(HANDLE handle, unsigned char* buffer, std::size_t size) {
    ULONG needed = 0;
    return NT_SUCCESS(NtQuerySecurityObject(handle, DACL_SECURITY_INFORMATION, buffer,
                                            static_cast<ULONG>(size), &needed));
}

// Whether two descriptors hold the same DACL, byte for byte.
bool same_dacl(unsigned char* a, unsigned char* b) {
    BOOL present_a = FALSE;
    BOOL present_b = FALSE;
    BOOL defaulted = FALSE;
    ACL* acl_a = nullptr;
    ACL* acl_b = nullptr;
    if (GetSecurityDescriptorDacl(a, &present_a, &acl_a, &defaulted) == 0 ||
        GetSecurityDescriptorDacl(b, &present_b, &acl_b, &defaulted) == 0) {
        return false;
    }
    if (present_a != present_b || (acl_a == nullptr) != (acl_b == nullptr)) return false;
    if (acl_a == nullptr) return true;
    return acl_a->AclSize == acl_b->AclSize && std::memcmp(acl_a, acl_b, acl_a->AclSize) == 0;
}

// A new file under a name of its own in the chain's end. Taken names are
// passed over: with 128 random bits each, only a failing source of
// randomness could exhaust the tries.
HANDLE make_unnamed(void* security) {
    wchar_t name[48];
    for (int tries = 0; tries < 64; ++tries) {
        const std::size_t n = unpredictable_name(name);
        if (n == 0) return nullptr;
        NTSTATUS status = 0;
        const ULONG attributes = old_attributes & kept_attributes;
        const HANDLE handle = open_inside(
            chain_end(), name, n, write_access | READ_CONTROL, FILE_SHARE_READ, FILE_CREATE,
            FILE_NON_DIRECTORY_FILE, &status,
            attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, security);
        if (handle != nullptr) {
            // Marked to go at once: nothing of it stays if the run is ended.
            remove_created(handle);
            if (GetFileType(handle) == FILE_TYPE_DISK) return handle;
            CloseHandle(handle);
            return nullptr;
        }
        if (status != status_name_collision) return nullptr;
    }
    return nullptr;
}

// The file that will replace the one looked at, in the same held parent,
// with its attributes and the access it granted. A file made the ordinary
// way (taking what its directory passes on) that grants the same is kept:
// given an access list of its own it would no longer follow its
// directory's, and under Wine the list is read back into permission bits
// other than the old file's.
HANDLE make_replacement() {
    HANDLE handle = make_unnamed(nullptr);
    if (handle == nullptr || !have_old_security) return handle;
    if (query_dacl(handle, new_security, sizeof new_security) &&
        same_dacl(old_security, new_security)) {
        return handle;
    }
    remove_created(handle);
    CloseHandle(handle);
    return make_unnamed(old_security);
}

// Seconds since 1970 in FILETIME units, held within what the field takes
// (0 would mean "leave the time as it is").
LARGE_INTEGER file_time(std::int64_t seconds) {
    constexpr std::int64_t since_1601 = 11644473600;
    constexpr std::int64_t ticks = 10000000;
    constexpr std::int64_t latest = INT64_MAX / ticks - since_1601;
    if (seconds < -since_1601) seconds = -since_1601;
    if (seconds > latest) seconds = latest;
    LARGE_INTEGER t;
    t.QuadPart = (seconds + since_1601) * ticks;
    if (t.QuadPart == 0) t.QuadPart = 1;
    return t;
}

}  // namespace

// A name no one can guess beforehand: 128 random bits. An archive can plant
// files under names of the form, but never the one a run will pick.
std::size_t unpredictable_name(wchar_t* out) {
    unsigned char random[16];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return 0;
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wmemcpy(out, L".ulbo-", 6);
    std::size_t n = 6;
    for (const unsigned char b : random) {
        out[n++] = digits[b >> 4];
        out[n++] = digits[b & 0x0F];
    }
    std::wmemcpy(out + n, L".tmp", 4);
    return n + 4;
}

// Gives the file of `handle` the name `name` in `parent`, replacing whatever
// stands there rather than following it.
bool rename_into(HANDLE handle, HANDLE parent, const wchar_t* name, std::size_t length,
                 bool replace) {
    // FileRenameInformation takes a record laid out as FILE_RENAME_INFO.
    alignas(FILE_RENAME_INFO) static unsigned char rename_buffer[
        sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(rename_buffer);
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = parent;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename->FileName, name, length);
    rename->FileName[length] = L'\0';
    IO_STATUS_BLOCK io{};
    return NT_SUCCESS(NtSetInformationFile(
        handle, &io, rename,
        static_cast<ULONG>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t)),
        FileRenameInformation));
}

// An existing name is written over only when what stands there is a disk
// file that is the entry's own (read-only too), that no other program holds
// without letting it be deleted (the rename would fail: a sharing
// violation), not the archive being read and not the file standard output
// goes to, or a symbolic link or junction that leads nowhere (any link, for
// a link entry). It is opened only to be looked at, never for writing
// and never through a link: another process could swap a link in
// meanwhile, and an open can follow a link to a file (Wine's does,
// reparse-point flag or not). A second name elsewhere keeps the old
// contents, since the name gets a new file. A link whose target exists is
// no file of the entry's own: a file entry is refused there.
existing_kind look_at_existing(const wchar_t* last, std::size_t length,
                               BY_HANDLE_FILE_INFORMATION& info) {
    have_old_security = false;
    old_attributes = 0;
    link_directory = false;
    old_read_only = false;
    NTSTATUS status = 0;
    // DELETE as the rename needs it: a program that holds the file without
    // delete sharing refuses it here, before anything is made.
    const HANDLE existing = open_inside(chain_end(), last, length,
                                        FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE, share_all,
                                        FILE_OPEN, 0, &status);
    if (existing == nullptr) {
        if (status == status_name_not_found) return existing_kind::none;
        // Wine shows a dangling link of the host's as a name that is taken
        // and yet holds no file: it opens as STATUS_NO_SUCH_FILE and is
        // missing from the directory's listing.
        return status == status_no_such_file ? existing_kind::dangling : existing_kind::refused;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool link =
        GetFileInformationByHandleEx(existing, FileAttributeTagInfo, &tag, sizeof tag) != 0 &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
    if (link && GetFileInformationByHandle(existing, &info) != 0) {
        link_directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        link_index = index_of(info);
        CloseHandle(existing);
        return target_missing(last, length) ? existing_kind::dangling : existing_kind::link;
    }
    bool replaceable = is_own_file(existing, last, length, info) &&
                       !same_file(archive_identity, info) && !same_file(output_identity, info);
    if (replaceable && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        info.nNumberOfLinks == 1) {
        // Its attribute is to be cleared at the replacement: a user who may
        // not is refused now, before anything is made.
        const HANDLE attributes = open_inside(chain_end(), last, length, FILE_WRITE_ATTRIBUTES,
                                              share_all, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                                              &status);
        replaceable = attributes != nullptr;
        if (attributes != nullptr) CloseHandle(attributes);
    }
    if (replaceable) {
        have_old_security = query_dacl(existing, old_security, sizeof old_security);
        old_attributes = info.dwFileAttributes;
        old_read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        old_index = index_of(info);
        old_links = info.nNumberOfLinks;
    }
    CloseHandle(existing);
    return replaceable ? existing_kind::file : existing_kind::refused;
}

namespace {

// Gives the old file looked at the read-only attribute `read_only` through a
// handle of its own, if the name still holds that very file.
bool set_old_read_only(HANDLE parent, const wchar_t* name, std::size_t length, bool read_only) {
    NTSTATUS status = 0;
    const HANDLE old = open_inside(parent, name, length,
                                   FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
                                   FILE_OPEN, FILE_NON_DIRECTORY_FILE, &status);
    if (old == nullptr) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(old, &info) != 0 && index_of(info) == old_index &&
              info.nNumberOfLinks == 1;
    if (ok) {
        FILE_BASIC_INFO basic{};  // zero: left as it is
        DWORD attributes = info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (read_only) attributes |= FILE_ATTRIBUTE_READONLY;
        basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
        ok = SetFileInformationByHandle(old, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    CloseHandle(old);
    return ok;
}

// The rename that replaces a read-only file as it stands, where Windows
// has it (FileRenameInformationEx, Windows 10 1809 on).
bool rename_over_read_only(HANDLE handle, HANDLE parent, const wchar_t* name,
                           std::size_t length) {
    // A class the headers' enumeration stops short of, set by its bytes.
    FILE_INFORMATION_CLASS rename_ex;
    const int rename_ex_value = 65;
    static_assert(sizeof rename_ex == sizeof rename_ex_value);
    std::memcpy(&rename_ex, &rename_ex_value, sizeof rename_ex);
    constexpr DWORD replace_if_exists = 0x1;
    constexpr DWORD ignore_read_only = 0x40;
    alignas(FILE_RENAME_INFO) static unsigned char buffer[
        sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    // Its first field holds flags where the older record has ReplaceIfExists.
    const DWORD flags = replace_if_exists | ignore_read_only;
    std::memcpy(buffer, &flags, sizeof flags);
    rename->RootDirectory = parent;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename->FileName, name, length);
    rename->FileName[length] = L'\0';
    IO_STATUS_BLOCK io{};
    return NT_SUCCESS(NtSetInformationFile(
        handle, &io, rename,
        static_cast<ULONG>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t)), rename_ex));
}

}  // namespace

// A read-only old file, which the plain rename does not replace on
// Windows: where this name is its only one, the attribute is cleared
// through a handle just before the rename and set again should the rename
// fail. One with more names (perhaps outside) keeps its attribute: only a
// rename that ignores it replaces it (or one that never minded it, Wine's).
//
// A link that stands as a directory is moved aside under a name no
// one can guess, the new file takes the name, and the link is removed (the
// link itself: it is opened as a reparse point); if the new file cannot
// take the name, the link is put back.
bool put_in_place(HANDLE handle, HANDLE parent, const wchar_t* name, std::size_t length) {
    if (old_read_only && old_links == 1) {
        if (!set_old_read_only(parent, name, length, false)) return false;
        if (rename_into(handle, parent, name, length)) return true;
        set_old_read_only(parent, name, length, true);
        return false;
    }
    if (old_read_only) {
        return rename_over_read_only(handle, parent, name, length) ||
               rename_into(handle, parent, name, length);
    }
    if (!link_directory) return rename_into(handle, parent, name, length);
    NTSTATUS status = 0;
    const HANDLE link = open_inside(parent, name, length, DELETE | FILE_READ_ATTRIBUTES,
                                    share_all, FILE_OPEN, 0, &status);
    if (link == nullptr) return false;
    BY_HANDLE_FILE_INFORMATION info;
    wchar_t aside[48];
    const std::size_t n = unpredictable_name(aside);
    bool ok = n > 0 && GetFileInformationByHandle(link, &info) != 0 &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
              index_of(info) == link_index && rename_into(link, parent, aside, n, false);
    if (ok) {
        ok = rename_into(handle, parent, name, length, false);
        if (ok) {
            remove_created(link);
        } else {
            rename_into(link, parent, name, length, false);
        }
    }
    CloseHandle(link);
    return ok;
}

stream* create_in_chain(const wchar_t* last, std::size_t length, const file_meta& meta,
                        bool over_link) {
    // A new name must not exist yet, so that nothing already there (a
    // dangling link, say) is followed.
    NTSTATUS status = 0;
    HANDLE handle = open_inside(chain_end(), last, length, write_access, FILE_SHARE_READ,
                                FILE_CREATE, FILE_NON_DIRECTORY_FILE, &status);
    bool replacing = false;
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == nullptr && status == status_name_collision) {
        const existing_kind kind = look_at_existing(last, length, info);
        if (kind != existing_kind::file && kind != existing_kind::dangling &&
            !(over_link && kind == existing_kind::link)) {
            return nullptr;
        }
        handle = make_replacement();
        replacing = true;
        std::wmemcpy(replaced_name, last, length);
        replaced_length = length;
        if (handle != nullptr && GetFileInformationByHandle(handle, &info) == 0) {
            remove_created(handle);
            CloseHandle(handle);
            handle = nullptr;
        }
    } else if (handle != nullptr && !is_own_file(handle, last, length, info)) {
        // Only a disk file that is the entry's own is written.
        remove_created(handle);
        CloseHandle(handle);
        handle = nullptr;
    }
    if (handle == nullptr) return nullptr;
    release(&file_slot);
    file_slot.handle = handle;
    file_slot.parent = chain_end();
    file_slot.replacing = replacing;
    file_slot.meta = meta;
    file_slot.made = info;
    return &file_slot;
}

// The length where the file ends in a hole, then the time and the read-only
// attribute (after the last byte, so that no write changes them), then the
// replacement's rename; a replacement that fails anywhere is removed through
// its handle and the old file stays.
bool finish_file(stream* s, bool ok) {
    if (ok && s->ends_in_hole) ok = SetEndOfFile(s->handle) != 0;
    if (ok && (s->meta.has_time || s->meta.read_only)) {
        FILE_BASIC_INFO basic{};  // zero: left as it is
        if (s->meta.has_time) basic.LastWriteTime = s->meta.write_time;
        if (s->meta.read_only) {
            BY_HANDLE_FILE_INFORMATION info;
            ok = GetFileInformationByHandle(s->handle, &info) != 0;
            basic.FileAttributes =
                (info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_READONLY;
        }
        ok = ok && SetFileInformationByHandle(s->handle, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    if (s->replacing) {
        ok = ok && keep_created(s->handle) &&
             put_in_place(s->handle, s->parent, replaced_name, replaced_length);
        if (!ok) remove_created(s->handle);
    }
    return ok;
}

void abandon_file(stream* s) {
    if (s->replacing) {
        remove_created(s->handle);
    } else {
        flush_file(s);
    }
    CloseHandle(s->handle);
    release(s);
}

stream* create_file(const char* path, name_encoding encoding, const entry_meta& meta) {
    if (is_open(&file_slot)) return nullptr;
    const wchar_t* last = nullptr;
    if (!host_path(path, encoding) || !open_chain(&last, true)) return nullptr;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return nullptr;
    // Windows keeps no permission bits: a file no one may write is made
    // read-only, and its other bits play no part.
    file_meta wanted;
    wanted.has_time = meta.has_mtime;
    if (meta.has_mtime) wanted.write_time = file_time(meta.mtime);
    wanted.read_only = meta.has_mode && (meta.mode & 0222) == 0;
    return create_in_chain(last, length, wanted);
}

// The directory's mode and time play no part: Windows keeps no permission
// bits for it, and each entry made inside would change its time again.
bool make_directory(const char* path, name_encoding encoding, const entry_meta&) {
    const wchar_t* last = nullptr;
    if (!host_path(path, encoding) || !open_chain(&last, true)) return false;
    const std::size_t length = std::wcslen(last);
    if (!can_make(last, length)) return false;
    NTSTATUS status = 0;
    const HANDLE handle =
        open_inside(chain_end(), last, length, FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE, &status);
    if (handle == nullptr) return false;
    CloseHandle(handle);
    return true;
}

}  // namespace platform
