// The Windows host (a console program, the DOS family's living relative):
// buffered streams over file handles, creation confined below the current
// directory, text-mode standard output, local time.
//
// Names reach the file system through the ANSI code page, as the -A calls
// would pass them, so on a Japanese system (code page 932) a Shift_JIS name
// is one name even where its second byte is 0x5C.
#include <windows.h>

#include <direct.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/host_exit.h"
#include "platform/platform.h"

// The C run-time would otherwise be free to expand "*" and "?" in the
// arguments; the archive name is taken as given.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace platform {

// Every 0x5C byte counts as a separator, whatever character it belongs to in
// some code page: a name refused here must stay refused under any of them.
const char path_separators[] = "/\\";
const bool has_drive_prefix = true;

constexpr std::size_t stream_buffer_size = 256 * 1024;
constexpr std::size_t output_buffer_size = 64 * 1024;

struct stream {
    HANDLE handle;
    bool writing;
    bool at_eof;
    bool failed;
    unsigned char* buffer;
    std::size_t start;  // reading: next unread byte
    std::size_t end;    // reading: bytes in the buffer; writing: bytes pending
};

namespace {

// One archive and one output file are open at a time, so the buffers are
// fixed and nothing is allocated per entry.
alignas(4096) unsigned char archive_buffer[stream_buffer_size];
alignas(4096) unsigned char file_buffer[stream_buffer_size];
stream archive_slot{INVALID_HANDLE_VALUE, false, false, false, archive_buffer, 0, 0};
stream file_slot{INVALID_HANDLE_VALUE, true, false, false, file_buffer, 0, 0};

char output_buffer[output_buffer_size];
std::size_t output_used = 0;
bool output_failed = false;
bool output_is_console = false;    // GetConsoleMode works: WriteConsoleW
bool output_is_character = false;  // a console or another character device
HANDLE output_handle = INVALID_HANDLE_VALUE;

// What a console is given: characters, so that the Japanese texts read
// right whatever the console's code page. Each piece converted is at most
// a quarter of the buffer, and gives at most one character a byte.
constexpr std::size_t console_capacity = 4096;
constexpr std::size_t console_piece = console_capacity / 4;
wchar_t console_buffer[console_capacity];
std::size_t console_used = 0;

// The code page the system's texts are held in, and the one names are
// read in (the ANSI code page, found at the start of the run).
constexpr UINT text_code_page = 932;
UINT name_code_page = CP_ACP;

zone_rule zone{zone_kind::utc, 0};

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

bool write_console(const wchar_t* text, std::size_t count) {
    while (count > 0) {
        DWORD written = 0;
        if (WriteConsoleW(output_handle, text, static_cast<DWORD>(count), &written,
                          nullptr) == 0 ||
            written == 0) {
            return false;
        }
        text += written;
        count -= written;
    }
    return true;
}

bool flush_output() {
    if (output_failed) return false;
    bool ok = true;
    if (output_used > 0) ok = write_all(output_handle, output_buffer, output_used);
    if (console_used > 0) ok = write_console(console_buffer, console_used) && ok;
    output_used = 0;
    console_used = 0;
    if (!ok) output_failed = true;
    return ok;
}

void release(stream* s) {
    s->handle = INVALID_HANDLE_VALUE;
    s->at_eof = false;
    s->failed = false;
    s->start = 0;
    s->end = 0;
}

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

// Paths inside the host: at most 100 bytes from the archive, so at most 100
// characters, plus room to spare.
constexpr int path_capacity = 512;

bool ascii_equal_nocase(const wchar_t* a, std::size_t length, const char* b) {
    if (std::strlen(b) != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        wchar_t c = a[i];
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

// CON, NUL, COM1 and the rest name devices in any directory and with any
// extension: writing to one is never writing a file below here.
bool is_device_name(const wchar_t* component, std::size_t length) {
    std::size_t base = 0;
    while (base < length && component[base] != L'.' && component[base] != L':') ++base;
    while (base > 0 && component[base - 1] == L' ') --base;
    static const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* name : plain) {
        if (ascii_equal_nocase(component, base, name)) return true;
    }
    if (base == 4 && (ascii_equal_nocase(component, 3, "COM") ||
                      ascii_equal_nocase(component, 3, "LPT"))) {
        const wchar_t n = component[3];
        return (n >= L'0' && n <= L'9') || n == 0x00B9 || n == 0x00B2 || n == 0x00B3;
    }
    return false;
}

// Windows drops trailing dots and spaces from a name: "foo.." would become
// "foo", and ".. " or "..." could even reach the file system as "..". Such a
// name cannot be stored as given, so it is refused ("." itself stays usable).
bool loses_its_end(const wchar_t* component, std::size_t length) {
    if (length == 0 || (length == 1 && component[0] == L'.')) return false;
    return component[length - 1] == L'.' || component[length - 1] == L' ';
}

// Turns the "/"-form path into the name given to the file system: the bytes
// read in the ANSI code page, every "/" made "\". False for a name that is
// absolute or could name something that is not a file below here.
bool host_path(const char* path, wchar_t* out) {
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, out, path_capacity);
    if (n <= 1) return false;
    for (wchar_t* p = out; *p != L'\0'; ++p) {
        if (*p == L'/') *p = L'\\';
    }
    if (out[0] == L'\\' || out[1] == L':') return false;
    const wchar_t* component = out;
    for (const wchar_t* p = out;; ++p) {
        if (*p == L'\\' || *p == L'\0') {
            const auto length = static_cast<std::size_t>(p - component);
            if (loses_its_end(component, length) || is_device_name(component, length)) {
                return false;
            }
            if (*p == L'\0') return true;
            component = p + 1;
        }
    }
}

wchar_t current_directory[32768];
bool current_directory_known = false;
wchar_t resolved[32768];

// The final path of an open handle, every link and junction resolved.
bool final_path(HANDLE handle, wchar_t* out, DWORD capacity) {
    const DWORD n = GetFinalPathNameByHandleW(handle, out, capacity,
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return n > 0 && n < capacity;
}

HANDLE open_directory(const wchar_t* path) {
    return CreateFileW(path, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// True when what `handle` leads to really is the current directory or lies
// below it. This still holds where a link hides from the attribute check
// (Wine shows a link to a file as a plain file).
bool handle_beneath(HANDLE handle) {
    if (!current_directory_known) {
        const HANDLE here = open_directory(L".");
        if (here == INVALID_HANDLE_VALUE) return false;
        current_directory_known =
            final_path(here, current_directory, sizeof current_directory / sizeof(wchar_t));
        CloseHandle(here);
        if (!current_directory_known) return false;
    }
    if (!final_path(handle, resolved, sizeof resolved / sizeof(wchar_t))) return false;
    std::size_t length = std::wcslen(current_directory);
    if (length > 0 && current_directory[length - 1] == L'\\') --length;
    return _wcsnicmp(resolved, current_directory, length) == 0 &&
           (resolved[length] == L'\\' || resolved[length] == L'\0');
}

// The directories on the way to the last component of `path` must exist, be
// directories and no reparse point (symbolic link, junction): links are not
// followed, wherever they lead. The parent as a whole must resolve below the
// current directory. `parent_length` is set to the length of the parent part
// (0 for a name in the current directory).
bool parents_safe(wchar_t* path, std::size_t* parent_length) {
    std::size_t last = 0;
    for (std::size_t i = 0; path[i] != L'\0'; ++i) {
        if (path[i] != L'\\') continue;
        if (i > last) {
            path[i] = L'\0';
            const DWORD attributes = GetFileAttributesW(path);
            path[i] = L'\\';
            if (attributes == INVALID_FILE_ATTRIBUTES ||
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                return false;
            }
        }
        last = i + 1;
    }
    *parent_length = last;
    if (last == 0) return true;
    const wchar_t kept = path[last];
    path[last] = L'\0';
    const HANDLE parent = open_directory(path);
    path[last] = kept;
    if (parent == INVALID_HANDLE_VALUE) return false;
    const bool ok = handle_beneath(parent);
    CloseHandle(parent);
    return ok;
}

}  // namespace

stream* open_archive(const char* name) {
    if (is_open(&archive_slot)) return nullptr;
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) == FILE_TYPE_DISK &&
        (GetFileInformationByHandle(handle, &info) == 0 ||
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        CloseHandle(handle);
        return nullptr;
    }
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

stream* create_file(const char* path, name_encoding) {
    if (is_open(&file_slot)) return nullptr;
    wchar_t name[path_capacity];
    std::size_t parent_length = 0;
    if (!host_path(path, name) || !parents_safe(name, &parent_length)) return nullptr;
    if (name[parent_length] == L'\0') return nullptr;

    // An existing file is opened as it is and cut to length only once it is
    // known to lie below here; a new one must not exist yet, so a dangling
    // link cannot make a file elsewhere.
    const DWORD attributes = GetFileAttributesW(name);
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        handle = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    } else if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        handle = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A file with a second name may be a hard link from outside the current
    // directory: writing it would change that file as well.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !handle_beneath(handle) ||
        GetFileInformationByHandle(handle, &info) == 0 || info.nNumberOfLinks != 1 ||
        SetEndOfFile(handle) == 0) {
        CloseHandle(handle);
        return nullptr;
    }
    release(&file_slot);
    file_slot.handle = handle;
    return &file_slot;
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
    return s->failed ? 0 : done;
}

bool close(stream* s) {
    bool ok = true;
    if (s->writing) ok = flush_file(s);
    if (CloseHandle(s->handle) == 0) ok = false;
    release(s);
    return ok;
}

bool make_directory(const char* path, name_encoding) {
    wchar_t name[path_capacity];
    std::size_t parent_length = 0;
    if (!host_path(path, name) || !parents_safe(name, &parent_length)) return false;
    if (name[parent_length] == L'\0') return false;
    // One level, as DOS's mkdir; _wmkdir is _mkdir on the name already read
    // in the ANSI code page.
    return _wmkdir(name) == 0;
}

namespace {

// Text mode as on DOS: a carriage return before every line feed, and no
// other byte touched (0x1A and 0x5C inside Shift_JIS pass as they are).
void append_output(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (output_buffer_size - output_used < 2 && !flush_output()) end_run(1);
        if (bytes[i] == '\n') output_buffer[output_used++] = '\r';
        output_buffer[output_used++] = bytes[i];
    }
}

// The longest start of `bytes`, at most `limit` of them, that ends on a
// character boundary in `code_page`.
std::size_t whole_characters(const char* bytes, std::size_t count, std::size_t limit,
                             UINT code_page) {
    if (count <= limit) return count;
    std::size_t n = limit;
    if (code_page == CP_UTF8) {
        // Back to the start of the character the limit falls in.
        std::size_t back = 0;
        while (back < 3 && n > 1 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) {
            --n;
            ++back;
        }
        return n;
    }
    std::size_t i = 0;
    for (;;) {
        const std::size_t step =
            IsDBCSLeadByteEx(code_page, static_cast<BYTE>(bytes[i])) != 0 ? 2 : 1;
        if (i + step > limit) return i > 0 ? i : limit;
        i += step;
    }
}

void console_put(wchar_t a, wchar_t b) {
    if (console_capacity - console_used < 2 && !flush_output()) end_run(1);
    console_buffer[console_used++] = a;
    console_buffer[console_used++] = b;
}

// Bytes of `code_page` onto the console. A line feed of the system's texts
// ends a line with CR LF; in a name, a control byte (which no character of
// the code pages used holds) is shown in caret form, "^[" for ESC and "^?"
// for DEL, so that a name can neither drive the console nor start a line.
void append_console(const char* bytes, std::size_t count, UINT code_page, bool is_name) {
    std::size_t i = 0;
    while (i < count) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (is_name && (b < 0x20 || b == 0x7F)) {
            console_put(L'^', b == 0x7F ? L'?' : static_cast<wchar_t>(b + 0x40));
            ++i;
            continue;
        }
        if (!is_name && b == '\n') {
            console_put(L'\r', L'\n');
            ++i;
            continue;
        }
        std::size_t run = i;
        while (run < count) {
            const auto c = static_cast<unsigned char>(bytes[run]);
            if (is_name ? (c < 0x20 || c == 0x7F) : c == '\n') break;
            ++run;
        }
        const std::size_t n = whole_characters(bytes + i, run - i, console_piece, code_page);
        if (console_capacity - console_used < n && !flush_output()) end_run(1);
        const int made = MultiByteToWideChar(code_page, 0, bytes + i, static_cast<int>(n),
                                             console_buffer + console_used,
                                             static_cast<int>(console_capacity - console_used));
        if (made > 0) console_used += static_cast<std::size_t>(made);
        i += n;
    }
}

// A UTF-8 name in the ANSI code page, as the file system there reads names,
// when each of its characters has a form there; false when one has not (or
// the bytes are no UTF-8), for the name to go out as its UTF-8 bytes.
bool append_in_ansi(const char* bytes, std::size_t count, bool write) {
    if (name_code_page == CP_UTF8) return false;
    wchar_t wide[console_piece];
    char narrow[console_piece * 2];
    std::size_t i = 0;
    while (i < count) {
        const std::size_t n = whole_characters(bytes + i, count - i, console_piece, CP_UTF8);
        const int w = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes + i,
                                          static_cast<int>(n), wide, console_piece);
        if (w <= 0) return false;
        BOOL used_default = FALSE;
        const int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, w, narrow,
                                          sizeof narrow, nullptr, &used_default);
        if (m <= 0 || used_default != FALSE) return false;
        if (write) append_output(narrow, static_cast<std::size_t>(m));
        i += n;
    }
    return true;
}

}  // namespace

void write_output(const char* bytes, std::size_t count, output_kind kind) {
    if (output_failed) return;
    if (output_is_console) {
        const UINT code_page = kind == output_kind::text        ? text_code_page
                               : kind == output_kind::utf8_name ? CP_UTF8
                                                                : name_code_page;
        append_console(bytes, count, code_page, kind != output_kind::text);
    } else if (kind != output_kind::utf8_name || !append_in_ansi(bytes, count, false)) {
        append_output(bytes, count);
    } else {
        append_in_ansi(bytes, count, true);
    }
    // Someone watching a console sees each line as it comes; a file or a
    // pipe gets large writes.
    if (output_is_character && count > 0 && bytes[count - 1] == '\n' && !flush_output()) {
        end_run(1);
    }
}

civil_time local_time(std::int64_t seconds) {
    // Only the simple TZ forms are understood here; the C run-time's own
    // reading of TZ is narrower still, so anything else is shown as UTC.
    if (zone.kind == zone_kind::host) return utc_time(seconds);
    return zone_time(zone, seconds);
}

void start_run() {
    // A console program must never stop on a dialog box (a drive with no
    // medium, a failed load).
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output_handle == nullptr) output_handle = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    output_is_console = GetConsoleMode(output_handle, &mode) != 0;
    output_is_character = GetFileType(output_handle) == FILE_TYPE_CHAR;
    name_code_page = GetACP();
    zone = parse_zone(std::getenv("TZ"));
}

void end_run(int status) {
    if (is_open(&file_slot)) {
        flush_file(&file_slot);
        CloseHandle(file_slot.handle);
        release(&file_slot);
    }
    if (is_open(&archive_slot)) {
        CloseHandle(archive_slot.handle);
        release(&archive_slot);
    }
    if (!flush_output()) status = 1;
    output_failed = false;
    exit_process(status);
}

}  // namespace platform
