#include "fuzz/memory_host.h"

#include <cstdlib>
#include <cstring>

#include "frontend/entry.h"
#include "platform/platform.h"

namespace platform {

const char path_separators[] = "/";
const bool has_drive_prefix = false;

struct stream {
    bool open;
    bool at_eof;
    std::size_t position;
};

}  // namespace platform

namespace memory_host {

namespace {
const unsigned char* archive_data = nullptr;
std::size_t archive_size = 0;
platform::stream archive_stream{false, false, 0};
std::string standard_output;
}  // namespace

void set_archive(const unsigned char* data, std::size_t size) {
    archive_data = data;
    archive_size = size;
}

const std::string& output() { return standard_output; }
void reset_output() { standard_output.clear(); }

int run(const char* command) {
    char program[] = "ulbo";
    char archive[] = "fuzz.tar";
    char letter[8];
    std::strncpy(letter, command, sizeof letter - 1);
    letter[sizeof letter - 1] = '\0';
    char* argv[] = {program, letter, archive, nullptr};
    platform::start_run();
    try {
        platform::end_run(frontend::run_program(3, argv));
    } catch (const run_ended& ended) {
        return ended.status;
    }
}

}  // namespace memory_host

namespace platform {

using memory_host::archive_stream;

stream* open_archive(const char*) {
    // One archive per run, as on the real host.
    if (archive_stream.open) std::abort();
    archive_stream = stream{true, false, 0};
    return &archive_stream;
}

std::size_t read(stream* s, unsigned char* buffer, std::size_t count) {
    if (s != &archive_stream || !s->open) std::abort();
    std::size_t left = memory_host::archive_size - s->position;
    std::size_t n = count < left ? count : left;
    if (buffer != nullptr && n > 0) {
        std::memcpy(buffer, memory_host::archive_data + s->position, n);
    }
    s->position += n;
    if (n < count) s->at_eof = true;
    return n;
}

bool at_end(const stream* s) { return s->at_eof; }

// Nothing here may touch a file system: the listing writes nothing to disk.
stream* create_file(const char*, name_encoding, const entry_meta&) { std::abort(); }
std::size_t write(stream*, const unsigned char*, std::size_t) { std::abort(); }
bool close(stream*) { std::abort(); }
bool make_directory(const char*, name_encoding, const entry_meta&) { std::abort(); }
bool write_hole(stream*, std::uint64_t) { std::abort(); }
bool make_hard_link(const char*, name_encoding, const char*, name_encoding) {
    std::abort();
}
bool make_symbolic_link(const char*, name_encoding, const char*, name_encoding) {
    std::abort();
}

void write_output(const char* bytes, std::size_t count, output_kind) {
    memory_host::standard_output.append(bytes, count);
}

civil_time local_time(std::int64_t seconds) { return utc_time(seconds); }

void start_run() {}

void end_run(int status) {
    archive_stream.open = false;
    throw memory_host::run_ended{status};
}

}  // namespace platform
