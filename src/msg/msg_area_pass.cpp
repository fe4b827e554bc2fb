// The *.MSG area pass.
//
// Messages. The listing (msg_listing.h) gives the message files in number
// order; a file shorter than a header and the high-water message are no
// messages (msg_reader.h): not counted, never linked to, never written.
// Loading reads each file once, up to the end of its text, and keeps of
// each message its header, its identifiers and which file it was. A large
// area is loaded in a few parts at the same time (MSG_PARTS_MAX at most, one per
// processor), each a stretch of the listing with a buffer and a text arena
// of its own; each part has one file open at a time, so at most MSG_PARTS_MAX
// message files are open at any moment, however large the area. Loading is
// all or nothing: of failures, that of the earliest file counts, as if the
// files had been read one after the other.
//
// Linking. Replies are linked over the messages in number order
// (link_records); a parent takes any number of replies. A linked reply's
// reply becomes its parent's number; a parent whose up is 0 gets the number
// of its lowest-numbered linked reply, and an up already set stays.
//
// Writing. Only reply, up and a readdressed to_name are written, and only
// where they change (msg_store.h), each file once where it can be, in number
// order within each part of the messages (the parts, as in loading, write at
// the same time): a reply whose parent's up changes and is not written
// before it in its own part (a later message, or one of an earlier part)
// waits for a second round, which starts when every write of the first has
// ended; so a run cut short never leaves a reply written before its parent's
// up, and the next run makes the links the whole run would have made. A
// message file whose header changed since it was read, or that another file
// replaced, is not written: its part stops there, the parts behind it go on,
// and the pass ends with the failure of the earliest such file, so that the
// next run looks at it afresh; no second round follows a failed first. At
// the end the
// files written are flushed with one flush of the file system that holds the
// area (a flush of each file would cost a device flush apiece); nothing is
// flushed when nothing was written.
//
// No program locks a *.MSG area: the lock file (-f) of the run is the only
// exclusion.
#include "msg/msg_area_pass.h"

#include <string.h>

#include <atomic>

#include "link/linking.h"
#include "msg/msg_listing.h"
#include "msg/msg_reader.h"
#include "msg/msg_records.h"
#include "msg/msg_store.h"
#include "msgbase/area_status.h"
#include "msgbase/pass_skeleton.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

namespace {

struct MsgMessage {
    uint8_t header[MSG_HEADER_SIZE];  // as the file holds it (after this pass's stores)
    uint64_t device;                  // which file was read
    uint64_t inode;
    uint16_t reply;  // the link fields as they are to be written
    uint16_t up;
    uint16_t file;  // position in the listing
    bool waits;     // its reply is stored in the second round (reply_waits)
    bool loaded;    // while loading: the listed file at this position is a message
};

struct MsgPass {
    const char* dir = nullptr;  // the skeleton's index name: the directory
    MsgListing listing = EMPTY_LISTING;
    MsgMessage* messages = nullptr;
    LinkRecord* links = nullptr;
    uint32_t count = 0;  // messages
    TextArena arena = EMPTY_ARENA;
    LinkIndex link_index = NO_LINK_INDEX;
    char failed_file[MSG_PATH_BUFFER] = "";  // the file a failure names
    uint32_t stored = 0;                     // files written
};

MsgPass* state_of(void* state) {
    return static_cast<MsgPass*>(state);
}

// The path of listed file k, in `out` (MSG_PATH_BUFFER bytes); null when it
// does not fit.
const char* listed_path(const MsgPass* p, uint32_t k, char* out) {
    return msg_file_path(p->dir, p->listing.files[k].name, out, MSG_PATH_BUFFER) ? out : nullptr;
}

// ---- parts ----------------------------------------------------------------------

// Areas of fewer files than this per part are loaded and written in fewer
// parts: a part must have enough files to be worth a thread.
constexpr uint32_t PART_FILES_MIN = 1024;
// The most parts, and so the most message files open at once.
constexpr unsigned MSG_PARTS_MAX = 4;
static_assert(MSG_PARTS_MAX <= PASS_PARTS_MAX, "parts of the skeleton");

// Runs run(&parts[t]) for every part t, at the same time (pass_run_parts).
template <typename Part>
void run_parts(void (*run)(void*), Part* parts, unsigned count) {
    void* each[MSG_PARTS_MAX] = {};
    for (unsigned t = 0; t < count; ++t)
        each[t] = &parts[t];
    pass_run_parts(run, each, count);
}

// ---- the directory ----------------------------------------------------------

// Nothing to open: no program locks a *.MSG area.
const char* open_nothing(void*, PassBase*) {
    return nullptr;
}

const char* list_area(void* state, PassBase* base) {
    MsgPass* p = state_of(state);
    p->dir = base->index_name;
    switch (msg_list_area(p->dir, &p->listing)) {
        case MSG_LIST_FAILED:
            return pass_system_cause(base, STATUS_OPEN_INDEX);
        case MSG_LIST_NOT_DIRECTORY:
            return pass_cause(base, STATUS_OPEN_INDEX, "not a directory");
        case MSG_LIST_NO_MEMORY:
            return STATUS_NO_MEMORY;
        case MSG_LISTED:
            break;
    }
    if (p->listing.count == 0)
        return STATUS_NOTHING_TO_DO;
    p->messages = static_cast<MsgMessage*>(mem_alloc_zeroed(p->listing.count, sizeof(MsgMessage)));
    p->links = static_cast<LinkRecord*>(mem_alloc_zeroed(p->listing.count, sizeof(LinkRecord)));
    if (p->messages == nullptr || p->links == nullptr)
        return STATUS_NO_MEMORY;
    return nullptr;
}

// ---- loading ------------------------------------------------------------------

// One part of the loading: listing positions [first, end), each message kept
// at its listing position, its texts in an arena of the part's own.
struct LoadPart {
    MsgPass* p = nullptr;
    PassFlags flags = 0;
    bool timed = false;
    uint32_t first = 0;
    uint32_t end = 0;
    MsgBuffer buffer = NO_MSG_BUFFER;
    TextArena arena = EMPTY_ARENA;
    uint64_t reading = 0;  // nanoseconds in reads, when timed
    // The first failure: the status text, its file and the system's error.
    const char* failed = nullptr;
    const char* reason = nullptr;  // of the program's own; null: the error
    uint32_t failed_file = 0;
    int error = 0;
};

void load_part(void* part) {
    LoadPart* l = static_cast<LoadPart*>(part);
    MsgPass* p = l->p;
    const bool reset = (l->flags & PASS_RESET) != 0;
    char path[MSG_PATH_BUFFER];
    for (uint32_t k = l->first; k < l->end && l->failed == nullptr; ++k) {
        MsgMessage& m = p->messages[k];
        LinkRecord& link = p->links[k];
        m.file = static_cast<uint16_t>(k);
        l->failed_file = k;
        if (listed_path(p, k, path) == nullptr) {
            l->failed = STATUS_READ_DATA;
            l->reason = "the name is too long";
            break;
        }
        MsgRead read;
        uint64_t read_start = l->timed ? clock_now_ns() : 0;
        MsgReadResult result = msg_read(path, &l->buffer, &read);
        if (l->timed)
            l->reading += clock_now_ns() - read_start;
        switch (result) {
            case MSG_READ_NO_MESSAGE:
                continue;
            case MSG_READ_FAILED:
                l->failed = STATUS_READ_DATA;
                l->error = platform_last_error();
                continue;
            case MSG_READ_CUT:
                l->failed = STATUS_READ_DATA;
                l->reason = "cut shorter while it was read";
                continue;
            case MSG_READ_NO_MEMORY:
                l->failed = STATUS_NO_MEMORY;
                continue;
            case MSG_READ_MESSAGE:
                break;
        }
        memcpy(m.header, read.header, MSG_HEADER_SIZE);
        m.device = read.device;
        m.inode = read.inode;
        m.reply = reset ? 0 : load_u16(m.header + MSG_REPLY);
        m.up = reset ? 0 : load_u16(m.header + MSG_UP);
        if (!msg_link_record(&read, p->listing.files[k].number, reset, (l->flags & PASS_LINK) != 0,
                             &l->arena, &link)) {
            l->failed = STATUS_NO_MEMORY;
            continue;
        }
        m.loaded = true;
    }
    msg_buffer_free(&l->buffer);
}

// The status text of a part's failure, its cause noted.
const char* load_failure(MsgPass* p, PassBase* base, const LoadPart& l) {
    if (l.failed == STATUS_NO_MEMORY)
        return STATUS_NO_MEMORY;
    const char* path = listed_path(p, l.failed_file, p->failed_file);
    if (path == nullptr)
        return pass_cause(base, l.failed, l.reason, p->dir);
    if (l.reason != nullptr)
        return pass_cause(base, l.failed, l.reason, path);
    return pass_error_cause(base, l.failed, l.error, nullptr, path);
}

// Takes part l's messages, in listing order, to the front of the tables
// (behind those of the parts before it), their texts into the pass's arena.
// False when memory fails.
bool merge_loaded(MsgPass* p, LoadPart* l) {
    uint32_t shift = 0;
    if (!arena_append(&p->arena, &l->arena, &shift))
        return false;
    for (uint32_t k = l->first; k < l->end; ++k) {
        if (!p->messages[k].loaded)
            continue;
        p->messages[p->count] = p->messages[k];
        p->links[p->count] = p->links[k];
        p->links[p->count].msgid.text += shift;
        p->links[p->count].reply.text += shift;
        ++p->count;
    }
    return true;
}

const char* load_messages(void* state, PassBase* base) {
    MsgPass* p = state_of(state);
    const uint32_t n = p->listing.count;
    const unsigned parts = pass_part_count(n, PART_FILES_MIN, MSG_PARTS_MAX);
    LoadPart loaders[MSG_PARTS_MAX];
    for (unsigned t = 0; t < parts; ++t) {
        loaders[t].p = p;
        loaders[t].flags = base->flags;
        loaders[t].timed = base->timings != nullptr;
        loaders[t].first = part_start(n, t, parts);
        loaders[t].end = part_start(n, t + 1, parts);
    }
    run_parts(load_part, loaders, parts);
    // With parts loaded at once, the time spent in reads is that of one part
    // on the mean.
    uint64_t reading = 0;
    for (unsigned t = 0; t < parts; ++t)
        reading += loaders[t].reading;
    if (base->timings != nullptr)
        base->timings->reading += reading / parts;
    const char* failed = nullptr;
    for (unsigned t = 0; t < parts && failed == nullptr; ++t) {
        if (loaders[t].failed != nullptr)
            failed = load_failure(p, base, loaders[t]);
        else if (!merge_loaded(p, &loaders[t]))
            failed = STATUS_NO_MEMORY;
    }
    for (unsigned t = 0; t < parts; ++t)
        arena_free(&loaders[t].arena);
    if (failed != nullptr)
        return failed;
    return p->count == 0 ? STATUS_NOTHING_TO_DO : nullptr;
}

// ---- linking --------------------------------------------------------------------

const char* link_area(void* state, PassBase* base) {
    MsgPass* p = state_of(state);
    bool fix_all = (base->flags & PASS_FIX_ALL) != 0;
    if (!link_index_reserve(&p->link_index, p->count))
        return STATUS_NO_MEMORY;
    LinkCounters counters;
    link_records(p->links, p->count, p->arena, fix_all, &p->link_index, &counters);
    // In number order, so that the first reply a parent gets is its
    // lowest-numbered one.
    for (uint32_t i = 0; i < p->count; ++i) {
        uint32_t j = p->links[i].parent;
        if (j == NO_RECORD)
            continue;
        p->messages[i].reply = static_cast<uint16_t>(p->links[j].message_number);
        if (p->messages[j].up == 0)
            p->messages[j].up = static_cast<uint16_t>(p->links[i].message_number);
    }
    print_link_counters(counters, p->count, fix_all);
    return nullptr;
}

// ---- writing ----------------------------------------------------------------------

// The header message i is to have: the one it has, with the fields to be
// written laid over it.
void wanted_header(const MsgPass* p, uint32_t i, uint8_t* out) {
    const MsgMessage& m = p->messages[i];
    memcpy(out, m.header, MSG_HEADER_SIZE);
    store_u16(out + MSG_REPLY, m.reply);
    store_u16(out + MSG_UP, m.up);
    const LinkRecord& link = p->links[i];
    if (link.flags & LINK_READDRESSED) {
        // The author's name up to and with its zero, bounded by the field;
        // the bytes of to_name behind it keep what they hold.
        const uint8_t* from = p->messages[link.parent].header + MSG_FROM_NAME;
        size_t n = 0;
        while (n < MSG_NAME_SIZE && from[n] != 0)
            ++n;
        memcpy(out + MSG_TO_NAME, from, n < MSG_NAME_SIZE ? n + 1 : n);
    }
}

bool differs(const uint8_t* a, const uint8_t* b, size_t at, size_t length) {
    return memcmp(a + at, b + at, length) != 0;
}

// Whether the reply of message i, in the part that writes messages from
// `first` on, must wait for the second round: its parent's up is to be
// stored, and not before it in its own part (the parent is a later message,
// or one of an earlier part). Decided before the first round.
bool reply_waits(const MsgPass* p, uint32_t i, uint32_t first) {
    uint32_t j = p->links[i].parent;
    return j != NO_RECORD && (j > i || j < first) &&
           load_u16(p->messages[j].header + MSG_UP) != p->messages[j].up;
}

// One part of a round of stores: messages [first, end).
struct StorePart {
    MsgPass* p = nullptr;
    uint32_t first = 0;
    uint32_t end = 0;
    unsigned index = 0;                         // of the part, in message order
    std::atomic<unsigned>* earliest = nullptr;  // the earliest part that failed
    bool second = false;
    uint32_t stored = 0;
    // The first failure: its result, its message and the system's error.
    MsgStoreResult failed = MSG_STORED;
    uint32_t failed_message = 0;
    int error = 0;
};

// Stores, in number order, what changes of each message of the part: in the
// first round its up and, unless it must wait (reply_waits), its reply and
// addressee; in the second round the replies that waited. Stops at its first
// failure, and as soon as an earlier part has failed: what that part did not
// store, no later part stores after the failure is known.
void store_part(void* part) {
    StorePart* s = static_cast<StorePart*>(part);
    MsgPass* p = s->p;
    char path[MSG_PATH_BUFFER];
    for (uint32_t i = s->first; i < s->end; ++i) {
        if (s->earliest->load(std::memory_order_relaxed) < s->index)
            return;
        uint8_t wanted[MSG_HEADER_SIZE];
        wanted_header(p, i, wanted);
        MsgMessage& m = p->messages[i];
        uint8_t fields = 0;
        if (!s->second && differs(m.header, wanted, MSG_UP, 2))
            fields |= MSG_STORE_UP;
        if (s->second == m.waits && (differs(m.header, wanted, MSG_REPLY, 2) ||
                                     differs(m.header, wanted, MSG_TO_NAME, MSG_NAME_SIZE)))
            fields |= MSG_STORE_REPLY | MSG_STORE_TO_NAME;
        if (fields == 0)
            continue;
        // The name was read with this directory: it fits.
        listed_path(p, m.file, path);
        MsgStoreResult result = msg_store(path, m.device, m.inode, m.header, wanted, fields);
        if (result == MSG_STORED) {
            ++s->stored;
            continue;
        }
        s->failed = result;
        s->failed_message = i;
        s->error = platform_last_error();
        unsigned seen = s->earliest->load(std::memory_order_relaxed);
        while (seen > s->index && !s->earliest->compare_exchange_weak(seen, s->index))
            ;
        return;
    }
}

// One round of stores, in parts (`starts`: the first message of each part,
// and the end behind the last). Returns null, or the status text of the
// earliest failure.
const char* store_round(MsgPass* p, PassBase* base, const uint32_t* starts, unsigned parts,
                        bool second) {
    std::atomic<unsigned> earliest(MSG_PARTS_MAX);
    StorePart stores[MSG_PARTS_MAX];
    for (unsigned t = 0; t < parts; ++t) {
        stores[t].p = p;
        stores[t].first = starts[t];
        stores[t].end = starts[t + 1];
        stores[t].index = t;
        stores[t].earliest = &earliest;
        stores[t].second = second;
    }
    run_parts(store_part, stores, parts);
    for (unsigned t = 0; t < parts; ++t)
        p->stored += stores[t].stored;
    for (unsigned t = 0; t < parts; ++t) {
        const StorePart& s = stores[t];
        if (s.failed == MSG_STORED)
            continue;
        const char* path = listed_path(p, p->messages[s.failed_message].file, p->failed_file);
        if (s.failed == MSG_STORE_CHANGED)
            return pass_cause(base, STATUS_WRITE_DATA,
                              "changed by another program since it was read", path);
        return pass_error_cause(base, STATUS_WRITE_DATA, s.error, nullptr, path);
    }
    return nullptr;
}

// Flushes the files written, if any: one flush of the file system that
// holds the directory.
const char* flush_stored(void* state, PassBase* base) {
    MsgPass* p = state_of(state);
    if (p->stored == 0)
        return nullptr;
    p->stored = 0;
    return dir_flush_files(p->dir) ? nullptr : pass_system_cause(base, STATUS_WRITE_DATA, p->dir);
}

const char* write_changes(void* state, PassBase* base) {
    MsgPass* p = state_of(state);
    const unsigned parts = pass_part_count(p->count, PART_FILES_MIN, MSG_PARTS_MAX);
    uint32_t starts[MSG_PARTS_MAX + 1];
    for (unsigned t = 0; t <= parts; ++t)
        starts[t] = part_start(p->count, t, parts);
    for (unsigned t = 0; t < parts; ++t)
        for (uint32_t i = starts[t]; i < starts[t + 1]; ++i)
            p->messages[i].waits = reply_waits(p, i, starts[t]);
    if (const char* failed = store_round(p, base, starts, parts, false))
        return failed;
    return store_round(p, base, starts, parts, true);
}

void release_pass(void* state) {
    MsgPass* p = state_of(state);
    msg_listing_free(&p->listing);
    mem_free(p->messages);
    p->messages = nullptr;
    mem_free(p->links);
    p->links = nullptr;
    arena_free(&p->arena);
    link_index_free(&p->link_index);
}

const PassFormat MSG_FORMAT = {
    "",       // the base name is the directory, which plays the index's part
    nullptr,  // no data file: every message is a file of its own
    nullptr, open_nothing, list_area,    load_messages, link_area, write_changes,
    nullptr, flush_stored, release_pass,
};

}  // namespace

bool run_msg_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                       PassTimings* timings) {
    MsgPass pass;
    return run_pass_skeleton(MSG_FORMAT, &pass, dir_prefix, area_name, flags, timings);
}
