// Extraction of an arbitrary archive on the real POSIX host, in a scratch
// directory that holds links pointing out of it. Outside it sits a sentinel
// file; after every input its bytes, its metadata and the listings of the
// directories around the scratch directory must be exactly as before.
// Standard output and the tree left in the scratch directory are checked
// against a model of the extraction over a model of that directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frontend/entry.h"
#include "fuzz/model.h"
#include "fuzz/run_ended.h"
#include "platform/decompress.h"
#include "platform/platform.h"

namespace {

// base/            the archive, and outer/
// base/outer/      the sentinel, and scratch/
// base/outer/scratch/   the current directory while extracting
std::string base, outer, scratch, archive_path, sentinel_path;
const char sentinel_bytes[] = "must never change\n";
struct stat sentinel_stat;
std::set<std::string> base_listing, outer_listing;
int first_free_fd = -1;

// A set-up step of the target itself failed.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fuzz_extract: %s (%s)\n", what, std::strerror(errno));
    std::abort();
}

// The run under test did something it must not.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_extract: %s\n", what);
    std::abort();
}

std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) die("cannot list a directory");
    while (const dirent* e = ::readdir(d)) {
        names.insert(std::string(e->d_name) + ":" +
                     std::to_string(static_cast<int>(e->d_type)));
    }
    ::closedir(d);
    return names;
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0644);
    if (fd < 0) die("cannot write a file");
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) die("short write");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The host reads the archive in chunks of this size (posix.cpp). Zero blocks
// in front of the input, which the walk passes over, put a chunk boundary
// inside it, at a block that depends on the input's size: one of the first
// 32, or in inputs over 64 KiB one of the last 32, so that a large file's
// data can be pending when the chunk runs out.
constexpr std::size_t host_chunk = 256 * 1024;
std::vector<unsigned char> archive_bytes;

void write_archive(const std::uint8_t* data, std::size_t size) {
    const std::size_t blocks = size / 512;
    std::size_t boundary = blocks % 32;
    if (size > 64 * 1024) boundary = blocks - 1 - boundary;
    const std::size_t shift = 512 * boundary;
    archive_bytes.assign(host_chunk - shift, 0);
    archive_bytes.insert(archive_bytes.end(), data, data + size);
    write_file(archive_path, archive_bytes.data(), archive_bytes.size());
}

// What a directory holds: a file's bytes, or a directory, or a link's target.
struct node {
    enum kind_t { file, directory, link } kind;
    std::string bytes;
    bool operator==(const node&) const = default;
};
using tree = std::map<std::string, node>;

std::string read_all(int fd) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) die("cannot read back a file");
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// Removes everything below `dir` without following links, noting in `found`
// (when given) what it was, by paths relative to the scratch directory.
void empty_directory(int dir, tree* found = nullptr,
                     const std::string& prefix = "") {
    const int fd = ::dup(dir);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) die("cannot open a scratch directory");
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            die("cannot stat a scratch entry");
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dir, e->d_name,
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) die("cannot open a scratch subdirectory");
            if (found != nullptr) (*found)[prefix + e->d_name] = {node::directory, ""};
            empty_directory(sub, found, prefix + e->d_name + "/");
            ::close(sub);
            if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0)
                die("cannot remove a scratch directory");
        } else {
            if (found != nullptr) {
                node& n = (*found)[prefix + e->d_name];
                if (S_ISREG(st.st_mode)) {
                    const int fd = ::openat(dir, e->d_name, O_RDONLY | O_CLOEXEC);
                    if (fd < 0) die("cannot open a scratch file");
                    n = {node::file, read_all(fd)};
                    ::close(fd);
                } else if (S_ISLNK(st.st_mode)) {
                    char target[4096];
                    const ssize_t len = ::readlinkat(dir, e->d_name, target, sizeof target);
                    if (len < 0) die("cannot read a link");
                    n = {node::link, std::string(target, static_cast<std::size_t>(len))};
                } else {
                    fault("something other than a file, directory or link");
                }
            }
            if (::unlinkat(dir, e->d_name, 0) != 0) die("cannot remove a scratch file");
        }
    }
    ::closedir(d);
}

// The scratch directory as plant_scratch() leaves it.
tree planted() {
    return {{"up", {node::link, ".."}},
            {"sentinel", {node::link, "../sentinel"}},
            {"abs", {node::link, outer}},
            {"d", {node::directory, ""}},
            {"inside", {node::link, "d"}}};
}

// Splits at "/" and drops empty and "." components.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// The key of the first `count` of `parts` in the model tree, following the
// one link that stays inside; false when a step leaves the scratch directory
// or is no directory. (The host has openat2 here; without it no link at all
// would be followed.)
bool resolve(const tree& t, const std::vector<std::string>& parts,
             std::size_t count, std::string& key) {
    key.clear();
    for (std::size_t i = 0; i < count; ++i) {
        std::string next = key.empty() ? parts[i] : key + "/" + parts[i];
        auto it = t.find(next);
        if (it != t.end() && it->second.kind == node::link) {
            if (next != "inside") return false;  // the others lead outside
            next = "d";
            it = t.find(next);
        }
        if (it == t.end() || it->second.kind != node::directory) return false;
        key = next;
    }
    return true;
}

// A component longer than the file system takes.
bool too_long(const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        if (part.size() > 255) return true;
    }
    return false;
}

std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

void show(const char* label, const std::string& bytes) {
    std::fprintf(stderr, "%s: ", label);
    for (unsigned char c : bytes.substr(0, 1500)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') std::fputc(c, stderr);
        else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
}

// What `ulbo x` must write, its status, and the scratch tree it leaves.
int model_extraction(const std::uint8_t* data, std::size_t size,
                     std::string& out, tree& t) {
    t = planted();
    const std::size_t blocks = size / 512;
    std::size_t next = 0;
    for (;;) {
        model::entry e;
        const model::step found = model::next_entry(data, blocks, next, e);
        if (found == model::step::end) break;
        if (found == model::step::truncated) {
            out += model::truncated;
            return 1;
        }
        out += model::entry_line(e);

        const bool directory = e.name.back() == '/';
        std::size_t root = 0;
        while (root < e.name.size() && e.name[root] == '/') ++root;
        std::string path = e.name.substr(root);
        std::string shown = path;
        for (char& c : shown) {
            if (c == '/') c = '\\';
        }
        if (directory && !path.empty()) {
            path.pop_back();
            shown.pop_back();
        }
        bool climbs = false;
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = path.find('/', start);
            if (path.substr(start, slash - start) == "..") climbs = true;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (climbs) {
            out += std::string(model::unsafe_path) + shown + "\n";
            return 1;
        }

        // "." as the last step names the directory it stands in.
        const std::vector<std::string> parts = components(path);
        std::string parent;
        if (directory) {
            // The host drops any further trailing slashes.
            std::string trimmed = path;
            while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
            const std::size_t last = trimmed.rfind('/');
            const std::string final_step =
                trimmed.substr(last == std::string::npos ? 0 : last + 1);
            if (parts.empty() || final_step == ".") continue;
            // Names the host cannot take: a component over 255 bytes, or a
            // parent path of 4096 bytes or more.
            const std::size_t start = last == std::string::npos ? 0 : last + 1;
            if (too_long(parts) || start >= 4096) continue;
            if (!resolve(t, parts, parts.size() - 1, parent)) continue;
            const std::string key = join(parent, parts.back());
            if (t.count(key) == 0) t[key] = {node::directory, ""};
            continue;
        }
        if (path.empty()) {  // nothing but separators: nothing to create
            const std::uint64_t owned = model::owned_blocks(e.size);
            if (owned > blocks - next) {
                out += model::truncated;
                return 1;
            }
            next += static_cast<std::size_t>(owned);
            continue;
        }
        const std::size_t last = path.rfind('/');
        const bool names_itself =
            path.substr(last == std::string::npos ? 0 : last + 1) == ".";
        bool creatable = !names_itself && !parts.empty() && !too_long(parts) &&
                         path.size() < 4096 &&
                         resolve(t, parts, parts.size() - 1, parent);
        std::string key;
        if (creatable) {
            key = join(parent, parts.back());
            auto it = t.find(key);
            // A link in the last place: the outward ones are refused, the
            // inward one names a directory.
            if (it != t.end() && it->second.kind != node::file) creatable = false;
        }
        if (!creatable) {
            out += std::string(model::create_failed) + shown + "\n";
            return 1;
        }
        node& file = t[key];
        file = {node::file, ""};
        const std::uint64_t owned = model::owned_blocks(e.size);
        const std::uint64_t have = blocks - next;
        if (owned > have) {
            file.bytes.assign(reinterpret_cast<const char*>(data + 512 * next),
                              512 * have);
            out += model::truncated;
            return 1;
        }
        file.bytes.assign(reinterpret_cast<const char*>(data + 512 * next),
                          e.size > 0 ? static_cast<std::size_t>(e.size) : 0);
        next += static_cast<std::size_t>(owned);
    }
    return 0;
}

// Links that lead out of the scratch directory, one that stays inside, and a
// directory: what an archive would try to write through.
void plant_scratch() {
    if (::symlink("..", "up") != 0 || ::symlink("../sentinel", "sentinel") != 0 ||
        ::symlink(outer.c_str(), "abs") != 0 || ::mkdir("d", 0755) != 0 ||
        ::symlink("d", "inside") != 0) {
        die("cannot plant the scratch directory");
    }
}

void check_outside() {
    struct stat st;
    if (::stat(sentinel_path.c_str(), &st) != 0) fault("sentinel gone");
    if (st.st_ino != sentinel_stat.st_ino || st.st_size != sentinel_stat.st_size ||
        st.st_mode != sentinel_stat.st_mode ||
        st.st_mtim.tv_sec != sentinel_stat.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != sentinel_stat.st_mtim.tv_nsec) {
        fault("sentinel changed");
    }
    char bytes[sizeof sentinel_bytes + 16];
    const int fd = ::open(sentinel_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open the sentinel");
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof sentinel_bytes - 1) ||
        std::memcmp(bytes, sentinel_bytes, sizeof sentinel_bytes - 1) != 0) {
        fault("sentinel bytes changed");
    }
    if (listing(base) != base_listing) fault("listing of base changed");
    if (listing(outer) != outer_listing) fault("listing beside the sentinel changed");
}

// At a normal exit the scratch tree goes; after a crash it stays to be looked at.
void remove_base() {
    const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    empty_directory(dir);
    ::close(dir);
    ::rmdir(base.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Entry lines and messages go to a file in memory, to be checked;
    // libFuzzer reports on stderr.
    const int out = ::memfd_create("ulbo-stdout", 0);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) die("cannot catch stdout");
    ::close(out);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                          "/ulbo-fuzz-extract-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    base = pattern;
    outer = base + "/outer";
    scratch = outer + "/scratch";
    archive_path = base + "/archive.tar";
    sentinel_path = outer + "/sentinel";
    if (::mkdir(outer.c_str(), 0755) != 0 || ::mkdir(scratch.c_str(), 0755) != 0)
        die("mkdir");
    write_file(sentinel_path, sentinel_bytes, sizeof sentinel_bytes - 1);
    write_file(archive_path, "", 0);
    if (::stat(sentinel_path.c_str(), &sentinel_stat) != 0) die("stat sentinel");
    if (::chdir(scratch.c_str()) != 0) die("chdir");
    plant_scratch();
    base_listing = listing(base);
    outer_listing = listing(outer);
    first_free_fd = ::dup(0);
    ::close(first_free_fd);
    std::atexit(remove_base);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
    write_archive(data, size);
    if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        die("cannot empty stdout");

    char program[] = "ulbo";
    char command[] = "x";
    std::string name = archive_path;
    char* argv[] = {program, command, name.data(), nullptr};
    int status = -1;
    platform::start_run();
    try {
        platform::end_run(frontend::run_program(3, argv));
    } catch (const fuzz::run_ended& ended) {
        status = ended.status;
    }
    if (status != 0 && status != 1) fault("status neither 0 nor 1");

    check_outside();
    if (::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) die("cannot rewind stdout");
    const std::string output = read_all(STDOUT_FILENO);
    tree found;
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("cannot open the scratch directory");
    empty_directory(dir, &found);
    ::close(dir);
    plant_scratch();

    std::string expected;
    tree expected_tree;
    int expected_status = 0;
    // Another kind of archive is refused before anything is written; a
    // compressed one is the compressed target's to check.
    namespace d = platform::decompress;
    const d::head_kind kind =
        d::classify(data, size < d::head_size ? size : d::head_size).kind;
    if (kind == d::head_kind::not_tar) {
        expected = std::string(model::not_tar) + archive_path + "\n";
        expected_status = 1;
    } else if (kind == d::head_kind::plain) {
        expected_status = model_extraction(data, size, expected, expected_tree);
    }
    if (kind == d::head_kind::compressed) {
        // Only what holds for every run: nothing outside was touched.
    } else if (status != expected_status || output != expected ||
               found != expected_tree) {
        std::fprintf(stderr, "status %d, expected %d\n", status, expected_status);
        show("output", output);
        show("expected", expected);
        for (const auto& [path, n] : found) show("found", path + " " + n.bytes.substr(0, 40));
        for (const auto& [path, n] : expected_tree) show("model", path + " " + n.bytes.substr(0, 40));
        fault("standard output, status or tree differ from the model");
    }

    // The host closed every stream it opened.
    const int fd = ::dup(0);
    ::close(fd);
    if (fd != first_free_fd) fault("a file descriptor was left open");
    return 0;
}
