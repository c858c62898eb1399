// The Windows host's streams: the archive's handle and the OS calls the
// portable reader (input/archive_input.cpp) reads it through, and an output
// file written through a buffer.
#include <windows.h>

#include <winioctl.h>

#include <cstdint>
#include <cstring>

#include "host/windows/host.h"
#include "input/archive_input.h"
#include "input/decompress.h"
#include "input/read_ahead.h"

namespace platform {

namespace {

alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[stream_buffer_size];

// A compressed disk file is read and decoded by threads of their own into
// a ring, in slots large enough that handing one over (a wake of the other
// thread) costs little beside decoding it. A compressed pipe is decoded as
// it is read, in this thread: a read waiting on a pipe could not be given
// up at the end of the run, and the threads could not be ended.
constexpr std::size_t ring_slots = 4;
constexpr std::size_t ring_slot_size = 192 * 1024;
alignas(4096) unsigned char ring_buffer[read_ahead::input_bytes + ring_slots * ring_slot_size];

}  // namespace

stream archive_slot{.handle = INVALID_HANDLE_VALUE, .writing = false, .at_eof = false,
                    .failed = false, .buffer = archive_buffer, .start = 0, .end = 0, .meta = {}, .made = {}};
stream file_slot{.handle = INVALID_HANDLE_VALUE, .writing = true, .at_eof = false,
                 .failed = false, .buffer = file_buffer, .start = 0, .end = 0, .meta = {}, .made = {}};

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
    s->meta = file_meta{};
    s->made = BY_HANDLE_FILE_INFORMATION{};
}

namespace {

// Reads the archive's own bytes. A pipe reports its end as a broken pipe;
// false on any other failure.
bool read_handle(HANDLE handle, unsigned char* buffer, std::size_t count,
                 DWORD& n) {
    n = 0;
    if (ReadFile(handle, buffer, static_cast<DWORD>(count), &n, nullptr) != 0) {
        return true;
    }
    return GetLastError() == ERROR_BROKEN_PIPE;
}

std::size_t read_bytes(void* context, unsigned char* buffer, std::size_t count,
                       bool* failed) {
    DWORD n = 0;
    if (!read_handle(static_cast<HANDLE>(context), buffer, count, n)) *failed = true;
    return n;
}

bool seek_to(void* context, std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           SetFilePointerEx(static_cast<HANDLE>(context), to, nullptr, FILE_BEGIN) != 0;
}

bool size_now(void* context, std::uint64_t* size) {
    LARGE_INTEGER now;
    if (GetFileSizeEx(static_cast<HANDLE>(context), &now) == 0) return false;
    *size = static_cast<std::uint64_t>(now.QuadPart);
    return true;
}

// One position per handle: reads of one handle at their offsets would
// queue behind each other, so a file is read at the position, by one
// reader, and passed over by moving the position.
const archive_input::host_calls archive_calls{
    read_bytes, read_bytes, nullptr, seek_to, size_now, nullptr, nullptr};
const archive_input::host_memory archive_memory{
    archive_buffer, stream_buffer_size, ring_buffer, ring_slot_size, ring_slots, false};

}  // namespace

stream* open_archive(const char* name, open_result* result) {
    *result = open_result::unopenable;
    if (is_open(&archive_slot)) return nullptr;
    // The name as typed (UTF-16), never its bytes read back in a code page.
    const wchar_t* wide = wide_argument(name);
    const HANDLE handle =
        wide != nullptr
            ? CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
            : CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
    if (disk && (GetFileInformationByHandle(handle, &info) == 0 ||
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        CloseHandle(handle);
        return nullptr;
    }
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (GlobalMemoryStatusEx(&memory) != 0) decompress::set_physical_memory(memory.ullTotalPhys);
    const std::uint64_t size =
        disk ? static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow : 0;
    *result = archive_input::open(handle, archive_calls, archive_memory, {disk, size});
    if (*result != open_result::opened) {
        CloseHandle(handle);
        return nullptr;
    }
    // Kept so that no entry can cut the archive while it is being read.
    archive_identity = disk ? identity_of(info) : file_identity{false, false, 0, 0, 0};
    release(&archive_slot);
    archive_slot.handle = handle;
    return &archive_slot;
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
    // The reading threads end before the handle they read closes.
    if (s == &archive_slot) archive_input::close();
    if (CloseHandle(s->handle) == 0) ok = false;
    release(s);
    return ok;
}

}  // namespace platform
