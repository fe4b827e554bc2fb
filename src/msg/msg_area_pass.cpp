// The *.MSG area pass.
//
// Messages. The listing (msg_listing.h) gives the message files in number
// order; a file shorter than a header and the high-water message are no
// messages (msg_reader.h): not counted, never linked to, never written.
// Loading reads one file at a time, each once, up to the end of its text,
// and keeps of each message its header, its identifiers and which file it
// was; so at most one message file is open at any moment, however large the
// area.
//
// Linking. Replies are linked over the messages in number order
// (link_records); a parent takes any number of replies. A linked reply's
// reply becomes its parent's number; a parent whose up is 0 gets the number
// of its lowest-numbered linked reply, and an up already set stays.
//
// Writing. Only reply, up and a readdressed to_name are written, and only
// where they change (msg_store.h), in number order, each file once where it
// can be: a reply that names a later message whose up changes waits for a
// second round, so that a run cut short never leaves a reply written before
// its parent's up; the next run then makes the links the whole run would
// have made. A message file whose header changed since it was read, or that
// another file replaced, is not written: the pass stops there and ends with
// the write failure, so that the next run looks at it afresh. At the end the
// files written are flushed with one flush of the file system that holds the
// area (a flush of each file would cost a device flush apiece); nothing is
// flushed when nothing was written.
//
// No program locks a *.MSG area: the lock file (-f) of the run is the only
// exclusion.
#include "msg/msg_area_pass.h"

#include <string.h>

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
};

struct MsgPass {
    const char* dir = nullptr;  // the skeleton's index name: the directory
    MsgListing listing = EMPTY_LISTING;
    MsgMessage* messages = nullptr;
    LinkRecord* links = nullptr;
    uint32_t count = 0;  // messages
    MsgBuffer buffer = NO_MSG_BUFFER;
    TextArena arena = EMPTY_ARENA;
    LinkIndex link_index = NO_LINK_INDEX;
    char failed_file[MSG_PATH_BUFFER] = "";  // the file a failure names
    uint32_t stored = 0;                     // files written
};

MsgPass* state_of(void* state) {
    return static_cast<MsgPass*>(state);
}

// The path of listed file k, in failed_file: the file a failure then names.
const char* listed_path(MsgPass* p, uint32_t k) {
    if (!msg_file_path(p->dir, p->listing.files[k].name, p->failed_file, sizeof p->failed_file))
        return nullptr;
    return p->failed_file;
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

const char* load_messages(void* state, PassBase* base) {
    MsgPass* p = state_of(state);
    const PassFlags flags = base->flags;
    for (uint32_t k = 0; k < p->listing.count; ++k) {
        MsgMessage& m = p->messages[p->count];
        LinkRecord& link = p->links[p->count];
        m.file = static_cast<uint16_t>(k);
        const char* path = listed_path(p, k);
        if (path == nullptr)
            return pass_cause(base, STATUS_READ_DATA, "the name is too long", p->dir);
        MsgRead read;
        uint64_t read_start = pass_clock(base->timings);
        MsgReadResult result = msg_read(path, &p->buffer, &read);
        pass_add_reading(base->timings, read_start);
        switch (result) {
        case MSG_READ_NO_MESSAGE:
            continue;
        case MSG_READ_FAILED:
            return pass_system_cause(base, STATUS_READ_DATA, path);
        case MSG_READ_CUT:
            return pass_cause(base, STATUS_READ_DATA, "cut shorter while it was read", path);
        case MSG_READ_NO_MEMORY:
            return STATUS_NO_MEMORY;
        case MSG_READ_MESSAGE:
            break;
        }
        memcpy(m.header, read.header, MSG_HEADER_SIZE);
        m.device = read.device;
        m.inode = read.inode;
        bool reset = (flags & PASS_RESET) != 0;
        m.reply = reset ? 0 : load_u16(m.header + MSG_REPLY);
        m.up = reset ? 0 : load_u16(m.header + MSG_UP);
        if (!msg_link_record(&read, p->listing.files[k].number, reset, (flags & PASS_LINK) != 0,
                             &p->arena, &link))
            return STATUS_NO_MEMORY;
        ++p->count;
    }
    msg_buffer_free(&p->buffer);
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

// Whether the reply of message i must wait for a second round: it names a
// later message whose up is to be stored. Decided before the first round.
bool reply_waits(const MsgPass* p, uint32_t i) {
    uint32_t j = p->links[i].parent;
    return j != NO_RECORD && j > i && load_u16(p->messages[j].header + MSG_UP) != p->messages[j].up;
}

// Stores, in number order, what changes of each message: in the first
// round its up and, unless it must wait (reply_waits), its reply and
// addressee; in the second round the replies that waited. So no reply is
// stored before its parent's up, and most files are opened once. Returns
// null, or the status text.
const char* store_round(MsgPass* p, PassBase* base, bool second) {
    for (uint32_t i = 0; i < p->count; ++i) {
        uint8_t wanted[MSG_HEADER_SIZE];
        wanted_header(p, i, wanted);
        MsgMessage& m = p->messages[i];
        uint8_t fields = 0;
        if (!second && differs(m.header, wanted, MSG_UP, 2))
            fields |= MSG_STORE_UP;
        if (second == m.waits &&
            (differs(m.header, wanted, MSG_REPLY, 2) ||
             differs(m.header, wanted, MSG_TO_NAME, MSG_NAME_SIZE)))
            fields |= MSG_STORE_REPLY | MSG_STORE_TO_NAME;
        if (fields == 0)
            continue;
        const char* path = listed_path(p, m.file);
        switch (msg_store(path, m.device, m.inode, m.header, wanted, fields)) {
        case MSG_STORED:
            ++p->stored;
            break;
        case MSG_STORE_CHANGED:
            return pass_cause(base, STATUS_WRITE_DATA, "changed by another program since it was read",
                              path);
        case MSG_STORE_FAILED:
            return pass_system_cause(base, STATUS_WRITE_DATA, path);
        }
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
    for (uint32_t i = 0; i < p->count; ++i)
        p->messages[i].waits = reply_waits(p, i);
    if (const char* failed = store_round(p, base, false))
        return failed;
    return store_round(p, base, true);
}

void release_pass(void* state) {
    MsgPass* p = state_of(state);
    msg_listing_free(&p->listing);
    mem_free(p->messages);
    p->messages = nullptr;
    mem_free(p->links);
    p->links = nullptr;
    msg_buffer_free(&p->buffer);
    arena_free(&p->arena);
    link_index_free(&p->link_index);
}

const PassFormat MSG_FORMAT = {
    "",       // the base name is the directory, which plays the index's part
    nullptr,  // no data file: every message is a file of its own
    nullptr,  open_nothing, list_area, load_messages, link_area, write_changes, nullptr,
    flush_stored, release_pass,
};

}  // namespace

bool run_msg_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                       PassTimings* timings) {
    MsgPass pass;
    return run_pass_skeleton(MSG_FORMAT, &pass, dir_prefix, area_name, flags, timings);
}
