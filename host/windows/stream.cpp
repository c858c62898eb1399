// The Windows host's streams: the archive read and an output file written,
// buffered over file handles.
#include <windows.h>

#include <winioctl.h>

#include <cstdint>
#include <cstring>

#include "input/decompress.h"
#include "input/read_ahead.h"
#include "host/windows/host.h"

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
bool archive_ring = false;
decompress::filter* archive_filter = nullptr;

// An uncompressed disk file is passed over by seeking: right after a seek
// only the next header is read, and each refill after that reads twice as
// much, up to the whole buffer. A skip goes by seek only when it passes
// over at least this much that is not in the buffer: smaller skips of
// small members cost less read than sought.
constexpr std::size_t first_chunk = 512;
constexpr std::size_t seek_least = 8 * 1024;
bool archive_seekable = false;
std::uint64_t archive_offset = 0;  // of the buffer's end in the file
std::uint64_t archive_size = 0;
std::size_t archive_chunk = 0;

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

std::size_t read_compressed(void* context, unsigned char* buffer,
                            std::size_t count, bool* failed) {
    DWORD n = 0;
    if (!read_handle(static_cast<HANDLE>(context), buffer, count, n)) *failed = true;
    return n;
}

void refill(stream* s) {
    s->start = 0;
    s->end = 0;
    const bool archive = s == &archive_slot;
    if (archive && (archive_ring || archive_filter != nullptr)) {
        decompress::status state = decompress::status::more;
        s->end = archive_ring ? read_ahead::next(&s->buffer, &state)
                              : decompress::fill(archive_filter, s->buffer,
                                                 stream_buffer_size, &state);
        // Damage reads as a read error, after the bytes before it.
        if (s->end == 0) (state == decompress::status::end ? s->at_eof : s->failed) = true;
        return;
    }
    const bool chunked = archive && archive_seekable;
    DWORD n = 0;
    if (ReadFile(s->handle, s->buffer,
                 static_cast<DWORD>(chunked ? archive_chunk : stream_buffer_size), &n,
                 nullptr) != 0) {
        if (n > 0) {
            s->end = n;
            if (chunked) {
                archive_offset += n;
                if (archive_chunk < stream_buffer_size) archive_chunk *= 2;
            }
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

// Skips `count` bytes of a disk file, more than are in the buffer, by moving
// the file pointer: as many as reading would have passed over, with the end
// of the file where reading would have met it.
std::size_t skip_by_seek(stream* s, std::size_t count) {
    const std::size_t held = s->end - s->start;
    const std::uint64_t beyond = count - held;
    LARGE_INTEGER size;
    // The file may have grown since it was last looked at.
    if (beyond > archive_size - archive_offset && GetFileSizeEx(s->handle, &size) != 0) {
        archive_size = static_cast<std::uint64_t>(size.QuadPart);
    }
    const std::uint64_t room = archive_size > archive_offset ? archive_size - archive_offset : 0;
    const std::uint64_t moved = beyond < room ? beyond : room;
    s->start = s->end = 0;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(archive_offset + moved);
    if (SetFilePointerEx(s->handle, to, nullptr, FILE_BEGIN) == 0) {
        s->failed = true;
        return held;
    }
    archive_offset += moved;
    archive_chunk = first_chunk;
    if (moved < beyond) s->at_eof = true;
    return held + static_cast<std::size_t>(moved);
}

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
    // Kept so that no entry can cut the archive while it is being read.
    archive_identity = disk ? identity_of(info) : file_identity{false, false, 0, 0, 0};
    release(&archive_slot);
    archive_slot.handle = handle;
    archive_slot.buffer = archive_buffer;
    archive_ring = false;
    archive_filter = nullptr;
    archive_seekable = false;
    // What the first bytes are: a disk file is read again from its start
    // unless compressed; a pipe keeps what was read as the archive's start.
    unsigned char head[decompress::head_size];
    std::size_t got = 0;
    DWORD n = 1;
    bool read_ok = true;
    while (got < sizeof head && n > 0 && read_ok) {
        read_ok = read_handle(handle, head + got, sizeof head - got, n);
        got += n;
    }
    const decompress::verdict found = decompress::classify(head, got);
    if (found.kind == decompress::head_kind::not_tar) {
        CloseHandle(handle);
        release(&archive_slot);
        archive_identity.known = false;
        *result = open_result::not_tar;
        return nullptr;
    }
    *result = open_result::opened;
    if (found.kind == decompress::head_kind::compressed) {
        if (disk) {
            // One reader: reads of one handle at their offsets would queue
            // behind each other.
            archive_ring = read_ahead::start(found.compression, read_compressed, nullptr,
                                             handle, head, got, ring_buffer,
                                             ring_slot_size, ring_slots);
            if (!archive_ring) archive_slot.failed = true;
        } else {
            archive_filter = decompress::open(found.compression, read_compressed, handle,
                                              head, got);
            if (archive_filter == nullptr) archive_slot.failed = true;
        }
    } else if (disk && SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == 0) {
        // Read again from the start, as any uncompressed file always was.
        archive_seekable = true;
        archive_offset = 0;
        archive_size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
        archive_chunk = first_chunk;
    } else {
        // A pipe or a device: what was read is the start of the archive.
        std::memcpy(archive_buffer, head, got);
        archive_slot.end = got;
        archive_slot.at_eof = read_ok && n == 0;
        archive_slot.failed = !read_ok;
    }
    return &archive_slot;
}

std::size_t read(stream* s, unsigned char* buffer, std::size_t count) {
    const std::size_t held = s->end - s->start;
    if (buffer == nullptr && s == &archive_slot && archive_seekable && !s->at_eof &&
        !s->failed && count > held && count - held >= seek_least) {
        return skip_by_seek(s, count);
    }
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
    if (s == &archive_slot) {
        // The reading threads end before the handle they read closes.
        if (archive_ring) read_ahead::stop();
        if (archive_filter != nullptr) decompress::end(archive_filter);
        archive_ring = false;
        archive_filter = nullptr;
        archive_seekable = false;
    }
    if (CloseHandle(s->handle) == 0) ok = false;
    release(s);
    return ok;
}

}  // namespace platform
