// Extraction of an arbitrary archive on the real POSIX host, in a scratch
// directory that holds links pointing out of it. Outside it sits a sentinel
// file; after every input its bytes, its metadata and the listings of the
// directories around the scratch directory must be exactly as before.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "frontend/entry.h"
#include "fuzz/run_ended.h"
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

// Removes everything below `dir` without following links; returns the bytes
// of the regular files found.
std::uint64_t empty_directory(int dir) {
    std::uint64_t bytes = 0;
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
            bytes += empty_directory(sub);
            ::close(sub);
            if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0)
                die("cannot remove a scratch directory");
        } else {
            if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
            if (::unlinkat(dir, e->d_name, 0) != 0) die("cannot remove a scratch file");
        }
    }
    ::closedir(d);
    return bytes;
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
    // Entry lines and messages go nowhere; libFuzzer reports on stderr.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) die("cannot silence stdout");
    ::close(null);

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
    write_file(archive_path, data, size);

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
    // Every byte written came from a distinct data block of the archive.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("cannot open the scratch directory");
    const std::uint64_t written = empty_directory(dir);
    ::close(dir);
    if (written > size) fault("more bytes on disk than the archive holds");
    plant_scratch();

    // The host closed every stream it opened.
    const int fd = ::dup(0);
    ::close(fd);
    if (fd != first_free_fd) fault("a file descriptor was left open");
    return 0;
}
