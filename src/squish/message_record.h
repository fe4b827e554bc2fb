// The Squish side of one message's working record during an area pass: where
// its header lies, its index entry and its nine reply slots. Its
// identifiers, number, reply_to and addressee flags live in the format-free
// LinkRecord of the same position (link/link_record.h). The 238 header bytes
// themselves are not kept (see area_pass.cpp).
#ifndef QUENTOR_SQUISH_MESSAGE_RECORD_H
#define QUENTOR_SQUISH_MESSAGE_RECORD_H

#include <stdint.h>

#include "link/link_record.h"
#include "squish/squish_records.h"

enum SquishRecordFlags : uint8_t {
    RECORD_MODIFIED = 0x01,      // header changed; write it back
    RECORD_STALE = 0x02,         // the index entry names no frame: no message
    RECORD_SAVED_HEADER = 0x10,  // header bytes kept in memory (saved_header)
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
    uint8_t flags;    // SquishRecordFlags
};

// The free slots of a header: its reply slots that hold 0.
inline uint8_t count_free_slots(const uint32_t* replies) {
    uint8_t n = 0;
    for (int k = 0; k < REPLY_SLOTS; ++k)
        n = static_cast<uint8_t>(n + (replies[k] == 0));
    return n;
}

// Applies the links that link_records made to the Squish headers: for each
// linked reply, in table order, its number goes into the first free slot of
// its parent (which notes the slot in `filled`), and both headers are marked
// modified.
inline void apply_reply_slots(SquishMessage* messages, const LinkRecord* links, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t j = links[i].parent;
        if (j == NO_RECORD)
            continue;
        uint32_t* slots = messages[j].replies;
        int k = 0;
        while (k < REPLY_SLOTS && slots[k] != 0)
            ++k;
        if (k < REPLY_SLOTS) {
            slots[k] = links[i].message_number;
            if (slots[k] != 0)
                messages[j].filled = static_cast<uint16_t>(messages[j].filled | (2u << k));
        }
        messages[i].flags |= RECORD_MODIFIED;
        messages[j].flags |= RECORD_MODIFIED;
    }
}

#endif
