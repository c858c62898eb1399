// The map of a sparse entry: which extents of the file its data holds, in
// whichever form the writer stored it, and checking it before anything is
// written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/failure.h"
#include "archive/tar_format.h"
#include "platform/platform.h"

namespace archive {

// `size` bytes of the file at `offset`; everything between the extents, and
// after the last one up to the real size, is a hole.
struct sparse_extent {
    std::int64_t offset;
    std::int64_t size;
};

// The most extents a map may have: as many as 1 MiB of map text holds at
// four bytes an extent ("0,1,"), the bound of every extended header.
constexpr std::size_t sparse_extent_limit = 256 * 1024;

// One entry's map. It lives in the reader's static storage; pages a map
// does not reach are never touched.
struct sparse_map {
    sparse_extent extents[sparse_extent_limit];
    std::size_t count;
    bool spoilt;          // it does not read as a map: malformed, cut, too long
    bool old_gnu_ended;   // an old GNU entry with an empty offset was met
};

// Empties the map, before each entry's headers are read.
void clear_sparse_map(sparse_map& map);

// Marks the map as one that does not read.
void spoil_sparse_map(sparse_map& map);

// Adds one extent; past sparse_extent_limit the map is spoilt.
void add_sparse_extent(sparse_map& map, std::int64_t offset, std::int64_t size);

// Adds the extents of a GNU.sparse.map value: decimal numbers separated by
// commas, offset and size in turn.
void add_sparse_map_text(sparse_map& map, const unsigned char* text, std::size_t length);

// Adds `count` old GNU entries (old_gnu_entry_size bytes each). An entry
// whose offset field begins with a NUL ends the map; entries after it play
// no part.
void add_old_gnu_entries(sparse_map& map, const unsigned char* entries, std::size_t count);

// A strict decimal number (digits only, below 2^63), as the maps hold them.
bool parse_map_number(const unsigned char* text, std::size_t length,
                      std::int64_t& value);

// Reads the 1.0 map at the start of an entry's `data_size` bytes of data
// into `map`: a line with the number of extents, then a line for each
// offset and size, padded to a whole block. `*taken` is the bytes of data it
// read; a map that is malformed or runs past the data is a read error.
fault read_sparse_map_lines(platform::stream* archive, block& buffer,
                            std::int64_t data_size, sparse_map& map,
                            std::int64_t* taken);

// True when the map reads, its extents come in order without overlapping,
// each lies within `real_size`, and together they hold no more than
// `data_size` bytes.
bool sparse_map_fits(const sparse_map& map, std::int64_t real_size,
                     std::int64_t data_size);

}  // namespace archive
