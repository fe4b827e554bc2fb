// Reading a JAM area (see jam_reader.h). The .jhr is read through a 1 MiB
// window in the order of the header offsets, as the Squish reader reads its
// frames. A large area is loaded in a few parts at the same time, one per
// processor, each a stretch of that order with a window and a text arena of
// its own; a part never begins inside a run of records that name one
// header. The parts share nothing while they load (each writes only the
// records of its stretch), and their texts are joined afterwards, so the
// outcome is that of one part.
#include "jam/jam_reader.h"

#include <string.h>

#include <algorithm>

#include "jam/jam_identifiers.h"
#include "link/reply_id.h"
#include "msgbase/area_status.h"
#include "msgbase/pass_skeleton.h"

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

// One part of the loading: a stretch [first, end) of the load order, read
// through a window of its own, its texts kept in an arena of its own.
struct Loader {
    JamArea* p = nullptr;
    PassFlags flags = 0;
    uint32_t first = 0;
    uint32_t end = 0;
    TextArena arena = EMPTY_ARENA;
    uint8_t* window = nullptr;  // window_capacity bytes and one more
    size_t window_capacity = 0;
    uint64_t window_start = 0;
    size_t window_length = 0;
    uint8_t* large = nullptr;  // headers with subfields that exceed the window
    size_t large_capacity = 0;
    const char* failed = nullptr;    // the status text of the first failure
    uint32_t failed_at = NO_RECORD;  // its table position
    int read_error = 0;              // the system's error of a failed read
    uint64_t reading = 0;            // with a timing record: nanoseconds spent in reads
};

// A read of the .jhr, its time counted for the part.
long read_headers(Loader* l, uint8_t* into, size_t length, uint64_t at) {
    uint64_t read_start = pass_clock(l->p->timings);
    long got = file_read_at(l->p->headers, into, length, at);
    l->reading += pass_clock(l->p->timings) - read_start;
    if (got < 0)
        l->read_error = platform_last_error();
    return got;
}

// Bytes [offset, offset + length) of the .jhr (length at most the window),
// through the window, with one writable byte behind them. `next` is the
// offset of the header loaded after this one (0 when none): the window is
// refilled with a whole stretch only when that header lies in it. Null when
// the bytes cannot be read (`*status` says so).
uint8_t* header_bytes(Loader* l, uint64_t offset, size_t length, uint64_t next,
                      const char** status) {
    *status = STATUS_READ_DATA;
    if (offset >= l->window_start && offset + length <= l->window_start + l->window_length)
        return l->window + (offset - l->window_start);
    size_t want = l->window_capacity;
    if (length <= SINGLE_HEADER_READ && (next <= offset || next - offset >= want))
        want = SINGLE_HEADER_READ;
    long got = read_headers(l, l->window, want, offset);
    l->window_start = offset;
    l->window_length = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0 || static_cast<size_t>(got) < length)
        return nullptr;
    return l->window;
}

// Bytes [at, at + n) of the .jhr (n at most the window), through the window:
// when they are not all in it, it is moved on to begin at `at`, keeping the
// bytes it holds from there, and filled with as much more of [at, end) as it
// takes, so that no byte is read twice. Null when they cannot be read.
const uint8_t* region_bytes(Loader* l, uint64_t at, size_t n, uint64_t end) {
    const uint64_t window_end = l->window_start + l->window_length;
    if (at >= l->window_start && at + n <= window_end)
        return l->window + (at - l->window_start);
    size_t keep = 0;
    if (at >= l->window_start && at < window_end) {
        keep = static_cast<size_t>(window_end - at);
        memmove(l->window, l->window + (at - l->window_start), keep);
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(l->window_capacity, end - at)) - keep;
    long got = want > 0 ? read_headers(l, l->window + keep, want, at + keep) : 0;
    l->window_start = at;
    l->window_length = keep + (got > 0 ? static_cast<size_t>(got) : 0);
    return l->window_length >= n ? l->window : nullptr;
}

constexpr uint32_t KEPT_MSGID_LINE = 1u << 8;
constexpr uint32_t KEPT_REPLY_LINE = 1u << 9;
constexpr uint64_t JAM_KLUDGES_KEPT = 64 * 1024;

// Appends `n` bytes to the compact copy in l->large (one writable byte kept
// behind it). False when memory fails.
bool append_compact(Loader* l, size_t* used, const uint8_t* bytes, size_t n) {
    if (*used + n + 1 > l->large_capacity) {
        size_t capacity = std::max(*used + n + 1, 2 * l->large_capacity);
        uint8_t* grown = static_cast<uint8_t*>(mem_alloc(capacity));
        if (grown == nullptr)
            return false;
        if (*used > 0)
            memcpy(grown, l->large, *used);
        mem_free(l->large);
        l->large = grown;
        l->large_capacity = capacity;
    }
    memcpy(l->large + *used, bytes, n);
    *used += n;
    return true;
}

// The subfields [at, at + length) of a header whose subfields do not fit the
// window, walked one by one and copied in compact form into l->large: only
// the kinds that are read (addresses, names, subject, identifiers, kludges),
// each with its data up to the byte that ends its text (a zero byte; for
// addresses and identifiers also 0x01; names and subject at most as long as
// they are shown), so that memory grows only with text that is there.
// Parsed, the copy gives what the whole subfields give. Returns null with
// the copy's length in *compact, else the status text.
const char* compact_subfields(Loader* l, uint64_t at, size_t length, size_t* compact) {
    const uint64_t end = at + length;
    size_t used = 0;
    uint32_t seen = 0;     // bit (kind & 7) of the kinds kept, and the two kludge lines
    uint64_t kludges = 0;  // bytes of other kludges kept
    while (end - at >= JAM_SUBFIELD_HEADER_SIZE) {
        const uint8_t* head = region_bytes(l, at, JAM_SUBFIELD_HEADER_SIZE, end);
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
            const uint8_t* start = w > 0 ? region_bytes(l, data_at, w, end) : word;
            if (start == nullptr)
                return STATUS_READ_DATA;
            memcpy(word, start, w);
            bool msgid_line = memcmp(word, "MSGID:", 6) == 0,
                 reply_line = memcmp(word, "REPLY:", 6) == 0;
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
        if (!append_compact(l, &used, subfield, sizeof subfield))
            return STATUS_NO_MEMORY;
        uint64_t limit = shown ? std::min<uint64_t>(data_length, JAM_SHOWN_TEXT_MAX) : data_length;
        uint64_t taken = 0;
        while (taken < limit) {
            size_t step =
                static_cast<size_t>(std::min<uint64_t>(limit - taken, l->window_capacity));
            const uint8_t* data = region_bytes(l, data_at + taken, step, end);
            if (data == nullptr)
                return STATUS_READ_DATA;
            size_t n = 0;
            bool ended = false;
            while (n < step && !ended) {
                ended = data[n] == 0 || (identifier && data[n] == 1);
                ++n;
            }
            if (!append_compact(l, &used, data, n))
                return STATUS_NO_MEMORY;
            taken += n;
            if (ended)
                break;
        }
        store_u32(l->large + head_at + JAM_SUBFIELD_DATA_LENGTH, static_cast<uint32_t>(taken));
    }
    *compact = used;
    return nullptr;
}

// Loads message i. `next` is the header offset of the next record in offset
// order (0 when none); its subfields end there at the latest. With `shared`,
// another record names the same header: both are no message, and only the
// fixed bytes are looked at. `window_next` is `next` when that record is
// loaded by the same part, else 0. Returns null on success, else the status
// text.
const char* load_message(Loader* l, uint32_t i, uint64_t next, uint64_t window_next, bool shared) {
    JamArea* p = l->p;
    const PassFlags flags = l->flags;
    JamMessage& m = p->messages[i];
    LinkRecord& link = p->links[i];
    uint64_t offset = m.header_offset;
    const char* failed = nullptr;
    uint8_t* header = header_bytes(l, offset, JAM_HEADER_SIZE, window_next, &failed);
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
    if (JAM_HEADER_SIZE + length <= l->window_capacity) {
        uint8_t* bytes = header_bytes(l, offset, JAM_HEADER_SIZE + length, window_next, &failed);
        if (bytes == nullptr)
            return failed;
        subfields = bytes + JAM_HEADER_SIZE;
    } else {
        if (const char* walk_failed =
                compact_subfields(l, offset + JAM_HEADER_SIZE, length, &length))
            return walk_failed;
        subfields = l->large;
    }
    ReplyId msgid, reply;
    parse_jam_identifiers(subfields, length, &msgid, &reply);
    if (!make_reply_key(msgid, &l->arena, &link.msgid) ||
        !make_reply_key(reply, &l->arena, &link.reply))
        return STATUS_NO_MEMORY;
    if (p->key_store != nullptr)
        link_key_store_put(*p->key_store, i, link, l->arena);
    if (p->visit != nullptr)
        p->visit(p->visit_context, i, m.record, fixed, subfields, length);
    return nullptr;
}

inline uint32_t position_at(const JamArea* p, uint32_t k) {
    return p->load_order ? p->load_order[k] : k;
}

// Loads the part's records, in the order of their header offsets, to the
// first failure.
void load_part(void* part) {
    Loader* l = static_cast<Loader*>(part);
    JamArea* p = l->p;
    l->window_capacity =
        p->header_file_size < WINDOW_SIZE ? static_cast<size_t>(p->header_file_size) : WINDOW_SIZE;
    if (l->window_capacity < SINGLE_HEADER_READ)
        l->window_capacity = SINGLE_HEADER_READ;
    l->window = static_cast<uint8_t*>(mem_alloc(l->window_capacity + 1));
    if (l->window == nullptr) {
        l->failed = STATUS_NO_MEMORY;
        return;
    }
    for (uint32_t k = l->first; k < l->end; ++k) {
        const uint32_t i = position_at(p, k);
        const uint64_t offset = p->messages[i].header_offset;
        // Records that name one header: the first is read, the others
        // take what it found. (A part begins with the first of them.)
        if (k > l->first && p->messages[position_at(p, k - 1)].header_offset == offset) {
            p->messages[i].flags = p->messages[position_at(p, k - 1)].flags;
            continue;
        }
        uint32_t last = k;
        while (last + 1 < p->count && p->messages[position_at(p, last + 1)].header_offset == offset)
            ++last;
        uint64_t next =
            last + 1 < p->count ? p->messages[position_at(p, last + 1)].header_offset : 0;
        uint64_t window_next = last + 1 < l->end ? next : 0;
        l->failed = load_message(l, i, next, window_next, last > k);
        if (l->failed != nullptr) {
            l->failed_at = i;
            return;
        }
    }
}

void free_part(Loader* l) {
    mem_free(l->window);
    mem_free(l->large);
    arena_free(&l->arena);
}

// Takes the texts of a part into the area's arena, moving the references of
// the part's records along. False when memory fails.
bool merge_part(JamArea* p, Loader* l) {
    uint32_t shift = 0;
    if (!arena_append(&p->arena, &l->arena, &shift))
        return false;
    for (uint32_t k = l->first; k < l->end && shift != 0; ++k) {
        LinkRecord& link = p->links[position_at(p, k)];
        link.msgid.text += shift;
        link.reply.text += shift;
    }
    return true;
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

// Loads every record in the order of the header offsets, in up to
// PASS_PARTS_MAX parts at the same time, each a stretch of that order that
// begins with the first record of its header. Loading is all or nothing, so
// the parts do not change the outcome; of failures, that of the earliest
// part counts, as if the parts had been loaded one after the other.
const char* jam_load_messages(JamArea* p, PassFlags flags) {
    auto at = [p](uint32_t k) { return position_at(p, k); };
    const unsigned parts = pass_part_count(p->count);
    Loader loaders[PASS_PARTS_MAX];
    void* run[PASS_PARTS_MAX];
    for (unsigned t = 0; t < parts; ++t) {
        uint32_t first = part_start(p->count, t, parts);
        if (t > 0) {
            first = std::max(first, loaders[t - 1].first);
            while (first > loaders[t - 1].first && first < p->count &&
                   p->messages[at(first)].header_offset == p->messages[at(first - 1)].header_offset)
                ++first;
            loaders[t - 1].end = first;
        }
        loaders[t].p = p;
        loaders[t].flags = flags;
        loaders[t].first = first;
        loaders[t].end = p->count;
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
        // The error of the last failed read before the end, as one part
        // would have it.
        if (loaders[t].read_error != 0)
            p->failed_error = loaders[t].read_error;
        failed = loaders[t].failed;
        if (failed != nullptr) {
            if (loaders[t].failed_at != NO_RECORD) {
                p->failed_record = p->messages[loaders[t].failed_at].record;
                p->failed_offset = p->messages[loaders[t].failed_at].header_offset;
            }
        } else if (!merge_part(p, &loaders[t])) {
            failed = STATUS_NO_MEMORY;
        }
    }
    for (unsigned t = 0; t < parts; ++t)
        free_part(&loaders[t]);
    if (failed != nullptr)
        return failed;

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
            if (p->key_store != nullptr)
                link_key_store_move(*p->key_store, kept, i);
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
    arena_free(&p->arena);
    p->index_table = nullptr;
    p->messages = nullptr;
    p->links = nullptr;
    p->fields = nullptr;
    p->message_at = nullptr;
    p->load_order = nullptr;
    p->count = 0;
}
