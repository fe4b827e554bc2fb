// Reply chains of a JAM area: applying the links that linking made.
//
// A JAM parent does not list its replies; it names the first (reply_first),
// each reply names the next one of the same parent (reply_next), and the last
// holds 0. Linking reply i to parent j sets i's reply_to to j's number and
// appends i at the end of j's chain, unless i already stands in it; an
// appended reply gets reply_next 0, so that a stale value cannot carry the
// chain on into strangers.
//
// Chains are followed only through numbers of messages of the area. Before
// any link is applied every chain is walked once, parents in table order,
// and each message is counted as standing in the first chain that reaches
// it. A walk stops at 0, at a number that is no message of the area, at the
// parent itself, and at a message that already stands in a chain (its own:
// a loop; another parent's: two chains that run together); in every case but
// 0 the chain is cut behind its last good sibling as soon as the pass writes
// to it (a link to its parent, or one of its replies taken out). So each message is visited once,
// whatever the chains hold, and no chain quentor writes to can loop or leave the area. A reply that
// stands in another parent's chain is taken out of it (its predecessor then names its successor)
// before it is appended to its own parent's chain.
//
// A reply numbered 0 (a base whose first number is 0) gets its reply_to but
// cannot stand in a chain, where 0 means its end.
#ifndef QUENTOR_JAM_JAM_CHAINS_H
#define QUENTOR_JAM_JAM_CHAINS_H

#include <stdint.h>

#include "link/link_record.h"

// Message numbers of an area: record k of the .jdx is number base + k, and
// message_at[k] is the table position of its message, or NO_RECORD when the
// record is no message.
struct JamNumbers {
    uint32_t base;
    uint32_t records;
    const uint32_t* message_at;
};

// The table position of the message numbered `number`, or NO_RECORD.
inline uint32_t jam_message_of(const JamNumbers& n, uint32_t number) {
    if (number < n.base || number - n.base >= n.records)
        return NO_RECORD;
    return n.message_at[number - n.base];
}

// Working memory of the chain walks: three arrays of `count` entries and a
// bit per message, allocated with the record table.
struct JamChainState {
    uint32_t* claim;  // per message: the parent whose chain it stands in, or NO_RECORD
    uint32_t* pred;   // per message in a chain: the sibling before it, NO_RECORD = first
    uint32_t* tail;   // per parent: last good sibling of its chain, NO_RECORD = empty
    uint64_t* cut;    // per parent: the chain goes on behind its tail and must be cut
};

// Bytes of working memory per message.
constexpr uint32_t JAM_CHAIN_BYTES_PER_MESSAGE = 3 * sizeof(uint32_t);

// `fields` holds three numbers per message (reply_to, reply_first,
// reply_next, as JamReplyField orders them), which are changed in place.
// `links` are the records link_records linked (their `parent`); `numbers`
// maps message numbers to table positions. The state's arrays must each hold
// `count` entries; they need no filling.
void apply_jam_links(uint32_t (*fields)[3], const LinkRecord* links, uint32_t count,
                     const JamNumbers& numbers, JamChainState* state);

#endif
