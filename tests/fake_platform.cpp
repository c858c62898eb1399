/*
 * Answers the platform calls from memory: reading walks a string, and creates, links and writes
 * change the maps of `the_host`, the state that the calls and the tests share. A test calls
 * `reset`, fills in the host, calls `run`, then looks at `current`. `run` passes through
 * `start_run` into the program and comes back when `end_run` throws, from whatever depth. `read`
 * has two paths: plain bytes up to a set error or the end, or, once `open_classified` has opened a
 * filter, decoded bytes through `read_decoded`.
 */
#include "tests/fake_platform.h"

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "frontend/entry.h"
#include "input/decompress.h"
#include "platform/platform.h"

namespace platform {

const char path_separators[] = "/";
const bool has_drive_prefix = false;

struct stream {
    bool writing = false;
    bool open = false;
    bool at_eof = false;
    bool failed = false;
    std::size_t position = 0;
    std::string path;
};

}  // namespace platform

namespace fake {

namespace {
host the_host;
platform::stream archive_stream;
platform::stream file_stream;
platform::zone_rule zone{platform::zone_kind::utc, 0};

namespace d = platform::decompress;

// Compressed reading: the filter, where it is in the input, the bytes it
// gave not yet read, and how many it gave in all.
d::filter* filter = nullptr;
std::size_t input_at = 0;
unsigned char decoded[decoded_piece];
std::size_t decoded_start = 0;
std::size_t decoded_end = 0;
std::size_t decoded_given = 0;
bool over_limit = false;
// The last read stopped at bytes after a member that start none.
bool trailing = false;

const unsigned char* archive_bytes() {
    return reinterpret_cast<const unsigned char*>(the_host.archive.data());
}

// Copies the next piece into the filter's buffer. `input_piece` caps it at what is left, so
// `input_at` stops at the archive's size and the end gives 0. From offset 0 it gives 1 byte, from
// offset 1 it gives 1 + 7919 % 4099 = 3821, if `count` and the archive allow that many.
std::size_t read_input(void*, unsigned char* buffer, std::size_t count, bool*) {
    const std::size_t n = input_piece(input_at, count, the_host.archive.size());
    std::memcpy(buffer, archive_bytes() + input_at, n);
    input_at += n;
    return n;
}

// The same pieces lent where they lie, as the reading threads lend their
// slots (of this size).
constexpr std::size_t lent_most = 64 * 1024;

// A piece has at most 4099 bytes, so `lent_most` does not bind here. The pointer leads into the
// host's own string, which must not change while the filter reads.
std::size_t lend_input(void*, const unsigned char** data, bool*) {
    const std::size_t n = input_piece(input_at, lent_most, the_host.archive.size());
    *data = archive_bytes() + input_at;
    input_at += n;
    return n;
}

// Hands out decoded bytes as the real hosts do: damage is a read error
// after the bytes before it.
std::size_t read_decoded(platform::stream* s, unsigned char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // The window is filled again only when it is used up, since a fill overwrites `decoded`
        // from its start.
        if (decoded_start == decoded_end) {
            // Both flags hold once set: the filter is not asked again after its end or a failure.
            if (s->at_eof || s->failed) break;
            d::status state;
            decoded_start = 0;
            decoded_end = d::fill(filter, decoded, sizeof decoded, &state);
            decoded_given += decoded_end;
            // With a limit of 100000 and full fills of 65536, the second fill brings the sum to
            // 131072, so 31072 bytes are cut off and 34464 handed out. Whatever the next fill
            // gives is cut to nothing.
            if (decoded_given > the_host.decoded_most) {
                // Exactly the limit is given, then the damage.
                decoded_end -= decoded_given - the_host.decoded_most;
                decoded_given = the_host.decoded_most;
                over_limit = true;
            }
            // The state counts only when a fill leaves no bytes, which is what puts an error after
            // the data before it.
            if (decoded_end == 0) {
                // Without this, a stream cut at the limit whose next fill is empty would pass as
                // ended.
                if (over_limit) state = d::status::damaged;
                (state == d::status::end ? s->at_eof : s->failed) = true;
                trailing = state == d::status::trailing;
                break;
            }
        }
        std::size_t n = decoded_end - decoded_start;
        if (n > count - done) n = count - done;
        // With a null buffer the bytes are passed over: they count as read but go nowhere.
        if (buffer != nullptr) std::memcpy(buffer + done, decoded + decoded_start, n);
        decoded_start += n;
        done += n;
    }
    return done;
}

// Opens the filter the archive's first bytes name; false for another kind
// of archive.
bool open_classified() {
    const std::size_t size = the_host.archive.size();
    const d::verdict found =
        d::classify(archive_bytes(), size < d::head_size ? size : d::head_size);
    if (found.form == d::input_form::not_tar) return false;
    if (found.form == d::input_form::compressed) {
        // Read into the filter's buffer or lent, by the archive's size, so
        // that both ways are fuzzed.
        input_at = 0;
        filter = size % 2 == 0 ? d::open(found.compression, lend_input, nullptr, nullptr, 0)
                               : d::open(found.compression, read_input, nullptr, nullptr, 0);
        if (filter == nullptr) std::abort();
        // Drops what an earlier archive left in the window, so that the first read starts with a
        // fill.
        decoded_start = decoded_end = 0;
        decoded_given = 0;
        over_limit = false;
    }
    // For an uncompressed tar `filter` stays null, which is how `read` knows to take the bytes
    // straight from the string.
    return true;
}

}  // namespace

std::string sjis(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP932");
    std::string in = utf8;
    // A CP932 character takes at most two bytes and a UTF-8 one at least one, so twice the input
    // is room enough.
    std::string out(in.size() * 2 + 16, '\0');
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size();
    std::size_t ol = out.size();
    const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    // Closed before the result is checked, so that the throw does not leak the descriptor.
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) throw std::runtime_error("iconv");
    // `iconv` counted `ol` down as it wrote, so the difference is the length of the text.
    out.resize(out.size() - ol);
    return out;
}

// Looks at results and not at `made`, so a file or link that was asked for and refused does not
// count.
bool wrote_anything() {
    return !the_host.files.empty() || !the_host.directories.empty() ||
           !the_host.hard_links.empty() || !the_host.symbolic_links.empty() ||
           !the_host.meta.empty();
}

// Assigns to the one host instead of making another, so references from earlier calls stay valid
// and show the new state. `zone` is left alone, as `start_run` sets it from `tz`.
host& reset() {
    d::end(filter);
    filter = nullptr;
    the_host = host{};
    archive_stream = platform::stream{};
    file_stream = platform::stream{};
    trailing = false;
    return the_host;
}

host& current() { return the_host; }

int run(std::initializer_list<const char*> args) {
    std::vector<std::string> storage(args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken once `storage` is full, since growing it could move the strings. The null
    // after the last one is not in the count, as for `main`.
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    platform::start_run();
    try {
        // `end_run` always throws, so a program that returns and one that ends itself deep inside
        // both reach the handler, and nothing has to follow the `try`.
        platform::end_run(frontend::run_program(static_cast<int>(storage.size()),
                                                argv.data()));
    } catch (const platform::run_ended& ended) {
        return ended.status;
    }
}

}  // namespace fake

namespace platform {

using fake::the_host;

stream* open_archive(const char*, open_result* result) {
    *result = open_result::unopenable;
    if (!the_host.archive_exists || fake::archive_stream.open) return nullptr;
    fake::archive_stream = stream{};
    if (the_host.classify && !fake::open_classified()) {
        *result = open_result::not_tar;
        return nullptr;
    }
    *result = open_result::opened;
    fake::archive_stream.open = true;
    return &fake::archive_stream;
}

std::size_t read(stream* s, unsigned char* buffer, std::size_t count) {
    if (s != &fake::archive_stream || !s->open) std::abort();
    if (fake::filter != nullptr) return fake::read_decoded(s, buffer, count);
    // Up to a read error, then up to the end.
    const std::size_t size = the_host.archive.size();
    // With 1000 bytes and an error at 600, a first read of 512 is full; the second gives 88, stops
    // at 600 and sets `failed`.
    std::size_t stop = size;
    if (the_host.read_error_at < stop) stop = the_host.read_error_at;
    const std::size_t left = s->position < stop ? stop - s->position : 0;
    const std::size_t done = count < left ? count : left;
    if (buffer != nullptr && done > 0) {
        std::memcpy(buffer, the_host.archive.data() + s->position, done);
    }
    s->position += done;
    // A read that just reaches the last byte sets no flag; the next, short one does. An error
    // position equal to the archive's size gives a failure, not the end.
    if (done < count) {
        const bool failed = s->position == the_host.read_error_at;
        (failed ? s->failed : s->at_eof) = true;
        fake::trailing = failed && the_host.trailing_at_error;
    }
    return done;
}

bool at_end(const stream* s) { return s->at_eof; }

bool stopped_at_trailing_bytes(const stream*) { return fake::trailing; }

stream* create_file(const char* path, name_encoding encoding, const entry_meta& meta) {
    if (encoding == name_encoding::utf8) the_host.utf8_paths.insert(path);
    the_host.encodings[path] = encoding;
    // Noted before the refusal below, so `made` lists attempts as well as successes.
    the_host.made.push_back(std::string("file ") + path);
    if (fake::file_stream.open || the_host.refuse_create.count(path) != 0) {
        return nullptr;
    }
    fake::file_stream = stream{};
    fake::file_stream.open = true;
    fake::file_stream.writing = true;
    fake::file_stream.path = path;
    // Has to come before the next line, whose `files[path]` makes the entry: after it every file
    // would look replaced.
    if (the_host.files.count(path) != 0) the_host.replaced.insert(path);
    the_host.files[path].clear();
    the_host.holes.erase(path);
    the_host.meta[path] = meta;
    return &fake::file_stream;
}

bool write_hole(stream* s, std::uint64_t count) {
    std::string& bytes = the_host.files[s->path];
    // The hole's offset is the size before its zeros are added. The zeros are stored as well, so
    // tests can compare whole contents.
    the_host.holes[s->path].emplace_back(bytes.size(), count);
    bytes.append(count, '\0');
    return true;
}

bool make_hard_link(const char* target, name_encoding target_encoding, const char* path,
                    name_encoding encoding) {
    the_host.encodings[target] = target_encoding;
    the_host.encodings[path] = encoding;
    the_host.made.push_back(std::string("hard ") + path);
    if (the_host.refuse_links.count(path) != 0 || the_host.files.count(target) == 0) {
        return false;
    }
    the_host.hard_links[path] = target;
    // A copy taken now: later writes to one name do not show under the other.
    the_host.files[path] = the_host.files[target];
    return true;
}

const char* name_form(const char* path, name_encoding) { return path; }

bool make_symbolic_link(const char* target, name_encoding, const char* path,
                        name_encoding) {
    the_host.made.push_back(std::string("link ") + path);
    // Nothing replaces a directory, and nothing goes below a file.
    if (the_host.refuse_links.count(path) != 0 || the_host.directories.count(path) != 0) {
        return false;
    }
    const std::string name = path;
    // For "a/b/c" this looks at "a" and "a/b". A file under the full name is no obstacle; it is
    // replaced below.
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        if (the_host.files.count(name.substr(0, slash)) != 0) return false;
    }
    the_host.files.erase(name);
    the_host.hard_links.erase(name);
    the_host.symbolic_links[name] = target;
    return true;
}

std::size_t write(stream* s, const unsigned char* data, std::size_t count) {
    std::size_t used = 0;
    for (const auto& [name, bytes] : the_host.files) used += bytes.size();
    // With room for 10 bytes, 7 used and 5 asked, 3 are written, and the short count tells the
    // caller that the disk is full.
    std::size_t room = the_host.disk_space == std::string::npos
                           ? count
                           : the_host.disk_space - used;
    if (room > count) room = count;
    the_host.files[s->path].append(reinterpret_cast<const char*>(data), room);
    return room;
}

bool close(stream* s) {
    // Closed even when a failure is reported, so the next `create_file` is not refused for it.
    s->open = false;
    return !the_host.fail_close;
}

bool make_directory(const char* path, name_encoding encoding, const entry_meta& meta) {
    if (encoding == name_encoding::utf8) the_host.utf8_paths.insert(path);
    the_host.encodings[path] = encoding;
    the_host.made.push_back(std::string("dir ") + path);
    the_host.meta[path] = meta;
    // False for a directory made before, though its `meta` has been replaced by then.
    return the_host.directories.insert(path).second;
}

void write_output(const char* bytes, std::size_t count, output_kind kind) {
    the_host.output.append(bytes, count);
    if (kind == output_kind::utf8_name) the_host.utf8_output.append(bytes, count);
}

// The host held in memory has no zone of its own: UTC.
civil_time local_time(std::int64_t seconds) {
    return fake::zone.kind == zone_kind::host || fake::zone.kind == zone_kind::system
               ? utc_time(seconds)
               : zone_time(fake::zone, seconds);
}

void start_run() { fake::zone = parse_zone(the_host.tz); }

void end_run(int status) {
    // All this comes before the throw, as nothing after it runs. A stream left open would make the
    // next open fail, and a filter left behind would draw a plain archive's reads to itself.
    fake::archive_stream.open = false;
    fake::file_stream.open = false;
    decompress::end(fake::filter);
    fake::filter = nullptr;
    throw run_ended{status};
}

}  // namespace platform
