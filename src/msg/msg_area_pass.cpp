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
// where they change (msg_store.h): every changed up first, in number order,
// then every changed reply, so that a run cut short leaves no reply written
// before its parent's up; the next run then makes the links the whole run
// would have made. A message file whose header changed since it was read,
// or that another file replaced, is not written: the pass stops there and
// ends with the write failure, so that the next run looks at it afresh.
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
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

constexpr size_t BASE_NAME_MAX = 255;

struct MsgMessage {
    uint8_t header[MSG_HEADER_SIZE];  // as the file holds it (after this pass's stores)
    uint64_t device;                  // which file was read
    uint64_t inode;
    uint16_t reply;  // the link fields as they are to be written
    uint16_t up;
    uint16_t file;  // position in the listing
};

struct MsgPass {
    char dir[BASE_NAME_MAX + 1];
    MsgListing listing = EMPTY_LISTING;
    MsgMessage* messages = nullptr;
    LinkRecord* links = nullptr;
    uint32_t count = 0;  // messages
    MsgBuffer buffer = NO_MSG_BUFFER;
    TextArena arena = EMPTY_ARENA;
    LinkIndex link_index = NO_LINK_INDEX;
    PassFlags flags = 0;
    PassTimings* timings = nullptr;
};

bool file_path(const MsgPass* p, uint32_t i, char* out) {
    const MsgFile& f = p->listing.files[p->messages[i].file];
    return msg_file_path(p->dir, f.name, out, MSG_PATH_BUFFER);
}

// ---- the directory ----------------------------------------------------------

const char* list_area(MsgPass* p) {
    switch (msg_list_area(p->dir, &p->listing)) {
    case MSG_LIST_FAILED:
        return STATUS_OPEN_INDEX;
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

const char* load_messages(MsgPass* p) {
    for (uint32_t k = 0; k < p->listing.count; ++k) {
        MsgMessage& m = p->messages[p->count];
        LinkRecord& link = p->links[p->count];
        m.file = static_cast<uint16_t>(k);
        char path[MSG_PATH_BUFFER];
        if (!msg_file_path(p->dir, p->listing.files[k].name, path, sizeof path))
            return STATUS_READ_DATA;
        MsgRead read;
        switch (msg_read(path, &p->buffer, &read)) {
        case MSG_READ_NO_MESSAGE:
            continue;
        case MSG_READ_FAILED:
            return STATUS_READ_DATA;
        case MSG_READ_NO_MEMORY:
            return STATUS_NO_MEMORY;
        case MSG_READ_MESSAGE:
            break;
        }
        memcpy(m.header, read.header, MSG_HEADER_SIZE);
        m.device = read.device;
        m.inode = read.inode;
        bool reset = (p->flags & PASS_RESET) != 0;
        m.reply = reset ? 0 : load_u16(m.header + MSG_REPLY);
        m.up = reset ? 0 : load_u16(m.header + MSG_UP);
        link.message_number = p->listing.files[k].number;
        link.reply_to = m.reply;
        link.parent = NO_RECORD;
        link.free_slots = LINK_SLOTS_UNLIMITED;
        if ((p->flags & PASS_LINK) && !msg_identifiers(read, &p->arena, &link))
            return STATUS_NO_MEMORY;
        ++p->count;
    }
    msg_buffer_free(&p->buffer);
    return p->count == 0 ? STATUS_NOTHING_TO_DO : nullptr;
}

// ---- linking --------------------------------------------------------------------

const char* link_area(MsgPass* p) {
    bool fix_all = (p->flags & PASS_FIX_ALL) != 0;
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

// Stores the fields `fields` of every message in which they change, in
// number order. Returns null, or the status text.
const char* store_changes(MsgPass* p, uint8_t fields) {
    for (uint32_t i = 0; i < p->count; ++i) {
        uint8_t wanted[MSG_HEADER_SIZE];
        wanted_header(p, i, wanted);
        const uint8_t* have = p->messages[i].header;
        bool changes = ((fields & MSG_STORE_UP) && memcmp(have + MSG_UP, wanted + MSG_UP, 2)) ||
                       ((fields & MSG_STORE_REPLY) && memcmp(have + MSG_REPLY, wanted + MSG_REPLY, 2)) ||
                       ((fields & MSG_STORE_TO_NAME) &&
                        memcmp(have + MSG_TO_NAME, wanted + MSG_TO_NAME, MSG_NAME_SIZE));
        if (!changes)
            continue;
        char path[MSG_PATH_BUFFER];
        if (!file_path(p, i, path))
            return STATUS_WRITE_DATA;
        MsgMessage& m = p->messages[i];
        if (msg_store(path, m.device, m.inode, m.header, wanted, fields) != MSG_STORED)
            return STATUS_WRITE_DATA;
    }
    return nullptr;
}

const char* write_changes(MsgPass* p) {
    if (const char* failed = store_changes(p, MSG_STORE_UP))
        return failed;
    if (const char* failed = store_changes(p, MSG_STORE_TO_NAME | MSG_STORE_REPLY))
        return failed;
    pass_stamp(p->timings, &PassTimings::written);
    pass_stamp(p->timings, &PassTimings::flushed);
    return STATUS_OK;
}

// ---- the pass ------------------------------------------------------------------------

const char* msg_pass_steps(MsgPass* p, const char* dir_prefix, const char* area_name) {
    if (strlen(dir_prefix) + strlen(area_name) > BASE_NAME_MAX ||
        !text_copy(p->dir, sizeof p->dir, dir_prefix) ||
        !text_append(p->dir, sizeof p->dir, area_name))
        return STATUS_BASE_NAME_TOO_LONG;
    pass_stamp(p->timings, &PassTimings::locked);
    if (const char* failed = list_area(p))
        return failed;
    pass_stamp(p->timings, &PassTimings::indexed);
    if (const char* failed = load_messages(p))
        return failed;
    pass_stamp(p->timings, &PassTimings::parsed);
    if (p->flags & PASS_LINK) {
        if (const char* failed = link_area(p))
            return failed;
    }
    pass_stamp(p->timings, &PassTimings::linked);
    return write_changes(p);
}

void finish_msg_pass(MsgPass* p, const char* status) {
    msg_listing_free(&p->listing);
    mem_free(p->messages);
    mem_free(p->links);
    msg_buffer_free(&p->buffer);
    arena_free(&p->arena);
    link_index_free(&p->link_index);
    pass_stamp(p->timings, &PassTimings::released);
    console_write_text(status);
}

}  // namespace

bool run_msg_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                       PassTimings* timings) {
    MsgPass pass;
    pass.flags = flags;
    pass.timings = timings;
    pass_stamp(timings, &PassTimings::started);
    const char* status = msg_pass_steps(&pass, dir_prefix, area_name);
    finish_msg_pass(&pass, status);
    return status == STATUS_OK || status == STATUS_NOTHING_TO_DO;
}
