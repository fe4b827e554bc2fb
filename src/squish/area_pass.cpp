// The area pass: one Squish area from its opening to its status text.
//
// Opening. The data file is opened read-write and its base lock (byte 0 of
// the .sqd) taken before the index is opened; then both names are checked
// to refer still to the files held, and the pass starts again when a packer
// renamed a new pair over them meanwhile (msgbase/base_files.h). Both files
// stay open, and the lock held, to the end of the pass. Failures are
// reported in the order of the steps they belong to: everything about the
// index first, the data file's open after it.
//
// Loading reads the data file through a 1 MiB window, frame after frame in
// the order of their offsets, so that a whole stretch of frames costs one
// read; a frame far from the next one is read alone. A large area is loaded
// in a few parts at the same time, one per processor, each a stretch of that
// order with a window and a text arena of its own; the parts share nothing
// while they load, and their texts are joined afterwards, so the outcome is
// that of one part. An index entry whose frame offset lies inside the
// 256-byte base header, or whose frame does not begin with the frame
// signature, is a stale entry of a damaged index: like an unused entry
// (offset 0) it is no message, so it is not counted, never linked and never
// written. The record table keeps only what linking and the write-back need
// (about 120 bytes a message plus the identifier texts, under -r the values
// of the reply fields that were not 0, under -a the author's name), not the
// 238 header bytes. Everything that linking and the write-back need is taken
// together with the record table, before anything is read from the frames;
// from there on only the texts, the loading parts' buffers and the control
// text of an unusually long message need more memory, and all are had, or
// the pass ends, before anything is written.
//
// Write-back. A changed header must end up as the bytes loaded with the
// changed fields laid over them. While the pass holds the base lock, the
// bytes on disk are the bytes loaded, unless another header written in this
// pass overlaps them; headers that overlap another one (duplicate offsets in
// a damaged index) are therefore kept in memory from loading and written
// whole, in index order, after all others. For every other header only its
// changed fields are stored: the reply fields whose value changes (what they
// held is known from loading, so the file is not read first: a first access
// that stores lets the system map a stretch of the file writable at once),
// and for a readdressed reply the bytes of the addressee that change (the
// answered message's author with its terminating zero, bounded by the
// field; the bytes behind it stay). No byte is written that does not change.
// Stores go through a shared mapping of the data file (msgbase/in_place.h),
// in the order of the frames, each 4-byte number with one store; the
// write-out of each stretch of the file is started when the stores move on,
// so that the flush at the end has less to do. A kill at any moment leaves
// every number in a header its old or its new value; it may leave some
// numbers of the pass old and others new (so a link may stand in one of its
// two headers only), which the next -lr pass repairs, as it rebuilds every
// link. The data file's size is checked before the stores and whenever the
// window moves; nothing is stored at or past its end, and a file cut shorter
// under the pass ends it with "ERROR: Can't write data file".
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
#include "squish/squish_records.h"

namespace {

// Frames are read through a window of the data file: one read brings the
// frames of a whole stretch of the file, which are then loaded from memory.
constexpr size_t WINDOW_SIZE = 1 << 20;
// Read for a frame that lies far from the next one: its fixed bytes and
// enough for the control information of nearly every message.
constexpr size_t SINGLE_FRAME_READ = 1024;

struct AreaPass {
    PassBase* base = nullptr;  // the skeleton's: files, flags, timings
    uint64_t index_size = 0;
    uint64_t data_size = 0;             // when loading began
    SquishMessage* messages = nullptr;  // the Squish side of each record
    LinkRecord* links = nullptr;        // the linking side, same positions
    uint32_t count = 0;                 // records in the table (used index entries)
    uint32_t stale = 0;                 // of them, entries found to name no frame
    TextArena arena = EMPTY_ARENA;
    LinkIndex link_index = NO_LINK_INDEX;  // reserved with the records, under -l
    InPlaceFile data_out = NO_IN_PLACE;
    InPlaceFile index_out = NO_IN_PLACE;  // under -a
    uint8_t* saved_headers = nullptr;     // 238 bytes each
    uint32_t* load_order = nullptr;       // records by frame offset; null when in index order
    PassTimings* timings = nullptr;       // null unless the steps are timed

    FileHandle data() const { return base->data(); }
    FileHandle index() const { return base->index(); }
    uint32_t record_at(uint32_t k) const { return load_order ? load_order[k] : k; }
};

bool name_is(const uint8_t* field, const char* name) {
    size_t n = strlen(name);
    for (size_t i = 0; i < n; ++i)
        if (fold_ascii(field[i]) != static_cast<unsigned char>(name[i]))
            return false;
    return field[n] == 0;
}

uint64_t header_offset(const SquishMessage& r) {
    return uint64_t{r.frame_offset} + FRAME_HEADER_SIZE;
}

// Where reply field k (0: reply_to, 1 to 9: the slots) lies in a header.
uint64_t reply_field_offset(int k) {
    return k == 0 ? HEADER_REPLY_TO : HEADER_REPLIES + 4 * static_cast<uint64_t>(k - 1);
}

// The bytes of the answered message's author that readdressing copies into
// a to_name: up to and with its terminating zero, bounded by the field.
size_t readdressed_length(const uint8_t* from) {
    size_t n = 0;
    while (n < HEADER_NAME_SIZE && from[n] != 0)
        ++n;
    return n < HEADER_NAME_SIZE ? n + 1 : n;
}

// Marks the records whose header bytes overlap another record's header, and
// makes room to keep their headers from loading. When the index is not in
// the order of the frames, also sets the load order: by frame offset, so
// that the read window moves through the file once. False when memory fails.
bool prepare_loading(AreaPass* p) {
    SquishMessage* r = p->messages;
    uint32_t n = p->count;
    bool ordered = true;
    for (uint32_t i = 1; i < n && ordered; ++i)
        ordered = r[i].frame_offset >= r[i - 1].frame_offset &&
                  r[i].frame_offset - r[i - 1].frame_offset >= MESSAGE_HEADER_SIZE;
    uint32_t saved = 0;
    if (!ordered) {
        uint64_t* keys = static_cast<uint64_t*>(mem_alloc_zeroed(n, sizeof(uint64_t)));
        p->load_order = static_cast<uint32_t*>(mem_alloc_zeroed(n, sizeof(uint32_t)));
        if (keys == nullptr || p->load_order == nullptr) {
            mem_free(keys);
            return false;
        }
        for (uint32_t i = 0; i < n; ++i)
            keys[i] = (uint64_t{r[i].frame_offset} << 32) | i;
        std::sort(keys, keys + n);
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t b = static_cast<uint32_t>(keys[k]);
            p->load_order[k] = b;
            if (k == 0)
                continue;
            uint32_t a = static_cast<uint32_t>(keys[k - 1]);
            if (r[b].frame_offset - r[a].frame_offset < MESSAGE_HEADER_SIZE) {
                r[a].flags |= RECORD_SAVED_HEADER;
                r[b].flags |= RECORD_SAVED_HEADER;
            }
        }
        mem_free(keys);
        for (uint32_t i = 0; i < n; ++i)
            if (r[i].flags & RECORD_SAVED_HEADER)
                r[i].saved_header = saved++;
    }
    if (saved > 0) {
        p->saved_headers = static_cast<uint8_t*>(mem_alloc_zeroed(saved, MESSAGE_HEADER_SIZE));
        if (p->saved_headers == nullptr)
            return false;
    }
    return true;
}

// One part of the loading: a stretch of the load order, read through a
// window of its own, its texts kept in an arena of its own. Parts share
// nothing while they load, so that they can load at the same time.
struct Loader {
    AreaPass* p = nullptr;
    PassFlags flags = 0;
    uint32_t first = 0;  // load order positions [first, end)
    uint32_t end = 0;
    TextArena arena = EMPTY_ARENA;
    uint8_t* window = nullptr;  // window_capacity bytes of the data file
    size_t window_capacity = 0;
    uint64_t window_start = 0;
    size_t window_length = 0;
    uint8_t* control = nullptr;  // the control text being parsed, zero-terminated
    size_t control_capacity = 0;
    uint32_t stale = 0;            // entries found to name no frame
    const char* failed = nullptr;  // the status text of the first failure
    uint64_t reading = 0;          // with a timing record: nanoseconds spent in reads
};

// Bytes [offset, offset + length) of the data file, through the window.
// `next` is the offset of the frame loaded after this one (0 when none): the
// window is refilled with a whole stretch only when that frame lies in it.
// Null when the bytes cannot be read or the file ends before them.
const uint8_t* window_bytes(Loader* l, uint64_t offset, size_t length, uint64_t next) {
    if (offset >= l->window_start && offset + length <= l->window_start + l->window_length)
        return l->window + (offset - l->window_start);
    size_t want = l->window_capacity;
    if (length <= SINGLE_FRAME_READ && (next <= offset || next - offset >= want))
        want = SINGLE_FRAME_READ;
    uint64_t read_start = pass_clock(l->p->timings);
    long got = file_read_at(l->p->data(), l->window, want, offset);
    l->reading += pass_clock(l->p->timings) - read_start;
    l->window_start = offset;
    l->window_length = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0 || static_cast<size_t>(got) < length)
        return nullptr;
    return l->window;
}

// Loads one message into its record. Returns null on success, else the
// status text.
const char* load_message(Loader* l, uint32_t i, uint64_t next) {
    AreaPass* p = l->p;
    const PassFlags flags = l->flags;
    SquishMessage* record = &p->messages[i];
    LinkRecord* link = &p->links[i];
    uint64_t offset = record->frame_offset;
    const uint8_t* frame = window_bytes(l, offset, FRAME_READ_SIZE, next);
    // No frame begins here: a stale entry, also where the file ends before a
    // whole frame would. The rest of the frame header is not examined.
    const uint8_t* first = frame;
    if (first == nullptr && l->window_start == offset && l->window_length >= 4)
        first = l->window;
    if (first != nullptr && load_u32(first) != FRAME_SIGNATURE) {
        record->flags |= RECORD_STALE;
        ++l->stale;
        return nullptr;
    }
    if (frame == nullptr)
        return STATUS_READ_DATA;
    uint32_t control_length = load_u32(frame + FRAME_CONTROL_LENGTH);
    uint8_t header[MESSAGE_HEADER_SIZE];
    memcpy(header, frame + FRAME_HEADER_SIZE, MESSAGE_HEADER_SIZE);

    // The control information, followed by a zero byte, in l->control.
    if (FRAME_READ_SIZE + size_t{control_length} <= l->window_capacity) {
        frame = window_bytes(l, offset, FRAME_READ_SIZE + control_length, next);
        if (frame == nullptr)
            return STATUS_READ_DATA;
        memcpy(l->control, frame + FRAME_READ_SIZE, control_length);
    } else {
        // Checked against the file before anything is allocated for it.
        if (offset + FRAME_READ_SIZE + control_length > p->data_size)
            return STATUS_READ_DATA;
        if (l->control_capacity < size_t{control_length} + 1) {
            mem_free(l->control);
            l->control_capacity = 0;
            l->control = static_cast<uint8_t*>(mem_alloc(size_t{control_length} + 1));
            if (l->control == nullptr)
                return STATUS_NO_MEMORY;
            l->control_capacity = size_t{control_length} + 1;
        }
        uint64_t read_start = pass_clock(p->timings);
        long got = file_read_at(p->data(), l->control, control_length, offset + FRAME_READ_SIZE);
        l->reading += pass_clock(p->timings) - read_start;
        if (got < 0 || static_cast<uint64_t>(got) != control_length)
            return STATUS_READ_DATA;
    }
    char* control = reinterpret_cast<char*>(l->control);
    control[control_length] = '\0';

    if (record->flags & RECORD_SAVED_HEADER)
        memcpy(p->saved_headers + size_t{record->saved_header} * MESSAGE_HEADER_SIZE, header,
               MESSAGE_HEADER_SIZE);
    if (flags & PASS_RESET) {
        record->flags |= RECORD_MODIFIED;
        // The fields' values as loaded, so that the write-back stores only
        // the fields whose value changes, without looking at the file.
        uint32_t old[REPLY_FIELDS];
        uint32_t n = 0;
        for (int k = 0; k < REPLY_FIELDS; ++k) {
            uint32_t v = load_u32(header + reply_field_offset(k));
            if (v != 0) {
                old[n++] = v;
                record->old_nonzero = static_cast<uint16_t>(record->old_nonzero | (1u << k));
            }
        }
        if (n > 0 && !(record->flags & RECORD_SAVED_HEADER) &&
            !arena_add(&l->arena, reinterpret_cast<const uint8_t*>(old), 4 * n,
                       &record->old_values))
            return STATUS_NO_MEMORY;
    } else {
        link->reply_to = load_u32(header + HEADER_REPLY_TO);
        for (int k = 0; k < REPLY_SLOTS; ++k)
            record->replies[k] = load_u32(header + HEADER_REPLIES + 4 * k);
    }
    link->free_slots = count_free_slots(record->replies);
    // Under -a any message may be the one a reply is readdressed to, so its
    // author is kept for the write-back.
    if ((flags & PASS_LINK) && (flags & PASS_FIX_ALL) &&
        !arena_add(&l->arena, header + HEADER_FROM_NAME,
                   static_cast<uint32_t>(readdressed_length(header + HEADER_FROM_NAME)),
                   &record->from_name))
        return STATUS_NO_MEMORY;
    if (name_is(header + HEADER_TO_NAME, "all"))
        link->flags |= LINK_TO_ALL;
    if (name_is(header + HEADER_TO_NAME, "uucp"))
        link->flags |= LINK_TO_UUCP;

    if ((flags & PASS_LINK) && !parse_squish_identifiers(control, strnlen(control, control_length),
                                                         header, &l->arena, link))
        return STATUS_NO_MEMORY;
    return nullptr;
}

// Loads the part's messages, in the order of their frames, to the first
// failure.
void load_part(void* part) {
    Loader* l = static_cast<Loader*>(part);
    AreaPass* p = l->p;
    // The window and the control text buffer: 1 MiB, or the whole data file
    // when it is smaller.
    l->window_capacity =
        p->data_size < WINDOW_SIZE ? static_cast<size_t>(p->data_size) : WINDOW_SIZE;
    if (l->window_capacity < SINGLE_FRAME_READ)
        l->window_capacity = SINGLE_FRAME_READ;
    l->window = static_cast<uint8_t*>(mem_alloc(l->window_capacity));
    l->control = static_cast<uint8_t*>(mem_alloc(l->window_capacity + 1));
    if (l->window == nullptr || l->control == nullptr) {
        l->failed = STATUS_NO_MEMORY;
        return;
    }
    l->control_capacity = l->window_capacity + 1;
    for (uint32_t k = l->first; k < l->end && l->failed == nullptr; ++k) {
        uint64_t next = k + 1 < l->end ? p->messages[p->record_at(k + 1)].frame_offset : 0;
        l->failed = load_message(l, p->record_at(k), next);
    }
}

void free_part(Loader* l) {
    mem_free(l->window);
    mem_free(l->control);
    arena_free(&l->arena);
}

// Takes the texts of a part into the pass's arena: its chunks are appended,
// and the references of the part's records are moved along. False when
// memory fails.
bool merge_part(AreaPass* p, Loader* l) {
    TextArena& into = p->arena;
    TextArena& from = l->arena;
    if (from.chunk_count == 0)
        return true;
    uint32_t base = into.chunk_count;
    if (uint64_t{base} + from.chunk_count > ARENA_MAX_CHUNKS)
        return false;
    uint32_t total = base + from.chunk_count;
    if (total > into.chunk_capacity) {
        uint8_t** chunks = static_cast<uint8_t**>(mem_alloc_zeroed(total, sizeof(uint8_t*)));
        if (chunks == nullptr)
            return false;
        for (uint32_t c = 0; c < base; ++c)
            chunks[c] = into.chunks[c];
        mem_free(into.chunks);
        into.chunks = chunks;
        into.chunk_capacity = total;
    }
    for (uint32_t c = 0; c < from.chunk_count; ++c)
        into.chunks[base + c] = from.chunks[c];
    into.chunk_count = total;
    // Nothing is added after loading; should it be, it starts a new chunk.
    into.used = ARENA_CHUNK_SIZE;
    mem_free(from.chunks);
    from = EMPTY_ARENA;
    const uint32_t shift = base << ARENA_CHUNK_BITS;
    for (uint32_t k = l->first; k < l->end; ++k) {
        uint32_t i = p->record_at(k);
        p->links[i].msgid.text += shift;
        p->links[i].reply.text += shift;
        p->messages[i].old_values += shift;
        p->messages[i].from_name += shift;
    }
    return true;
}

// Areas smaller than this are loaded in one part: more parts would gain
// less than starting them costs.
constexpr uint32_t PART_MESSAGES_MIN = 65536;
constexpr int PARTS_MAX = 4;

// Loads every message, in the order of their frames in the file, in up to
// PARTS_MAX parts at the same time, one per processor: each part a stretch
// of that order. Loading is all or nothing, so neither the order nor the
// parts change the outcome; of failures, that of the earliest part counts,
// as if the parts had been loaded one after the other. Returns null on
// success, else the status text.
const char* load_messages(AreaPass* p, PassFlags flags) {
    if (!file_size(p->data(), &p->data_size))
        return STATUS_READ_DATA;
    unsigned parts = processor_count();
    if (parts > PARTS_MAX)
        parts = PARTS_MAX;
    if (p->count / PART_MESSAGES_MIN < parts)
        parts = p->count / PART_MESSAGES_MIN;
    if (parts < 1)
        parts = 1;
    Loader loaders[PARTS_MAX];
    ThreadHandle threads[PARTS_MAX];
    for (unsigned t = 0; t < parts; ++t) {
        loaders[t].p = p;
        loaders[t].flags = flags;
        loaders[t].first = static_cast<uint32_t>(uint64_t{p->count} * t / parts);
        loaders[t].end = static_cast<uint32_t>(uint64_t{p->count} * (t + 1) / parts);
        threads[t] = NO_THREAD;
    }
    // Part 0 on this thread; a part whose thread cannot be had as well.
    for (unsigned t = 1; t < parts; ++t)
        thread_start(&threads[t], load_part, &loaders[t]);
    load_part(&loaders[0]);
    for (unsigned t = 1; t < parts; ++t) {
        if (threads[t].started)
            thread_join(&threads[t]);
        else
            load_part(&loaders[t]);
    }
    const char* failed = nullptr;
    // With parts loaded at once, the time spent in reads is that of one part
    // on the mean.
    uint64_t reading = 0;
    for (unsigned t = 0; t < parts; ++t)
        reading += loaders[t].reading;
    if (p->timings != nullptr)
        p->timings->reading += reading / parts;
    for (unsigned t = 0; t < parts && failed == nullptr; ++t) {
        failed = loaders[t].failed;
        p->stale += loaders[t].stale;
        if (failed == nullptr && !merge_part(p, &loaders[t]))
            failed = STATUS_NO_MEMORY;
    }
    for (unsigned t = 0; t < parts; ++t)
        free_part(&loaders[t]);
    return failed;
}

const uint8_t* saved_header(const AreaPass* p, const SquishMessage& r) {
    return p->saved_headers + size_t{r.saved_header} * MESSAGE_HEADER_SIZE;
}

// The value of reply field k (0: reply_to, 1 to 9: the slots) of record i.
uint32_t reply_field(const AreaPass* p, uint32_t i, int k) {
    return k == 0 ? p->links[i].reply_to : p->messages[i].replies[k - 1];
}

// The values the reply fields of a header without a saved copy were loaded
// with: kept under -r; else known from what linking did (a linked reply had
// reply_to 0, a filled slot held 0).
void loaded_reply_fields(const AreaPass* p, uint32_t i, bool reset, uint32_t* old) {
    const SquishMessage& r = p->messages[i];
    if (reset) {
        const uint8_t* values = r.old_nonzero ? arena_text(p->arena, r.old_values) : nullptr;
        for (int k = 0; k < REPLY_FIELDS; ++k) {
            old[k] = 0;
            if (r.old_nonzero & (1u << k)) {
                memcpy(&old[k], values, 4);
                values += 4;
            }
        }
        return;
    }
    old[0] = p->links[i].parent != NO_RECORD ? 0 : p->links[i].reply_to;
    for (int k = 1; k < REPLY_FIELDS; ++k)
        old[k] = (r.filled & (1u << k)) ? 0 : r.replies[k - 1];
}

// Stores the changed fields of a header that overlaps no other one: each
// reply field whose value changes (known without reading the file), then,
// for a readdressed reply, the bytes of to_name that change.
bool write_header_fields(AreaPass* p, uint32_t i, bool reset) {
    const SquishMessage& r = p->messages[i];
    const LinkRecord& link = p->links[i];
    uint64_t at = header_offset(r);
    uint32_t old[REPLY_FIELDS];
    loaded_reply_fields(p, i, reset, old);
    for (int k = 0; k < REPLY_FIELDS; ++k) {
        uint32_t v = reply_field(p, i, k);
        if (v != old[k] && !in_place_set_u32(&p->data_out, at + reply_field_offset(k), v))
            return false;
    }
    if (link.flags & LINK_READDRESSED) {
        const uint8_t* from = arena_text(p->arena, p->messages[link.parent].from_name);
        size_t n = readdressed_length(from);
        if (!in_place_store_bytes(&p->data_out, at + HEADER_TO_NAME, from, n))
            return false;
        p->messages[i].saved_header = squish_name_hash(from, n);
    }
    return true;
}

// Writes a header that overlaps another one whole: the bytes it was loaded
// with, its changed fields laid over them. Only what differs from the file
// now is stored, each reply field as one number.
bool write_whole_header(AreaPass* p, uint32_t i) {
    const SquishMessage& r = p->messages[i];
    const LinkRecord& link = p->links[i];
    uint8_t header[MESSAGE_HEADER_SIZE];
    memcpy(header, saved_header(p, r), MESSAGE_HEADER_SIZE);
    if (link.flags & LINK_READDRESSED) {
        const uint8_t* from = arena_text(p->arena, p->messages[link.parent].from_name);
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
    if (!in_place_begin(&p->data_out, p->data(), p->data_size))
        return STATUS_WRITE_DATA;
    bool overlapping = false;
    for (uint32_t k = 0; k < p->count; ++k) {
        uint32_t i = p->record_at(k);
        uint8_t flags = p->messages[i].flags;
        if (!(flags & RECORD_MODIFIED))
            continue;
        if (flags & RECORD_SAVED_HEADER) {
            overlapping = true;
            continue;
        }
        if (!write_header_fields(p, i, reset))
            return STATUS_WRITE_DATA;
    }
    for (uint32_t i = 0; i < p->count && overlapping; ++i) {
        uint8_t flags = p->messages[i].flags;
        if ((flags & RECORD_MODIFIED) && (flags & RECORD_SAVED_HEADER) && !write_whole_header(p, i))
            return STATUS_WRITE_DATA;
    }
    if (!in_place_end(&p->data_out))
        return STATUS_WRITE_DATA;
    return nullptr;
}

// Under -a: the index entries of the readdressed replies get the hash of
// their new addressee, bit 31 kept. Returns null on success, else the
// status text.
const char* write_index_hashes(AreaPass* p) {
    if (!in_place_begin(&p->index_out, p->index(), p->index_size))
        return STATUS_WRITE_INDEX;
    for (uint32_t i = 0; i < p->count; ++i) {
        const SquishMessage& r = p->messages[i];
        if (!(p->links[i].flags & LINK_READDRESSED))
            continue;
        uint32_t hash = r.saved_header;
        if (r.flags & RECORD_SAVED_HEADER) {
            // The addressee as it stands in the file now: headers that
            // overlap may have been written over it.
            uint8_t to[HEADER_NAME_SIZE];
            if (file_read_at(p->data(), to, HEADER_NAME_SIZE, header_offset(r) + HEADER_TO_NAME) !=
                static_cast<long>(HEADER_NAME_SIZE))
                return STATUS_WRITE_INDEX;
            hash = squish_name_hash(to, HEADER_NAME_SIZE);
        }
        uint64_t at = uint64_t{r.entry} * INDEX_ENTRY_SIZE + INDEX_HASH;
        uint32_t old = 0;
        if (!in_place_load_u32(&p->index_out, at, &old) ||
            !in_place_store_u32(&p->index_out, at, hash | (old & INDEX_HASH_RECEIVED)))
            return STATUS_WRITE_INDEX;
    }
    if (!in_place_end(&p->index_out))
        return STATUS_WRITE_INDEX;
    return nullptr;
}

// Reads the index and builds the record table of its used entries. Returns
// null on success, else the status text.
const char* load_index(AreaPass* p, uint32_t entries) {
    uint8_t* table = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(p->index_size)));
    if (table == nullptr)
        return STATUS_NO_MEMORY;
    long got = file_read_at(p->index(), table, static_cast<size_t>(p->index_size), 0);
    if (got < 0 || static_cast<uint64_t>(got) != p->index_size) {
        mem_free(table);
        return STATUS_READ_INDEX;
    }
    // An entry with frame offset 0 is an unused slot, and one inside the
    // base header a stale one: neither is a message.
    uint32_t used = 0;
    for (uint32_t e = 0; e < entries; ++e)
        if (load_u32(table + size_t{e} * INDEX_ENTRY_SIZE) >= BASE_HEADER_SIZE)
            ++used;
    p->messages = static_cast<SquishMessage*>(mem_alloc_zeroed(used, sizeof(SquishMessage)));
    p->links = static_cast<LinkRecord*>(mem_alloc_zeroed(used, sizeof(LinkRecord)));
    if (p->messages == nullptr || p->links == nullptr) {
        mem_free(table);
        return STATUS_NO_MEMORY;
    }
    p->count = used;
    for (uint32_t e = 0, i = 0; e < entries; ++e) {
        IndexEntry entry = load_index_entry(table + size_t{e} * INDEX_ENTRY_SIZE);
        if (entry.frame_offset < BASE_HEADER_SIZE)
            continue;
        p->messages[i].frame_offset = entry.frame_offset;
        p->messages[i].entry = e;
        p->links[i].message_number = entry.message_number;
        p->links[i].parent = NO_RECORD;
        ++i;
    }
    mem_free(table);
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
    p->timings = base->timings;
    uint64_t size = 0;
    if (const char* failed = pass_index_size(base, INDEX_ENTRY_SIZE, &size))
        return failed;
    p->index_size = size;
    if (const char* failed = load_index(p, static_cast<uint32_t>(size / INDEX_ENTRY_SIZE)))
        return failed;
    // What linking and the write-back need, taken with the records.
    if (((base->flags & PASS_LINK) && !link_index_reserve(&p->link_index, p->count)) ||
        !in_place_reserve(&p->data_out) ||
        (fixes_all(base->flags) && !in_place_reserve(&p->index_out)))
        return STATUS_NO_MEMORY;
    if (const char* failed = pass_data_open(base))
        return failed;
    if (!prepare_loading(p))
        return STATUS_NO_MEMORY;
    return nullptr;
}

const char* load_step(void* state, PassBase* base) {
    return load_messages(static_cast<AreaPass*>(state), base->flags);
}

const char* link_step(void* state, PassBase* base) {
    AreaPass* p = static_cast<AreaPass*>(state);
    const bool fix_all = fixes_all(base->flags);
    LinkCounters counters;
    link_records(p->links, p->count, p->arena, fix_all, &p->link_index, &counters);
    apply_reply_slots(p->messages, p->links, p->count);
    print_link_counters(counters, p->count - p->stale, fix_all);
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
    mem_free(p->messages);
    mem_free(p->links);
    link_index_free(&p->link_index);
    in_place_release(&p->data_out);
    in_place_release(&p->index_out);
    mem_free(p->saved_headers);
    mem_free(p->load_order);
    arena_free(&p->arena);
}

const PassFormat SQUISH_FORMAT = {
    ".sqi",     ".sqd",      index_mode,       nullptr, index_step, load_step, link_step,
    write_step, write_index_step, nullptr, release_step,
};

}  // namespace

bool run_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                   PassTimings* timings) {
    AreaPass pass;
    return run_pass_skeleton(SQUISH_FORMAT, &pass, dir_prefix, area_name, flags, timings);
}
