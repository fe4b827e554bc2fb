/*
 * Rewrites reply numbers in memory so that each linked reply stands in its parent's chain. One run
 * over all parents records which chain holds each message, its predecessor and each chain's tail;
 * a second run applies the links in table order. The second run relies on that record instead of
 * walking again, so a change to a chain's fields must update the record as well.
 */
#include "jam/jam_chains.h"

#include <string.h>

#include "jam/jam_records.h"

namespace {

inline bool test_bit(const uint64_t* bits, uint32_t k) {
    return (bits[k >> 6] >> (k & 63)) & 1;
}
inline void set_bit(uint64_t* bits, uint32_t k, bool on) {
    // Message 70 has bit 6 of word 1.
    uint64_t mask = uint64_t{1} << (k & 63);
    bits[k >> 6] = on ? bits[k >> 6] | mask : bits[k >> 6] & ~mask;
}

struct Chains {
    uint32_t (*fields)[3];
    const LinkRecord* links;
    const JamNumbers& numbers;
    JamChainState& s;

    // The field that names `sibling`'s successor in `parent`'s chain: the
    // parent's reply_first for the first place, else the sibling's reply_next.
    uint32_t& link_after(uint32_t parent, uint32_t sibling) {
        return sibling == NO_RECORD ? fields[parent][JAM_REPLY_FIRST]
                                    : fields[sibling][JAM_REPLY_NEXT];
    }

    void walk(uint32_t parent) {
        uint32_t last = NO_RECORD;
        uint32_t number = fields[parent][JAM_REPLY_FIRST];
        bool cut = false;
        while (number != 0) {
            uint32_t m = jam_message_of(numbers, number);
            if (m == NO_RECORD || m == parent || s.claim[m] != NO_RECORD) {
                cut = true;
                break;
            }
            s.claim[m] = parent;
            s.pred[m] = last;
            last = m;
            number = fields[m][JAM_REPLY_NEXT];
        }
        s.tail[parent] = last;
        set_bit(s.cut, parent, cut);
    }

    // A chain that is written to is cut behind its last good sibling, if it
    // went on there.
    void cut_if_due(uint32_t parent) {
        if (test_bit(s.cut, parent)) {
            link_after(parent, s.tail[parent]) = 0;
            set_bit(s.cut, parent, false);
        }
    }

    // Takes message m out of the chain it stands in.
    void take_out(uint32_t m) {
        uint32_t parent = s.claim[m];
        uint32_t before = s.pred[m];
        // The tail's onward link leaves the chain with it, so no cut stays due. With siblings 5,
        // 7, 9, taking out 9 makes 7 hold 0; taking out 7 makes 5 name 9.
        if (s.tail[parent] == m) {
            link_after(parent, before) = 0;
            s.tail[parent] = before;
            set_bit(s.cut, parent, false);
        } else {
            uint32_t next_number = fields[m][JAM_REPLY_NEXT];
            link_after(parent, before) = next_number;
            // The lookup cannot give NO_RECORD here: m is not the tail, so its reply_next names a
            // sibling that stands in this chain.
            s.pred[jam_message_of(numbers, next_number)] = before;
            cut_if_due(parent);
        }
        s.claim[m] = NO_RECORD;
    }

    void apply(uint32_t i) {
        uint32_t j = links[i].parent;
        fields[i][JAM_REPLY_TO] = links[j].message_number;
        uint32_t number = links[i].message_number;
        if (number == 0)
            return;
        if (s.claim[i] == j) {
            cut_if_due(j);
            return;
        }
        if (s.claim[i] != NO_RECORD)
            take_out(i);
        // This overwrites whatever the old tail, or reply_first of an empty chain, still named, so
        // the pending cut is settled too. It must follow take_out, which reads i's old reply_next
        // and may move a tail.
        link_after(j, s.tail[j]) = number;
        fields[i][JAM_REPLY_NEXT] = 0;
        s.claim[i] = j;
        s.pred[i] = s.tail[j];
        s.tail[j] = i;
        set_bit(s.cut, j, false);
    }
};

}  // namespace

void apply_jam_links(uint32_t (*fields)[3], const LinkRecord* links, uint32_t count,
                     const JamNumbers& numbers, JamChainState* state) {
    Chains c{fields, links, numbers, *state};
    // A walk takes any other value as a message already claimed. The pred entries need no filling,
    // being read only for claimed messages.
    for (uint32_t m = 0; m < count; ++m)
        state->claim[m] = NO_RECORD;
    for (uint32_t j = 0; j < count; ++j)
        c.walk(j);
    for (uint32_t i = 0; i < count; ++i)
        if (links[i].parent != NO_RECORD)
            c.apply(i);
}
