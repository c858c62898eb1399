// The x command: restores each entry below the current directory.
#include <cstring>

#include "archive/commands.h"
#include "archive/entry_header.h"
#include "archive/extended_header.h"
#include "frontend/messages.h"

namespace archive {

namespace {

bool is_separator(char c) {
    return c != '\0' && std::strchr(platform::path_separators, c) != nullptr;
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// How many leading bytes make the name absolute: separators, and on hosts
// that have them drive prefixes, in any order ("/C:/x" keeps only "x").
// Dropping them keeps every entry below the current directory.
std::size_t root_length(const char* name) {
    std::size_t i = 0;
    for (;;) {
        const std::size_t before = i;
        while (is_separator(name[i])) ++i;
        if (platform::has_drive_prefix && is_ascii_letter(name[i]) &&
            name[i + 1] == ':') {
            i += 2;
        }
        if (i == before) return i;
    }
}

// True when a component of `path` is "..": such a name could climb out of
// the current directory, so it is refused rather than rewritten.
bool climbs_out(const char* path) {
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - component == 2 && component[0] == '.' &&
                component[1] == '.') {
                return true;
            }
            if (*p == '\0') return false;
            component = p + 1;
        }
    }
}

// The two forms of the entry's name: static, as a name may be up to 1 MiB.
char shown[extended_data_limit + 1];
char path[extended_data_limit + 1];

void restore_entry(platform::stream* archive, block& buffer,
                   entry_header& header) {
    // Messages name the DOS form; the host is given the archive's own "/"
    // form, so a backslash inside a name (or the 0x5C second byte of a
    // Shift_JIS character) never becomes a separator.
    std::memcpy(shown, header.name, header.name_size + 1);
    const bool directory = convert_entry_path(shown);

    const std::size_t root = root_length(header.name);
    std::size_t length = header.name_size - root;
    std::memcpy(path, header.name + root, length + 1);
    if (directory && length > 0) path[--length] = '\0';

    const platform::output_kind kind = output_kind_of(header);
    const platform::name_encoding encoding = encoding_of(header);

    if (climbs_out(path)) frontend::fail(frontend::MSG_UNSAFE_PATH, shown, kind);

    if (directory) {
        // Its outcome plays no part, and a directory entry has no data: the
        // next block is the next header candidate.
        if (length > 0) platform::make_directory(path, encoding);
        return;
    }
    if (length == 0) {
        // Nothing but a drive prefix or separators: nothing to create.
        skip_data_blocks(archive, header.size);
        return;
    }

    platform::stream* file = platform::create_file(path, encoding);
    if (file == nullptr) frontend::fail(frontend::MSG_CREATE_FAILED, shown, kind);
    for (std::int64_t remaining = header.size; remaining > 0;
         remaining -= static_cast<std::int64_t>(block_size)) {
        read_data_block(archive, &buffer);
        const std::size_t wanted =
            remaining < static_cast<std::int64_t>(block_size)
                ? static_cast<std::size_t>(remaining)
                : block_size;
        if (platform::write(file, buffer.bytes, wanted) < wanted) {
            frontend::fail(frontend::MSG_WRITE_FAILED, shown, kind);
        }
    }
    if (!platform::close(file)) {
        frontend::fail(frontend::MSG_CLOSE_FAILED, shown, kind);
    }
}

}  // namespace

bool convert_entry_path(char* name) {
    const std::size_t length = std::strlen(name);
    const bool directory = length > 0 && name[length - 1] == '/';

    const std::size_t root = root_length(name);
    std::memmove(name, name + root, length - root + 1);
    std::size_t kept = length - root;
    for (std::size_t i = 0; i < kept; ++i) {
        if (name[i] == '/') name[i] = '\\';
    }
    // Only one trailing separator goes: "a//" is the directory "a\".
    if (directory && kept > 0) name[--kept] = '\0';
    return directory;
}

void extract_archive(const char* archive_name) {
    walk_archive(archive_name, restore_entry);
}

}  // namespace archive
