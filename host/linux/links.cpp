// The POSIX host's links: a second name for a regular file inside, and
// symbolic links, each replacing what stood under its name by a rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/linux/host.h"

namespace platform {

namespace {

// What stands under a link's name. A symbolic link there is replaced,
// never followed; a regular file as create_file would replace it (here the
// same file as the link's target counts as done); anything else refuses.
// Nothing is opened.
enum class standing { replaceable, same, refused };

standing judge(const place& where, const struct statx& seen,
               const struct stat* target) {
    if (S_ISLNK(seen.stx_mode)) return standing::replaceable;
    if (target != nullptr && S_ISREG(seen.stx_mode) &&
        device_of(seen) == target->st_dev && seen.stx_ino == target->st_ino) {
        return standing::same;
    }
    return may_replace(where, seen) ? standing::replaceable : standing::refused;
}

// Makes the link (`symbolic`: with the text `text`; else a second name for
// `source`) under the place's name, or under a new name renamed over what
// stood there.
bool make_link(bool symbolic, const char* text, int source,
               const struct stat* target, const place& where) {
    auto make = [&](const char* name) {
        return symbolic ? ::symlinkat(text, where.dir, name) == 0
                        : link_descriptor(source, where, name);
    };
    if (make(where.name)) return true;
    if (errno != EEXIST) return false;
    struct statx seen;
    const int seen_fd = look_at(where, &seen);
    if (seen_fd < 0) return false;
    const standing found = judge(where, seen, target);
    bool ok = found == standing::same;
    char temp[32];
    for (int tries = 0; found == standing::replaceable && tries < temporary_tries;
         ++tries) {
        if (!temporary_name(temp)) break;
        if (make(temp)) {
            // Made first, as a replacing file is: where nothing can be
            // made, nothing is renamed.
            ok = put_in_place(where, temp);
            if (!ok) ::unlinkat(where.dir, temp, 0);
            break;
        }
        if (errno != EEXIST) break;
    }
    ::close(seen_fd);
    return ok;
}

// Where the file system keeps no second name: the target's bytes, mode and
// time under the new name, as create_file writes a file.
bool copy_file(int source, const struct stat& target, const char* path) {
    if (!proc_works()) return false;
    char self[32];
    const int in = ::open(descriptor_path(source, self),
                          O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    entry_meta meta;
    meta.has_mode = true;
    meta.mode = static_cast<std::uint32_t>(target.st_mode & 0777);
    meta.has_mtime = true;
    meta.mtime = target.st_mtim.tv_sec;
    stream* out = create_named(path, meta);
    bool ok = out != nullptr;
    static unsigned char buffer[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, buffer, static_cast<std::size_t>(n)) ==
             static_cast<std::size_t>(n);
    }
    ::close(in);
    if (out == nullptr) return false;
    return close(out) && ok;
}

}  // namespace

bool make_hard_link(const char* target, name_encoding target_encoding,
                    const char* path, name_encoding encoding) {
    target = disk_name(target, target_encoding);
    path = disk_name(path, encoding);
    // Any regular file the confined lookup reaches, one that stood here
    // before the run included (as GNU tar links): its other names may lie
    // anywhere, but nothing is written through this one, as a later entry
    // of its name replaces it by a rename.
    const int source = open_beneath(target, O_PATH, 0);
    if (source < 0) return false;
    struct stat st;
    bool ok = ::fstat(source, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        place where{-1, {}};
        ok = open_place(path, true, &where);
        if (ok) {
            ok = make_link(false, nullptr, source, &st, where);
            const int error = errno;
            close_place(&where);
            if (!ok && (error == EPERM || error == EMLINK || error == EXDEV ||
                        error == EOPNOTSUPP)) {
                ok = copy_file(source, st, path);
            }
        }
    }
    ::close(source);
    return ok;
}

bool make_symbolic_link(const char* target, name_encoding target_encoding,
                        const char* path, name_encoding encoding) {
    target = disk_name(target, target_encoding);
    path = disk_name(path, encoding);
    place where{-1, {}};
    if (!open_place(path, true, &where)) return false;
    const bool ok = make_link(true, target, -1, nullptr, where);
    close_place(&where);
    return ok;
}

}  // namespace platform
