// The Squish side of one message's working record during an area pass: where
// its header lies, its index entry and its nine reply slots. Its
// identifiers, number, reply_to and addressee flags live in the format-free
// LinkRecord of the same position (link/link_record.h). The 238 header bytes
// themselves are not kept (see area_pass.cpp).
#ifndef QUENTOR_SQUISH_MESSAGE_RECORD_H
#define QUENTOR_SQUISH_MESSAGE_RECORD_H

#include <stdint.h>

#include <algorithm>

#include "link/link_record.h"
#include "squish/squish_records.h"

enum SquishRecordFlags : uint8_t {
    RECORD_MODIFIED = 0x01,         // header changed; write it back
    RECORD_STALE = 0x02,            // the index entry names no frame: no message
    RECORD_LISTED = 0x04,           // a linked reply that its parent's slots already list
    RECORD_SLOT_REPLACED = 0x08,    // a slot got another number than it was loaded with
    RECORD_SAVED_HEADER = 0x10,     // header bytes kept in memory (saved_header)
    RECORD_SLOTS_STORED = 0x20,     // the write-back has stored its slots
    RECORD_REPLY_TO_STORED = 0x40,  // and its reply_to
};

// The reply fields of a header are numbered 0 (reply_to) and 1 to 9 (the
// slots).
constexpr int REPLY_FIELDS = 1 + REPLY_SLOTS;

struct SquishMessage {
    uint32_t frame_offset;
    uint32_t entry;  // its index entry
    uint32_t replies[REPLY_SLOTS];
    // With RECORD_SAVED_HEADER: where the pass keeps the header's bytes.
    // Otherwise, once a readdressed header is written: the hash of its new
    // addressee, for the index.
    uint32_t saved_header;
    // When links are cleared (-r), the values the reply fields were loaded
    // with: bit k of old_nonzero is set when field k was not 0, and the
    // values of those fields lie in the text arena at old_values, in field
    // order (for headers without a saved copy).
    uint32_t old_values;
    // Under -a: the bytes readdressing copies from this message's from_name
    // (up to and with its zero, bounded by the field), in the text arena.
    uint32_t from_name;
    uint16_t old_nonzero;
    uint16_t filled;  // bit k: field k (slot k - 1) was free and got a reply
    // Bit k: slot k lists a reply that is still open (see count_listed_replies);
    // and of those, the slots a linked reply keeps.
    uint16_t listed;
    uint16_t kept;
    uint8_t flags;  // SquishRecordFlags
};

// The free slots of a header: its reply slots that hold 0.
inline uint8_t count_free_slots(const uint32_t* replies) {
    uint8_t n = 0;
    for (int k = 0; k < REPLY_SLOTS; ++k)
        n = static_cast<uint8_t>(n + (replies[k] == 0));
    return n;
}

// Before linking: a slot that lists a message which is still an open reply
// (a pass cut short stored the parent's slot but not yet the reply's
// reply_to) is kept for that reply, so it counts among the parent's free
// slots, as it did when the slot was given. `keys` holds `count` entries of
// working memory. Records whose slots list an open reply get their bits in
// `listed`.
inline void count_listed_replies(SquishMessage* messages, LinkRecord* links, uint32_t count,
                                 uint64_t* keys) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (link_is_open_reply(links[i]))
            keys[n++] = (uint64_t{links[i].message_number} << 32) | i;
    if (n == 0)
        return;
    if (!std::is_sorted(keys, keys + n))
        std::sort(keys, keys + n);
    for (uint32_t j = 0; j < count; ++j) {
        for (int k = 0; k < REPLY_SLOTS; ++k) {
            uint32_t number = messages[j].replies[k];
            if (number == 0)
                continue;
            const uint64_t* at = std::lower_bound(keys, keys + n, uint64_t{number} << 32);
            if (at == keys + n || (*at >> 32) != number)
                continue;
            messages[j].listed = static_cast<uint16_t>(messages[j].listed | (1u << k));
            ++links[j].free_slots;
        }
    }
}

// Applies the links that link_records made to the Squish headers. A linked
// reply that its parent's slots list already keeps that slot (one slot per
// listing). Every other linked reply, in table order, goes into the first
// free slot of its parent (noted in `filled`), or else into a slot kept for
// an open reply that was linked elsewhere (count_listed_replies counted it
// among the free ones); both headers are marked modified.
inline void apply_reply_slots(SquishMessage* messages, const LinkRecord* links, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t j = links[i].parent;
        uint32_t number = links[i].message_number;
        if (j == NO_RECORD || number == 0 || messages[j].listed == 0)
            continue;
        for (int k = 0; k < REPLY_SLOTS; ++k) {
            uint16_t bit = static_cast<uint16_t>(1u << k);
            if (messages[j].replies[k] == number && !(messages[j].kept & bit)) {
                messages[j].kept = static_cast<uint16_t>(messages[j].kept | bit);
                messages[i].flags |= RECORD_LISTED;
                break;
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t j = links[i].parent;
        if (j == NO_RECORD)
            continue;
        messages[i].flags |= RECORD_MODIFIED;
        messages[j].flags |= RECORD_MODIFIED;
        // A reply numbered 0 fills no slot.
        if ((messages[i].flags & RECORD_LISTED) || links[i].message_number == 0)
            continue;
        uint32_t* slots = messages[j].replies;
        int k = 0;
        while (k < REPLY_SLOTS && slots[k] != 0)
            ++k;
        if (k < REPLY_SLOTS) {
            slots[k] = links[i].message_number;
            messages[j].filled = static_cast<uint16_t>(messages[j].filled | (2u << k));
            continue;
        }
        uint16_t spare = static_cast<uint16_t>(messages[j].listed & ~messages[j].kept);
        k = 0;
        while (k < REPLY_SLOTS && !(spare & (1u << k)))
            ++k;
        if (k < REPLY_SLOTS) {
            slots[k] = links[i].message_number;
            messages[j].kept = static_cast<uint16_t>(messages[j].kept | (1u << k));
            messages[j].flags |= RECORD_SLOT_REPLACED;
        }
    }
}

#endif
