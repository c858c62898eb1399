// The Windows host's creation of files and directories inside the held
// chain, and the replacement of an existing file by a complete new one.
#include <windows.h>

#include <bcrypt.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/windows_host.h"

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
            if (GetFileType(handle) == FILE_TYPE_DISK) return handle;
            remove_created(handle);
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
bool rename_into(HANDLE handle, HANDLE parent, const wchar_t* name, std::size_t length) {
    // FileRenameInformation takes a record laid out as FILE_RENAME_INFO.
    alignas(FILE_RENAME_INFO) static unsigned char rename_buffer[
        sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(rename_buffer);
    rename->ReplaceIfExists = TRUE;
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
// file that is the entry's own, not read-only, not the archive being read
// and not the file standard output goes to. It is never opened for writing:
// another process could swap a link in meanwhile, and an open can follow a
// link to a file (Wine's does, reparse-point flag or not). A second name
// elsewhere keeps the old contents, since the name gets a new file.
int look_at_existing(const wchar_t* last, std::size_t length,
                     BY_HANDLE_FILE_INFORMATION& info) {
    NTSTATUS status = 0;
    const HANDLE existing =
        open_inside(chain_end(), last, length, FILE_READ_ATTRIBUTES | READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                    FILE_NON_DIRECTORY_FILE, &status);
    if (existing == nullptr) return status == status_name_not_found ? 0 : -1;
    const bool replaceable = is_own_file(existing, last, length, info) &&
                             (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 &&
                             !same_file(archive_identity, info) &&
                             !same_file(output_identity, info);
    if (replaceable) {
        have_old_security = query_dacl(existing, old_security, sizeof old_security);
        old_attributes = info.dwFileAttributes;
    }
    CloseHandle(existing);
    return replaceable ? 1 : -1;
}

stream* create_in_chain(const wchar_t* last, std::size_t length, const file_meta& meta) {
    // A new name must not exist yet, so that nothing already there (a
    // dangling link, say) is followed.
    NTSTATUS status = 0;
    HANDLE handle = open_inside(chain_end(), last, length, write_access, FILE_SHARE_READ,
                                FILE_CREATE, FILE_NON_DIRECTORY_FILE, &status);
    bool replacing = false;
    if (handle == nullptr && status == status_name_collision) {
        BY_HANDLE_FILE_INFORMATION old;
        if (look_at_existing(last, length, old) <= 0) return nullptr;
        handle = make_replacement();
        replacing = true;
        std::wmemcpy(replaced_name, last, length);
        replaced_length = length;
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
    file_slot.parent = chain_end();
    file_slot.replacing = replacing;
    file_slot.has_time = meta.has_time;
    file_slot.write_time = meta.write_time;
    file_slot.read_only = meta.read_only;
    return &file_slot;
}

// The length where the file ends in a hole, then the time and the read-only
// attribute (after the last byte, so that no write changes them), then the
// replacement's rename; a replacement that fails anywhere is removed through
// its handle and the old file stays.
bool finish_file(stream* s, bool ok) {
    if (ok && s->ends_in_hole) ok = SetEndOfFile(s->handle) != 0;
    if (ok && (s->has_time || s->read_only)) {
        FILE_BASIC_INFO basic{};  // zero: left as it is
        if (s->has_time) basic.LastWriteTime = s->write_time;
        if (s->read_only) {
            BY_HANDLE_FILE_INFORMATION info;
            ok = GetFileInformationByHandle(s->handle, &info) != 0;
            basic.FileAttributes =
                (info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_READONLY;
        }
        ok = ok && SetFileInformationByHandle(s->handle, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    if (s->replacing) {
        ok = ok && rename_into(s->handle, s->parent, replaced_name, replaced_length);
        if (!ok) remove_created(s->handle);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (ok && GetFileInformationByHandle(s->handle, &info) != 0) note_restored(info);
    return ok;
}

void abandon_file(stream* s) {
    // A new name keeps what was written; a replacement goes, the old file
    // untouched.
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
