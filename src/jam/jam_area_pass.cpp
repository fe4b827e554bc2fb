// The JAM area pass: one JAM area from its opening to its status text, on
// the skeleton of every pass (msgbase/pass_skeleton.h): the .jhr is opened
// read-write and locked (byte 0, as other JAM programs lock a base) before
// the .jdx is opened and read, both names are checked to still refer to the
// files held (a packer may have renamed a new base over the old one), both
// are held to the end, and the .jhr's name is checked again after the flush.
// Which records are messages, and how they are read: jam_reader.h.
//
// Writing changes only the 12 bytes of reply_to, reply_first and reply_next
// of each header whose values changed, and, after them, mod_counter (+1,
// wrapping) in the base header; then the .jhr is flushed. The writes are
// ordered so that a pass cut short at any point leaves no chain that loops
// or names a stranger: a field that held a number and must hold another one
// is first set to 0, all such clearings are flushed, and only then are the
// new numbers written. Every state on the way is then a part of the state the
// pass ends with, in which no chain quentor wrote to loops or leaves the
// area. Of the new numbers, a reply_to is stored only once the reply's place
// in its parent's chain is (with the reply's own header when the parent and
// the siblings before it lie earlier in the .jdx, else after every chain),
// so that a kill leaves no reply naming a parent whose chain does not hold
// it; the next pass finds such a reply in its parent's
// chain and leaves it there. mod_counter comes last: a pass cut short before
// it has not counted, and the pass that completes the work counts once.
//
// Each number of a header is written with one store into a shared mapping
// of the .jhr (msgbase/in_place.h), and the counter with one positioned write
// inside the first page, so a kill leaves each old or new, never a mix of the
// two; nothing is stored at or past the end of a .jhr that shrank under the
// pass, which then ends with the write failure.
#include "jam/jam_area_pass.h"

#include <string.h>

#include <algorithm>

#include "jam/jam_chains.h"
#include "jam/jam_identifiers.h"
#include "jam/jam_reader.h"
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

struct JamPass {
    PassBase* base = nullptr;  // the skeleton's: files, flags, timings
    JamArea area;              // what was read
    JamChainState chains = {nullptr, nullptr, nullptr, nullptr};
    LinkIndex link_index = NO_LINK_INDEX;
    LinkKeyStore key_store = {};    // the index's, filled while loading
    InPlaceFile out = NO_IN_PLACE;  // the stores of the write-back
};

// ---- linking -------------------------------------------------------------------------

const char* link_area(JamPass* p, PassFlags flags) {
    bool fix_all = (flags & PASS_FIX_ALL) != 0;
    LinkCounters counters;
    // No JAM message is marked as written to "all" or "uucp", so nothing is
    // readdressed and the first counter stays 0.
    p->link_index.hashes_stored = p->area.key_store != nullptr;
    link_records(p->area.links, p->area.count, p->area.arena, fix_all, &p->link_index, &counters);
    size_t words = (size_t{p->area.count} + 63) / 64;
    JamChainState& c = p->chains;
    c.claim = static_cast<uint32_t*>(mem_alloc_zeroed(p->area.count, sizeof(uint32_t)));
    c.pred = static_cast<uint32_t*>(mem_alloc_zeroed(p->area.count, sizeof(uint32_t)));
    c.tail = static_cast<uint32_t*>(mem_alloc_zeroed(p->area.count, sizeof(uint32_t)));
    c.cut = static_cast<uint64_t*>(mem_alloc_zeroed(words, sizeof(uint64_t)));
    if (c.claim == nullptr || c.pred == nullptr || c.tail == nullptr ||
        (words > 0 && c.cut == nullptr))
        return STATUS_NO_MEMORY;
    JamNumbers numbers = {p->area.base_number(), p->area.records, p->area.message_at};
    apply_jam_links(p->area.fields, p->area.links, p->area.count, numbers, &c);
    print_link_counters(counters, p->area.count, fix_all);
    return nullptr;
}

// ---- writing -------------------------------------------------------------------------

// Stores the reply fields of the header at `header_offset` that change from
// `from` to `to`, each with one store that no interruption can cut in two:
// the fields of `mask` (bit f: field f). `from` is what the file holds (read
// under the base lock, or stored by this pass since), so a field is stored
// without being read first. False when a store fails.
bool store_reply_fields(InPlaceFile* out, uint32_t header_offset, const uint32_t* from,
                        const uint32_t* to, unsigned mask) {
    uint64_t at = uint64_t{header_offset} + JAM_HEADER_REPLY_TO;
    for (int f = 0; f < 3; ++f)
        if ((mask & (1u << f)) && from[f] != to[f] && !in_place_set_u32(out, at + 4 * f, to[f]))
            return false;
    return true;
}

constexpr unsigned ALL_FIELDS = 7;
// States of mark_ready.
constexpr uint32_t NOT_SEEN = 0, READY = 1, WAITING = 2;
constexpr unsigned REPLY_TO_FIELD = 1u << JAM_REPLY_TO;

// What a field holds between the two write phases: 0 where a number is
// replaced by another one, else what was loaded.
void interim_fields(const uint32_t* loaded, const uint32_t* final_fields, uint32_t* out) {
    for (int f = 0; f < 3; ++f)
        out[f] = loaded[f] != 0 && final_fields[f] != loaded[f] ? 0 : loaded[f];
}

bool header_changed(const JamPass* p, uint32_t i) {
    return memcmp(p->area.messages[i].loaded, p->area.fields[i], sizeof p->area.fields[i]) != 0;
}

// Stores, for every changed header in .jdx order, the `mask` fields that go
// from the interim values to their new ones; with `ready` (per message), a
// reply_to in `mask` only where ready[i] is `want`. False when a store fails.
bool store_new_numbers(JamPass* p, unsigned mask, const uint32_t* ready, uint32_t want) {
    for (uint32_t i = 0; i < p->area.count; ++i) {
        if (!header_changed(p, i))
            continue;
        uint32_t interim[3];
        interim_fields(p->area.messages[i].loaded, p->area.fields[i], interim);
        unsigned fields = mask;
        if (ready != nullptr && (ready[i] == READY) != (want == READY))
            fields &= ~REPLY_TO_FIELD;
        if (!store_reply_fields(&p->out, p->area.messages[i].header_offset, interim,
                                p->area.fields[i], fields))
            return false;
    }
    return true;
}

// Marks in `ready` the replies whose new place in their parent's chain is
// stored before their own header comes in .jdx order: the parent and every
// sibling before them lie earlier in the table. Their reply_to may go with
// their own header; the others' wait until every chain is stored. Each
// message is visited once, whatever the chains hold.
void mark_ready(const JamPass* p, uint32_t* ready) {
    const JamArea& a = p->area;
    JamNumbers numbers = {a.base_number(), a.records, a.message_at};
    for (uint32_t m = 0; m < a.count; ++m)
        ready[m] = NOT_SEEN;
    for (uint32_t j = 0; j < a.count; ++j) {
        uint32_t before = j;  // the latest table position on the way so far
        for (uint32_t number = a.fields[j][JAM_REPLY_FIRST]; number != 0;) {
            uint32_t m = jam_message_of(numbers, number);
            if (m == NO_RECORD || m == j || ready[m] != NOT_SEEN)
                break;
            ready[m] = before < m ? READY : WAITING;
            before = std::max(before, m);
            number = a.fields[m][JAM_REPLY_NEXT];
        }
    }
}

// Writes every changed header back in .jdx order, mod_counter last. Returns
// null on success, else the status text.
const char* write_changed_headers(JamPass* p) {
    bool any = false;
    bool two_phases = false;
    for (uint32_t i = 0; i < p->area.count; ++i) {
        if (!header_changed(p, i))
            continue;
        any = true;
        uint32_t interim[3];
        interim_fields(p->area.messages[i].loaded, p->area.fields[i], interim);
        if (memcmp(interim, p->area.messages[i].loaded, sizeof interim) != 0 &&
            memcmp(interim, p->area.fields[i], sizeof interim) != 0)
            two_phases = true;
    }
    if (!any)
        return nullptr;
    // The stores fail on a file that is shorter than it was when it was read,
    // and never write at or past its end.
    InPlaceFile* out = &p->out;
    const char* shrunk = "the file is shorter than when it was read, or cannot be mapped";
    if (!in_place_begin(out, p->area.headers, p->area.header_file_size))
        return pass_cause(p->base, STATUS_WRITE_DATA, shrunk);
    for (uint32_t i = 0; i < p->area.count; ++i) {
        if (!header_changed(p, i))
            continue;
        uint32_t interim[3];
        interim_fields(p->area.messages[i].loaded, p->area.fields[i], interim);
        if (!store_reply_fields(out, p->area.messages[i].header_offset, p->area.messages[i].loaded,
                                interim, ALL_FIELDS))
            return pass_cause(p->base, STATUS_WRITE_DATA, shrunk);
    }
    // The clearings reach the disk before any new number does.
    if (two_phases) {
        if (!in_place_end(out))
            return pass_cause(p->base, STATUS_WRITE_DATA, shrunk);
        if (!base_flush(p->area.headers))
            return pass_system_cause(p->base, STATUS_WRITE_DATA);
        if (!in_place_begin(out, p->area.headers, p->area.header_file_size))
            return pass_cause(p->base, STATUS_WRITE_DATA, shrunk);
    }
    // A reply names its parent only once its place in the parent's chain is
    // stored: with its own header when that place came before it, else after
    // every chain. (The walks' claim array is free again once the links are
    // applied; without links no reply gets a new parent.)
    uint32_t* ready = p->chains.claim;
    if (ready != nullptr)
        mark_ready(p, ready);
    if (!store_new_numbers(p, ALL_FIELDS, ready, READY) ||
        (ready != nullptr && !store_new_numbers(p, REPLY_TO_FIELD, ready, WAITING)))
        return pass_cause(p->base, STATUS_WRITE_DATA, shrunk);
    if (!in_place_end(out))
        return pass_cause(p->base, STATUS_WRITE_DATA, shrunk);
    // The counter right behind the headers, with one positioned write
    // rather than a move of the window to the base header, so that the
    // moment in which a kill leaves the headers done and the counter not is
    // as short as can be. Its 4 bytes lie in the first page of the file: the
    // write cannot be cut in two.
    uint8_t counter[4];
    store_u32(counter, load_u32(p->area.base_header + JAM_BASE_MOD_COUNTER) + 1);
    if (!file_write_at(p->area.headers, counter, sizeof counter, JAM_BASE_MOD_COUNTER))
        return pass_system_cause(p->base, STATUS_WRITE_DATA);
    return nullptr;
}

// ---- the steps of the pass (msgbase/pass_skeleton.h) ----------------------------

const char* index_step(void* state, PassBase* base) {
    JamPass* p = static_cast<JamPass*>(state);
    JamArea& a = p->area;
    p->base = base;
    a.index = base->index();
    a.headers = base->data();
    a.timings = base->timings;
    // The status texts keep their order: a .jdx that cannot be opened or has
    // no usable size comes first, and a .jhr that cannot be opened or locked
    // (or names that kept referring to other files) is reported only once the
    // .jdx was read, where the data file's failure is due.
    uint64_t size = 0;
    if (const char* failed = pass_index_size(base, JAM_INDEX_RECORD_SIZE, &size))
        return failed;
    if (const char* failed = jam_read_index(&a, size))
        return pass_error_cause(base, failed, a.failed_error, "the file ends before its size");
    if (const char* failed = pass_data_open(base))
        return failed;
    if (const char* failed = jam_read_base_header(&a))
        return pass_error_cause(base, failed, a.failed_error, "the file has no JAM base header");
    // The stores of the write-back need their window: it is had now, with
    // the table, so that nothing is written unless all of it can be.
    if (!jam_build_table(&a) || !in_place_reserve(&p->out))
        return STATUS_NO_MEMORY;
    // The link index's key is drawn before loading: the loading threads hash
    // the keys as they parse them.
    if (!link_index_reserve(&p->link_index, a.count))
        return STATUS_NO_MEMORY;
    if (base->flags & PASS_LINK) {
        p->key_store = link_index_key_store(p->link_index);
        a.key_store = &p->key_store;
    }
    return nullptr;
}

const char* load_step(void* state, PassBase* base) {
    JamPass* p = static_cast<JamPass*>(state);
    const char* failed = jam_load_messages(&p->area, base->flags);
    if (failed == nullptr || strcmp(failed, STATUS_READ_DATA) != 0)
        return failed;
    return pass_error_cause(base, failed, p->area.failed_error,
                            "a header runs past the end of the file");
}

const char* link_step(void* state, PassBase* base) {
    return link_area(static_cast<JamPass*>(state), base->flags);
}

const char* write_step(void* state, PassBase*) {
    return write_changed_headers(static_cast<JamPass*>(state));
}

void release_step(void* state) {
    JamPass* p = static_cast<JamPass*>(state);
    jam_free_area(&p->area);
    mem_free(p->chains.claim);
    mem_free(p->chains.pred);
    mem_free(p->chains.tail);
    mem_free(p->chains.cut);
    link_index_free(&p->link_index);
    in_place_release(&p->out);
}

const PassFormat JAM_FORMAT = {
    ".jdx",    ".jhr",     nullptr, nullptr, index_step,   load_step,
    link_step, write_step, nullptr, nullptr, release_step,
};

}  // namespace

bool run_jam_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                       PassTimings* timings) {
    JamPass pass;
    return run_pass_skeleton(JAM_FORMAT, &pass, dir_prefix, area_name, flags, timings);
}
