// The x command: restores each entry below the current directory.
#include <cstring>

#include "archive/commands.h"
#include "archive/entry_header.h"
#include "archive/extended_header.h"
#include "archive/pending_links.h"
#include "archive/sparse.h"
#include "archive/tar_reader.h"

namespace archive {

namespace {

bool is_separator(char c) { return archive::is_separator(c, platform::path_separators); }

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

// The two forms of the entry's name, which the restore keeps while it
// reads the entry's data: the walk gives it one, in static storage, as a
// name may be up to 1 MiB.
struct restore_names {
    char shown[extended_data_limit + 1];  // the DOS form, for messages
    char path[extended_data_limit + 1];   // the "/" form the host is given
    platform::output_kind shown_as;       // how the name's bytes are read
    notice_sink notify;                   // links that cannot be made
};

failure named(const restore_names& names, fault what) {
    return failure{what, names.shown, names.shown_as};
}

// What the entry's header says of the file beyond its name and data.
platform::entry_meta meta_of(const entry_header& header) {
    platform::entry_meta meta;
    meta.has_mode = header.has_mode;
    meta.mode = header.mode;
    meta.has_mtime = true;
    meta.mtime = header.mtime;
    return meta;
}

fault write_all(platform::stream* out, const unsigned char* bytes, std::size_t count) {
    return platform::write(out, bytes, count) < count ? fault::write_failed : fault::none;
}

// A plain file: its data as it stands. A fault of the archive or of the
// file, whichever comes first.
fault write_plain_data(tar_reader& reader, platform::stream* out) {
    block& buffer = reader.buffer;
    for (std::int64_t remaining = reader.entry.data_size; remaining > 0;
         remaining -= static_cast<std::int64_t>(block_size)) {
        if (const fault f = read_data_block(reader.archive, &buffer); f != fault::none) {
            return f;
        }
        const std::size_t wanted =
            remaining < static_cast<std::int64_t>(block_size)
                ? static_cast<std::size_t>(remaining)
                : block_size;
        if (const fault f = write_all(out, buffer.bytes, wanted); f != fault::none) return f;
    }
    return fault::none;
}

// A sparse file: each extent from the data, holes between them and up to
// the real size. The map was checked against both before the file was made.
// `taken` bytes of data (the 1.0 map) are read already.
fault write_sparse_data(tar_reader& reader, std::int64_t taken, platform::stream* out) {
    block& buffer = reader.buffer;
    const entry_header& header = reader.entry;
    const sparse_map& map = reader.sparse;
    std::int64_t position = 0;           // in the file
    std::size_t in_block = block_size;   // bytes of `buffer` used
    for (std::size_t i = 0; i < map.count; ++i) {
        const sparse_extent& extent = map.extents[i];
        if (extent.offset > position &&
            !platform::write_hole(out, static_cast<std::uint64_t>(extent.offset - position))) {
            return fault::write_failed;
        }
        position = extent.offset;
        for (std::int64_t left = extent.size; left > 0;) {
            if (in_block == block_size) {
                if (const fault f = read_data_block(reader.archive, &buffer);
                    f != fault::none) {
                    return f;
                }
                taken += static_cast<std::int64_t>(block_size);
                in_block = 0;
            }
            std::size_t piece = block_size - in_block;
            if (left < static_cast<std::int64_t>(piece)) {
                piece = static_cast<std::size_t>(left);
            }
            if (const fault f = write_all(out, buffer.bytes + in_block, piece);
                f != fault::none) {
                return f;
            }
            in_block += piece;
            left -= static_cast<std::int64_t>(piece);
        }
        position += extent.size;
    }
    if (header.size > position &&
        !platform::write_hole(out, static_cast<std::uint64_t>(header.size - position))) {
        return fault::write_failed;
    }
    // Data the map does not use is still the entry's.
    return skip_data_blocks(reader.archive, header.data_size - taken);
}

// Whether the last component of `path` is ".": a link there would name a
// directory, the one the components before it name.
bool ends_in_dot(const char* name) {
    std::size_t length = std::strlen(name);
    while (length > 0 && is_separator(name[length - 1])) --length;
    return length > 0 && name[length - 1] == '.' &&
           (length == 1 || is_separator(name[length - 2]));
}

failure restore_link(tar_reader& reader, const restore_names& names,
                     platform::name_encoding encoding) {
    const entry_header& header = reader.entry;
    const platform::name_encoding target_encoding = header.link_name_encoding;
    if (header.type == entry_type::hard_link) {
        // The target is an entry name like any other.
        const char* target = header.link_name + root_length(header.link_name);
        if (climbs_out(target, platform::path_separators)) {
            return named(names, fault::unsafe_path);
        }
        // A second name of a link still to be made is a link of the same
        // text, as a hard link to a link is (read from its own directory).
        pending_target waiting;
        if (*target != '\0' && find_pending_link(target, target_encoding, &waiting)) {
            if (!add_pending_link(names.path, encoding, waiting.text, waiting.encoding)) {
                names.notify(link_not_made(names.path, encoding));
            }
        } else if (*target == '\0' ||
                   !platform::make_hard_link(target, target_encoding, names.path, encoding)) {
            return named(names, fault::create_failed);
        }
    } else if (ends_in_dot(names.path) ||
               !add_pending_link(names.path, encoding, header.link_name, target_encoding)) {
        // Made as stored, wherever it leads, after every other entry.
        names.notify(link_not_made(names.path, encoding));
    }
    return failure_of(skip_data_blocks(reader.archive, header.data_size));
}

// A fault of the archive's data is the archive's (no name); one of the
// output file names the entry.
failure of_data(const restore_names& names, fault what) {
    if (what == fault::write_failed) return named(names, what);
    return failure_of(what);
}

failure restore_entry(tar_reader& reader, void* context) {
    restore_names& names = *static_cast<restore_names*>(context);
    const entry_header& header = reader.entry;
    // Messages name the DOS form; the host is given the archive's own "/"
    // form, so a backslash inside a name (or the 0x5C second byte of a
    // Shift_JIS character) never becomes a separator.
    std::memcpy(names.shown, header.name, header.name_size + 1);
    const bool slash = convert_entry_path(names.shown);
    const bool directory =
        header.type == entry_type::dumpdir || (slash && header.type == entry_type::ordinary);

    const std::size_t root = root_length(header.name);
    std::size_t length = header.name_size - root;
    std::memcpy(names.path, header.name + root, length + 1);
    if (slash && length > 0) names.path[--length] = '\0';

    names.shown_as = output_kind_of(header);
    const platform::name_encoding encoding = encoding_of(header);

    // Its data cannot be told from what follows: nothing of it is written,
    // neither as it is stored nor under the stored name.
    if (header.layout_lost) return failure_of(fault::read_error);
    // Nothing is made of it, so its name plays no part either.
    if (header.type == entry_type::not_restored) {
        return failure_of(skip_data_blocks(reader.archive, header.data_size));
    }
    if (climbs_out(names.path, platform::path_separators)) {
        return named(names, fault::unsafe_path);
    }

    // A link waiting under the name gives way to the entry; below one, the
    // entry would be written through the link once it is made: refused as
    // a directory, a link or a file that cannot be made there.
    if (length > 0 && meet_pending_links(names.path, encoding) == pending_meeting::below) {
        if (directory) return no_failure;
        if (header.type == entry_type::symbolic_link) {
            names.notify(link_not_made(names.path, encoding));
            return failure_of(skip_data_blocks(reader.archive, header.data_size));
        }
        return named(names, fault::create_failed);
    }

    if (directory) {
        // Its outcome plays no part, and a directory entry has no data: the
        // next block is the next header candidate. A dumpdir's data (the
        // names it held) is passed over.
        if (length > 0) platform::make_directory(names.path, encoding, meta_of(header));
        if (header.type == entry_type::dumpdir) {
            return failure_of(skip_data_blocks(reader.archive, header.data_size));
        }
        return no_failure;
    }
    if (length == 0) {
        // Nothing but a drive prefix or separators: nothing to create.
        return failure_of(skip_data_blocks(reader.archive, header.data_size));
    }
    if (header.type == entry_type::hard_link || header.type == entry_type::symbolic_link) {
        return restore_link(reader, names, encoding);
    }

    std::int64_t taken = 0;
    if (header.type == entry_type::sparse) {
        // A map that lies is refused before anything is made.
        if (header.sparse == sparse_form::pax_1_0) {
            if (const fault f = read_sparse_map_lines(reader.archive, reader.buffer,
                                                      header.data_size, reader.sparse,
                                                      &taken);
                f != fault::none) {
                return failure_of(f);
            }
        }
        if (header.sparse == sparse_form::unknown ||
            !sparse_map_fits(reader.sparse, header.size, header.data_size - taken)) {
            return failure_of(fault::read_error);
        }
    }

    platform::stream* const out =
        platform::create_file(names.path, encoding, meta_of(header));
    if (out == nullptr) return named(names, fault::create_failed);
    const fault written = header.type == entry_type::sparse
                              ? write_sparse_data(reader, taken, out)
                              : write_plain_data(reader, out);
    if (written != fault::none) return of_data(names, written);
    if (!platform::close(out)) return named(names, fault::close_failed);
    return no_failure;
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

failure extract_archive(const char* archive_name, notice_sink notify) {
    static restore_names names;
    names.notify = notify;
    start_pending_links();
    return walk_archive(archive_name, restore_entry, &names);
}

void finish_extraction(notice_sink notify) { make_pending_links(notify); }

}  // namespace archive
