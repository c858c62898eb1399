// The map of a sparse entry: which runs of the file its data holds, in
// whichever form the writer stored it, and checking it before anything is
// written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/entry_header.h"
#include "platform/platform.h"

namespace archive {

// `size` bytes of the file at `offset`; everything between the runs, and
// after the last one up to the real size, is a hole.
struct sparse_run {
    std::int64_t offset;
    std::int64_t size;
};

// The most runs a map may have: as many as 1 MiB of map text holds at four
// bytes a run ("0,1,"), the bound of every extended header. The store is
// static; pages a map does not reach are never touched.
constexpr std::size_t sparse_run_limit = 256 * 1024;

// The entry's map so far. Cleared before each entry's headers are read.
void clear_sparse_map();

// A map that does not read as one: malformed, cut, or too long.
void spoil_sparse_map();

// Adds one run; past sparse_run_limit the map is spoilt.
void add_sparse_run(std::int64_t offset, std::int64_t size);

// Adds the runs of a GNU.sparse.map value: decimal numbers separated by
// commas, offset and size in turn.
void add_sparse_map_text(const unsigned char* text, std::size_t length);

// Adds `count` old GNU entries of 24 bytes each. An entry whose offset
// field begins with a NUL ends the map; entries after it play no part.
void add_old_gnu_entries(const unsigned char* entries, std::size_t count);

// A strict decimal number (digits only, below 2^63), as the maps hold them.
bool parse_map_number(const unsigned char* text, std::size_t length,
                      std::int64_t& value);

// Reads the 1.0 map at the start of an entry's `data_size` bytes of data:
// a line with the number of runs, then a line for each offset and size,
// padded to a whole block. Returns the bytes of data it took; a map that is
// malformed or runs past the data ends the run with MSG_READ_ERROR.
std::int64_t read_sparse_map_lines(platform::stream* archive, block& buffer,
                                   std::int64_t data_size);

// True when the map reads, its runs come in order without overlapping, each
// lies within `real_size`, and together they hold no more than `data_size`
// bytes.
bool sparse_map_fits(std::int64_t real_size, std::int64_t data_size);

const sparse_run* sparse_runs();
std::size_t sparse_run_count();

}  // namespace archive
