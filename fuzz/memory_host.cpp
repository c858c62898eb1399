/*
 * Serves the platform calls from one block of memory, so that a whole program run becomes a single
 * call of run(). The setters choose the bytes and the reading mode, and both stay in force until
 * set again. An opened archive is then read either as raw bytes or through a filter, which pulls
 * its own input by read_input or lend_input while read_decoded hands out the result. All of this
 * state is shared by the whole file, so runs must follow one another, each finished by end_run
 * before the next opens the archive.
 */
#include "fuzz/memory_host.h"

#include <cstdlib>
#include <cstring>

#include "frontend/entry.h"
#include "input/decompress.h"
#include "platform/platform.h"

namespace platform {

const char path_separators[] = "/";
const bool has_drive_prefix = false;

// Position counts raw archive bytes, compressed ones when a filter is open. A read that comes up
// short sets at_eof or failed.
struct stream {
    bool open;
    bool at_eof;
    std::size_t position;
    bool failed;
};

}  // namespace platform

namespace memory_host {

namespace {
// Borrowed from the caller, never copied or freed here.
const unsigned char* archive_data = nullptr;
std::size_t archive_size = 0;
platform::stream archive_stream{false, false, 0, false};
std::string standard_output;

// Compressed reading: the filter, the bytes it gave not yet read, and how
// many it may give in all.
bool compressed = false;
std::size_t output_limit = 0;
std::size_t output_given = 0;
bool over_limit = false;
platform::decompress::filter* filter = nullptr;
unsigned char decoded[decoded_piece];
// The unread bytes are decoded[decoded_start, decoded_end); equal indexes mean the buffer is empty
// and must be filled again.
std::size_t decoded_start = 0;
std::size_t decoded_end = 0;

// Gives 1 byte at position 0, then up to 3821 at position 1, since 1 + 7919 % 4099 is 3821. At the
// end of the archive it gives 0.
std::size_t read_input(void*, unsigned char* buffer, std::size_t count, bool*) {
    const std::size_t n = input_piece(archive_stream.position, count, archive_size);
    std::memcpy(buffer, archive_data + archive_stream.position, n);
    archive_stream.position += n;
    return n;
}

// The same pieces lent where they lie, as the reading threads lend their
// slots (of this size).
constexpr std::size_t lent_most = 64 * 1024;

// Nothing is copied: the pointer leads into the archive itself, which therefore has to outlive the
// filter's use of it.
std::size_t lend_input(void*, const unsigned char** data, bool*) {
    const std::size_t n = input_piece(archive_stream.position, lent_most, archive_size);
    *data = archive_data + archive_stream.position;
    archive_stream.position += n;
    return n;
}

// Hands out decoded bytes as the real hosts do: damage is a read error
// after the bytes before it.
std::size_t read_decoded(platform::stream* s, unsigned char* buffer,
                         std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (decoded_start == decoded_end) {
            // Both flags stick, so once the end or the damage is met the filter is not asked
            // again.
            if (s->at_eof || s->failed) break;
            platform::decompress::status state;
            decoded_start = 0;
            decoded_end = platform::decompress::fill(filter, decoded,
                                                     sizeof decoded, &state);
            output_given += decoded_end;
            // With a limit of 100000 and two full fills of 65536, the second is cut by 31072 to
            // 34464 bytes. over_limit then stays set, so the next fill leaves nothing and reports
            // damage, even if the stream would have ended there.
            if (output_given > output_limit) {
                // Exactly the limit is given, then the damage.
                decoded_end -= output_given - output_limit;
                output_given = output_limit;
                over_limit = true;
            }
            // The state counts only when a fill gives no bytes; whatever came with bytes is
            // dropped and asked for again by the next fill. Anything but a plain end is a failure.
            if (decoded_end == 0) {
                if (over_limit) state = platform::decompress::status::damaged;
                (state == platform::decompress::status::end ? s->at_eof
                                                             : s->failed) = true;
                break;
            }
        }
        std::size_t n = decoded_end - decoded_start;
        if (n > count - done) n = count - done;
        // A null buffer skips the bytes: they are still decoded and counted.
        if (buffer != nullptr) std::memcpy(buffer + done, decoded + decoded_start, n);
        decoded_start += n;
        done += n;
    }
    return done;
}
}  // namespace

// Looked at by read() for raw archives only; read_decoded takes its end from the filter.
bool error_at_end = false;

void set_error_at_end(bool on) { error_at_end = on; }

void set_compressed(bool on, std::size_t most) {
    compressed = on;
    output_limit = most;
}

void set_archive(const unsigned char* data, std::size_t size) {
    archive_data = data;
    archive_size = size;
}

const std::string& output() { return standard_output; }
void reset_output() { standard_output.clear(); }

// Does not clear the output, so a target that wants one run's text calls reset_output() first.
int run(const char* command) {
    char program[] = "ulbo";
    char archive[] = "fuzz.tar";
    char letter[8];
    // strncpy leaves no NUL when the command fills the room, so the last byte is set by hand.
    std::strncpy(letter, command, sizeof letter - 1);
    letter[sizeof letter - 1] = '\0';
    char* argv[] = {program, letter, archive, nullptr};
    platform::start_run();
    try {
        // end_run always throws, so every normal path leaves through the catch, whether the
        // program returns or ends its run deeper down.
        platform::end_run(frontend::run_program(3, argv));
    } catch (const run_ended& ended) {
        return ended.status;
    }
}

}  // namespace memory_host

namespace platform {

using memory_host::archive_stream;

stream* open_archive(const char*, open_result* result) {
    // One archive per run, as on the real host.
    if (archive_stream.open) std::abort();
    *result = open_result::opened;
    // A fresh stream puts the position back to 0 and drops the flags of the run before.
    archive_stream = stream{true, false, 0, false};
    if (!memory_host::compressed) return &archive_stream;
    namespace d = decompress;
    const std::size_t head = memory_host::archive_size < d::head_size
                                 ? memory_host::archive_size
                                 : d::head_size;
    const d::verdict found = d::classify(memory_host::archive_data, head);
    // The stream stays marked open here although none is returned; end_run clears it.
    if (found.kind == d::head_kind::not_tar) {
        *result = open_result::not_tar;
        return nullptr;
    }
    if (found.kind == d::head_kind::compressed) {
        // Read into the filter's buffer or lent, by the archive's size, so
        // that both ways are fuzzed.
        memory_host::filter =
            memory_host::archive_size % 2 == 0
                ? d::open(found.compression, memory_host::lend_input, nullptr, nullptr, 0)
                : d::open(found.compression, memory_host::read_input, nullptr, nullptr, 0);
        if (memory_host::filter == nullptr) std::abort();
        // The last run may have stopped with decoded bytes unread, and those must not leak into
        // this one.
        memory_host::decoded_start = memory_host::decoded_end = 0;
        memory_host::output_given = 0;
        memory_host::over_limit = false;
    }
    return &archive_stream;
}

std::size_t read(stream* s, unsigned char* buffer, std::size_t count) {
    if (s != &archive_stream || !s->open) std::abort();
    if (memory_host::filter != nullptr) return memory_host::read_decoded(s, buffer, count);
    std::size_t left = memory_host::archive_size - s->position;
    std::size_t n = count < left ? count : left;
    if (buffer != nullptr && n > 0) {
        std::memcpy(buffer, memory_host::archive_data + s->position, n);
    }
    s->position += n;
    // Only a short read sets a flag. Two reads of 512 use up a 1024-byte archive with at_eof still
    // false; a third sets it.
    if (n < count) (memory_host::error_at_end ? s->failed : s->at_eof) = true;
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
const char* name_form(const char* path, name_encoding) { return path; }

bool make_symbolic_link(const char*, name_encoding, const char*, name_encoding) {
    std::abort();
}

// The kind is ignored, so all output lands in one string in the order it was written.
void write_output(const char* bytes, std::size_t count, output_kind) {
    memory_host::standard_output.append(bytes, count);
}

// UTC in place of a local zone keeps the listing the same on any machine.
civil_time local_time(std::int64_t seconds) { return utc_time(seconds); }

void start_run() {}

// The throw comes last, as nothing after it would run. Clearing open lets the next open_archive
// through, and a null filter sends read() back to raw bytes.
void end_run(int status) {
    archive_stream.open = false;
    decompress::end(memory_host::filter);
    memory_host::filter = nullptr;
    throw memory_host::run_ended{status};
}

}  // namespace platform
