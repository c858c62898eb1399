// The x command: restores each entry below the current directory.
#include <cstring>

#include "archive/commands.h"
#include "archive/entry_header.h"
#include "archive/extended_header.h"
#include "archive/pending_links.h"
#include "archive/sparse.h"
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

// What the entry's header says of the file beyond its name and data.
platform::entry_meta meta_of(const entry_header& header) {
    platform::entry_meta meta;
    meta.has_mode = header.has_mode;
    meta.mode = header.mode;
    meta.has_mtime = true;
    meta.mtime = header.mtime;
    return meta;
}

struct output_file {
    platform::stream* stream;
    platform::output_kind kind;
};

void write_or_fail(const output_file& out, const unsigned char* bytes,
                   std::size_t count) {
    if (platform::write(out.stream, bytes, count) < count) {
        frontend::fail(frontend::MSG_WRITE_FAILED, shown, out.kind);
    }
}

void close_or_fail(const output_file& out) {
    if (!platform::close(out.stream)) {
        frontend::fail(frontend::MSG_CLOSE_FAILED, shown, out.kind);
    }
}

// A plain file: its data as it stands.
void write_plain_data(platform::stream* archive, block& buffer,
                      const entry_header& header, const output_file& out) {
    for (std::int64_t remaining = header.data_size; remaining > 0;
         remaining -= static_cast<std::int64_t>(block_size)) {
        read_data_block(archive, &buffer);
        const std::size_t wanted =
            remaining < static_cast<std::int64_t>(block_size)
                ? static_cast<std::size_t>(remaining)
                : block_size;
        write_or_fail(out, buffer.bytes, wanted);
    }
}

// A sparse file: each run from the data, holes between them and up to the
// real size. The map was checked against both before the file was made.
// `taken` bytes of data (the 1.0 map) are read already.
void write_sparse_data(platform::stream* archive, block& buffer,
                       const entry_header& header, std::int64_t taken,
                       const output_file& out) {
    std::int64_t position = 0;           // in the file
    std::size_t in_block = block_size;   // bytes of `buffer` used
    const sparse_run* runs = sparse_runs();
    const std::size_t count = sparse_run_count();
    for (std::size_t i = 0; i < count; ++i) {
        if (runs[i].offset > position &&
            !platform::write_hole(out.stream, static_cast<std::uint64_t>(
                                                  runs[i].offset - position))) {
            frontend::fail(frontend::MSG_WRITE_FAILED, shown, out.kind);
        }
        position = runs[i].offset;
        for (std::int64_t left = runs[i].size; left > 0;) {
            if (in_block == block_size) {
                read_data_block(archive, &buffer);
                taken += static_cast<std::int64_t>(block_size);
                in_block = 0;
            }
            std::size_t piece = block_size - in_block;
            if (left < static_cast<std::int64_t>(piece)) {
                piece = static_cast<std::size_t>(left);
            }
            write_or_fail(out, buffer.bytes + in_block, piece);
            in_block += piece;
            left -= static_cast<std::int64_t>(piece);
        }
        position += runs[i].size;
    }
    if (header.size > position &&
        !platform::write_hole(out.stream,
                              static_cast<std::uint64_t>(header.size - position))) {
        frontend::fail(frontend::MSG_WRITE_FAILED, shown, out.kind);
    }
    // Data the map does not use is still the entry's.
    skip_data_blocks(archive, header.data_size - taken);
}

// Whether the last component of `path` is ".": a link there would name a
// directory, the one the components before it name.
bool ends_in_dot(const char* name) {
    std::size_t length = std::strlen(name);
    while (length > 0 && is_separator(name[length - 1])) --length;
    return length > 0 && name[length - 1] == '.' &&
           (length == 1 || is_separator(name[length - 2]));
}

void restore_link(platform::stream* archive, const entry_header& header,
                  platform::name_encoding encoding, platform::output_kind kind) {
    const platform::name_encoding target_encoding =
        header.link_name_is_utf8 ? platform::name_encoding::utf8
                                 : platform::name_encoding::native;
    if (header.kind == entry_kind::hard_link) {
        // The target is an entry name like any other.
        const char* target = header.link_name + root_length(header.link_name);
        if (climbs_out(target)) frontend::fail(frontend::MSG_UNSAFE_PATH, shown, kind);
        // A second name of a link still to be made is a link of the same
        // text, as a hard link to a link is (read from its own directory).
        pending_target waiting;
        if (*target != '\0' && find_pending_link(target, target_encoding, &waiting)) {
            if (!add_pending_link(path, encoding, waiting.text, waiting.encoding)) {
                report_link_failed(path, encoding);
            }
        } else if (*target == '\0' ||
                   !platform::make_hard_link(target, target_encoding, path, encoding)) {
            frontend::fail(frontend::MSG_CREATE_FAILED, shown, kind);
        }
    } else if (ends_in_dot(path) ||
               !add_pending_link(path, encoding, header.link_name, target_encoding)) {
        // Made as stored, wherever it leads, after every other entry.
        report_link_failed(path, encoding);
    }
    skip_data_blocks(archive, header.data_size);
}

void restore_entry(platform::stream* archive, block& buffer,
                   entry_header& header) {
    // Messages name the DOS form; the host is given the archive's own "/"
    // form, so a backslash inside a name (or the 0x5C second byte of a
    // Shift_JIS character) never becomes a separator.
    std::memcpy(shown, header.name, header.name_size + 1);
    const bool slash = convert_entry_path(shown);
    const bool directory = slash && header.kind == entry_kind::ordinary;

    const std::size_t root = root_length(header.name);
    std::size_t length = header.name_size - root;
    std::memcpy(path, header.name + root, length + 1);
    if (slash && length > 0) path[--length] = '\0';

    const platform::output_kind kind = output_kind_of(header);
    const platform::name_encoding encoding = encoding_of(header);

    if (climbs_out(path)) frontend::fail(frontend::MSG_UNSAFE_PATH, shown, kind);

    // A link waiting under the name gives way to the entry; below one, the
    // entry would be written through the link once it is made: refused as
    // a directory, a link or a file that cannot be made there.
    if (length > 0 && meet_pending_links(path, encoding) == pending_meeting::below) {
        if (directory) return;
        if (header.kind == entry_kind::symbolic_link) {
            report_link_failed(path, encoding);
            skip_data_blocks(archive, header.data_size);
            return;
        }
        frontend::fail(frontend::MSG_CREATE_FAILED, shown, kind);
    }

    if (directory) {
        // Its outcome plays no part, and a directory entry has no data: the
        // next block is the next header candidate.
        if (length > 0) platform::make_directory(path, encoding, meta_of(header));
        return;
    }
    if (length == 0) {
        // Nothing but a drive prefix or separators: nothing to create.
        skip_data_blocks(archive, header.data_size);
        return;
    }
    if (header.kind == entry_kind::hard_link ||
        header.kind == entry_kind::symbolic_link) {
        restore_link(archive, header, encoding, kind);
        return;
    }

    std::int64_t taken = 0;
    if (header.kind == entry_kind::sparse) {
        // A map that lies is refused before anything is made.
        if (header.sparse == sparse_form::pax_1_0) {
            taken = read_sparse_map_lines(archive, buffer, header.data_size);
        }
        if (header.sparse == sparse_form::unknown ||
            !sparse_map_fits(header.size, header.data_size - taken)) {
            frontend::fail(frontend::MSG_READ_ERROR);
        }
    }

    const output_file out{platform::create_file(path, encoding, meta_of(header)), kind};
    if (out.stream == nullptr) frontend::fail(frontend::MSG_CREATE_FAILED, shown, kind);
    if (header.kind == entry_kind::sparse) {
        write_sparse_data(archive, buffer, header, taken, out);
    } else {
        write_plain_data(archive, buffer, header, out);
    }
    close_or_fail(out);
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
    start_pending_links();
    frontend::set_closing_step([] { make_pending_links(); });
    walk_archive(archive_name, restore_entry);
    frontend::set_closing_step(nullptr);
    if (!make_pending_links()) platform::end_run(1);
}

}  // namespace archive
