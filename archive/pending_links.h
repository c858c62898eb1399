// Symbolic links are made after every other entry of the run, as GNU tar
// delays them: a target that comes later in the archive exists by then
// (a host that cannot make links copies it or makes a junction to it), and
// no entry is ever written through a link the run made, whatever the link
// leads to. Until then a link waits here, in a store of fixed size.
#pragma once

#include <cstddef>

#include "archive/failure.h"
#include "platform/platform.h"

namespace archive {

// The store holds this many links and this many bytes of their names and
// targets, at least one link of the longest name and target; pages it does
// not reach are never touched.
constexpr std::size_t pending_link_limit = 256 * 1024;
constexpr std::size_t pending_bytes_limit = 16 * 1024 * 1024;

// Forgets every link: as a run of x starts.
void start_pending_links();

// What an entry's name meets among the waiting links. Names are compared in
// the form the host keeps them (platform::name_form) by their components
// (empty and "." ones dropped), split as the host splits them.
enum class pending_meeting {
    clear,  // nothing in the way; a link waiting under the very name has
            // given way to the entry (the last entry of a name wins)
    below,  // the name lies below a waiting link's: the entry would go
            // through the link once it is made
};
pending_meeting meet_pending_links(const char* path, platform::name_encoding encoding);

// The target of the link waiting under `path`, or null. It stays valid
// until the store next changes.
struct pending_target {
    const char* text;
    platform::name_encoding encoding;
};
bool find_pending_link(const char* path, platform::name_encoding encoding,
                       pending_target* found);

// Adds a link to be made under `path` (a name that met no waiting link
// first). `target` may be one that find_pending_link gave. False when the
// store has no room for it.
bool add_pending_link(const char* path, platform::name_encoding encoding,
                      const char* target, platform::name_encoding target_encoding);

// The notice that the link under `path` was not made, naming it in the
// form messages show (valid until the next call).
failure link_not_made(const char* path, platform::name_encoding encoding);

// Makes every waiting link, in the order the archive gave them, each
// through make_symbolic_link; one that cannot be made is told to `notify`
// and the rest go on. The store is empty afterwards.
void make_pending_links(notice_sink notify);

}  // namespace archive
