// Reading a Squish area (see squish_reader.h).
//
// Loading reads the data file through a 1 MiB window, frame after frame in
// the order of their offsets, so that a whole stretch of frames costs one
// read; a frame far from the next one is read alone. A large area is loaded
// in a few parts at the same time, one per processor, each a stretch of that
// order with a window and a text arena of its own; the parts share nothing
// while they load (they only read the table and the file), and their texts
// are joined afterwards, so the outcome is that of one part. The record table
// keeps only what linking and the write-back need (about 120 bytes a message
// plus the identifier texts, under -r the values of the reply fields that
// were not 0, under -a the author's name), not the 238 header bytes; headers
// that overlap another one (duplicate offsets in a damaged index) are kept.
#include "squish/squish_reader.h"

#include <string.h>

#include <algorithm>

#include "msgbase/area_status.h"
#include "msgbase/pass_skeleton.h"
#include "platform/text.h"
#include "squish/squish_identifiers.h"

namespace {

// Frames are read through a window of the data file: one read brings the
// frames of a whole stretch of the file, which are then loaded from memory.
constexpr size_t WINDOW_SIZE = 1 << 20;
// Read for a frame that lies far from the next one: its fixed bytes and
// enough for the control information of nearly every message.
constexpr size_t SINGLE_FRAME_READ = 1024;

bool name_is(const uint8_t* field, const char* name) {
    size_t n = strlen(name);
    for (size_t i = 0; i < n; ++i)
        if (fold_ascii(field[i]) != static_cast<unsigned char>(name[i]))
            return false;
    return field[n] == 0;
}

// One part of the loading: a stretch of the load order, read through a
// window of its own, its texts kept in an arena of its own. Parts share
// nothing while they load, so that they can load at the same time.
struct Loader {
    SquishArea* p = nullptr;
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
    size_t text_length = 0;        // of the control text last loaded
    uint32_t stale = 0;            // entries found to name no frame
    const char* failed = nullptr;  // the status text of the first failure
    uint32_t failed_record = NO_RECORD;
    int read_error = 0;    // the system's error of a failed read
    uint64_t reading = 0;  // with a timing record: nanoseconds spent in reads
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
    long got = file_read_at(l->p->data, l->window, want, offset);
    l->reading += pass_clock(l->p->timings) - read_start;
    if (got < 0)
        l->read_error = platform_last_error();
    l->window_start = offset;
    l->window_length = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0 || static_cast<size_t>(got) < length)
        return nullptr;
    return l->window;
}

// Whether a frame begins at `offset`: its signature, read through the
// window when it shows it.
bool frame_at(Loader* l, uint64_t offset) {
    if (offset >= l->window_start && offset + 4 <= l->window_start + l->window_length)
        return load_u32(l->window + (offset - l->window_start)) == FRAME_SIGNATURE;
    uint8_t id[4];
    uint64_t read_start = pass_clock(l->p->timings);
    long got = file_read_at(l->p->data, id, sizeof id, offset);
    l->reading += pass_clock(l->p->timings) - read_start;
    return got == static_cast<long>(sizeof id) && load_u32(id) == FRAME_SIGNATURE;
}

// Where the control text of the frame at load order position k (at
// `offset`) ends at the latest: `end`, or the offset of the next frame of
// the index that begins before it. Only a frame whose text reaches past the
// next entry looks further: in a sound base none does. The entries looked
// at lie between this frame and the next one, so no entry is looked at for
// two frames.
uint64_t control_end(Loader* l, uint32_t k, uint64_t offset, uint64_t end) {
    const SquishArea* p = l->p;
    uint64_t checked = offset;  // the last offset found to hold no frame
    for (uint32_t m = k + 1; m < p->count; ++m) {
        uint64_t at = p->messages[p->record_at(m)].frame_offset;
        if (at >= end)
            break;
        if (at == offset || at == checked)
            continue;
        if (frame_at(l, at))
            return at;
        checked = at;
    }
    return end;
}

// The control text of `length` bytes at `at`, whose first `length` bytes
// are not in the window (it is larger), into l->control: read in stretches
// up to its first zero byte, so that memory grows only with text that is
// there. The number of bytes before that zero (or `length`) in *text.
const char* read_long_control(Loader* l, uint64_t at, size_t length, size_t* text) {
    size_t have = 0;
    while (have < length) {
        size_t step = std::min(length - have, l->window_capacity);
        if (l->control_capacity < have + step + 1) {
            size_t capacity =
                std::max(have + step + 1, std::min(2 * l->control_capacity, length + 1));
            uint8_t* grown = static_cast<uint8_t*>(mem_alloc(capacity));
            if (grown == nullptr)
                return STATUS_NO_MEMORY;
            memcpy(grown, l->control, have);
            mem_free(l->control);
            l->control = grown;
            l->control_capacity = capacity;
        }
        uint64_t read_start = pass_clock(l->p->timings);
        long got = file_read_at(l->p->data, l->control + have, step, at + have);
        l->reading += pass_clock(l->p->timings) - read_start;
        if (got < 0)
            l->read_error = platform_last_error();
        if (got < 0 || static_cast<size_t>(got) != step)
            return STATUS_READ_DATA;
        const void* zero = memchr(l->control + have, 0, step);
        if (zero != nullptr) {
            *text = static_cast<size_t>(static_cast<const uint8_t*>(zero) - l->control);
            return nullptr;
        }
        have += step;
    }
    *text = length;
    return nullptr;
}

// Loads the message at load order position k into its record. Returns null
// on success, else the status text.
const char* load_message(Loader* l, uint32_t k, uint64_t next) {
    SquishArea* p = l->p;
    const PassFlags flags = l->flags;
    const uint32_t i = p->record_at(k);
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
    uint8_t header[MESSAGE_HEADER_SIZE];
    memcpy(header, frame + FRAME_HEADER_SIZE, MESSAGE_HEADER_SIZE);

    // The control information ends at its length, or where the next frame
    // begins; with no frame between, past the end of the file it cannot be
    // read.
    const uint64_t text_at = offset + FRAME_READ_SIZE;
    uint64_t end = text_at + load_u32(frame + FRAME_CONTROL_LENGTH);
    // (The next entry of the whole load order, whichever part it is in, so
    // that the parts do not change what is read.)
    uint64_t after = k + 1 < p->count ? p->messages[p->record_at(k + 1)].frame_offset : 0;
    uint64_t cut = after >= offset && end > after ? control_end(l, k, offset, end) : end;
    if (cut == end && end > p->data_size)
        return STATUS_READ_DATA;
    const size_t control_length = cut > text_at ? static_cast<size_t>(cut - text_at) : 0;
    // It goes, followed by a zero byte, into l->control.
    size_t text_length = control_length;
    if (FRAME_READ_SIZE + control_length <= l->window_capacity) {
        frame = window_bytes(l, offset, FRAME_READ_SIZE + control_length, next);
        if (frame == nullptr)
            return STATUS_READ_DATA;
        memcpy(l->control, frame + FRAME_READ_SIZE, control_length);
        text_length = strnlen(reinterpret_cast<const char*>(l->control), control_length);
    } else if (const char* failed = read_long_control(l, text_at, control_length, &text_length)) {
        return failed;
    }
    char* control = reinterpret_cast<char*>(l->control);
    control[text_length] = '\0';
    l->text_length = text_length;

    if (record->flags & RECORD_SAVED_HEADER)
        memcpy(p->saved_headers + size_t{record->saved_header} * MESSAGE_HEADER_SIZE, header,
               MESSAGE_HEADER_SIZE);
    if (flags & PASS_RESET) {
        record->flags |= RECORD_MODIFIED;
        // The fields' values as loaded, so that the write-back stores only
        // the fields whose value changes, without looking at the file.
        uint32_t old[REPLY_FIELDS];
        uint32_t n = 0;
        for (int f = 0; f < REPLY_FIELDS; ++f) {
            uint32_t v = load_u32(header + reply_field_offset(f));
            if (v != 0) {
                old[n++] = v;
                record->old_nonzero = static_cast<uint16_t>(record->old_nonzero | (1u << f));
            }
        }
        if (n > 0 && !(record->flags & RECORD_SAVED_HEADER) &&
            !arena_add(&l->arena, reinterpret_cast<const uint8_t*>(old), 4 * n,
                       &record->old_values))
            return STATUS_NO_MEMORY;
    } else {
        link->reply_to = load_u32(header + HEADER_REPLY_TO);
        for (int f = 0; f < REPLY_SLOTS; ++f)
            record->replies[f] = load_u32(header + HEADER_REPLIES + 4 * f);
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

    if ((flags & PASS_LINK) &&
        !parse_squish_identifiers(control, text_length, header, &l->arena, link))
        return STATUS_NO_MEMORY;
    if (p->visit != nullptr)
        p->visit(p->visit_context, i, header, control, text_length);
    return nullptr;
}

// Record i shares its frame with record `from`, loaded just before it: it
// gets what that one loaded, without a read.
void copy_loaded(Loader* l, uint32_t from, uint32_t i) {
    SquishArea* p = l->p;
    SquishMessage& to = p->messages[i];
    const SquishMessage& src = p->messages[from];
    if (src.flags & RECORD_STALE) {
        to.flags |= RECORD_STALE;
        ++l->stale;
        return;
    }
    memcpy(to.replies, src.replies, sizeof to.replies);
    to.old_nonzero = src.old_nonzero;
    to.old_values = src.old_values;
    to.from_name = src.from_name;
    to.flags |= src.flags & RECORD_MODIFIED;
    // Entries of one frame overlap: both keep their header.
    const uint8_t* header = p->saved_headers + size_t{src.saved_header} * MESSAGE_HEADER_SIZE;
    memcpy(p->saved_headers + size_t{to.saved_header} * MESSAGE_HEADER_SIZE, header,
           MESSAGE_HEADER_SIZE);
    LinkRecord& link = p->links[i];
    const LinkRecord& src_link = p->links[from];
    link.msgid = src_link.msgid;
    link.reply = src_link.reply;
    link.reply_to = src_link.reply_to;
    link.free_slots = src_link.free_slots;
    link.flags = src_link.flags;
    if (p->visit != nullptr)
        p->visit(p->visit_context, i, header, reinterpret_cast<const char*>(l->control),
                 l->text_length);
}

// Loads the part's messages, in the order of their frames, to the first
// failure.
void load_part(void* part) {
    Loader* l = static_cast<Loader*>(part);
    SquishArea* p = l->p;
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
    // Every record's key hashes, stale ones included, once it is loaded.
    const LinkKeyStore* hashes = (l->flags & PASS_LINK) ? p->key_store : nullptr;
    for (uint32_t k = l->first; k < l->end && l->failed == nullptr; ++k) {
        uint32_t i = p->record_at(k);
        if (k > l->first) {
            uint32_t before = p->record_at(k - 1);
            if (p->messages[before].frame_offset == p->messages[i].frame_offset) {
                copy_loaded(l, before, i);
                if (hashes != nullptr)
                    link_key_store_move(*hashes, i, before);
                continue;
            }
        }
        uint64_t next = k + 1 < l->end ? p->messages[p->record_at(k + 1)].frame_offset : 0;
        l->failed = load_message(l, k, next);
        if (l->failed != nullptr)
            l->failed_record = i;
        else if (hashes != nullptr)
            link_key_store_put(*hashes, i, p->links[i], l->arena);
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
bool merge_part(SquishArea* p, Loader* l) {
    uint32_t shift = 0;
    if (!arena_append(&p->arena, &l->arena, &shift))
        return false;
    if (shift == 0)
        return true;
    for (uint32_t k = l->first; k < l->end; ++k) {
        uint32_t i = p->record_at(k);
        p->links[i].msgid.text += shift;
        p->links[i].reply.text += shift;
        p->messages[i].old_values += shift;
        p->messages[i].from_name += shift;
    }
    return true;
}

}  // namespace

// Marks the records whose header bytes overlap another record's header, and
// makes room to keep their headers from loading. When the index is not in
// the order of the frames, also sets the load order: by frame offset, so
// that the read window moves through the file once. False when memory fails.
bool squish_prepare_loading(SquishArea* p) {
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

// Loads every message, in the order of their frames in the file, in up to
// PASS_PARTS_MAX parts at the same time, one per processor: each part a
// stretch of that order. Loading is all or nothing, so neither the order nor
// the parts change the outcome; of failures, that of the earliest part
// counts, as if the parts had been loaded one after the other. Returns null
// on success, else the status text.
const char* squish_load_messages(SquishArea* p, PassFlags flags) {
    if (!file_size(p->data, &p->data_size)) {
        p->failed_error = platform_last_error();
        return STATUS_READ_DATA;
    }
    const unsigned parts = pass_part_count(p->count);
    Loader loaders[PASS_PARTS_MAX];
    void* run[PASS_PARTS_MAX];
    for (unsigned t = 0; t < parts; ++t) {
        loaders[t].p = p;
        loaders[t].flags = flags;
        loaders[t].first = part_start(p->count, t, parts);
        loaders[t].end = part_start(p->count, t + 1, parts);
        run[t] = &loaders[t];
    }
    pass_run_parts(load_part, run, parts);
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
        p->failed_record = loaders[t].failed_record;
        p->failed_error = loaders[t].read_error;
        p->stale += loaders[t].stale;
        if (failed == nullptr && !merge_part(p, &loaders[t]))
            failed = STATUS_NO_MEMORY;
    }
    for (unsigned t = 0; t < parts; ++t)
        free_part(&loaders[t]);
    return failed;
}

// Reads the index and builds the record table of its used entries. Returns
// null on success, else the status text.
const char* squish_read_index(SquishArea* p, uint64_t index_size) {
    p->index_size = index_size;
    const uint32_t entries = static_cast<uint32_t>(index_size / INDEX_ENTRY_SIZE);
    uint8_t* table = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(p->index_size)));
    if (table == nullptr)
        return STATUS_NO_MEMORY;
    long got = file_read_at(p->index, table, static_cast<size_t>(p->index_size), 0);
    if (got < 0 || static_cast<uint64_t>(got) != p->index_size) {
        p->failed_error = got < 0 ? platform_last_error() : 0;
        mem_free(table);
        return STATUS_READ_INDEX;
    }
    // An entry with frame offset 0 is an unused slot, and one inside the
    // base header a stale one: neither is a message.
    uint32_t used = 0;
    for (uint32_t e = 0; e < entries; ++e) {
        uint32_t offset = load_u32(table + size_t{e} * INDEX_ENTRY_SIZE);
        used += offset >= BASE_HEADER_SIZE;
        p->in_base_header += offset != 0 && offset < BASE_HEADER_SIZE;
    }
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

void squish_free_area(SquishArea* a) {
    mem_free(a->messages);
    mem_free(a->links);
    mem_free(a->saved_headers);
    mem_free(a->load_order);
    arena_free(&a->arena);
    a->messages = nullptr;
    a->links = nullptr;
    a->saved_headers = nullptr;
    a->load_order = nullptr;
    a->count = 0;
}
