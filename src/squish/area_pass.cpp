// The area pass: one Squish area from its opening to its status text, on the
// skeleton of every pass (msgbase/pass_skeleton.h).
//
// Opening. The data file is opened read-write and its base lock (byte 0 of
// the .sqd) taken before the index is opened; then both names are checked
// to refer still to the files held, and the pass starts again when a packer
// renamed a new pair over them meanwhile (msgbase/base_files.h). Both files
// stay open, and the lock held, to the end of the pass. Failures are
// reported in the order of the steps they belong to: everything about the
// index first, the data file's open after it.
//
// Loading: squish_reader.h. Everything that linking and the write-back need
// is taken together with the record table, before anything is read from the
// frames; from there on only the texts, the loading parts' buffers and the
// control text of an unusually long message need more memory, and all are
// had, or the pass ends, before anything is written.
//
// Linking. A slot that already lists a reply still open (the pass that gave
// it was cut short before the reply's reply_to) is kept for that reply and
// counts among the parent's free slots (count_listed_replies): the reply is
// linked as it was then, into that slot, never into a second one.
//
// Write-back. A changed header must end up as the bytes loaded with the
// changed fields laid over them. While the pass holds the base lock, the
// bytes on disk are the bytes loaded, unless another header written in this
// pass overlaps them; headers that overlap another one (duplicate offsets in
// a damaged index) are therefore kept in memory from loading and written
// whole, in index order, after all others but the reply_to of replies that
// came before their parents. For every other
// header only its changed fields are stored: the reply fields whose value
// changes (what they held is known from loading, so the file is not read
// first: a first access that stores lets the system map a stretch of the file
// writable at once), and for a readdressed reply the bytes of the addressee
// that change (the answered message's author with its terminating zero,
// bounded by the field; the bytes behind it stay). No byte is written that
// does not change. Stores go through a shared mapping of the data file
// (msgbase/in_place.h), in the order of the frames, each 4-byte number with
// one store, and flushed once at the end. A reply's
// reply_to is stored only once its parent's slots are: with the reply's own
// header when the parent came before it, else after every other header. A
// kill at any moment leaves every number its old or its new value, and no
// reply_to of this pass whose parent does not list the reply; the next -l
// then keeps the slots it finds and stores what is missing, and ends with
// the bytes an uninterrupted pass leaves. The data file's size is checked
// before the stores and whenever the window moves; nothing is stored at or
// past its end, and a file cut shorter under the pass ends it with "ERROR:
// Can't write data file".
//
// The index. Under -a a readdressed reply's index entry carries the hash of
// its addressee (squish_records.h), which readers select personal mail by:
// the index is opened read-write, and after the headers the hash of each
// readdressed reply's entry is stored anew (bit 31, "received", kept as it
// was). Nothing else of the index ever changes; without -a it is opened for
// reading only. Both files are then flushed; a failed flush is a failed
// write of its file.
#include "squish/area_pass.h"

#include <string.h>

#include <algorithm>

#include "link/linking.h"
#include "link/reply_id.h"
#include "msgbase/area_status.h"
#include "msgbase/base_files.h"
#include "msgbase/in_place.h"
#include "msgbase/pass_skeleton.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "squish/message_record.h"
#include "squish/squish_identifiers.h"
#include "squish/squish_reader.h"
#include "squish/squish_records.h"

namespace {

struct AreaPass {
    PassBase* base = nullptr;              // the skeleton's: files, flags, timings
    SquishArea area;                       // what was read
    LinkIndex link_index = NO_LINK_INDEX;  // reserved with the records, under -l
    LinkKeyStore key_store = {};           // the index's, filled while loading
    InPlaceFile data_out = NO_IN_PLACE;
    InPlaceFile index_out = NO_IN_PLACE;  // under -a
    uint64_t* listed_keys = nullptr;      // working memory of count_listed_replies (-l without -r)

    FileHandle data() const { return base->data(); }
    FileHandle index() const { return base->index(); }
    uint32_t record_at(uint32_t k) const { return area.record_at(k); }
};

const uint8_t* saved_header(const AreaPass* p, const SquishMessage& r) {
    return p->area.saved_headers + size_t{r.saved_header} * MESSAGE_HEADER_SIZE;
}

// The value of reply field k (0: reply_to, 1 to 9: the slots) of record i.
uint32_t reply_field(const AreaPass* p, uint32_t i, int k) {
    return k == 0 ? p->area.links[i].reply_to : p->area.messages[i].replies[k - 1];
}

// The values the reply fields of a header without a saved copy were loaded
// with: kept under -r; else known from what linking did (a linked reply had
// reply_to 0, a filled slot held 0).
void loaded_reply_fields(const AreaPass* p, uint32_t i, bool reset, uint32_t* old) {
    const SquishMessage& r = p->area.messages[i];
    if (reset) {
        const uint8_t* values = r.old_nonzero ? arena_text(p->area.arena, r.old_values) : nullptr;
        for (int k = 0; k < REPLY_FIELDS; ++k) {
            old[k] = 0;
            if (r.old_nonzero & (1u << k)) {
                memcpy(&old[k], values, 4);
                values += 4;
            }
        }
        return;
    }
    old[0] = p->area.links[i].parent != NO_RECORD ? 0 : p->area.links[i].reply_to;
    for (int k = 1; k < REPLY_FIELDS; ++k)
        old[k] = (r.filled & (1u << k)) ? 0 : r.replies[k - 1];
}

// Stores the changed fields of a header that overlaps no other one: each
// reply field whose value changes (known without reading the file), then,
// for a readdressed reply, the bytes of to_name that change.
bool write_header_fields(AreaPass* p, uint32_t i, bool reset) {
    const SquishMessage& r = p->area.messages[i];
    const LinkRecord& link = p->area.links[i];
    uint64_t at = header_offset(r);
    uint32_t old[REPLY_FIELDS];
    loaded_reply_fields(p, i, reset, old);
    // The slots here; reply_to once every parent's slots are stored.
    for (int k = 1; k < REPLY_FIELDS; ++k) {
        uint32_t v = reply_field(p, i, k);
        uint64_t field = at + reply_field_offset(k);
        if (r.flags & RECORD_SLOT_REPLACED) {
            if (!in_place_store_u32(&p->data_out, field, v))
                return false;
        } else if (v != old[k] && !in_place_set_u32(&p->data_out, field, v)) {
            return false;
        }
    }
    if (link.flags & LINK_READDRESSED) {
        const uint8_t* from = arena_text(p->area.arena, p->area.messages[link.parent].from_name);
        size_t n = readdressed_length(from);
        // The file holds "all" or "uucp" there with its terminating zero
        // (loaded under the lock): an author longer than that changes the
        // zero's byte, whose page is then made writable before it is read.
        size_t zero_at = (link.flags & LINK_TO_ALL) ? 3 : 4;
        bool stored =
            zero_at < n && from[zero_at] != 0
                ? in_place_replace_bytes(&p->data_out, at + HEADER_TO_NAME, from, n, zero_at)
                : in_place_store_bytes(&p->data_out, at + HEADER_TO_NAME, from, n);
        if (!stored)
            return false;
        p->area.messages[i].saved_header = squish_name_hash(from, n);
    }
    return true;
}

// Stores the reply_to of a changed header that overlaps no other one, when
// it changes.
bool write_reply_to(AreaPass* p, uint32_t i, bool reset) {
    uint64_t at = header_offset(p->area.messages[i]) + HEADER_REPLY_TO;
    uint32_t v = p->area.links[i].reply_to;
    uint32_t old[REPLY_FIELDS];
    loaded_reply_fields(p, i, reset, old);
    return v == old[0] || in_place_set_u32(&p->data_out, at, v);
}

// Writes a header that overlaps another one whole: the bytes it was loaded
// with, its changed fields laid over them. Only what differs from the file
// now is stored, each reply field as one number.
bool write_whole_header(AreaPass* p, uint32_t i) {
    const SquishMessage& r = p->area.messages[i];
    const LinkRecord& link = p->area.links[i];
    uint8_t header[MESSAGE_HEADER_SIZE];
    memcpy(header, saved_header(p, r), MESSAGE_HEADER_SIZE);
    if (link.flags & LINK_READDRESSED) {
        const uint8_t* from = arena_text(p->area.arena, p->area.messages[link.parent].from_name);
        memcpy(header + HEADER_TO_NAME, from, readdressed_length(from));
    }
    uint64_t at = header_offset(r);
    if (!in_place_store_bytes(&p->data_out, at, header, HEADER_REPLY_TO))
        return false;
    for (int k = 0; k < REPLY_FIELDS; ++k)
        if (!in_place_store_u32(&p->data_out, at + reply_field_offset(k), reply_field(p, i, k)))
            return false;
    size_t tail = HEADER_REPLY_TO + REPLY_FIELDS_SIZE;
    return in_place_store_bytes(&p->data_out, at + tail, header + tail, MESSAGE_HEADER_SIZE - tail);
}

// Writes back every changed header: those that overlap no other one in the
// order of their frames, then the others in index order. Returns null on
// success, else the status text.
const char* write_changed_headers(AreaPass* p, bool reset) {
    const char* failed = "the file is shorter than when it was read, or cannot be mapped";
    if (!in_place_begin(&p->data_out, p->data(), p->area.data_size))
        return pass_cause(p->base, STATUS_WRITE_DATA, failed);
    SquishMessage* m = p->area.messages;
    // A reply's reply_to goes with its own header when its parent's slots
    // are stored already (or it names no parent), else once every parent's
    // are: no reply ever names a parent that does not list it yet.
    auto may_name_parent = [m, p](uint32_t i) {
        uint32_t j = p->area.links[i].parent;
        return j == NO_RECORD || (m[j].flags & RECORD_SLOTS_STORED) != 0;
    };
    bool overlapping = false;
    for (uint32_t k = 0; k < p->area.count; ++k) {
        uint32_t i = p->record_at(k);
        if (!(m[i].flags & RECORD_MODIFIED))
            continue;
        if (m[i].flags & RECORD_SAVED_HEADER) {
            overlapping = true;
            continue;
        }
        if (!write_header_fields(p, i, reset))
            return pass_cause(p->base, STATUS_WRITE_DATA, failed);
        m[i].flags |= RECORD_SLOTS_STORED;
        if (may_name_parent(i)) {
            if (!write_reply_to(p, i, reset))
                return pass_cause(p->base, STATUS_WRITE_DATA, failed);
            m[i].flags |= RECORD_REPLY_TO_STORED;
        }
    }
    // Headers that overlap are written whole, reply_to with them.
    for (uint32_t i = 0; i < p->area.count && overlapping; ++i) {
        uint8_t flags = m[i].flags;
        if ((flags & RECORD_MODIFIED) && (flags & RECORD_SAVED_HEADER)) {
            if (!write_whole_header(p, i))
                return pass_cause(p->base, STATUS_WRITE_DATA, failed);
            m[i].flags |= RECORD_SLOTS_STORED | RECORD_REPLY_TO_STORED;
        }
    }
    // The replies whose parents came later.
    for (uint32_t k = 0; k < p->area.count; ++k) {
        uint32_t i = p->record_at(k);
        if ((m[i].flags & RECORD_MODIFIED) && !(m[i].flags & RECORD_REPLY_TO_STORED) &&
            !write_reply_to(p, i, reset))
            return pass_cause(p->base, STATUS_WRITE_DATA, failed);
    }
    if (!in_place_end(&p->data_out))
        return pass_cause(p->base, STATUS_WRITE_DATA, failed);
    return nullptr;
}

// Under -a: the index entries of the readdressed replies get the hash of
// their new addressee, bit 31 kept. Returns null on success, else the
// status text.
const char* write_index_hashes(AreaPass* p) {
    const char* failed = "the file is shorter than when it was read, or cannot be mapped";
    if (!in_place_begin(&p->index_out, p->index(), p->area.index_size))
        return pass_cause(p->base, STATUS_WRITE_INDEX, failed);
    for (uint32_t i = 0; i < p->area.count; ++i) {
        const SquishMessage& r = p->area.messages[i];
        if (!(p->area.links[i].flags & LINK_READDRESSED))
            continue;
        uint32_t hash = r.saved_header;
        if (r.flags & RECORD_SAVED_HEADER) {
            // The addressee as it stands in the file now: headers that
            // overlap may have been written over it.
            uint8_t to[HEADER_NAME_SIZE];
            if (file_read_at(p->data(), to, HEADER_NAME_SIZE, header_offset(r) + HEADER_TO_NAME) !=
                static_cast<long>(HEADER_NAME_SIZE))
                return pass_system_cause(p->base, STATUS_WRITE_INDEX, p->base->data_name);
            hash = squish_name_hash(to, HEADER_NAME_SIZE);
        }
        uint64_t at = uint64_t{r.entry} * INDEX_ENTRY_SIZE + INDEX_HASH;
        uint32_t old = 0;
        if (!in_place_load_u32(&p->index_out, at, &old) ||
            !in_place_store_u32(&p->index_out, at, hash | (old & INDEX_HASH_RECEIVED)))
            return pass_cause(p->base, STATUS_WRITE_INDEX, failed);
    }
    if (!in_place_end(&p->index_out))
        return pass_cause(p->base, STATUS_WRITE_INDEX, failed);
    return nullptr;
}

// ---- the steps of the pass (msgbase/pass_skeleton.h) ----

bool fixes_all(PassFlags flags) {
    return (flags & PASS_LINK) && (flags & PASS_FIX_ALL);
}

// Under -a the index is written (the hashes of readdressed replies).
FileMode index_mode(PassFlags flags) {
    return fixes_all(flags) ? FILE_READ_WRITE : FILE_READ;
}

const char* index_step(void* state, PassBase* base) {
    AreaPass* p = static_cast<AreaPass*>(state);
    p->base = base;
    p->area.index = base->index();
    p->area.data = base->data();
    p->area.timings = base->timings;
    uint64_t size = 0;
    if (const char* failed = pass_index_size(base, INDEX_ENTRY_SIZE, &size))
        return failed;
    if (const char* failed = squish_read_index(&p->area, size))
        return pass_error_cause(base, failed, p->area.failed_error,
                                "the file ends before its size");
    // What linking and the write-back need, taken with the records.
    // Without -r, the slots that list open replies are found before linking.
    const bool keep_listed = (base->flags & PASS_LINK) && !(base->flags & PASS_RESET);
    if (keep_listed && p->area.count > 0) {
        p->listed_keys = static_cast<uint64_t*>(mem_alloc_zeroed(p->area.count, sizeof(uint64_t)));
        if (p->listed_keys == nullptr)
            return STATUS_NO_MEMORY;
    }
    if (((base->flags & PASS_LINK) && !link_index_reserve(&p->link_index, p->area.count)) ||
        !in_place_reserve(&p->data_out) ||
        (fixes_all(base->flags) && !in_place_reserve(&p->index_out)))
        return STATUS_NO_MEMORY;
    // The loading threads hash the keys as they parse them.
    if (base->flags & PASS_LINK) {
        p->key_store = link_index_key_store(p->link_index);
        p->area.key_store = &p->key_store;
    }
    if (const char* failed = pass_data_open(base))
        return failed;
    if (!squish_prepare_loading(&p->area))
        return STATUS_NO_MEMORY;
    return nullptr;
}

const char* load_step(void* state, PassBase* base) {
    AreaPass* p = static_cast<AreaPass*>(state);
    const char* failed = squish_load_messages(&p->area, base->flags);
    if (failed == nullptr || strcmp(failed, STATUS_READ_DATA) != 0)
        return failed;
    return pass_error_cause(base, failed, p->area.failed_error,
                            "a message runs past the end of the file");
}

const char* link_step(void* state, PassBase* base) {
    AreaPass* p = static_cast<AreaPass*>(state);
    const bool fix_all = fixes_all(base->flags);
    LinkCounters counters;
    if (p->listed_keys != nullptr)
        count_listed_replies(p->area.messages, p->area.links, p->area.count, p->listed_keys);
    p->link_index.hashes_stored = p->area.key_store != nullptr;
    link_records(p->area.links, p->area.count, p->area.arena, fix_all, &p->link_index, &counters);
    apply_reply_slots(p->area.messages, p->area.links, p->area.count);
    print_link_counters(counters, p->area.count - p->area.stale, fix_all);
    return nullptr;
}

const char* write_step(void* state, PassBase* base) {
    return write_changed_headers(static_cast<AreaPass*>(state), (base->flags & PASS_RESET) != 0);
}

const char* write_index_step(void* state, PassBase* base) {
    if (!fixes_all(base->flags))
        return nullptr;
    base->index_written = true;
    return write_index_hashes(static_cast<AreaPass*>(state));
}

void release_step(void* state) {
    AreaPass* p = static_cast<AreaPass*>(state);
    squish_free_area(&p->area);
    link_index_free(&p->link_index);
    in_place_release(&p->data_out);
    in_place_release(&p->index_out);
    mem_free(p->listed_keys);
}

const PassFormat SQUISH_FORMAT = {
    ".sqi",    ".sqd",     index_mode,       nullptr, index_step,   load_step,
    link_step, write_step, write_index_step, nullptr, release_step,
};

}  // namespace

bool run_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                   PassTimings* timings) {
    AreaPass pass;
    return run_pass_skeleton(SQUISH_FORMAT, &pass, dir_prefix, area_name, flags, timings);
}
