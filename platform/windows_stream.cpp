// The Windows host's streams: the archive read and an output file written,
// buffered over file handles.
#include <windows.h>

#include <winioctl.h>

#include <cstdint>
#include <cstring>

#include "platform/windows_host.h"

namespace platform {

namespace {

alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[stream_buffer_size];

}  // namespace

stream archive_slot{INVALID_HANDLE_VALUE, false, false, false, archive_buffer, 0, 0};
stream file_slot{INVALID_HANDLE_VALUE, true, false, false, file_buffer, 0, 0};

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

void release(stream* s) {
    s->handle = INVALID_HANDLE_VALUE;
    s->at_eof = false;
    s->failed = false;
    s->start = 0;
    s->end = 0;
    s->parent = nullptr;
    s->replacing = false;
    s->hole_tried = false;
    s->ends_in_hole = false;
    s->has_time = false;
    s->read_only = false;
    s->write_time.QuadPart = 0;
}

namespace {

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
    archive_identity = disk ? identity_of(info) : file_identity{false, false, 0, 0, 0};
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
    if (count > 0) s->ends_in_hole = false;
    return s->failed ? 0 : done;
}

// A hole is the file pointer moved on, and the length set at close if the
// file ends in one. A volume that keeps sparse files gets the file marked
// sparse first, so the hole takes no space; any other reads it as zeros.
bool write_hole(stream* s, std::uint64_t count) {
    if (count == 0) return !s->failed;
    if (!flush_file(s)) return false;
    if (!s->hole_tried) {
        s->hole_tried = true;
        DWORD flags = 0;
        DWORD returned = 0;
        if (GetVolumeInformationByHandleW(s->handle, nullptr, 0, nullptr, nullptr, &flags,
                                          nullptr, 0) != 0 &&
            (flags & FILE_SUPPORTS_SPARSE_FILES) != 0) {
            DeviceIoControl(s->handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                            nullptr);
        }
    }
    LARGE_INTEGER move;
    if (count > static_cast<std::uint64_t>(INT64_MAX)) {
        s->failed = true;
        return false;
    }
    move.QuadPart = static_cast<LONGLONG>(count);
    if (SetFilePointerEx(s->handle, move, nullptr, FILE_CURRENT) == 0) {
        s->failed = true;
        return false;
    }
    s->ends_in_hole = true;
    return true;
}

bool close(stream* s) {
    bool ok = true;
    if (s->writing) ok = finish_file(s, flush_file(s));
    if (CloseHandle(s->handle) == 0) ok = false;
    release(s);
    return ok;
}

}  // namespace platform
