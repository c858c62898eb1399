// The links that wait for the end of the run: their names and targets in
// one pool, in the order the archive gave them, and a hash table over their
// names so that each entry's name and every name above it is looked up at
// the cost of reading the name once.
#include "archive/pending_links.h"

#include <cstdint>
#include <cstring>
#include <functional>

#include "archive/extended_header.h"
#include "archive/entry_header.h"

namespace archive {

namespace {

// A host's form of a name may be a few times its bytes (UTF-8 for one
// byte of half-width katakana takes three).
static_assert(pending_bytes_limit >= 5 * (extended_data_limit + 1),
              "the pool holds a link of the longest name, target and form");

// One waiting link: its name ("/" form, as the host is given it), a NUL,
// its target, a NUL, and where the host keeps the name in other bytes, that
// form and a NUL, at `offset` in the pool.
struct link_record {
    std::uint64_t hash;  // of the form's components
    std::uint32_t offset;
    std::uint32_t name_size;
    std::uint32_t target_size;
    std::uint32_t form_size;  // 0: the form is the name itself
    platform::name_encoding name_encoding;
    platform::name_encoding target_encoding;
    bool live;  // false once a later entry of its name took its place
};

char pool[pending_bytes_limit];
std::size_t pool_used = 0;
std::size_t pool_dead = 0;  // bytes of records no longer live
link_record records[pending_link_limit];
std::size_t record_count = 0;
std::size_t dead_records = 0;
std::size_t live_links = 0;

// Open addressing with linear probing: a slot holds a record's index + 1,
// 0 when free, `gone` where a record was dropped. The table in use is the
// first `table_size` slots, a power of two kept at least twice the slots in
// use, so that few pages are touched by an archive of few links.
constexpr std::size_t slot_limit = 4 * pending_link_limit;
constexpr std::uint32_t gone = 0xFFFFFFFFu;
std::uint32_t slots[slot_limit];
std::size_t table_size = 0;
std::size_t slots_used = 0;  // live and gone

// Seeded from where the run's memory lies (address-space randomisation), so
// that no archive can be made in advance to pile its names into one chain.
std::uint64_t seed = 0;

std::uint64_t mixed(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBu;
    x ^= x >> 31;
    return x;
}

constexpr std::uint64_t fnv_prime = 0x100000001B3u;

std::uint64_t add_byte(std::uint64_t h, unsigned char c) { return (h ^ c) * fnv_prime; }

bool is_separator(char c) {
    return c != '\0' && std::strchr(platform::path_separators, c) != nullptr;
}

// The components of [p, end), empty and "." ones passed over.
struct components {
    const char* p;
    const char* end;
    const char* from = nullptr;  // the current one
    const char* to = nullptr;

    bool next() {
        for (;;) {
            while (p < end && is_separator(*p)) ++p;
            if (p == end) return false;
            from = p;
            while (p < end && !is_separator(*p)) ++p;
            to = p;
            if (!(to - from == 1 && *from == '.')) return true;
        }
    }
};

// The hash of a name so far, with one more component.
std::uint64_t add_component(std::uint64_t h, bool first, const char* from, const char* to) {
    if (!first) h = add_byte(h, '/');
    for (const char* c = from; c < to; ++c) h = add_byte(h, static_cast<unsigned char>(*c));
    return h;
}

std::uint64_t hash_of(const char* name, std::size_t size) {
    components c{name, name + size};
    std::uint64_t h = seed;
    for (bool first = true; c.next(); first = false) h = add_component(h, first, c.from, c.to);
    return mixed(h);
}

// Whether the two names have the same components.
bool same_name(const char* a, std::size_t a_size, const char* b, std::size_t b_size) {
    components x{a, a + a_size};
    components y{b, b + b_size};
    for (;;) {
        const bool more_x = x.next();
        const bool more_y = y.next();
        if (more_x != more_y) return false;
        if (!more_x) return true;
        if (x.to - x.from != y.to - y.from ||
            std::memcmp(x.from, y.from, static_cast<std::size_t>(x.to - x.from)) != 0) {
            return false;
        }
    }
}

const char* name_of(const link_record& r) { return pool + r.offset; }
const char* target_of(const link_record& r) { return pool + r.offset + r.name_size + 1; }
const char* form_of(const link_record& r) {
    return r.form_size == 0 ? name_of(r) : target_of(r) + r.target_size + 1;
}
std::size_t form_size_of(const link_record& r) {
    return r.form_size == 0 ? r.name_size : r.form_size;
}
std::size_t bytes_of(const link_record& r) {
    return r.name_size + 1 + r.target_size + 1 + (r.form_size == 0 ? 0 : r.form_size + 1);
}

// The slot of the live record named [name, name + size) with `hash`, or
// table_size when none is.
std::size_t slot_of(std::uint64_t hash, const char* name, std::size_t size) {
    if (table_size == 0) return 0;
    const std::size_t mask = table_size - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots[i];
        if (s == 0) return table_size;
        if (s == gone) continue;
        const link_record& r = records[s - 1];
        if (r.hash == hash && same_name(form_of(r), form_size_of(r), name, size)) return i;
    }
}

void put_in_table(std::size_t index) {
    const std::size_t mask = table_size - 1;
    std::size_t i = static_cast<std::size_t>(records[index].hash) & mask;
    while (slots[i] != 0 && slots[i] != gone) i = (i + 1) & mask;
    if (slots[i] == 0) ++slots_used;
    slots[i] = static_cast<std::uint32_t>(index + 1);
}

// A table of at least four slots a live link, the gone ones cleared.
void rebuild_table(std::size_t links) {
    std::size_t size = 1024;
    while (size < 4 * links && size < slot_limit) size *= 2;
    table_size = size;
    std::memset(slots, 0, size * sizeof slots[0]);
    slots_used = 0;
    for (std::size_t i = 0; i < record_count; ++i) {
        if (records[i].live) put_in_table(i);
    }
}

// Moves the live records together, in their order. Done only when at least
// half of the records or of the bytes are dead, so that the bytes moved are
// never more than twice those the archive gave.
void compact() {
    std::size_t kept = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < record_count; ++i) {
        link_record r = records[i];
        if (!r.live) continue;
        const std::size_t size = bytes_of(r);
        std::memmove(pool + used, pool + r.offset, size);
        r.offset = static_cast<std::uint32_t>(used);
        records[kept++] = r;
        used += size;
    }
    record_count = kept;
    pool_used = used;
    dead_records = 0;
    pool_dead = 0;
    rebuild_table(live_links);
}

void drop(std::size_t slot) {
    link_record& r = records[slots[slot] - 1];
    r.live = false;
    pool_dead += bytes_of(r);
    ++dead_records;
    --live_links;
    slots[slot] = gone;
}

// A link's target copied out of the pool while the pool is compacted.
char moved_target[extended_data_limit + 1];

// The form messages show: "/" turned into "\".
char shown[extended_data_limit + 1];

}  // namespace

void start_pending_links() {
    int here = 0;
    seed = mixed(reinterpret_cast<std::uintptr_t>(&pool) ^
                 (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here)) << 1));
    pool_used = pool_dead = 0;
    record_count = dead_records = live_links = 0;
    table_size = slots_used = 0;
}

pending_meeting meet_pending_links(const char* name, platform::name_encoding encoding) {
    if (live_links == 0) return pending_meeting::clear;
    const char* path = platform::name_form(name, encoding);
    const std::size_t size = std::strlen(path);
    components c{path, path + size};
    std::uint64_t h = seed;
    bool more = c.next();
    for (bool first = true; more; first = false) {
        h = add_component(h, first, c.from, c.to);
        const char* end = c.to;
        more = c.next();
        const std::size_t slot =
            slot_of(mixed(h), path, static_cast<std::size_t>(end - path));
        if (slot == table_size) continue;
        if (more) return pending_meeting::below;
        drop(slot);
    }
    return pending_meeting::clear;
}

bool find_pending_link(const char* name, platform::name_encoding encoding,
                       pending_target* found) {
    if (live_links == 0) return false;
    const char* path = platform::name_form(name, encoding);
    const std::size_t size = std::strlen(path);
    const std::size_t slot = slot_of(hash_of(path, size), path, size);
    if (slot == table_size) return false;
    const link_record& r = records[slots[slot] - 1];
    found->text = target_of(r);
    found->encoding = r.target_encoding;
    return true;
}

bool add_pending_link(const char* path, platform::name_encoding encoding,
                      const char* target, platform::name_encoding target_encoding) {
    const std::size_t name_size = std::strlen(path);
    std::size_t target_size = std::strlen(target);
    const char* form = platform::name_form(path, encoding);
    const std::size_t form_size = form == path ? 0 : std::strlen(form);
    const std::size_t size =
        name_size + 1 + target_size + 1 + (form_size == 0 ? 0 : form_size + 1);
    if (size > pending_bytes_limit) return false;
    auto fits = [&] {
        return record_count < pending_link_limit && pool_used + size <= pending_bytes_limit;
    };
    if (!fits() && (2 * dead_records >= record_count || 2 * pool_dead >= pool_used)) {
        // std::less orders pointers into different objects too.
        const std::less<const char*> before;
        if (!before(target, pool) && before(target, pool + pending_bytes_limit)) {
            if (target_size > extended_data_limit) return false;
            std::memcpy(moved_target, target, target_size + 1);
            target = moved_target;
        }
        compact();
    }
    if (!fits()) return false;
    if ((slots_used + 1) * 2 > table_size) rebuild_table(live_links + 1);

    link_record& r = records[record_count];
    r.hash = form_size == 0 ? hash_of(path, name_size) : hash_of(form, form_size);
    r.offset = static_cast<std::uint32_t>(pool_used);
    r.name_size = static_cast<std::uint32_t>(name_size);
    r.target_size = static_cast<std::uint32_t>(target_size);
    r.form_size = static_cast<std::uint32_t>(form_size);
    r.name_encoding = encoding;
    r.target_encoding = target_encoding;
    r.live = true;
    // The target may lie in the pool itself (a hard link to a waiting
    // link), before the bytes written here.
    std::memmove(pool + pool_used + name_size + 1, target, target_size + 1);
    std::memcpy(pool + pool_used, path, name_size + 1);
    if (form_size != 0) {
        std::memcpy(pool + pool_used + name_size + 1 + target_size + 1, form, form_size + 1);
    }
    pool_used += size;
    put_in_table(record_count);
    ++record_count;
    ++live_links;
    return true;
}

failure link_not_made(const char* path, platform::name_encoding encoding) {
    std::size_t i = 0;
    for (; path[i] != '\0' && i < extended_data_limit; ++i) {
        shown[i] = path[i] == '/' ? '\\' : path[i];
    }
    shown[i] = '\0';
    return failure{fault::link_failed, shown, output_kind_for(encoding)};
}

void make_pending_links(notice_sink notify) {
    for (std::size_t i = 0; i < record_count; ++i) {
        const link_record& r = records[i];
        if (!r.live) continue;
        if (!platform::make_symbolic_link(target_of(r), r.target_encoding, name_of(r),
                                          r.name_encoding)) {
            notify(link_not_made(name_of(r), r.name_encoding));
        }
    }
    start_pending_links();
}

}  // namespace archive
