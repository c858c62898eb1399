// What the Windows host's files share among themselves, not part of the
// seam: the stream record and its two slots, the entry's name in UTF-16, the
// archive's identity, the held directory chain and standard output.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

namespace platform {

constexpr std::size_t stream_buffer_size = 256 * 1024;

struct stream {
    HANDLE handle;
    bool writing;
    bool at_eof;
    bool failed;
    unsigned char* buffer;
    std::size_t start;  // reading: next unread byte
    std::size_t end;    // reading: bytes in the buffer; writing: bytes pending
};

// windows_stream.cpp. One archive and one output file are open at a time,
// so the buffers are fixed and nothing is allocated per entry.
extern stream archive_slot;
extern stream file_slot;
bool is_open(const stream* s);
void release(stream* s);
bool write_all(HANDLE handle, const void* data, std::size_t count);
bool flush_file(stream* s);

// windows_names.cpp
// The longest path Windows handles, in UTF-16 units, with its terminator.
// Names from the archive may be far longer; one that does not fit is
// refused before anything is opened.
constexpr std::size_t path_capacity = 32768;
extern wchar_t host_name[path_capacity];
bool host_path(const char* path, name_encoding encoding);

// windows_create.cpp
// Who a file is: the same volume and file index is the same file, by
// whatever name it was reached.
struct file_identity {
    bool known;
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
};
extern file_identity archive_identity;
void truncate_chain(std::size_t keep);

// windows_console.cpp
extern bool output_failed;
extern bool output_is_console;    // GetConsoleMode works: WriteConsoleW
extern bool output_is_character;  // a console or another character device
extern HANDLE output_handle;
extern UINT name_code_page;
bool flush_output();

}  // namespace platform
