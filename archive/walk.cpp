// The walk both commands share.
#include "archive/entry_header.h"
#include "archive/tar_reader.h"

namespace archive {

failure walk_archive(const char* archive_name, entry_action action, void* context) {
    platform::open_result opened = platform::open_result::unopenable;
    platform::stream* archive = platform::open_archive(archive_name, &opened);
    if (opened == platform::open_result::not_tar) {
        return failure{fault::not_tar, archive_name, platform::output_kind::name};
    }
    if (archive == nullptr) {
        return failure{fault::open_failed, archive_name, platform::output_kind::name};
    }
    // The archive stays open until the run ends; the host closes it. The
    // reader is trivially made: all of it lies in zeroed static storage.
    static tar_reader reader;
    start_reading(reader, archive);
    for (;;) {
        fault error = fault::none;
        const header_result result = read_entry_header(reader, &error);
        if (result == header_result::end_of_archive) return no_failure;
        if (result == header_result::failed) {
            // A file that is no tar is named as the archive.
            if (error == fault::not_tar) {
                return failure{fault::not_tar, archive_name, platform::output_kind::name};
            }
            return failure_of(error);
        }
        if (reader.entry.type == entry_type::not_entry) {
            // A volume label or a header about another entry: no line, and
            // its data is passed over.
            if (const fault f = skip_data_blocks(archive, reader.entry.data_size);
                f != fault::none) {
                return failure_of(f);
            }
            continue;
        }
        print_entry_line(reader.entry);
        if (const fault f = read_sparse_extension_blocks(reader); f != fault::none) {
            return failure_of(f);
        }
        if (const failure f = action(reader, context); f.what != fault::none) return f;
    }
}

}  // namespace archive
