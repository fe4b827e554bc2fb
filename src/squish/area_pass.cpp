// The area pass: one Squish area from its opening to its status text.
//
// Loading reads the data file through a 1 MiB window, frame after frame in
// the order of their offsets, so that a whole stretch of frames costs one
// read; a frame far from the next one is read alone. The record table keeps
// only what linking and the write-back need (about 100 bytes a message plus
// the identifier texts), not the 238 header bytes.
//
// Write-back. A changed header must end up as the bytes loaded with the
// changed fields laid over them. While the pass holds the base lock, the
// bytes on disk are the bytes loaded, unless another header written in this
// pass overlaps them; headers that overlap another one (damaged indexes,
// duplicate offsets) are therefore kept in memory from loading and written
// whole. For every other header the write covers what changed: the reply
// fields (reply_to and the nine slots, 40 contiguous bytes), and for a
// readdressed reply everything from to_name to the last slot, laid over the
// header read again just before. Either way each header changes with a
// single write, and the file ends up byte for byte as if every changed
// header had been written whole.
//
// Each of those writes is one positioned write (pwrite), not a store into a
// shared mapping of the file. A process that is killed in the middle of a
// store sequence into a mapping leaves the bytes stored so far in the file,
// so a kill could leave a header with some of its new link fields and some
// of its old ones. The kernel copies a positioned write into the file's pages
// page by page and stops only between pages, so a write that lies inside
// one 4 KiB page of the file is all there or not there at all. The buffer
// the bytes come from is aligned so that it lies in one page of memory too
// (a fault on a second source page could end the copy part way as well).
//
// The data file is opened read-write and locked (the Squish base lock, byte
// 0 of the .sqd) before the index is read, and both are held to the end.
#include "squish/area_pass.h"

#include <string.h>

#include <algorithm>

#include "link/linking.h"
#include "link/reply_id.h"
#include "msgbase/area_status.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "squish/message_record.h"
#include "squish/squish_records.h"

namespace {

// Frames are read through a window of the data file: one read brings the
// frames of a whole stretch of the file, which are then loaded from memory.
constexpr size_t WINDOW_SIZE = 1 << 20;
// Read for a frame that lies far from the next one: its fixed bytes and
// enough for the control information of nearly every message.
constexpr size_t SINGLE_FRAME_READ = 1024;

constexpr size_t BASE_NAME_MAX = 255;
constexpr size_t FILE_NAME_BUFFER = 260;

struct AreaPass {
    FileHandle index_file = NO_FILE;
    FileHandle data_file = NO_FILE;
    uint8_t* index_table = nullptr;
    SquishMessage* messages = nullptr;  // the Squish side of each record
    LinkRecord* links = nullptr;        // the linking side, same positions
    uint32_t count = 0;                 // records in the table (used index entries)
    TextArena arena = EMPTY_ARENA;
    uint8_t* saved_headers = nullptr;  // 238 bytes each
    uint32_t* load_order = nullptr;    // records by frame offset; null when in index order
    uint8_t* window = nullptr;         // window_capacity bytes of the data file
    size_t window_capacity = 0;
    uint64_t window_start = 0;
    size_t window_length = 0;
    uint8_t* control = nullptr;  // the control text being parsed, zero-terminated
    size_t control_capacity = 0;
    PassTimings* timings = nullptr;  // null unless the steps are timed
};

bool build_file_name(char* out, const char* dir_prefix, const char* area_name, const char* ext) {
    return text_copy(out, FILE_NAME_BUFFER, dir_prefix) &&
           text_append(out, FILE_NAME_BUFFER, area_name) && text_append(out, FILE_NAME_BUFFER, ext);
}

bool name_is(const uint8_t* field, const char* name) {
    size_t n = strlen(name);
    for (size_t i = 0; i < n; ++i)
        if (fold_ascii(field[i]) != static_cast<unsigned char>(name[i]))
            return false;
    return field[n] == 0;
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

// Bytes [offset, offset + length) of the data file, through the window.
// `next` is the offset of the frame loaded after this one (0 when none): the
// window is refilled with a whole stretch only when that frame lies in it.
// Null when the bytes cannot be read or the file ends before them.
const uint8_t* window_bytes(AreaPass* p, uint64_t offset, size_t length, uint64_t next) {
    if (offset >= p->window_start && offset + length <= p->window_start + p->window_length)
        return p->window + (offset - p->window_start);
    size_t want = p->window_capacity;
    if (length <= SINGLE_FRAME_READ && (next <= offset || next - offset >= want))
        want = SINGLE_FRAME_READ;
    uint64_t read_start = pass_clock(p->timings);
    long got = file_read_at(p->data_file, p->window, want, offset);
    pass_add_reading(p->timings, read_start);
    p->window_start = offset;
    p->window_length = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0 || static_cast<size_t>(got) < length)
        return nullptr;
    return p->window;
}

// The first "\x01MSGID:" and the first "\x01REPLY:" of the control text, in
// one pass over its 0x01 bytes; null for a keyword that does not occur.
void find_keywords(const char* text, size_t length, const char** msgid, const char** reply) {
    *msgid = nullptr;
    *reply = nullptr;
    const char* end = text + length;
    for (const char* p = text; p < end && (*msgid == nullptr || *reply == nullptr); ++p) {
        p = static_cast<const char*>(memchr(p, 0x01, static_cast<size_t>(end - p)));
        if (p == nullptr)
            break;
        if (static_cast<size_t>(end - p) < 7)
            break;
        if (*msgid == nullptr && memcmp(p, MSGID_KEYWORD, 7) == 0)
            *msgid = p;
        else if (*reply == nullptr && memcmp(p, REPLY_KEYWORD, 7) == 0)
            *reply = p;
    }
}

// Parses the identifiers of one message into its record. False when memory
// for the texts cannot be had.
bool parse_identifiers(AreaPass* p, LinkRecord* record, const char* control, size_t length,
                       const uint8_t* header) {
    const char* msgid_line;
    const char* reply_line;
    find_keywords(control, length, &msgid_line, &reply_line);
    ReplyId id;
    memset(&id, 0, sizeof id);
    if (msgid_line != nullptr)
        parse_reply_id(MSGID_KEYWORD, msgid_line, &id);
    // A MSGID without a usable net takes the whole origin address.
    if (id.address.net == 0)
        id.address = load_address(header + HEADER_ORIGIN);
    if (!make_reply_key(id, &p->arena, &record->msgid))
        return false;

    if (reply_line != nullptr) {
        memset(&id, 0, sizeof id);
        parse_reply_id(REPLY_KEYWORD, reply_line, &id);
        if (!make_reply_key(id, &p->arena, &record->reply))
            return false;
    }
    return true;
}

// Loads one message into its record. Returns null on success, else the
// status text.
const char* load_message(AreaPass* p, uint32_t i, uint64_t next, uint64_t data_size,
                         PassFlags flags) {
    SquishMessage* record = &p->messages[i];
    LinkRecord* link = &p->links[i];
    uint64_t offset = record->frame_offset;
    const uint8_t* frame = window_bytes(p, offset, FRAME_READ_SIZE, next);
    if (frame == nullptr)
        return STATUS_READ_DATA;
    uint32_t control_length = load_u32(frame + FRAME_CONTROL_LENGTH);
    uint8_t header[MESSAGE_HEADER_SIZE];
    memcpy(header, frame + FRAME_HEADER_SIZE, MESSAGE_HEADER_SIZE);

    // The control information, followed by a zero byte, in p->control.
    if (FRAME_READ_SIZE + size_t{control_length} <= p->window_capacity) {
        frame = window_bytes(p, offset, FRAME_READ_SIZE + control_length, next);
        if (frame == nullptr)
            return STATUS_READ_DATA;
        memcpy(p->control, frame + FRAME_READ_SIZE, control_length);
    } else {
        // Checked against the file before anything is allocated for it.
        if (offset + FRAME_READ_SIZE + control_length > data_size)
            return STATUS_READ_DATA;
        if (p->control_capacity < size_t{control_length} + 1) {
            mem_free(p->control);
            p->control_capacity = 0;
            p->control = static_cast<uint8_t*>(mem_alloc(size_t{control_length} + 1));
            if (p->control == nullptr)
                return STATUS_NO_MEMORY;
            p->control_capacity = size_t{control_length} + 1;
        }
        uint64_t read_start = pass_clock(p->timings);
        long got = file_read_at(p->data_file, p->control, control_length, offset + FRAME_READ_SIZE);
        pass_add_reading(p->timings, read_start);
        if (got < 0 || static_cast<uint64_t>(got) != control_length)
            return STATUS_READ_DATA;
    }
    char* control = reinterpret_cast<char*>(p->control);
    control[control_length] = '\0';

    if (record->flags & RECORD_SAVED_HEADER)
        memcpy(p->saved_headers + size_t{record->saved_header} * MESSAGE_HEADER_SIZE, header,
               MESSAGE_HEADER_SIZE);
    if (flags & PASS_RESET) {
        record->flags |= RECORD_MODIFIED;
    } else {
        link->reply_to = load_u32(header + HEADER_REPLY_TO);
        for (int k = 0; k < REPLY_SLOTS; ++k)
            record->replies[k] = load_u32(header + HEADER_REPLIES + 4 * k);
    }
    link->free_slots = count_free_slots(record->replies);
    link->parent = NO_RECORD;
    if (name_is(header + HEADER_TO_NAME, "all"))
        link->flags |= LINK_TO_ALL;
    if (name_is(header + HEADER_TO_NAME, "uucp"))
        link->flags |= LINK_TO_UUCP;

    if ((flags & PASS_LINK) &&
        !parse_identifiers(p, link, control, strnlen(control, control_length), header))
        return STATUS_NO_MEMORY;
    return nullptr;
}

// Loads every message, in the order of their frames in the file. Loading is
// all or nothing, so the order does not change the outcome. Returns null on
// success, else the status text.
const char* load_messages(AreaPass* p, PassFlags flags) {
    uint64_t data_size = 0;
    if (!file_size(p->data_file, &data_size))
        return STATUS_READ_DATA;
    // The window and the control text buffer: 1 MiB, or the whole data file
    // when it is smaller.
    p->window_capacity = data_size < WINDOW_SIZE ? static_cast<size_t>(data_size) : WINDOW_SIZE;
    if (p->window_capacity < SINGLE_FRAME_READ)
        p->window_capacity = SINGLE_FRAME_READ;
    p->window = static_cast<uint8_t*>(mem_alloc(p->window_capacity));
    p->control = static_cast<uint8_t*>(mem_alloc(p->window_capacity + 1));
    if (p->window == nullptr || p->control == nullptr)
        return STATUS_NO_MEMORY;
    p->control_capacity = p->window_capacity + 1;
    auto record_at = [p](uint32_t k) { return p->load_order ? p->load_order[k] : k; };
    for (uint32_t k = 0; k < p->count; ++k) {
        uint64_t next = k + 1 < p->count ? p->messages[record_at(k + 1)].frame_offset : 0;
        if (const char* failed = load_message(p, record_at(k), next, data_size, flags))
            return failed;
    }
    return nullptr;
}

// The header bytes of record i as they were loaded: kept in memory, or, as
// nothing else has written over them, read from the file. False when they
// cannot be read.
bool original_header(AreaPass* p, uint32_t i, uint8_t* out) {
    const SquishMessage& r = p->messages[i];
    if (r.flags & RECORD_SAVED_HEADER) {
        memcpy(out, p->saved_headers + size_t{r.saved_header} * MESSAGE_HEADER_SIZE,
               MESSAGE_HEADER_SIZE);
        return true;
    }
    uint64_t at = uint64_t{r.frame_offset} + FRAME_HEADER_SIZE;
    return file_read_at(p->data_file, out, MESSAGE_HEADER_SIZE, at) ==
           static_cast<long>(MESSAGE_HEADER_SIZE);
}

// Writes back every changed header in index order, each with one write of
// the bytes that changed. Returns null on success, else the status text.
const char* write_changed_headers(AreaPass* p) {
    // 238 bytes aligned to 256 never cross a page boundary of memory.
    alignas(256) uint8_t header[MESSAGE_HEADER_SIZE];
    uint8_t source[MESSAGE_HEADER_SIZE];
    for (uint32_t i = 0; i < p->count; ++i) {
        const SquishMessage& r = p->messages[i];
        if (!(r.flags & RECORD_MODIFIED))
            continue;
        const LinkRecord& link = p->links[i];
        bool readdressed = (link.flags & LINK_READDRESSED) != 0;
        uint64_t at = uint64_t{r.frame_offset} + FRAME_HEADER_SIZE;
        size_t begin = HEADER_REPLY_TO;
        if ((r.flags & RECORD_SAVED_HEADER) || readdressed) {
            if (!original_header(p, i, header))
                return STATUS_WRITE_DATA;
            begin = (r.flags & RECORD_SAVED_HEADER) ? 0 : HEADER_TO_NAME;
        }
        store_u32(header + HEADER_REPLY_TO, link.reply_to);
        for (int k = 0; k < REPLY_SLOTS; ++k)
            store_u32(header + HEADER_REPLIES + 4 * k, r.replies[k]);
        if (readdressed) {
            // The author of the answered message, with its terminating zero,
            // bounded by the field; the bytes behind the zero stay.
            if (!original_header(p, link.parent, source))
                return STATUS_WRITE_DATA;
            const uint8_t* from = source + HEADER_FROM_NAME;
            size_t n = 0;
            while (n < HEADER_NAME_SIZE && from[n] != 0)
                ++n;
            if (n < HEADER_NAME_SIZE)
                ++n;
            memcpy(header + HEADER_TO_NAME, from, n);
        }
        size_t end = (r.flags & RECORD_SAVED_HEADER) ? MESSAGE_HEADER_SIZE
                                                     : HEADER_REPLY_TO + REPLY_FIELDS_SIZE;
        if (!file_write_at(p->data_file, header + begin, end - begin, at + begin))
            return STATUS_WRITE_DATA;
    }
    return nullptr;
}

// Everything between opening and finishing. Returns the status text.
const char* area_pass_steps(AreaPass* p, const char* dir_prefix, const char* area_name,
                            PassFlags flags) {
    if (strlen(dir_prefix) + strlen(area_name) > BASE_NAME_MAX)
        return STATUS_BASE_NAME_TOO_LONG;
    char index_name[FILE_NAME_BUFFER];
    char data_name[FILE_NAME_BUFFER];
    if (!build_file_name(index_name, dir_prefix, area_name, ".sqi") ||
        !build_file_name(data_name, dir_prefix, area_name, ".sqd"))
        return STATUS_BASE_NAME_TOO_LONG;

    p->index_file = file_open_any_case(index_name, FILE_READ);
    if (!file_is_open(p->index_file))
        return STATUS_OPEN_INDEX;

    uint64_t size = 0;
    if (!file_size(p->index_file, &size))
        return STATUS_INDEX_INFO;
    if (size >= (uint64_t{1} << 32))
        return STATUS_INDEX_TOO_BIG;
    if (size == 0)
        return STATUS_NOTHING_TO_DO;
    if (size % INDEX_ENTRY_SIZE != 0)
        return STATUS_INDEX_SIZE;
    uint32_t entries = static_cast<uint32_t>(size / INDEX_ENTRY_SIZE);

    // The data file and its base lock come before the index is read, so that
    // the index cannot change under the pass; a failure is reported where
    // the data file's open is due.
    p->data_file = file_open_any_case(data_name, FILE_READ_WRITE);
    if (file_is_open(p->data_file) && !file_lock_base(p->data_file))
        file_close(&p->data_file);
    pass_stamp(p->timings, &PassTimings::locked);

    p->index_table = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
    if (p->index_table == nullptr)
        return STATUS_NO_MEMORY;
    long got = file_read_at(p->index_file, p->index_table, static_cast<size_t>(size), 0);
    if (got < 0 || static_cast<uint64_t>(got) != size)
        return STATUS_READ_INDEX;

    // An entry with frame offset 0 is an unused slot, not a message.
    uint32_t used = 0;
    for (uint32_t e = 0; e < entries; ++e)
        if (load_u32(p->index_table + size_t{e} * INDEX_ENTRY_SIZE) != 0)
            ++used;
    p->messages = static_cast<SquishMessage*>(mem_alloc_zeroed(used, sizeof(SquishMessage)));
    p->links = static_cast<LinkRecord*>(mem_alloc_zeroed(used, sizeof(LinkRecord)));
    if (p->messages == nullptr || p->links == nullptr)
        return STATUS_NO_MEMORY;
    p->count = used;
    for (uint32_t e = 0, i = 0; e < entries; ++e) {
        IndexEntry entry = load_index_entry(p->index_table + size_t{e} * INDEX_ENTRY_SIZE);
        if (entry.frame_offset == 0)
            continue;
        p->messages[i].frame_offset = entry.frame_offset;
        p->links[i].message_number = entry.message_number;
        ++i;
    }

    if (!file_is_open(p->data_file))
        return STATUS_OPEN_DATA;
    if (!prepare_loading(p))
        return STATUS_NO_MEMORY;
    pass_stamp(p->timings, &PassTimings::indexed);

    if (const char* failed = load_messages(p, flags))
        return failed;
    pass_stamp(p->timings, &PassTimings::parsed);
    if (flags & PASS_LINK) {
        LinkCounters counters;
        if (!link_records(p->links, p->count, p->arena, (flags & PASS_FIX_ALL) != 0, &counters))
            return STATUS_NO_MEMORY;
        apply_reply_slots(p->messages, p->links, p->count);
        print_link_counters(counters, p->count, (flags & PASS_FIX_ALL) != 0);
    }
    pass_stamp(p->timings, &PassTimings::linked);
    if (const char* failed = write_changed_headers(p))
        return failed;
    pass_stamp(p->timings, &PassTimings::written);
    // The outcome of the flush is not examined.
    file_flush(p->data_file);
    pass_stamp(p->timings, &PassTimings::flushed);
    return STATUS_OK;
}

void finish_area_pass(AreaPass* p, const char* status) {
    mem_free(p->index_table);
    mem_free(p->messages);
    mem_free(p->links);
    mem_free(p->saved_headers);
    mem_free(p->load_order);
    mem_free(p->window);
    mem_free(p->control);
    arena_free(&p->arena);
    file_close(&p->index_file);
    file_close(&p->data_file);
    pass_stamp(p->timings, &PassTimings::released);
    console_write_text(status);
}

}  // namespace

bool run_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                   PassTimings* timings) {
    AreaPass pass;
    pass.timings = timings;
    pass_stamp(timings, &PassTimings::started);
    const char* status = area_pass_steps(&pass, dir_prefix, area_name, flags);
    finish_area_pass(&pass, status);
    return status == STATUS_OK || status == STATUS_NOTHING_TO_DO;
}
