// Finding each entry's header and what its extended headers say of it.
#include "archive/tar_reader.h"

#include <cstring>

#include "common/name_encoding.h"

namespace archive {

namespace {

// A V7 writer's header: no magic at all, and a checksum that matches.
bool is_v7_header(const block& b) {
    return has_no_magic(b.bytes) && checksum_matches(b.bytes);
}

// The entry's name: a pax path, else a GNU long name, else the header's own
// (with its ustar prefix when `role` says it has one).
void set_entry_name(tar_reader& reader, block_role role) {
    const extended_values& pending = reader.pending;
    entry_header& entry = reader.entry;
    entry.name_is_utf8 = false;
    if (pending.path != nullptr) {
        // A pax path wins over a GNU long name, whichever came first.
        entry.name = pending.path;
        entry.name_size = pending.path_size;
        entry.name_is_utf8 = pending.path_is_utf8;
    } else if (pending.long_name != nullptr) {
        entry.name = pending.long_name;
        entry.name_size = pending.long_name_size;
    } else {
        char* out = reader.own_name;
        if (role == block_role::prefixed) {
            const unsigned char* prefix = reader.buffer.bytes + prefix_offset;
            const std::size_t length = bounded_length(prefix, prefix_length);
            std::memcpy(out, prefix, length);
            out += length;
            *out++ = '/';
        }
        const unsigned char* name = reader.buffer.bytes + name_offset;
        const std::size_t length = bounded_length(name, name_length);
        std::memcpy(out, name, length);
        out += length;
        *out = '\0';
        entry.name = reader.own_name;
        entry.name_size = static_cast<std::size_t>(out - reader.own_name);
    }
}

// The link name a link entry's headers give: a pax linkpath, else a GNU
// long link name, else the header's own field.
void set_entry_link_name(tar_reader& reader) {
    const extended_values& pending = reader.pending;
    entry_header& entry = reader.entry;
    entry.link_name_is_utf8 = false;
    if (pending.link_path != nullptr) {
        entry.link_name = pending.link_path;
        entry.link_name_size = pending.link_path_size;
        entry.link_name_is_utf8 = pending.link_path_is_utf8;
    } else if (pending.long_link != nullptr) {
        entry.link_name = pending.long_link;
        entry.link_name_size = pending.long_link_size;
    } else {
        const unsigned char* field = reader.buffer.bytes + link_name_offset;
        const std::size_t length = bounded_length(field, link_name_length);
        std::memcpy(reader.own_link_name, field, length);
        reader.own_link_name[length] = '\0';
        entry.link_name = reader.own_link_name;
        entry.link_name_size = length;
    }
}

// The entry's type from its type flag (a writer's header only) or from the
// sparse records before it. A sparse entry's real size, and the name
// GNU.sparse.name gives, then take the place of the size and name set
// before; the old GNU header starts the sparse map.
void set_type_sparse_size_and_name(tar_reader& reader) {
    const block& buffer = reader.buffer;
    const extended_values& pending = reader.pending;
    entry_header& entry = reader.entry;
    entry.type = entry_type::ordinary;
    entry.sparse = sparse_form::none;
    entry.sparse_extended = false;
    const unsigned char type = buffer.bytes[typeflag_offset];
    // A V7 writer's header has no magic, but its checksum matches; of its
    // kinds only the links mean more than a file (and GNU's volume label,
    // which GNU tar writes so).
    if ((type == '1' || type == '2') && (is_writers_header(buffer) || is_v7_header(buffer))) {
        entry.type = type == '1' ? entry_type::hard_link : entry_type::symbolic_link;
        set_entry_link_name(reader);
        // A hard link names a file restored before: its header carries no
        // data (old writers put the target's size in it), unless a pax
        // size record says it does. Its line shows the 0, as other tools'.
        if (type == '1' && !pending.has_size) entry.size = entry.data_size = 0;
        return;
    }
    if (((type == 'A' || type == 'X' || type == 'M' || type == '3' || type == '4' ||
          type == '6' || type == 'D') &&
         is_writers_header(buffer)) ||
        (type == 'V' && (is_writers_header(buffer) || is_v7_header(buffer)))) {
        entry.type = type == 'D'   ? entry_type::dumpdir
                     : type == 'V' || type == 'A' || type == 'X' ? entry_type::not_entry
                                                                 : entry_type::not_restored;
        return;
    }
    if (type == 'S' && is_writers_header(buffer, true)) {
        // GNU's own header: the map starts in it, whatever records came before.
        entry.type = entry_type::sparse;
        entry.sparse = sparse_form::old_gnu;
        clear_sparse_map(reader.sparse);
        add_old_gnu_entries(reader.sparse, buffer.bytes + old_gnu_map_offset,
                            old_gnu_map_entries);
        entry.sparse_extended = buffer.bytes[old_gnu_extended_offset] != 0;
        entry.size = scan_number_field(buffer.bytes + old_gnu_real_size_offset,
                                       old_gnu_real_size_length);
        return;
    }
    entry.sparse = sparse_form_of(pending);
    if (entry.sparse == sparse_form::none) return;
    entry.type = entry_type::sparse;
    // The 1.0 map is in the data alone.
    if (entry.sparse == sparse_form::pax_1_0) clear_sparse_map(reader.sparse);
    else if (pending.sparse_offset_pending) spoil_sparse_map(reader.sparse);
    if (pending.has_sparse_size) entry.size = pending.sparse_size;
    if (pending.sparse_name != nullptr) {
        entry.name = pending.sparse_name;
        entry.name_size = pending.sparse_name_size;
        entry.name_is_utf8 = pending.sparse_name_is_utf8;
    }
}

bool is_zero_block(const block& b) {
    for (unsigned char byte : b.bytes) {
        if (byte != 0) return false;
    }
    return true;
}

// Whether a block that is no writer's header reads as a header of the old
// form (V7 and the hand-made headers the old reading has always taken): a
// name that is not empty with only NULs behind it in its field, and size
// and time fields that hold numbers. Text, executables, cpio's octal
// headers and the other kinds of file fail this at once.
bool reads_as_old_header(const block& b) {
    const unsigned char* name = b.bytes + name_offset;
    const std::size_t length = bounded_length(name, name_length);
    for (std::size_t i = length; i < name_length; ++i) {
        if (name[i] != 0) return false;
    }
    return length > 0 && holds_number_field(b.bytes + size_offset, size_length) &&
           holds_number_field(b.bytes + mtime_offset, mtime_length);
}

}  // namespace

void start_reading(tar_reader& reader, platform::stream* archive) {
    reader.archive = archive;
    reader.pending = extended_values{};
    reader.names_seen = {};
    clear_sparse_map(reader.sparse);
    reader.header_seen = false;
    reader.zero_blocks = 0;
    reader.past_end_marker = false;
}

header_result read_entry_header(tar_reader& reader, fault* error) {
    block& buffer = reader.buffer;
    reader.pending = extended_values{};
    clear_sparse_map(reader.sparse);
    block_role role;
    // Whole zero blocks read before the next header: a compressed stream
    // that stops at bytes starting no member ends the archive only behind
    // its end marker (two of them), and is a read error anywhere else.
    unsigned zero_blocks = 0;
    for (;;) {
        const std::size_t got = platform::read(reader.archive, buffer.bytes, block_size);
        if (got < block_size) {
            // A partial last block is dropped without a word, even one that
            // is all there is: a header cut short.
            if (platform::at_end(reader.archive)) return header_result::end_of_archive;
            if (zero_blocks >= 2 && platform::stopped_at_trailing_bytes(reader.archive)) {
                return header_result::end_of_archive;
            }
            *error = fault::read_error;
            return header_result::failed;
        }
        // Zero blocks pad the end of an archive; reading goes on behind them.
        // A writer's header may still begin with a 0: a name that fits the
        // prefix field alone leaves the name field empty.
        role = role_of(buffer);
        if (buffer.bytes[0] == 0 && role == block_role::plain) {
            const bool zero = is_zero_block(buffer);
            if (zero && zero_blocks < 2) ++zero_blocks;
            if (!reader.header_seen) continue;
            if (!zero) reader.zero_blocks = 0;
            else if (++reader.zero_blocks >= 2) reader.past_end_marker = true;
            continue;
        }
        // Only the first header and one behind the end marker are asked
        // whether a writer made them: the checksum costs a pass over the block.
        if (reader.past_end_marker || !reader.header_seen) {
            const bool writers = role != block_role::plain || is_writers_header(buffer) ||
                                 is_v7_header(buffer);
            if (reader.past_end_marker && !writers) return header_result::end_of_archive;
            // Any block whose checksum matches is some writer's header.
            if (!reader.header_seen && !writers && !checksum_matches(buffer.bytes) &&
                !reads_as_old_header(buffer)) {
                *error = fault::not_tar;
                return header_result::failed;
            }
            reader.past_end_marker = false;
        }
        reader.header_seen = true;
        reader.zero_blocks = 0;
        if (!is_extended(role)) break;
        if (const fault f = read_extended_header_into_pending(reader, role);
            f != fault::none) {
            *error = f;
            return header_result::failed;
        }
    }
    entry_header& entry = reader.entry;
    scan_header_numbers(buffer, entry);
    set_entry_name(reader, role);
    if (reader.pending.has_size) entry.size = reader.pending.size;
    if (reader.pending.has_mtime) entry.mtime = reader.pending.mtime;
    entry.data_size = entry.size;
    entry.link_name = "";
    entry.link_name_size = 0;
    entry.link_name_is_utf8 = false;
    entry.has_mode = scan_mode_field(buffer.bytes + mode_offset, mode_length, entry.mode);
    entry.layout_lost = reader.pending.layout_lost;
    set_type_sparse_size_and_name(reader);
    // The one place a name's encoding is decided, in the archive's order:
    // the name, then its link's target.
    entry.name_encoding = platform::read_name_encoding(
        reader.names_seen, entry.name, entry.name_size, entry.name_is_utf8);
    entry.link_name_encoding = platform::read_name_encoding(
        reader.names_seen, entry.link_name, entry.link_name_size,
        entry.link_name_is_utf8);
    return header_result::found;
}

fault read_sparse_extension_blocks(tar_reader& reader) {
    if (!reader.entry.sparse_extended) return fault::none;
    do {
        if (const fault f = read_data_block(reader.archive, &reader.buffer); f != fault::none) {
            return f;
        }
        add_old_gnu_entries(reader.sparse, reader.buffer.bytes, old_gnu_extension_entries);
    } while (reader.buffer.bytes[old_gnu_extension_flag_offset] != 0);
    return fault::none;
}

}  // namespace archive
