// Extraction of an arbitrary archive on the real POSIX host, in a scratch
// directory that holds links pointing out of it. Outside it sits a sentinel
// file; after every input its bytes, its metadata and the listings of the
// directories around the scratch directory must be exactly as before.
// Standard output and the tree left in the scratch directory are checked
// against a model of the extraction over a model of that directory: kinds,
// links (symbolic ones made last, as stored), sparse maps, missing parents
// and replacement included. An input whose names pass through a symbolic
// link the run itself made (a few in a thousand) is left to the checks
// above alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/host_exit.h"
#include "input/decompress.h"
#include "platform/platform.h"

namespace {

// base/            the archive, and outer/
// base/outer/      the sentinel, and scratch/
// base/outer/scratch/   the current directory while extracting
std::string base, outer, scratch, archive_path, sentinel_path;
const char sentinel_bytes[] = "must never change\n";
struct stat sentinel_stat;
std::set<std::string> base_listing, outer_listing;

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

// The host reads the archive in chunks of this size (host/linux/stream.cpp). Zero blocks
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

// Files larger than this are not read back, and a sparse file larger than
// this is left unmodelled: a map may claim any real size, and the host
// makes it as holes.
constexpr std::int64_t largest_read = 1 << 20;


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
                if (S_ISREG(st.st_mode) && st.st_size > largest_read) {
                    n = {node::file, "large " + std::to_string(st.st_size)};
                } else if (S_ISREG(st.st_mode)) {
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

// How a step of the model came out. `unknown` where a name passes through
// a symbolic link the run itself made: what the host does there (follow a
// link to a file inside, replace a dangling one) is left unmodelled, and
// only what must hold for every input is checked.
enum class outcome { ok, failed, unknown };

// A symbolic link waiting for the end of the run.
struct waiting_link {
    std::string path;                // as the host is given it
    std::vector<std::string> parts;  // its components, compared
    std::string text;
};

// The model's state: the tree, which of its links the run made, and the
// links still to be made, in order.
struct scratch_model {
    tree t;
    std::set<std::string> made_links;
    std::vector<waiting_link> waiting;
};

// Whether `prefix` is `parts` or a part of it from the start.
bool leads(const std::vector<std::string>& prefix, const std::vector<std::string>& parts) {
    return prefix.size() <= parts.size() &&
           std::equal(prefix.begin(), prefix.end(), parts.begin());
}

// A link planted by plant_scratch(), still standing.
bool planted_link(const scratch_model& m, const std::string& key) {
    auto it = m.t.find(key);
    return it != m.t.end() && it->second.kind == node::link &&
           m.made_links.count(key) == 0;
}

// Walks the first `count` of `parts` as directories from the scratch
// directory, following the one planted link that stays inside; with
// `make`, each missing one is made (and stays made when a later step
// fails). `key` ends as the last directory's key.
outcome walk(scratch_model& m, const std::vector<std::string>& parts,
             std::size_t count, bool make, std::string& key) {
    key.clear();
    for (std::size_t i = 0; i < count; ++i) {
        if (parts[i].size() > 255) return outcome::failed;
        std::string next = key.empty() ? parts[i] : key + "/" + parts[i];
        auto it = m.t.find(next);
        if (it != m.t.end() && it->second.kind == node::link) {
            if (m.made_links.count(next) != 0) return outcome::unknown;
            if (next != "inside") return outcome::failed;  // the others lead out
            next = "d";
            it = m.t.find(next);
        }
        if (it == m.t.end()) {
            if (!make) return outcome::failed;
            m.t[next] = {node::directory, ""};
        } else if (it->second.kind != node::directory) {
            return outcome::failed;
        }
        key = next;
    }
    return outcome::ok;
}

// A name's last component as written ("." included) after its trailing
// separators, and where it starts.
std::string last_component(const std::string& path, std::size_t& start) {
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    start = slash == std::string::npos ? 0 : slash + 1;
    return trimmed.substr(start);
}

// Where an entry's name lands: its parents walked (made with `make`), and
// the key of its last component. `final_dot` when that component is ".".
struct landing {
    outcome result;
    std::string key;
    bool final_dot;
};

landing land(scratch_model& m, const std::string& path, bool make) {
    std::size_t start = 0;
    const std::string final_step = last_component(path, start);
    const std::vector<std::string> parts = components(path);
    if (final_step.empty() || final_step.size() > 255 || start >= 4096) {
        return {outcome::failed, "", false};
    }
    const bool dot = final_step == ".";
    std::string parent;
    const outcome o = walk(m, parts, dot ? parts.size() : parts.size() - 1, make, parent);
    if (o != outcome::ok) return {o, "", dot};
    return {outcome::ok, dot ? parent : join(parent, parts.back()), dot};
}

// components() keeps ".." as a part; a "." or empty part is dropped.
bool climbs(const std::string& path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (path.substr(start, slash - start) == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

std::string dos_form(std::string name) {
    for (char& c : name) {
        if (c == '/') c = '\\';
    }
    return name;
}

// A 1.0 map from the data: its runs, or the message that ends the run.
const char* read_map_lines(const std::uint8_t* data, std::size_t blocks,
                           std::size_t& next, model::entry& e, std::int64_t& taken) {
    e.runs.clear();
    taken = 0;
    std::string number;
    bool have_count = false;
    std::int64_t left = 0;
    std::int64_t offset = 0;
    bool have_offset = false;
    for (;;) {
        if (taken >= e.data_size) return model::read_error;
        if (next >= blocks) return model::truncated;
        const unsigned char* block = data + 512 * next++;
        taken += 512;
        for (int i = 0; i < 512; ++i) {
            const char c = static_cast<char>(block[i]);
            if (c >= '0' && c <= '9') {
                number += c;
                std::int64_t v;
                if (!model::map_number(number, v)) return model::read_error;
                continue;
            }
            std::int64_t v;
            if (c != '\n' || !model::map_number(number, v)) return model::read_error;
            number.clear();
            if (!have_count) {
                if (v > e.data_size / 4) return model::read_error;
                have_count = true;
                left = 2 * v;
            } else {
                if (have_offset) e.runs.push_back({offset, v});
                else offset = v;
                have_offset = !have_offset;
                --left;
            }
            if (left == 0) return nullptr;
        }
    }
}

// The map checked: in order, within the real size, no more than the data.
bool map_fits(const model::entry& e, std::int64_t held) {
    if (e.spoilt || e.size < 0) return false;
    if (held < 0) held = 0;
    __int128 end = 0;
    __int128 total = 0;
    for (const model::run& r : e.runs) {
        if (r.offset < end || static_cast<__int128>(r.offset) + r.size > e.size) return false;
        total += r.size;
        if (total > held) return false;
        end = static_cast<__int128>(r.offset) + r.size;
    }
    return true;
}

// What `ulbo x` must write, its status (-1: not modelled, see outcome),
// and the scratch tree it leaves.
int model_extraction(const std::uint8_t* data, std::size_t size,
                     std::string& out, tree& result) {
    scratch_model m{planted(), {}};
    const std::size_t blocks = size / 512;
    std::size_t next = 0;
    // Ends the model with `status`, leaving its tree: the waiting links are
    // made first (after a failure too), each one that cannot be named.
    auto finish = [&](int status) {
        for (const waiting_link& w : m.waiting) {
            const landing l = land(m, w.path, true);
            if (l.result == outcome::unknown) return -1;
            bool ok = l.result == outcome::ok && !w.text.empty() && w.text.size() < 4096;
            if (ok) {
                auto it = m.t.find(l.key);
                ok = it == m.t.end() || it->second.kind != node::directory;
            }
            if (ok) {
                m.t[l.key] = {node::link, w.text};
                m.made_links.insert(l.key);
            } else {
                out += std::string(model::link_failed) + dos_form(w.path) + "\n";
                status = 1;
            }
        }
        result = m.t;
        return status;
    };
    bool any_link_failed = false;
    auto link_failed = [&](const std::string& shown_name) {
        out += std::string(model::link_failed) + shown_name + "\n";
        any_link_failed = true;
    };
    // Reads and drops `bytes` of data; false when the archive ends first.
    auto skip = [&](std::int64_t bytes) {
        const std::uint64_t owned = model::owned_blocks(bytes);
        if (owned > blocks - next) return false;
        next += static_cast<std::size_t>(owned);
        return true;
    };
    model::walk w;
    for (;;) {
        model::entry e;
        const model::step found = model::next_entry(data, blocks, next, e, w);
        if (found == model::step::end) break;
        if (found == model::step::not_tar) {
            out += std::string(model::not_tar) + archive_path + "\n";
            return finish(1);
        }
        if (found == model::step::truncated) {
            out += model::truncated;
            return finish(1);
        }
        if (e.kind != model::kind::not_entry) out += model::entry_line(e);
        if (!model::extension_blocks(data, blocks, next, e)) {
            out += model::truncated;
            return finish(1);
        }
        // Nothing is made of these: their data is passed over.
        if (e.kind == model::kind::not_entry || e.kind == model::kind::not_restored) {
            if (!skip(e.data_size)) {
                out += model::truncated;
                return finish(1);
            }
            continue;
        }

        const bool slash = e.name.back() == '/';
        const bool directory = (slash && e.kind == model::kind::ordinary) ||
                               e.kind == model::kind::dumpdir;
        std::size_t root = 0;
        while (root < e.name.size() && e.name[root] == '/') ++root;
        std::string path = e.name.substr(root);
        std::string shown = dos_form(path);
        if (slash && !path.empty()) {
            path.pop_back();
            shown.pop_back();
        }
        if (climbs(path)) {
            out += std::string(model::unsafe_path) + shown + "\n";
            return finish(1);
        }
        const std::string create_failed = std::string(model::create_failed) + shown + "\n";

        // A link waiting under the name gives way; below one, nothing is made.
        const std::vector<std::string> parts = components(path);
        if (!parts.empty()) {
            bool below = false;
            for (const waiting_link& w : m.waiting) {
                below = below || (w.parts.size() < parts.size() && leads(w.parts, parts));
            }
            if (below) {
                if (directory) continue;
                if (e.kind == model::kind::symbolic_link) {
                    link_failed(shown);
                    if (!skip(e.data_size)) {
                        out += model::truncated;
                        return finish(1);
                    }
                    continue;
                }
                out += create_failed;
                return finish(1);
            }
            for (auto it = m.waiting.begin(); it != m.waiting.end(); ++it) {
                if (it->parts == parts) {
                    m.waiting.erase(it);
                    break;
                }
            }
        }

        if (directory) {
            // Nothing is said of a directory that cannot be made; a
            // dumpdir's data is passed over.
            if (!components(path).empty()) {
                const landing l = land(m, path, true);
                if (l.result == outcome::unknown) return -1;
                if (l.result == outcome::ok && !l.final_dot && m.t.count(l.key) == 0) {
                    m.t[l.key] = {node::directory, ""};
                }
            }
            if (e.kind == model::kind::dumpdir && !skip(e.data_size)) {
                out += model::truncated;
                return finish(1);
            }
            continue;
        }
        if (path.empty()) {  // nothing but separators: nothing to create
            if (!skip(e.data_size)) {
                out += model::truncated;
                return finish(1);
            }
            continue;
        }

        if (e.kind == model::kind::symbolic_link) {
            // Made as stored, after every other entry; a name ending in "."
            // names a directory.
            std::size_t start = 0;
            if (last_component(path, start) == ".") {
                link_failed(shown);
            } else {
                m.waiting.push_back({path, parts, e.link});
            }
            if (!skip(e.data_size)) {
                out += model::truncated;
                return finish(1);
            }
            continue;
        }
        if (e.kind == model::kind::hard_link) {
            std::size_t t_root = 0;
            while (t_root < e.link.size() && e.link[t_root] == '/') ++t_root;
            const std::string target = e.link.substr(t_root);
            if (climbs(target)) {
                out += std::string(model::unsafe_path) + shown + "\n";
                return finish(1);
            }
            // A second name of a waiting link is a link of its text.
            const waiting_link* same = nullptr;
            const std::vector<std::string> tparts = components(target);
            for (const waiting_link& w : m.waiting) {
                if (!target.empty() && w.parts == tparts) same = &w;
            }
            if (same != nullptr) {
                const std::string text = same->text;
                m.waiting.push_back({path, parts, text});
                if (!skip(e.data_size)) {
                    out += model::truncated;
                    return finish(1);
                }
                continue;
            }
            // The target: an existing regular file, reached through
            // directories and the planted inward link only.
            std::string text;
            std::size_t start = 0;
            const std::string final_step = last_component(target, start);
            bool ok = !target.empty() && target.size() < 4096 && target.back() != '/' &&
                      final_step != "." && !tparts.empty();
            if (ok) {
                std::string parent;
                const outcome o = walk(m, tparts, tparts.size() - 1, false, parent);
                if (o == outcome::unknown) return -1;
                std::string key = join(parent, tparts.back());
                ok = o == outcome::ok && tparts.back().size() <= 255;
                if (ok && m.made_links.count(key) != 0) return -1;
                if (ok && planted_link(m, key)) key = key == "inside" ? "d" : "";
                auto it = m.t.find(key);
                ok = ok && it != m.t.end() && it->second.kind == node::file;
                if (ok) text = it->second.bytes;
            }
            if (!ok) {
                out += create_failed;
                return finish(1);
            }
            const landing l = land(m, path, true);
            if (l.result == outcome::unknown) return -1;
            ok = l.result == outcome::ok && !l.final_dot;
            if (ok) {
                auto it = m.t.find(l.key);
                ok = it == m.t.end() || it->second.kind != node::directory;
            }
            if (!ok) {
                out += create_failed;
                return finish(1);
            }
            m.t[l.key] = {node::file, text};
            m.made_links.erase(l.key);
            if (!skip(e.data_size)) {
                out += model::truncated;
                return finish(1);
            }
            continue;
        }

        // A file, plain or sparse.
        std::int64_t taken = 0;
        if (e.kind == model::kind::sparse) {
            const char* failure = nullptr;
            if (e.sparse == model::form::pax_1_0) {
                failure = read_map_lines(data, blocks, next, e, taken);
            }
            if (failure == nullptr &&
                (e.sparse == model::form::unknown || !map_fits(e, e.data_size - taken))) {
                failure = model::read_error;
            }
            if (failure != nullptr) {
                out += failure;
                return finish(1);
            }
            if (e.size > largest_read) return -1;
        }
        if (path.size() >= 4096) {
            out += create_failed;
            return finish(1);
        }
        const landing l = land(m, path, true);
        if (l.result == outcome::unknown) return -1;
        bool creatable = l.result == outcome::ok && !l.final_dot;
        bool replacing = false;
        if (creatable) {
            auto it = m.t.find(l.key);
            if (it != m.t.end() && it->second.kind == node::link) {
                if (m.made_links.count(l.key) != 0) return -1;
                creatable = false;  // planted: outward, or to a directory
            } else if (it != m.t.end()) {
                creatable = it->second.kind == node::file;
                replacing = true;
            }
        }
        if (!creatable) {
            out += create_failed;
            return finish(1);
        }
        // A new file keeps what was written when the archive ends inside
        // it; a replacement is dropped and the old file stays.
        const std::string old_bytes = replacing ? m.t[l.key].bytes : "";
        auto cut = [&](const std::string& written) {
            m.t[l.key] = {node::file, replacing ? old_bytes : written};
            out += model::truncated;
            return finish(1);
        };
        if (e.kind != model::kind::sparse) {
            const std::uint64_t owned = model::owned_blocks(e.size);
            const std::uint64_t have = blocks - next;
            if (owned > have) {
                return cut(std::string(reinterpret_cast<const char*>(data + 512 * next),
                                       512 * have));
            }
            m.t[l.key] = {node::file,
                          std::string(reinterpret_cast<const char*>(data + 512 * next),
                                      e.size > 0 ? static_cast<std::size_t>(e.size) : 0)};
            next += static_cast<std::size_t>(owned);
            continue;
        }
        // Runs in place, holes as zeros; what a cut leaves ends with the last
        // data written (a hole after it was never written).
        std::string image;
        std::size_t written_end = 0;  // the end of the last data written
        std::size_t in_block = 512;
        const unsigned char* block = nullptr;
        for (const model::run& r : e.runs) {
            image.resize(static_cast<std::size_t>(r.offset), '\0');
            for (std::int64_t left = r.size; left > 0;) {
                if (in_block == 512) {
                    if (next >= blocks) return cut(image.substr(0, written_end));
                    block = data + 512 * next++;
                    taken += 512;
                    in_block = 0;
                }
                std::size_t piece = 512 - in_block;
                if (left < static_cast<std::int64_t>(piece)) piece = static_cast<std::size_t>(left);
                image.append(reinterpret_cast<const char*>(block + in_block), piece);
                in_block += piece;
                left -= static_cast<std::int64_t>(piece);
                written_end = image.size();
            }
        }
        const std::string written = image.substr(0, written_end);
        image.resize(static_cast<std::size_t>(e.size), '\0');
        if (!skip(e.data_size - taken)) return cut(written);
        m.t[l.key] = {node::file, image};
    }
    return finish(any_link_failed ? 1 : 0);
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

// The descriptors open in this process, each with what it names.
std::set<std::string> open_descriptors() {
    std::set<std::string> open;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) die("cannot list /proc/self/fd");
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[4096];
        const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target);
        open.insert(std::string(e->d_name) + " " +
                    std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    ::closedir(d);
    return open;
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
    // The model lands every name as its bytes, as the host does in the "C"
    // locale (in a UTF-8 one a Shift_JIS name would take its UTF-8 form).
    if (::setenv("LC_ALL", "C", 1) != 0) die("setenv");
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
    std::atexit(remove_base);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
    write_archive(data, size);
    const std::set<std::string> descriptors_before = open_descriptors();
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
    } catch (const platform::run_ended& ended) {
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
    const d::input_form form =
        d::classify(data, size < d::head_size ? size : d::head_size).form;
    if (form == d::input_form::not_tar) {
        expected = std::string(model::not_tar) + archive_path + "\n";
        expected_status = 1;
    } else if (form == d::input_form::plain) {
        expected_status = model_extraction(data, size, expected, expected_tree);
    }
    if (form == d::input_form::compressed) {
        // Only what holds for every run: nothing outside was touched.
    } else if (expected_status >= 0 &&
               (status != expected_status || output != expected ||
                found != expected_tree)) {
        std::fprintf(stderr, "status %d, expected %d\n", status, expected_status);
        show("output", output);
        show("expected", expected);
        for (const auto& [path, n] : found) show("found", path + " " + n.bytes.substr(0, 40));
        for (const auto& [path, n] : expected_tree) show("model", path + " " + n.bytes.substr(0, 40));
        fault("standard output, status or tree differ from the model");
    }

    // The host closed every stream it opened. The set is taken around each
    // run: libFuzzer itself may open a pipe meanwhile (to its symbolizer).
    if (open_descriptors() != descriptors_before) {
        fault("a file descriptor was left open");
    }
    return 0;
}
