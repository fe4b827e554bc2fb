#include "link/link_index.h"

#include <string.h>

#include "link/reply_threads.h"
#include "platform/platform.h"

namespace {

constexpr int ARRAYS_PER_KIND = 4;

// Length of the text key's bytes: the folded prefix when it is not empty,
// else the whole folded text; 0 = no text key.
inline uint32_t text_key_length(const ReplyKey& key) {
    return key.prefix_length ? key.prefix_length : key.text_length;
}

inline bool has_key(LinkKeyKind kind, const ReplyKey& key) {
    return kind == LINK_KEY_ADDRESS || text_key_length(key) > 0;
}

inline uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k)
        v = (v << 8) | p[k];
    return v;
}

// The bytes of the key of kind `kind`, to be hashed: a word of the serial,
// the kind and the text length, then the address or the folded text.
size_t key_bytes(LinkKeyKind kind, const ReplyKey& key, const TextArena& arena, uint8_t* out) {
    uint32_t length = kind == LINK_KEY_ADDRESS ? 8 : text_key_length(key);
    uint64_t head =
        uint64_t{key.serial} | uint64_t{static_cast<uint32_t>(kind)} << 32 | uint64_t{length} << 40;
    for (int k = 0; k < 8; ++k)
        out[k] = static_cast<uint8_t>(head >> (8 * k));
    if (kind == LINK_KEY_ADDRESS) {
        const NetAddress& a = key.address;
        const uint16_t parts[4] = {a.zone, a.net, a.node, a.point};
        for (int k = 0; k < 4; ++k) {
            out[8 + 2 * k] = static_cast<uint8_t>(parts[k]);
            out[9 + 2 * k] = static_cast<uint8_t>(parts[k] >> 8);
        }
    } else {
        memcpy(out + 8, arena_text(arena, key.text), length);
    }
    return 8 + length;
}

// A key's hash: SipHash-1-3 of its bytes, folded to 32 bits (all that the
// table needs below 2^32 entries, and what the key store keeps).
uint32_t key_hash(const LinkHashKey& hash_key, LinkKeyKind kind, const ReplyKey& key,
                  const TextArena& arena) {
    uint8_t bytes[8 + 256];
    size_t n = key_bytes(kind, key, arena, bytes);
    uint64_t h = siphash(hash_key, bytes, n);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

bool keys_equal(LinkKeyKind kind, const ReplyKey& a, const ReplyKey& b, const TextArena& arena) {
    if (a.serial != b.serial)
        return false;
    if (kind == LINK_KEY_ADDRESS)
        return addresses_equal(a.address, b.address);
    uint32_t length = text_key_length(a);
    return length == text_key_length(b) &&
           memcmp(arena_text(arena, a.text), arena_text(arena, b.text), length) == 0;
}

inline bool is_alive(const LinkIndex& index, uint32_t j) {
    return (index.alive[j >> 6] >> (j & 63)) & 1;
}

// The group table: open addressing with linear probing. An entry holds a
// group head in its low half and the key's hash in its high half, so that
// probing past other groups rarely has to look at their records; a head is
// accepted only when its real key is equal. A key's place is its hash,
// repeated in both halves of 64 bits, within the table's size.
constexpr uint64_t EMPTY_ENTRY = ~uint64_t{0};

inline uint64_t table_place(uint32_t hash) {
    return uint64_t{hash} << 32 | hash;
}

inline uint32_t entry_head(uint64_t entry) {
    return static_cast<uint32_t>(entry);
}

// The slot of the group whose key equals `key`, or the empty slot where it
// belongs.
uint64_t find_slot(const uint64_t* table, uint64_t mask, uint32_t hash, LinkKeyKind kind,
                   const ReplyKey& key, const LinkRecord* records, const TextArena& arena) {
    const uint32_t tag = hash;
    for (uint64_t pos = table_place(hash) & mask;; pos = (pos + 1) & mask) {
        uint64_t entry = table[pos];
        if (entry == EMPTY_ENTRY)
            return pos;
        if (static_cast<uint32_t>(entry >> 32) == tag &&
            keys_equal(kind, records[entry_head(entry)].msgid, key, arena))
            return pos;
    }
}

// A short queue of records whose hash is known and whose table slot is on
// its way into the cache; records leave it in the order they came.
struct Pipeline {
    static constexpr uint32_t DEPTH = 16;
    uint32_t record[DEPTH];
    uint32_t hash[DEPTH];
    uint32_t first = 0;
    uint32_t size = 0;

    template <typename Step>
    void push(uint32_t r, uint32_t h, Step& step) {
        if (size == DEPTH) {
            step(record[first], hash[first]);
            record[first] = r;
            hash[first] = h;
            first = (first + 1) % DEPTH;
            return;
        }
        uint32_t at = (first + size++) % DEPTH;
        record[at] = r;
        hash[at] = h;
    }

    template <typename Step>
    void drain(Step& step) {
        for (; size > 0; --size, first = (first + 1) % DEPTH)
            step(record[first], hash[first]);
    }
};

// Entries of a group table for `members` groups at most: a load of at most
// two thirds keeps the probe runs short.
uint64_t table_capacity_for(uint64_t members) {
    uint64_t capacity = 16;
    while (capacity < members + members / 2 + 1)
        capacity *= 2;
    return capacity;
}

inline bool is_member(const LinkIndex& index, LinkKeyKind kind, const LinkRecord& r, uint32_t j) {
    return is_alive(index, j) && has_key(kind, r.msgid);
}

inline bool is_reply(LinkKeyKind kind, const LinkRecord& r) {
    return link_is_open_reply(r) && has_key(kind, r.reply);
}

// Adds member j, whose msgid hashes to `hash`, to its group in `table`.
// While building, the cursor of a head is its group's last member.
inline void add_member(LinkGroups& g, uint64_t* table, uint64_t mask, LinkKeyKind kind,
                       const LinkRecord* records, const TextArena& arena, uint32_t j,
                       uint32_t hash) {
    uint64_t pos = find_slot(table, mask, hash, kind, records[j].msgid, records, arena);
    if (table[pos] == EMPTY_ENTRY) {
        table[pos] = uint64_t{hash} << 32 | j;
        g.cursor[j] = j;
        g.prev[j] = NO_RECORD;
    } else {
        uint32_t head = entry_head(table[pos]);
        uint32_t last = g.cursor[head];
        g.next[last] = j;
        g.prev[j] = last;
        g.cursor[head] = j;
    }
    g.next[j] = NO_RECORD;
}

// The head of the group of reply i's key, whose hash is `hash`, or
// NO_RECORD.
inline uint32_t group_of(const uint64_t* table, uint64_t mask, LinkKeyKind kind,
                         const LinkRecord* records, const TextArena& arena, uint32_t i,
                         uint32_t hash) {
    uint64_t entry = table[find_slot(table, mask, hash, kind, records[i].reply, records, arena)];
    return entry == EMPTY_ENTRY ? NO_RECORD : entry_head(entry);
}

// Once the members are in, each head's cursor is the head itself.
void reset_cursors(LinkGroups& g, const uint64_t* table, uint64_t capacity) {
    for (uint64_t pos = 0; pos < capacity; ++pos)
        if (table[pos] != EMPTY_ENTRY)
            g.cursor[entry_head(table[pos])] = entry_head(table[pos]);
}

// Chains the alive records of one key kind into their groups and resolves
// the group of every reply, on this thread, in one table; the hashes are
// read from the key store when `stored`.
void build_groups(LinkIndex* index, LinkKeyKind kind, const LinkRecord* records,
                  const TextArena& arena, bool stored) {
    LinkGroups& g = index->groups[kind];
    const uint32_t count = index->count;
    uint64_t members = 0;
    for (uint32_t j = 0; j < count; ++j)
        if (is_member(*index, kind, records[j], j))
            ++members;

    // The part of the reserved table that the members need.
    uint64_t capacity = table_capacity_for(members);
    uint64_t mask = capacity - 1;
    uint64_t* table = index->table;
    memset(table, 0xFF, capacity * sizeof(uint64_t));
    const LinkHashKey& hash_key = index->key;

    // Members are added in index order; each key's hash is taken a few
    // records ahead and its slot fetched into the cache meanwhile. A stored
    // hash of record j is read before anything is written at j: the members
    // written meanwhile are the ones before it.
    auto add = [&](uint32_t j, uint32_t hash) {
        add_member(g, table, mask, kind, records, arena, j, hash);
    };
    Pipeline members_ahead;
    for (uint32_t j = 0; j < count; ++j) {
        if (!is_member(*index, kind, records[j], j))
            continue;
        uint32_t hash = stored ? g.prev[j] : key_hash(hash_key, kind, records[j].msgid, arena);
        __builtin_prefetch(&table[table_place(hash) & mask]);
        members_ahead.push(j, hash, add);
    }
    members_ahead.drain(add);

    auto find_group = [&](uint32_t i, uint32_t hash) {
        g.reply_group[i] = group_of(table, mask, kind, records, arena, i, hash);
    };
    Pipeline replies_ahead;
    for (uint32_t i = 0; i < count; ++i) {
        const LinkRecord& r = records[i];
        const bool reply = is_reply(kind, r);
        uint32_t hash = 0;
        if (reply)
            hash = stored ? g.reply_group[i] : key_hash(hash_key, kind, r.reply, arena);
        g.reply_group[i] = NO_RECORD;
        if (!reply)
            continue;
        __builtin_prefetch(&table[table_place(hash) & mask]);
        replies_ahead.push(i, hash, find_group);
    }
    replies_ahead.drain(find_group);
    reset_cursors(g, table, capacity);
}

// ---- Building in parts ------------------------------------------------------
//
// One kind's groups on `parts` threads, in four steps; each thread works on
// a stretch of records (steps 1 and 3) or of buckets (step 4) of its own:
//   1. counts the members and replies of each bucket in its records, taking
//      each hash into the key store first when it is not stored yet;
//   2. (this thread) places the stretches' entries in each bucket's list,
//      in index order;
//   3. writes the lists (and NO_RECORD as the group of every record that is
//      no reply);
//   4. builds the groups of each of its buckets in its own table, as
//      build_groups does, and resolves the buckets' replies.
// The counters, the lists and the threads' tables lie in the group table's
// memory. Should a bucket's table not fit in its thread's share (hashes far
// from even, or little memory left beside the lists), the kind is built by
// build_groups, with the hashes stored by step 1.
struct PartsBuild {
    LinkIndex* index;
    LinkKeyKind kind;
    const LinkRecord* records;
    const TextArena* arena;
    bool stored;
    unsigned parts;
    unsigned shift;  // a hash's bucket: hash >> shift
    uint32_t buckets;
    // [part * buckets + b]: the count of bucket b in the part's records,
    // then where the part's next entry of bucket b goes in the lists.
    uint32_t* member_at;
    uint32_t* reply_at;
    uint32_t* member_start;  // [b]: where bucket b's members begin; [buckets]: their count
    uint32_t* reply_start;
    uint32_t* members;
    uint32_t* replies;
    uint64_t* tables;  // a table of table_entries entries for each part
    uint64_t table_entries;
};

struct PartsStep {
    PartsBuild* build;
    unsigned part;
    int step;
};

inline uint32_t bucket_of(const PartsBuild& b, uint32_t hash) {
    return b.shift >= 32 ? 0 : hash >> b.shift;
}

void count_buckets(PartsBuild& b, unsigned part) {
    LinkGroups& g = b.index->groups[b.kind];
    uint32_t* members = b.member_at + size_t{part} * b.buckets;
    uint32_t* replies = b.reply_at + size_t{part} * b.buckets;
    memset(members, 0, b.buckets * sizeof(uint32_t));
    memset(replies, 0, b.buckets * sizeof(uint32_t));
    const uint32_t end = part_start(b.index->count, part + 1, b.parts);
    for (uint32_t j = part_start(b.index->count, part, b.parts); j < end; ++j) {
        const LinkRecord& r = b.records[j];
        if (is_member(*b.index, b.kind, r, j)) {
            if (!b.stored)
                g.prev[j] = key_hash(b.index->key, b.kind, r.msgid, *b.arena);
            ++members[bucket_of(b, g.prev[j])];
        }
        if (is_reply(b.kind, r)) {
            if (!b.stored)
                g.reply_group[j] = key_hash(b.index->key, b.kind, r.reply, *b.arena);
            ++replies[bucket_of(b, g.reply_group[j])];
        }
    }
}

void write_lists(PartsBuild& b, unsigned part) {
    LinkGroups& g = b.index->groups[b.kind];
    uint32_t* members = b.member_at + size_t{part} * b.buckets;
    uint32_t* replies = b.reply_at + size_t{part} * b.buckets;
    const uint32_t end = part_start(b.index->count, part + 1, b.parts);
    for (uint32_t j = part_start(b.index->count, part, b.parts); j < end; ++j) {
        const LinkRecord& r = b.records[j];
        if (is_member(*b.index, b.kind, r, j))
            b.members[members[bucket_of(b, g.prev[j])]++] = j;
        if (is_reply(b.kind, r))
            b.replies[replies[bucket_of(b, g.reply_group[j])]++] = j;
        else
            g.reply_group[j] = NO_RECORD;
    }
}

// How many list entries ahead step 4 fetches a record's hash.
constexpr uint32_t FETCH_AHEAD = 16;

// Fetches the record of the first head in `table` whose tag is `hash`.
inline void prefetch_head(const uint64_t* table, uint64_t mask, const LinkRecord* records,
                          uint32_t hash) {
    for (uint64_t pos = table_place(hash) & mask;; pos = (pos + 1) & mask) {
        uint64_t entry = table[pos];
        if (entry == EMPTY_ENTRY)
            return;
        if (static_cast<uint32_t>(entry >> 32) == hash) {
            __builtin_prefetch(&records[entry_head(entry)].msgid);
            return;
        }
    }
}

void build_buckets(PartsBuild& b, unsigned part) {
    LinkGroups& g = b.index->groups[b.kind];
    uint64_t* table = b.tables + part * b.table_entries;
    const uint32_t last = part_start(b.buckets, part + 1, b.parts);
    for (uint32_t k = part_start(b.buckets, part, b.parts); k < last; ++k) {
        const uint32_t first_member = b.member_start[k];
        const uint32_t end_member = b.member_start[k + 1];
        uint64_t capacity = table_capacity_for(end_member - first_member);
        uint64_t mask = capacity - 1;
        memset(table, 0xFF, capacity * sizeof(uint64_t));
        // Members in index order: a member's stored hash is read before
        // anything is written at it, as in build_groups.
        for (uint32_t m = first_member; m < end_member; ++m) {
            if (m + FETCH_AHEAD < end_member) {
                const uint32_t ahead = b.members[m + FETCH_AHEAD];
                __builtin_prefetch(&g.prev[ahead], 1);
                __builtin_prefetch(&g.next[ahead], 1);
                __builtin_prefetch(&g.cursor[ahead], 1);
            }
            uint32_t j = b.members[m];
            add_member(g, table, mask, b.kind, b.records, *b.arena, j, g.prev[j]);
        }
        const uint32_t end_reply = b.reply_start[k + 1];
        for (uint32_t m = b.reply_start[k]; m < end_reply; ++m) {
            if (m + FETCH_AHEAD < end_reply) {
                const uint32_t ahead = b.replies[m + FETCH_AHEAD];
                __builtin_prefetch(&g.reply_group[ahead], 1);
                __builtin_prefetch(&b.records[ahead].reply);
            }
            // Halfway, the record of the group head the reply's hash
            // points to, which find_slot compares keys with.
            if (m + FETCH_AHEAD / 2 < end_reply)
                prefetch_head(table, mask, b.records,
                              g.reply_group[b.replies[m + FETCH_AHEAD / 2]]);
            uint32_t i = b.replies[m];
            g.reply_group[i] =
                group_of(table, mask, b.kind, b.records, *b.arena, i, g.reply_group[i]);
        }
        reset_cursors(g, table, capacity);
    }
}

void run_parts_step(void* arg) {
    PartsStep* s = static_cast<PartsStep*>(arg);
    if (s->step == 1)
        count_buckets(*s->build, s->part);
    else if (s->step == 3)
        write_lists(*s->build, s->part);
    else
        build_buckets(*s->build, s->part);
}

void run_step(PartsBuild& b, int step) {
    PartsStep steps[THREADS_RUN_MAX];
    void* args[THREADS_RUN_MAX];
    for (unsigned t = 0; t < b.parts; ++t) {
        steps[t] = PartsStep{&b, t, step};
        args[t] = &steps[t];
    }
    threads_run(run_parts_step, args, b.parts);
}

// Words of 32 bits, rounded up to whole table entries.
inline uint64_t entries_for_words(uint64_t words) {
    return (words + 1) / 2;
}

// Builds one kind's groups in parts; false when they are left to
// build_groups, with `*stored` set once the kind's hashes are in the key
// store.
bool build_groups_in_parts(LinkIndex* index, LinkKeyKind kind, const LinkRecord* records,
                           const TextArena& arena, LinkBuildShape shape, bool* stored) {
    PartsBuild b = {};
    b.index = index;
    b.kind = kind;
    b.records = records;
    b.arena = &arena;
    b.stored = *stored;
    b.parts = shape.parts < THREADS_RUN_MAX ? shape.parts : THREADS_RUN_MAX;
    const unsigned bits = shape.bucket_bits < 16 ? shape.bucket_bits : 16;
    b.shift = 32 - bits;
    b.buckets = uint32_t{1} << bits;
    const uint64_t counter_words =
        2 * uint64_t{b.parts} * b.buckets + 2 * (uint64_t{b.buckets} + 1);
    if (entries_for_words(counter_words) >= index->table_capacity)
        return false;
    uint32_t* words = reinterpret_cast<uint32_t*>(index->table);
    b.member_at = words;
    b.reply_at = b.member_at + size_t{b.parts} * b.buckets;
    b.member_start = b.reply_at + size_t{b.parts} * b.buckets;
    b.reply_start = b.member_start + b.buckets + 1;

    run_step(b, 1);
    *stored = true;
    uint32_t members = 0;
    uint32_t replies = 0;
    for (uint32_t k = 0; k < b.buckets; ++k) {
        b.member_start[k] = members;
        b.reply_start[k] = replies;
        for (unsigned t = 0; t < b.parts; ++t) {
            uint32_t& m = b.member_at[size_t{t} * b.buckets + k];
            uint32_t& r = b.reply_at[size_t{t} * b.buckets + k];
            const uint32_t member_count = m;
            const uint32_t reply_count = r;
            m = members;
            r = replies;
            members += member_count;
            replies += reply_count;
        }
    }
    b.member_start[b.buckets] = members;
    b.reply_start[b.buckets] = replies;

    const uint64_t used = entries_for_words(counter_words + uint64_t{members} + replies);
    if (used >= index->table_capacity)
        return false;
    b.table_entries = (index->table_capacity - used) / b.parts;
    for (uint32_t k = 0; k < b.buckets; ++k)
        if (table_capacity_for(b.member_start[k + 1] - b.member_start[k]) > b.table_entries)
            return false;
    b.members = words + counter_words;
    b.replies = b.members + members;
    b.tables = index->table + used;

    run_step(b, 3);
    run_step(b, 4);
    return true;
}

// Nearest alive member at or before x, following and shortening `prev`.
uint32_t find_alive_prev(const LinkIndex& index, uint32_t* prev, uint32_t x) {
    uint32_t r = x;
    while (r != NO_RECORD && !is_alive(index, r))
        r = prev[r];
    while (x != r) {
        uint32_t up = prev[x];
        prev[x] = r;
        x = up;
    }
    return r;
}

// Nearest alive member at or after x, following and shortening `next`.
uint32_t find_alive_next(const LinkIndex& index, uint32_t* next, uint32_t x) {
    uint32_t r = x;
    while (r != NO_RECORD && !is_alive(index, r))
        r = next[r];
    while (x != r) {
        uint32_t on = next[x];
        next[x] = r;
        x = on;
    }
    return r;
}

// Moves the group's cursor up to the last member link below i and returns
// it. Only for groups whose head lies below i.
uint32_t advance_cursor(LinkGroups& g, uint32_t head, uint32_t i) {
    uint32_t c = g.cursor[head];
    for (uint32_t n = g.next[c]; n != NO_RECORD && n < i; n = g.next[c])
        c = n;
    g.cursor[head] = c;
    return c;
}

uint32_t nearest_before(const LinkIndex& index, LinkGroups& g, uint32_t head, uint32_t i) {
    if (head == NO_RECORD || head >= i)
        return NO_RECORD;
    return find_alive_prev(index, g.prev, advance_cursor(g, head, i));
}

uint32_t nearest_after(const LinkIndex& index, LinkGroups& g, uint32_t head, uint32_t i) {
    if (head == NO_RECORD)
        return NO_RECORD;
    uint32_t start = head > i ? head : head == i ? i : g.next[advance_cursor(g, head, i)];
    // The reply itself may be a member of the group; it is never its own
    // candidate.
    if (start == i)
        start = g.next[i];
    return start == NO_RECORD ? NO_RECORD : find_alive_next(index, g.next, start);
}

}  // namespace

uint64_t siphash(const LinkHashKey& key, const uint8_t* bytes, size_t length, int c, int d) {
    SipState s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                  key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    auto compress = [&](uint64_t m) {
        s.v3 ^= m;
        for (int r = 0; r < c; ++r)
            s.round();
        s.v0 ^= m;
    };
    size_t whole = length / 8 * 8;
    for (size_t k = 0; k < whole; k += 8)
        compress(load_le64(bytes + k));
    uint64_t last = uint64_t{length & 0xFF} << 56;
    for (size_t k = whole; k < length; ++k)
        last |= uint64_t{bytes[k]} << (8 * (k - whole));
    compress(last);
    s.v2 ^= 0xFF;
    for (int r = 0; r < d; ++r)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool link_index_reserve(LinkIndex* index, uint32_t capacity) {
    *index = NO_LINK_INDEX;
    // Sizes in 64 bits, so that none of them can wrap where size_t is
    // narrower.
    uint64_t words = (uint64_t{capacity} + 63) / 64;
    uint64_t array_bytes = uint64_t{capacity} * sizeof(uint32_t);
    uint64_t total =
        words * sizeof(uint64_t) + (LINK_KEY_KINDS * ARRAYS_PER_KIND + 1) * array_bytes;
    uint64_t table_capacity = table_capacity_for(capacity);
    uint64_t table_bytes = table_capacity * sizeof(uint64_t);
    if (total > SIZE_MAX || table_bytes > SIZE_MAX)
        return false;
    uint8_t* block = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(total)));
    uint64_t* table = static_cast<uint64_t*>(mem_alloc(static_cast<size_t>(table_bytes)));
    if (block == nullptr || table == nullptr) {
        mem_free(block);
        mem_free(table);
        return false;
    }
    index->capacity = capacity;
    index->alive = reinterpret_cast<uint64_t*>(block);
    uint8_t* arrays = block + words * sizeof(uint64_t);
    for (int kind = 0; kind < LINK_KEY_KINDS; ++kind) {
        LinkGroups& g = index->groups[kind];
        uint32_t** fields[ARRAYS_PER_KIND] = {&g.next, &g.prev, &g.cursor, &g.reply_group};
        for (int a = 0; a < ARRAYS_PER_KIND; ++a) {
            *fields[a] = reinterpret_cast<uint32_t*>(arrays);
            arrays += static_cast<size_t>(array_bytes);
        }
    }
    index->thread_top = reinterpret_cast<uint32_t*>(arrays);
    index->table = table;
    index->table_capacity = table_capacity;
    index->shape = link_build_shape(capacity);
    if (!random_fill(&index->key, sizeof index->key)) {
        // No random source: addresses of this run, mixed.
        uint64_t here = reinterpret_cast<uintptr_t>(index);
        uint64_t code = reinterpret_cast<uintptr_t>(&link_index_reserve);
        uint64_t heap = reinterpret_cast<uintptr_t>(block);
        LinkHashKey seed = {here ^ heap, code};
        index->key.k0 = siphash(seed, reinterpret_cast<const uint8_t*>(&heap), sizeof heap);
        index->key.k1 = siphash(seed, reinterpret_cast<const uint8_t*>(&here), sizeof here);
    }
    return true;
}

void link_index_build(LinkIndex* index, const LinkRecord* records, uint32_t count,
                      const TextArena& arena) {
    index->count = count < index->capacity ? count : index->capacity;
    size_t words = (static_cast<size_t>(index->count) + 63) / 64;
    memset(index->alive, 0, words * sizeof(uint64_t));
    for (uint32_t j = 0; j < index->count; ++j)
        if (records[j].free_slots > 0)
            index->alive[j >> 6] |= uint64_t{1} << (j & 63);
    for (int k = 0; k < LINK_KEY_KINDS; ++k) {
        LinkKeyKind kind = static_cast<LinkKeyKind>(k);
        bool stored = index->hashes_stored;
        if (index->shape.parts > 1 &&
            build_groups_in_parts(index, kind, records, arena, index->shape, &stored))
            continue;
        build_groups(index, kind, records, arena, stored);
    }
    // The key store's arrays hold the groups now.
    index->hashes_stored = false;
    // The table holds at least count entries and is free now.
    reply_threads_build(index->thread_top, records, index->count, index->table);
}

LinkBuildShape link_build_shape(uint32_t capacity) {
    // Below this, one thread builds an index in a few milliseconds.
    constexpr uint32_t PARTS_RECORDS_MIN = 262144;
    // Members a bucket for: its table of 8192 entries (64 KiB).
    constexpr uint32_t BUCKET_MEMBERS = 4096;
    if (capacity < PARTS_RECORDS_MIN)
        return LinkBuildShape{1, 0};
    unsigned parts = processor_count();
    if (parts < 2)
        return LinkBuildShape{1, 0};
    if (parts > THREADS_RUN_MAX)
        parts = THREADS_RUN_MAX;
    unsigned bits = 1;
    while (bits < 12 && (capacity >> bits) > BUCKET_MEMBERS)
        ++bits;
    return LinkBuildShape{parts, bits};
}

uint32_t link_key_hash(const LinkIndex& index, LinkKeyKind kind, const ReplyKey& key,
                       const TextArena& arena) {
    return key_hash(index.key, kind, key, arena);
}

LinkKeyStore link_index_key_store(const LinkIndex& index) {
    LinkKeyStore store;
    store.key = index.key;
    for (int k = 0; k < LINK_KEY_KINDS; ++k) {
        store.msgid[k] = index.groups[k].prev;
        store.reply[k] = index.groups[k].reply_group;
    }
    return store;
}

void link_key_store_put(const LinkKeyStore& store, uint32_t j, const LinkRecord& record,
                        const TextArena& arena) {
    for (int k = 0; k < LINK_KEY_KINDS; ++k) {
        LinkKeyKind kind = static_cast<LinkKeyKind>(k);
        store.msgid[k][j] =
            has_key(kind, record.msgid) ? key_hash(store.key, kind, record.msgid, arena) : 0;
        // Only a record with a REPLY text can be a reply.
        store.reply[k][j] = record.reply.text_length > 0 && has_key(kind, record.reply)
                                ? key_hash(store.key, kind, record.reply, arena)
                                : 0;
    }
}

uint32_t link_index_find(LinkIndex* index, uint32_t i, bool* backward) {
    uint32_t best = NO_RECORD;
    for (LinkGroups& g : index->groups) {
        uint32_t j = nearest_before(*index, g, g.reply_group[i], i);
        if (j != NO_RECORD && (best == NO_RECORD || j > best))
            best = j;
    }
    if (best != NO_RECORD) {
        *backward = true;
        return best;
    }
    for (LinkGroups& g : index->groups) {
        uint32_t j = nearest_after(*index, g, g.reply_group[i], i);
        if (j < best)
            best = j;  // NO_RECORD is the largest value
    }
    *backward = false;
    return best;
}

void link_index_free(LinkIndex* index) {
    mem_free(index->alive);
    mem_free(index->table);
    *index = NO_LINK_INDEX;
}
