// The candidate index of one linking call: finds, for a reply, the nearest
// record whose MSGID matches the reply's REPLY and that still has a free reply
// slot, in time that does not grow with the size of the area.
//
// Design. A candidate's msgid M matches a reply's reply R when the serials
// are equal and one of three things holds: equal addresses, equal folded
// texts, or equal non-empty folded hex-stripped prefixes. Equal texts have
// equal prefixes, so texts need comparing only when the prefix is empty (an
// all-hex text). Each record therefore has two exact keys for its msgid:
//
//   address key  (serial, address)
//   text key     (serial, folded prefix)     when the prefix is not empty
//                (serial, folded text)       when the prefix is empty and the
//                                            text is not
//
// A prefix ends in a non-hex byte and an all-hex text does not, so the two
// forms of the text key never collide. M matches R exactly when M shares R's
// address key or R's text key; the candidates of a reply are the union of two
// groups of records.
//
// Each group keeps its members in index order as a doubly linked chain. A
// member is alive while it has a free slot; it dies when its last slot is
// filled and never comes back, and records full from the start are never
// members. The nearest alive member below a position is found by walking
// `prev` over dead members, and the walk shortens the links it passed
// (path compression), so each dead member is skipped only a few times; `next`
// likewise. Every link `prev[x]` (`next[x]`) keeps this invariant: every
// member strictly between it and x is dead.
//
// Replies are looked up in index order, so each group keeps a cursor, a
// member below the current reply with only dead members between it and the
// reply; it only ever moves forward.
//
// The groups are found through a hash table of group heads (first members)
// that compares the real keys; it is used only while the index is built.
// Its hash is keyed (SipHash-1-3 with a 128-bit key drawn from the system's
// random source for every index), so no set of identifier texts, however
// chosen, lands in one run of the table on every run: the time stays linear
// in the area whatever the texts. Where a key lands never changes which
// records are grouped together, so linking gives the same result for every
// key.
//
// Beside the groups, the index keeps the threads of the area's reply numbers
// (reply_threads.h), so that no link closes a circle of them; they are built
// with the group table's memory as scratch, once the groups are built.
//
// A large index builds the groups of each kind on several threads: the keys
// are split into buckets by the top bits of their hashes, so that no group
// spans two buckets, and each thread builds the groups of its own buckets,
// one after the other, in a small table that stays in its processor's cache
// (one table of a large area does not fit in it). Each bucket's members come
// in index order, so the groups are those of one table.
//
// Memory, all of it taken at once by link_index_reserve, before anything
// is linked: nine 32-bit arrays of `count` entries (36 bytes a record), a
// bit per record, and one table of fewer than 3 * count 64-bit entries (12
// to 24 bytes a record), which also holds, while the groups are built in
// parts, the lists of each bucket's members and replies and the threads'
// tables.
#ifndef QUENTOR_LINK_LINK_INDEX_H
#define QUENTOR_LINK_LINK_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "link/link_record.h"
#include "link/text_arena.h"

enum LinkKeyKind { LINK_KEY_ADDRESS = 0, LINK_KEY_TEXT = 1, LINK_KEY_KINDS = 2 };

// The key of the group table's hash.
struct LinkHashKey {
    uint64_t k0;
    uint64_t k1;
};

// SipHash with `c` compression and `d` finalization rounds of `length`
// bytes under `key` (SipHash-1-3 for the index; 2-4 is the reference).
uint64_t siphash(const LinkHashKey& key, const uint8_t* bytes, size_t length, int c = 1, int d = 3);

struct LinkGroups {
    uint32_t* next;         // per member: a later member (see the invariant)
    uint32_t* prev;         // per member: an earlier member
    uint32_t* cursor;       // per group head: the group's cursor
    uint32_t* reply_group;  // per reply: head of the group of its key, or NO_RECORD
};

// How the groups of a large index are built: on `parts` threads (1: on
// this thread, in one table), the keys split into 2^bucket_bits buckets by
// the top bits of their hashes.
struct LinkBuildShape {
    unsigned parts;
    unsigned bucket_bits;
};

struct LinkIndex {
    uint32_t capacity;  // records it has room for
    uint32_t count;     // records it was built for
    uint64_t* alive;    // bit j: record j is a member with a free slot
    LinkGroups groups[LINK_KEY_KINDS];
    uint32_t* thread_top;  // per record: the threads of reply numbers (reply_threads.h)
    uint64_t* table;       // the group table, table_capacity entries
    uint64_t table_capacity;
    LinkHashKey key;
    // Every record the index is built for has the hashes of its keys in the
    // key store (link_index_key_store); when false, they are taken while the
    // index is built.
    bool hashes_stored;
    // Set by link_index_reserve for its capacity (link_build_shape); any
    // shape builds the same index.
    LinkBuildShape shape;
};

constexpr LinkIndex NO_LINK_INDEX = {};

// Takes all the memory an index of up to `capacity` records needs, and draws
// a fresh key from the system's random source (should that give nothing, the
// key is made from addresses of this run, which differ from run to run where
// the system places programs at random). False, with nothing held, when the
// memory cannot be had.
bool link_index_reserve(LinkIndex* index, uint32_t capacity);

// The shape of the build for an index of `capacity` records: one thread
// below a few hundred thousand records, where threads would gain less than
// they cost; else a thread a processor (at most THREADS_RUN_MAX) and
// buckets of a few thousand members, whose tables stay in a processor's
// cache.
LinkBuildShape link_build_shape(uint32_t capacity);

// Builds the index of `count` records (at most its capacity) in its
// reserved memory, with the hashes of its key store when `hashes_stored` is
// set. Replies are the records with a zero `reply_to` and a non-empty reply
// text at this point; the others' reply_to numbers are the links the area
// holds.
void link_index_build(LinkIndex* index, const LinkRecord* records, uint32_t count,
                      const TextArena& arena);

// Where the key of kind `kind` of `key` lands: its hash under the index's
// key. (Exposed for tests: the key must change it.)
uint32_t link_key_hash(const LinkIndex& index, LinkKeyKind kind, const ReplyKey& key,
                       const TextArena& arena);

// Where the loading threads put the hashes of each record's keys under the
// index's key, as they parse them, so that building the index only looks
// them up: a 32-bit hash for each key of each kind, held in arrays of the
// index's reserved memory that building reads each hash from before it
// writes there itself (a record's msgid hashes in its `prev` entries, its
// reply hashes in its `reply_group` entries). The hashes thus take no memory
// of their own. Valid from link_index_reserve to the build; a record without
// a key of a kind gets 0.
struct LinkKeyStore {
    LinkHashKey key;
    uint32_t* msgid[LINK_KEY_KINDS];
    uint32_t* reply[LINK_KEY_KINDS];
};

LinkKeyStore link_index_key_store(const LinkIndex& index);

// Stores the hashes of the keys of `record` (at position j, below the
// index's capacity; its texts in `arena`). Records at different positions
// may be stored from different threads at once.
void link_key_store_put(const LinkKeyStore& store, uint32_t j, const LinkRecord& record,
                        const TextArena& arena);

// The record at position `from` moves to position `to`: so do its hashes.
inline void link_key_store_move(const LinkKeyStore& store, uint32_t to, uint32_t from) {
    for (int k = 0; k < LINK_KEY_KINDS; ++k) {
        store.msgid[k][to] = store.msgid[k][from];
        store.reply[k][to] = store.reply[k][from];
    }
}

// The candidate for reply i: the nearest alive match before i, or, when there
// is none, the nearest alive match after i (`*backward` tells which).
// NO_RECORD when there is none. Calls must come in ascending order of i.
uint32_t link_index_find(LinkIndex* index, uint32_t i, bool* backward);

// Record j has no free slot left.
inline void link_index_mark_full(LinkIndex* index, uint32_t j) {
    index->alive[j >> 6] &= ~(uint64_t{1} << (j & 63));
}

// Releases the reserved memory; NO_LINK_INDEX afterwards.
void link_index_free(LinkIndex* index);

#endif
