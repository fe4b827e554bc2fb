// The JAM area pass: one JAM area from its opening to its status text.
//
// Messages. Every .jdx record whose header_offset is not 0xFFFFFFFF and
// points at a header that lies whole inside the .jhr behind the 1,024-byte
// base header, begins with the signature and has the deleted bit clear, is a
// message; its number is base_number + its position in the .jdx. Headers are
// reached only through the .jdx: other writers leave stale bytes between
// headers. Every other record is no message: not counted, never linked to,
// never written. Two messages whose 76 fixed bytes overlap (a damaged index)
// are both no message, as neither header can be written without changing the
// other; and the subfields of a header end at the next indexed header at the
// latest, so that no byte this pass may write is ever read as an identifier.
//
// Loading reads the .jhr through a 1 MiB window in the order of the header
// offsets, as the Squish pass reads its frames.
//
// Writing changes only the 12 bytes of reply_to, reply_first and reply_next
// of each header whose values changed, and mod_counter (+1, wrapping) in the
// base header before them; then the .jhr is flushed. The writes are ordered
// so that a pass cut short at any point leaves no chain that loops or names
// a stranger: a field that held a number and must hold another one is first
// set to 0, all such clearings are flushed, and only then are the new numbers
// written. Every state on the way is then a part of the state the pass ends
// with, in which no chain quentor wrote to loops or leaves the area.
//
// Each number is written with one store into a shared mapping of the .jhr
// (msgbase/in_place.h), so a kill leaves it old or new, never a mix of the
// two; nothing is stored at or past the end of a .jhr that shrank under the
// pass, which then ends with the write failure.
//
// The .jhr is opened read-write and locked (byte 0, as other JAM programs
// lock a base) before the .jdx is opened and read, both names are checked to
// still refer to the files held (a packer may have renamed a new base over
// the old one), and both are held to the end (msgbase/base_files.h).
#include "jam/jam_area_pass.h"

#include <string.h>

#include <algorithm>

#include "jam/jam_chains.h"
#include "jam/jam_identifiers.h"
#include "jam/jam_records.h"
#include "link/linking.h"
#include "link/reply_id.h"
#include "msgbase/area_status.h"
#include "msgbase/base_files.h"
#include "msgbase/in_place.h"
#include "msgbase/pass_skeleton.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

constexpr size_t WINDOW_SIZE = 1 << 20;
// Read for a header that lies far from the next one: its fixed bytes and
// room for the subfields of nearly every message.
constexpr size_t SINGLE_HEADER_READ = 1024;

enum JamMessageFlags : uint8_t {
    JAM_NO_MESSAGE = 0x01,  // found no message while loading; dropped from the table
};

struct JamMessage {
    uint32_t header_offset;
    uint32_t record;     // position in the .jdx: the number is base_number + record
    uint32_t loaded[3];  // the reply fields as read (JamReplyField order)
    uint8_t flags;
};

struct JamPass {
    PassBase* base = nullptr;          // the skeleton's: files, flags, timings
    FileHandle index_file = NO_FILE;   // the skeleton's index file (.jdx), not owned
    FileHandle header_file = NO_FILE;  // its data file (.jhr), which carries the lock
    uint8_t* index_table = nullptr;
    uint32_t records = 0;  // .jdx records
    uint8_t base_header[JAM_BASE_HEADER_SIZE];
    uint64_t header_file_size = 0;

    JamMessage* messages = nullptr;
    LinkRecord* links = nullptr;
    uint32_t (*fields)[3] = nullptr;  // the reply fields as they are to be written
    uint32_t count = 0;               // messages (after loading: only real ones)
    uint32_t* message_at = nullptr;   // per .jdx record: table position or NO_RECORD
    uint32_t* load_order = nullptr;   // positions by header offset; null when in table order
    TextArena arena = EMPTY_ARENA;

    uint8_t* window = nullptr;  // window_capacity bytes and one more
    size_t window_capacity = 0;
    uint64_t window_start = 0;
    size_t window_length = 0;
    uint8_t* large = nullptr;  // headers with subfields that exceed the window
    size_t large_capacity = 0;

    JamChainState chains = {nullptr, nullptr, nullptr, nullptr};
    LinkIndex link_index = NO_LINK_INDEX;
    InPlaceFile out = NO_IN_PLACE;   // the stores of the write-back
    PassTimings* timings = nullptr;  // null unless the steps are timed
};

// ---- opening ------------------------------------------------------------------

// Checks the .jdx's size and reads it, once the skeleton has opened the
// base: the .jhr, locked, and the .jdx, with a check that both names still
// refer to the files held. Returns null on success, else the status text.
// The status texts keep their order: a .jdx that cannot be opened or has no
// usable size comes first, and a .jhr that cannot be opened or locked (or
// names that kept referring to other files) is reported only once the .jdx
// was read, where the data file's failure is due.
const char* open_area(JamPass* p) {
    p->header_file = p->base->data();
    p->index_file = p->base->index();
    uint64_t size = 0;
    if (const char* failed = pass_index_size(p->base, JAM_INDEX_RECORD_SIZE, &size))
        return failed;
    p->records = static_cast<uint32_t>(size / JAM_INDEX_RECORD_SIZE);

    p->index_table = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
    if (p->index_table == nullptr)
        return STATUS_NO_MEMORY;
    long got = file_read_at(p->index_file, p->index_table, static_cast<size_t>(size), 0);
    if (got < 0 || static_cast<uint64_t>(got) != size)
        return STATUS_READ_INDEX;
    if (const char* failed = pass_data_open(p->base))
        return failed;

    if (!file_size(p->header_file, &p->header_file_size))
        return STATUS_READ_DATA;
    got = file_read_at(p->header_file, p->base_header, JAM_BASE_HEADER_SIZE, 0);
    if (got != static_cast<long>(JAM_BASE_HEADER_SIZE) || !jam_signature_at(p->base_header))
        return STATUS_READ_DATA;
    return nullptr;
}

// ---- the table ------------------------------------------------------------------

inline uint32_t index_header_offset(const JamPass* p, uint32_t k) {
    return load_u32(p->index_table + size_t{k} * JAM_INDEX_RECORD_SIZE + JAM_INDEX_HEADER_OFFSET);
}

// Whether .jdx record k can name a message at all: a header offset that
// leaves room for the 76 fixed bytes inside the .jhr behind the base header,
// and a number that fits 32 bits.
bool may_be_message(const JamPass* p, uint32_t k, uint32_t base) {
    uint32_t offset = index_header_offset(p, k);
    return offset != JAM_NO_HEADER && offset >= JAM_BASE_HEADER_SIZE &&
           uint64_t{offset} + JAM_HEADER_SIZE <= p->header_file_size &&
           uint64_t{base} + k <= 0xFFFFFFFFu;
}

// Allocates the table for every record that may be a message and, when the
// .jdx does not list the headers in ascending order, the load order. False
// when memory fails.
bool build_table(JamPass* p) {
    uint32_t base = load_u32(p->base_header + JAM_BASE_NUMBER);
    uint32_t candidates = 0;
    for (uint32_t k = 0; k < p->records; ++k)
        if (may_be_message(p, k, base))
            ++candidates;
    p->messages = static_cast<JamMessage*>(mem_alloc_zeroed(candidates, sizeof(JamMessage)));
    p->links = static_cast<LinkRecord*>(mem_alloc_zeroed(candidates, sizeof(LinkRecord)));
    p->fields = static_cast<uint32_t(*)[3]>(mem_alloc_zeroed(candidates, sizeof *p->fields));
    p->message_at = static_cast<uint32_t*>(mem_alloc_zeroed(p->records, sizeof(uint32_t)));
    // The stores of the write-back need their window: it is had now, with
    // the table, so that nothing is written unless all of it can be.
    if (p->messages == nullptr || p->links == nullptr || p->fields == nullptr ||
        p->message_at == nullptr || !in_place_reserve(&p->out))
        return false;
    p->count = candidates;
    bool ordered = true;
    for (uint32_t k = 0, i = 0; k < p->records; ++k) {
        if (!may_be_message(p, k, base))
            continue;
        p->messages[i].header_offset = index_header_offset(p, k);
        p->messages[i].record = k;
        p->links[i].message_number = base + k;
        if (i > 0 && p->messages[i].header_offset < p->messages[i - 1].header_offset)
            ordered = false;
        ++i;
    }
    // The .jdx is not needed any more.
    mem_free(p->index_table);
    p->index_table = nullptr;
    if (ordered)
        return true;
    uint64_t* keys = static_cast<uint64_t*>(mem_alloc_zeroed(p->count, sizeof(uint64_t)));
    p->load_order = static_cast<uint32_t*>(mem_alloc_zeroed(p->count, sizeof(uint32_t)));
    if (keys == nullptr || p->load_order == nullptr) {
        mem_free(keys);
        return false;
    }
    for (uint32_t i = 0; i < p->count; ++i)
        keys[i] = (uint64_t{p->messages[i].header_offset} << 32) | i;
    std::sort(keys, keys + p->count);
    for (uint32_t k = 0; k < p->count; ++k)
        p->load_order[k] = static_cast<uint32_t>(keys[k]);
    mem_free(keys);
    return true;
}

// ---- loading ----------------------------------------------------------------------

// Bytes [offset, offset + length) of the .jhr, through the window, with one
// writable byte behind them. `next` is the offset of the header loaded after
// this one (0 when none): the window is refilled with a whole stretch only
// when that header lies in it. Null when the bytes cannot be read (or, for a
// header larger than the window, memory for it cannot be had: `*status`
// tells which).
uint8_t* header_bytes(JamPass* p, uint64_t offset, size_t length, uint64_t next,
                      const char** status) {
    *status = STATUS_READ_DATA;
    if (length > p->window_capacity) {
        // Bounded by the file: the caller has cut the length at its end.
        if (p->large_capacity < length + 1) {
            mem_free(p->large);
            p->large_capacity = 0;
            p->large = static_cast<uint8_t*>(mem_alloc(length + 1));
            if (p->large == nullptr) {
                *status = STATUS_NO_MEMORY;
                return nullptr;
            }
            p->large_capacity = length + 1;
        }
        uint64_t read_start = pass_clock(p->timings);
        long got = file_read_at(p->header_file, p->large, length, offset);
        pass_add_reading(p->timings, read_start);
        return got >= 0 && static_cast<size_t>(got) == length ? p->large : nullptr;
    }
    if (offset >= p->window_start && offset + length <= p->window_start + p->window_length)
        return p->window + (offset - p->window_start);
    size_t want = p->window_capacity;
    if (length <= SINGLE_HEADER_READ && (next <= offset || next - offset >= want))
        want = SINGLE_HEADER_READ;
    uint64_t read_start = pass_clock(p->timings);
    long got = file_read_at(p->header_file, p->window, want, offset);
    pass_add_reading(p->timings, read_start);
    p->window_start = offset;
    p->window_length = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0 || static_cast<size_t>(got) < length)
        return nullptr;
    return p->window;
}

// Loads message i. `next` is the header offset of the record loaded after it
// (0 when none); its subfields end there at the latest. Returns null on
// success, else the status text.
const char* load_message(JamPass* p, uint32_t i, uint64_t next, PassFlags flags) {
    JamMessage& m = p->messages[i];
    LinkRecord& link = p->links[i];
    uint64_t offset = m.header_offset;
    const char* failed = nullptr;
    uint8_t* header = header_bytes(p, offset, JAM_HEADER_SIZE, next, &failed);
    if (header == nullptr)
        return failed;
    if (!jam_signature_at(header) ||
        (load_u32(header + JAM_HEADER_ATTRIBUTE) & JAM_ATTRIBUTE_DELETED)) {
        m.flags |= JAM_NO_MESSAGE;
        return nullptr;
    }
    load_jam_reply_fields(header, m.loaded);
    if (!(flags & PASS_RESET))
        memcpy(p->fields[i], m.loaded, sizeof m.loaded);
    link.reply_to = p->fields[i][JAM_REPLY_TO];
    link.parent = NO_RECORD;
    // A reply field holds 0 for "none": a message numbered 0 is never a parent.
    link.free_slots = link.message_number == 0 ? 0 : LINK_SLOTS_UNLIMITED;
    if (!(flags & PASS_LINK))
        return nullptr;

    // The subfields end at subfield_length, at the end of the file and at the
    // next indexed header, whichever comes first.
    uint64_t end = offset + JAM_HEADER_SIZE + load_u32(header + JAM_HEADER_SUBFIELD_LENGTH);
    if (end > p->header_file_size)
        end = p->header_file_size;
    if (next > offset && end > next)
        end = next;
    // A next header inside this one's fixed bytes (both are then dropped).
    if (end < offset + JAM_HEADER_SIZE)
        end = offset + JAM_HEADER_SIZE;
    size_t length = static_cast<size_t>(end - offset - JAM_HEADER_SIZE);
    uint8_t* bytes = header_bytes(p, offset, JAM_HEADER_SIZE + length, next, &failed);
    if (bytes == nullptr)
        return failed;
    ReplyId msgid, reply;
    parse_jam_identifiers(bytes + JAM_HEADER_SIZE, length, &msgid, &reply);
    if (!make_reply_key(msgid, &p->arena, &link.msgid) ||
        !make_reply_key(reply, &p->arena, &link.reply))
        return STATUS_NO_MEMORY;
    return nullptr;
}

// Loads every record of the table in the order of its header offset.
// Returns null on success, else the status text.
const char* load_messages(JamPass* p, PassFlags flags) {
    p->window_capacity =
        p->header_file_size < WINDOW_SIZE ? static_cast<size_t>(p->header_file_size) : WINDOW_SIZE;
    if (p->window_capacity < SINGLE_HEADER_READ)
        p->window_capacity = SINGLE_HEADER_READ;
    p->window = static_cast<uint8_t*>(mem_alloc(p->window_capacity + 1));
    if (p->window == nullptr)
        return STATUS_NO_MEMORY;
    auto at = [p](uint32_t k) { return p->load_order ? p->load_order[k] : k; };
    for (uint32_t k = 0; k < p->count; ++k) {
        uint64_t next = k + 1 < p->count ? p->messages[at(k + 1)].header_offset : 0;
        if (const char* failed = load_message(p, at(k), next, flags))
            return failed;
    }
    mem_free(p->window);
    p->window = nullptr;
    mem_free(p->large);
    p->large = nullptr;
    p->large_capacity = 0;

    // Messages whose fixed bytes overlap are no messages, all of them.
    uint32_t last = NO_RECORD;  // the message before, in offset order
    for (uint32_t k = 0; k < p->count; ++k) {
        uint32_t i = at(k);
        if (p->messages[i].flags & JAM_NO_MESSAGE)
            continue;
        if (last != NO_RECORD &&
            p->messages[i].header_offset - p->messages[last].header_offset < JAM_HEADER_SIZE) {
            p->messages[last].flags |= JAM_NO_MESSAGE;
            p->messages[i].flags |= JAM_NO_MESSAGE;
        }
        last = i;
    }
    mem_free(p->load_order);
    p->load_order = nullptr;

    // Only the messages stay in the table, in .jdx order.
    for (uint32_t k = 0; k < p->records; ++k)
        p->message_at[k] = NO_RECORD;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < p->count; ++i) {
        if (p->messages[i].flags & JAM_NO_MESSAGE)
            continue;
        if (kept != i) {
            p->messages[kept] = p->messages[i];
            p->links[kept] = p->links[i];
            memcpy(p->fields[kept], p->fields[i], sizeof p->fields[i]);
        }
        p->message_at[p->messages[kept].record] = kept;
        ++kept;
    }
    p->count = kept;
    return nullptr;
}

// ---- linking -------------------------------------------------------------------------

const char* link_area(JamPass* p, PassFlags flags) {
    bool fix_all = (flags & PASS_FIX_ALL) != 0;
    LinkCounters counters;
    // No JAM message is marked as written to "all" or "uucp", so nothing is
    // readdressed and the first counter stays 0.
    if (!link_index_reserve(&p->link_index, p->count))
        return STATUS_NO_MEMORY;
    link_records(p->links, p->count, p->arena, fix_all, &p->link_index, &counters);
    size_t words = (size_t{p->count} + 63) / 64;
    JamChainState& c = p->chains;
    c.claim = static_cast<uint32_t*>(mem_alloc_zeroed(p->count, sizeof(uint32_t)));
    c.pred = static_cast<uint32_t*>(mem_alloc_zeroed(p->count, sizeof(uint32_t)));
    c.tail = static_cast<uint32_t*>(mem_alloc_zeroed(p->count, sizeof(uint32_t)));
    c.cut = static_cast<uint64_t*>(mem_alloc_zeroed(words, sizeof(uint64_t)));
    if (c.claim == nullptr || c.pred == nullptr || c.tail == nullptr ||
        (words > 0 && c.cut == nullptr))
        return STATUS_NO_MEMORY;
    JamNumbers numbers = {load_u32(p->base_header + JAM_BASE_NUMBER), p->records, p->message_at};
    // The claim array is free until the chains are walked.
    drop_reply_cycles(p->fields, p->links, p->count, numbers, c.claim, &counters.linked);
    apply_jam_links(p->fields, p->links, p->count, numbers, &c);
    print_link_counters(counters, p->count, fix_all);
    return nullptr;
}

// ---- writing -------------------------------------------------------------------------

// Stores the reply fields of the header at `header_offset` that change from
// `from` to `to`, each with one store that no interruption can cut in two.
// False when a store fails.
bool store_reply_fields(InPlaceFile* out, uint32_t header_offset, const uint32_t* from,
                        const uint32_t* to) {
    uint64_t at = uint64_t{header_offset} + JAM_HEADER_REPLY_TO;
    for (int f = 0; f < 3; ++f)
        if (from[f] != to[f] && !in_place_store_u32(out, at + 4 * f, to[f]))
            return false;
    return true;
}

// What a field holds between the two write phases: 0 where a number is
// replaced by another one, else what was loaded.
void interim_fields(const uint32_t* loaded, const uint32_t* final_fields, uint32_t* out) {
    for (int f = 0; f < 3; ++f)
        out[f] = loaded[f] != 0 && final_fields[f] != loaded[f] ? 0 : loaded[f];
}

bool header_changed(const JamPass* p, uint32_t i) {
    return memcmp(p->messages[i].loaded, p->fields[i], sizeof p->fields[i]) != 0;
}

// Writes every changed header back in .jdx order, mod_counter first. Returns
// null on success, else the status text.
const char* write_changed_headers(JamPass* p) {
    bool any = false;
    bool two_phases = false;
    for (uint32_t i = 0; i < p->count; ++i) {
        if (!header_changed(p, i))
            continue;
        any = true;
        uint32_t interim[3];
        interim_fields(p->messages[i].loaded, p->fields[i], interim);
        if (memcmp(interim, p->messages[i].loaded, sizeof interim) != 0 &&
            memcmp(interim, p->fields[i], sizeof interim) != 0)
            two_phases = true;
    }
    if (any) {
        // The stores fail on a file that is shorter than it was when it was
        // read, and never write at or past its end.
        InPlaceFile* out = &p->out;
        if (!in_place_begin(out, p->header_file, p->header_file_size) ||
            !in_place_store_u32(out, JAM_BASE_MOD_COUNTER,
                                load_u32(p->base_header + JAM_BASE_MOD_COUNTER) + 1))
            return STATUS_WRITE_DATA;
        for (uint32_t i = 0; i < p->count; ++i) {
            if (!header_changed(p, i))
                continue;
            uint32_t interim[3];
            interim_fields(p->messages[i].loaded, p->fields[i], interim);
            if (!store_reply_fields(out, p->messages[i].header_offset, p->messages[i].loaded,
                                    interim))
                return STATUS_WRITE_DATA;
        }
        // The clearings reach the disk before any new number does.
        if (two_phases && (!in_place_end(out) || !base_flush(p->header_file) ||
                           !in_place_begin(out, p->header_file, p->header_file_size)))
            return STATUS_WRITE_DATA;
        for (uint32_t i = 0; i < p->count; ++i) {
            if (!header_changed(p, i))
                continue;
            uint32_t interim[3];
            interim_fields(p->messages[i].loaded, p->fields[i], interim);
            if (!store_reply_fields(out, p->messages[i].header_offset, interim, p->fields[i]))
                return STATUS_WRITE_DATA;
        }
        if (!in_place_end(out))
            return STATUS_WRITE_DATA;
    }
    return nullptr;
}

// ---- the steps of the pass (msgbase/pass_skeleton.h) ----------------------------

const char* index_step(void* state, PassBase* base) {
    JamPass* p = static_cast<JamPass*>(state);
    p->base = base;
    p->timings = base->timings;
    if (const char* failed = open_area(p))
        return failed;
    return build_table(p) ? nullptr : STATUS_NO_MEMORY;
}

const char* load_step(void* state, PassBase* base) {
    return load_messages(static_cast<JamPass*>(state), base->flags);
}

const char* link_step(void* state, PassBase* base) {
    return link_area(static_cast<JamPass*>(state), base->flags);
}

const char* write_step(void* state, PassBase*) {
    return write_changed_headers(static_cast<JamPass*>(state));
}

void release_step(void* state) {
    JamPass* p = static_cast<JamPass*>(state);
    mem_free(p->index_table);
    mem_free(p->messages);
    mem_free(p->links);
    mem_free(p->fields);
    mem_free(p->message_at);
    mem_free(p->load_order);
    mem_free(p->window);
    mem_free(p->large);
    mem_free(p->chains.claim);
    mem_free(p->chains.pred);
    mem_free(p->chains.tail);
    mem_free(p->chains.cut);
    arena_free(&p->arena);
    link_index_free(&p->link_index);
    in_place_release(&p->out);
}

const PassFormat JAM_FORMAT = {
    ".jdx",     ".jhr",  nullptr, nullptr, index_step, load_step, link_step,
    write_step, nullptr, nullptr, release_step,
};

}  // namespace

bool run_jam_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                       PassTimings* timings) {
    JamPass pass;
    return run_pass_skeleton(JAM_FORMAT, &pass, dir_prefix, area_name, flags, timings);
}
