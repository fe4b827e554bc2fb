// Reading a JAM area (see jam_reader.h). The .jhr is read through a 1 MiB
// window in the order of the header offsets, as the Squish reader reads its
// frames.
#include "jam/jam_reader.h"

#include <string.h>

#include <algorithm>

#include "jam/jam_identifiers.h"
#include "link/reply_id.h"
#include "msgbase/area_status.h"

namespace {

constexpr size_t WINDOW_SIZE = 1 << 20;
// Read for a header that lies far from the next one: its fixed bytes and
// room for the subfields of nearly every message.
constexpr size_t SINGLE_HEADER_READ = 1024;

inline uint32_t index_header_offset(const JamArea* p, uint32_t k) {
    return load_u32(p->index_table + size_t{k} * JAM_INDEX_RECORD_SIZE + JAM_INDEX_HEADER_OFFSET);
}

// Whether .jdx record k can name a message at all: a header offset that
// leaves room for the 76 fixed bytes inside the .jhr behind the base header,
// and a number that fits 32 bits.
bool may_be_message(const JamArea* p, uint32_t k, uint32_t base) {
    uint32_t offset = index_header_offset(p, k);
    return offset != JAM_NO_HEADER && offset >= JAM_BASE_HEADER_SIZE &&
           uint64_t{offset} + JAM_HEADER_SIZE <= p->header_file_size &&
           uint64_t{base} + k <= 0xFFFFFFFFu;
}

// Bytes [offset, offset + length) of the .jhr (length at most the window),
// through the window, with one writable byte behind them. `next` is the
// offset of the header loaded after this one (0 when none): the window is
// refilled with a whole stretch only when that header lies in it. Null when
// the bytes cannot be read (`*status` says so).
uint8_t* header_bytes(JamArea* p, uint64_t offset, size_t length, uint64_t next,
                      const char** status) {
    *status = STATUS_READ_DATA;
    if (offset >= p->window_start && offset + length <= p->window_start + p->window_length)
        return p->window + (offset - p->window_start);
    size_t want = p->window_capacity;
    if (length <= SINGLE_HEADER_READ && (next <= offset || next - offset >= want))
        want = SINGLE_HEADER_READ;
    uint64_t read_start = pass_clock(p->timings);
    long got = file_read_at(p->headers, p->window, want, offset);
    pass_add_reading(p->timings, read_start);
    if (got < 0)
        p->failed_error = platform_last_error();
    p->window_start = offset;
    p->window_length = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0 || static_cast<size_t>(got) < length)
        return nullptr;
    return p->window;
}

// Bytes [at, at + n) of the .jhr (n at most the window), through the window:
// when they are not all in it, it is moved on to begin at `at`, keeping the
// bytes it holds from there, and filled with as much more of [at, end) as it
// takes, so that no byte is read twice. Null when they cannot be read.
const uint8_t* region_bytes(JamArea* p, uint64_t at, size_t n, uint64_t end) {
    const uint64_t window_end = p->window_start + p->window_length;
    if (at >= p->window_start && at + n <= window_end)
        return p->window + (at - p->window_start);
    size_t keep = 0;
    if (at >= p->window_start && at < window_end) {
        keep = static_cast<size_t>(window_end - at);
        memmove(p->window, p->window + (at - p->window_start), keep);
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(p->window_capacity, end - at)) - keep;
    uint64_t read_start = pass_clock(p->timings);
    long got = want > 0 ? file_read_at(p->headers, p->window + keep, want, at + keep) : 0;
    pass_add_reading(p->timings, read_start);
    if (got < 0)
        p->failed_error = platform_last_error();
    p->window_start = at;
    p->window_length = keep + (got > 0 ? static_cast<size_t>(got) : 0);
    return p->window_length >= n ? p->window : nullptr;
}

constexpr uint32_t KEPT_MSGID_LINE = 1u << 8;
constexpr uint32_t KEPT_REPLY_LINE = 1u << 9;
constexpr uint64_t JAM_KLUDGES_KEPT = 64 * 1024;

// Appends `n` bytes to the compact copy in p->large (one writable byte kept
// behind it). False when memory fails.
bool append_compact(JamArea* p, size_t* used, const uint8_t* bytes, size_t n) {
    if (*used + n + 1 > p->large_capacity) {
        size_t capacity = std::max(*used + n + 1, 2 * p->large_capacity);
        uint8_t* grown = static_cast<uint8_t*>(mem_alloc(capacity));
        if (grown == nullptr)
            return false;
        if (*used > 0)
            memcpy(grown, p->large, *used);
        mem_free(p->large);
        p->large = grown;
        p->large_capacity = capacity;
    }
    memcpy(p->large + *used, bytes, n);
    *used += n;
    return true;
}

// The subfields [at, at + length) of a header whose subfields do not fit the
// window, walked one by one and copied in compact form into p->large: only
// the kinds that are read (addresses, names, subject, identifiers, kludges),
// each with its data up to the byte that ends its text (a zero byte; for
// addresses and identifiers also 0x01; names and subject at most as long as
// they are shown), so that memory grows only with text that is there.
// Parsed, the copy gives what the whole subfields give. Returns null with
// the copy's length in *compact, else the status text.
const char* compact_subfields(JamArea* p, uint64_t at, size_t length, size_t* compact) {
    const uint64_t end = at + length;
    size_t used = 0;
    uint32_t seen = 0;     // bit (kind & 7) of the kinds kept, and the two kludge lines
    uint64_t kludges = 0;  // bytes of other kludges kept
    while (end - at >= JAM_SUBFIELD_HEADER_SIZE) {
        const uint8_t* head = region_bytes(p, at, JAM_SUBFIELD_HEADER_SIZE, end);
        if (head == nullptr)
            return STATUS_READ_DATA;
        uint8_t subfield[JAM_SUBFIELD_HEADER_SIZE];
        memcpy(subfield, head, sizeof subfield);
        const uint16_t kind = load_u16(subfield);
        const uint32_t data_length = load_u32(subfield + JAM_SUBFIELD_DATA_LENGTH);
        const uint64_t data_at = at + JAM_SUBFIELD_HEADER_SIZE;
        if (data_length > end - data_at)
            break;
        at = data_at + data_length;
        const bool identifier = kind == JAM_SUBFIELD_OADDRESS || kind == JAM_SUBFIELD_MSGID ||
                                kind == JAM_SUBFIELD_REPLYID;
        const bool shown = kind == JAM_SUBFIELD_SENDERNAME || kind == JAM_SUBFIELD_RECEIVERNAME ||
                           kind == JAM_SUBFIELD_SUBJECT;
        // Of these only the first of each kind is read; of the kludges, the
        // first that are a MSGID and a REPLY line and the first 64 KiB of
        // others (quentor-tree looks for its CHRS line there).
        if (identifier || shown) {
            uint32_t bit = 1u << (kind & 7);
            if (seen & bit)
                continue;
            seen |= bit;
        } else if (kind == JAM_SUBFIELD_FTSKLUDGE) {
            uint8_t word[6] = {0, 0, 0, 0, 0, 0};
            size_t w = static_cast<size_t>(std::min<uint64_t>(data_length, sizeof word));
            const uint8_t* start = w > 0 ? region_bytes(p, data_at, w, end) : word;
            if (start == nullptr)
                return STATUS_READ_DATA;
            memcpy(word, start, w);
            bool msgid_line = memcmp(word, "MSGID:", 6) == 0, reply_line = memcmp(word, "REPLY:", 6) == 0;
            uint32_t bit = msgid_line ? KEPT_MSGID_LINE : reply_line ? KEPT_REPLY_LINE : 0;
            if (bit != 0 ? (seen & bit) != 0 : kludges >= JAM_KLUDGES_KEPT)
                continue;
            seen |= bit;
            if (bit == 0)
                kludges += data_length;
        } else {
            continue;
        }
        size_t head_at = used;
        if (!append_compact(p, &used, subfield, sizeof subfield))
            return STATUS_NO_MEMORY;
        uint64_t limit = shown ? std::min<uint64_t>(data_length, JAM_SHOWN_TEXT_MAX) : data_length;
        uint64_t taken = 0;
        while (taken < limit) {
            size_t step = static_cast<size_t>(std::min<uint64_t>(limit - taken, p->window_capacity));
            const uint8_t* data = region_bytes(p, data_at + taken, step, end);
            if (data == nullptr)
                return STATUS_READ_DATA;
            size_t n = 0;
            bool ended = false;
            while (n < step && !ended) {
                ended = data[n] == 0 || (identifier && data[n] == 1);
                ++n;
            }
            if (!append_compact(p, &used, data, n))
                return STATUS_NO_MEMORY;
            taken += n;
            if (ended)
                break;
        }
        store_u32(p->large + head_at + JAM_SUBFIELD_DATA_LENGTH, static_cast<uint32_t>(taken));
    }
    *compact = used;
    return nullptr;
}

// Loads message i. `next` is the header offset of the next record in offset
// order (0 when none); its subfields end there at the latest. With `shared`,
// another record names the same header: both are no message, and only the
// fixed bytes are looked at. Returns null on success, else the status text.
const char* load_message(JamArea* p, uint32_t i, uint64_t next, bool shared, PassFlags flags) {
    JamMessage& m = p->messages[i];
    LinkRecord& link = p->links[i];
    uint64_t offset = m.header_offset;
    const char* failed = nullptr;
    uint8_t* header = header_bytes(p, offset, JAM_HEADER_SIZE, next, &failed);
    if (header == nullptr)
        return failed;
    if (!jam_signature_at(header)) {
        m.flags |= JAM_NO_MESSAGE | JAM_NO_SIGNATURE;
        return nullptr;
    }
    if (load_u32(header + JAM_HEADER_ATTRIBUTE) & JAM_ATTRIBUTE_DELETED) {
        m.flags |= JAM_NO_MESSAGE | JAM_DELETED;
        return nullptr;
    }
    if (shared) {
        m.flags |= JAM_NO_MESSAGE | JAM_OVERLAPS;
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
    uint8_t fixed[JAM_HEADER_SIZE];
    memcpy(fixed, header, JAM_HEADER_SIZE);
    uint8_t* subfields = nullptr;
    if (JAM_HEADER_SIZE + length <= p->window_capacity) {
        uint8_t* bytes = header_bytes(p, offset, JAM_HEADER_SIZE + length, next, &failed);
        if (bytes == nullptr)
            return failed;
        subfields = bytes + JAM_HEADER_SIZE;
    } else {
        if (const char* walk_failed =
                compact_subfields(p, offset + JAM_HEADER_SIZE, length, &length))
            return walk_failed;
        subfields = p->large;
    }
    ReplyId msgid, reply;
    parse_jam_identifiers(subfields, length, &msgid, &reply);
    if (!make_reply_key(msgid, &p->arena, &link.msgid) ||
        !make_reply_key(reply, &p->arena, &link.reply))
        return STATUS_NO_MEMORY;
    if (p->visit != nullptr)
        p->visit(p->visit_context, m.record, fixed, subfields, length);
    return nullptr;
}

}  // namespace

const char* jam_read_index(JamArea* p, uint64_t size) {
    p->records = static_cast<uint32_t>(size / JAM_INDEX_RECORD_SIZE);
    p->index_table = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
    if (p->index_table == nullptr)
        return STATUS_NO_MEMORY;
    long got = file_read_at(p->index, p->index_table, static_cast<size_t>(size), 0);
    if (got < 0)
        p->failed_error = platform_last_error();
    if (got < 0 || static_cast<uint64_t>(got) != size)
        return STATUS_READ_INDEX;
    return nullptr;
}

const char* jam_read_base_header(JamArea* p) {
    if (!file_size(p->headers, &p->header_file_size)) {
        p->failed_error = platform_last_error();
        return STATUS_READ_DATA;
    }
    long got = file_read_at(p->headers, p->base_header, JAM_BASE_HEADER_SIZE, 0);
    if (got < 0)
        p->failed_error = platform_last_error();
    if (got != static_cast<long>(JAM_BASE_HEADER_SIZE) || !jam_signature_at(p->base_header))
        return STATUS_READ_DATA;
    return nullptr;
}

bool jam_build_table(JamArea* p) {
    uint32_t base = p->base_number();
    uint32_t candidates = 0;
    for (uint32_t k = 0; k < p->records; ++k) {
        if (may_be_message(p, k, base))
            ++candidates;
        else if (index_header_offset(p, k) != JAM_NO_HEADER)
            ++p->bad_offsets;
    }
    p->messages = static_cast<JamMessage*>(mem_alloc_zeroed(candidates, sizeof(JamMessage)));
    p->links = static_cast<LinkRecord*>(mem_alloc_zeroed(candidates, sizeof(LinkRecord)));
    p->fields = static_cast<uint32_t(*)[3]>(mem_alloc_zeroed(candidates, sizeof *p->fields));
    p->message_at = static_cast<uint32_t*>(mem_alloc_zeroed(p->records, sizeof(uint32_t)));
    if (p->messages == nullptr || p->links == nullptr || p->fields == nullptr ||
        p->message_at == nullptr)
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

const char* jam_load_messages(JamArea* p, PassFlags flags) {
    p->window_capacity =
        p->header_file_size < WINDOW_SIZE ? static_cast<size_t>(p->header_file_size) : WINDOW_SIZE;
    if (p->window_capacity < SINGLE_HEADER_READ)
        p->window_capacity = SINGLE_HEADER_READ;
    p->window = static_cast<uint8_t*>(mem_alloc(p->window_capacity + 1));
    if (p->window == nullptr)
        return STATUS_NO_MEMORY;
    auto at = [p](uint32_t k) { return p->load_order ? p->load_order[k] : k; };
    for (uint32_t k = 0; k < p->count; ++k) {
        const uint32_t i = at(k);
        const uint64_t offset = p->messages[i].header_offset;
        // Records that name one header: the first is read, the others
        // take what it found.
        if (k > 0 && p->messages[at(k - 1)].header_offset == offset) {
            p->messages[i].flags = p->messages[at(k - 1)].flags;
            continue;
        }
        uint32_t last = k;
        while (last + 1 < p->count && p->messages[at(last + 1)].header_offset == offset)
            ++last;
        uint64_t next = last + 1 < p->count ? p->messages[at(last + 1)].header_offset : 0;
        if (const char* failed = load_message(p, i, next, last > k, flags)) {
            p->failed_record = p->messages[i].record;
            p->failed_offset = p->messages[i].header_offset;
            return failed;
        }
    }
    mem_free(p->window);
    p->window = nullptr;
    mem_free(p->large);
    p->large = nullptr;
    p->large_capacity = 0;

    // Headers whose fixed bytes overlap, deleted ones among them, are no
    // messages, all of them: none of them can be written without changing
    // another.
    uint32_t last = NO_RECORD;  // the header before, in offset order
    for (uint32_t k = 0; k < p->count; ++k) {
        uint32_t i = at(k);
        if ((p->messages[i].flags & JAM_NO_SIGNATURE) ||
            (last != NO_RECORD && p->messages[i].header_offset == p->messages[last].header_offset))
            continue;
        if (last != NO_RECORD &&
            p->messages[i].header_offset - p->messages[last].header_offset < JAM_HEADER_SIZE) {
            for (uint32_t m : {last, i})
                if (!(p->messages[m].flags & JAM_DELETED))
                    p->messages[m].flags |= JAM_NO_MESSAGE | JAM_OVERLAPS;
        }
        last = i;
    }
    // Records after the first of a shared header share its flags.
    for (uint32_t k = 1; k < p->count; ++k)
        if (p->messages[at(k)].header_offset == p->messages[at(k - 1)].header_offset)
            p->messages[at(k)].flags = p->messages[at(k - 1)].flags;
    mem_free(p->load_order);
    p->load_order = nullptr;

    // Only the messages stay in the table, in .jdx order.
    for (uint32_t k = 0; k < p->records; ++k)
        p->message_at[k] = NO_RECORD;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < p->count; ++i) {
        uint8_t f = p->messages[i].flags;
        p->no_signature += (f & JAM_NO_SIGNATURE) != 0;
        p->deleted += (f & JAM_DELETED) != 0;
        p->overlapping += (f & JAM_OVERLAPS) != 0;
        if (f & JAM_NO_MESSAGE)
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

void jam_free_area(JamArea* p) {
    mem_free(p->index_table);
    mem_free(p->messages);
    mem_free(p->links);
    mem_free(p->fields);
    mem_free(p->message_at);
    mem_free(p->load_order);
    mem_free(p->window);
    mem_free(p->large);
    arena_free(&p->arena);
    p->index_table = nullptr;
    p->messages = nullptr;
    p->links = nullptr;
    p->fields = nullptr;
    p->message_at = nullptr;
    p->load_order = nullptr;
    p->window = nullptr;
    p->large = nullptr;
    p->count = 0;
}
