// The format-free working record of one message for linking. A base format's
// area pass fills one per message, in the order of its index, links them with
// link_records (linking.h), and then applies each link to its own headers.
#ifndef QUENTOR_LINK_LINK_RECORD_H
#define QUENTOR_LINK_LINK_RECORD_H

#include <stdint.h>

#include "link/reply_id.h"

constexpr uint32_t NO_RECORD = 0xFFFFFFFFu;

// A parent whose replies form a chain rather than a fixed set of slots.
constexpr uint8_t LINK_SLOTS_UNLIMITED = 0xFF;

enum LinkFlags : uint8_t {
    LINK_TO_ALL = 0x01,       // the addressee is "all", any letter case
    LINK_TO_UUCP = 0x02,      // the addressee is "uucp", any letter case
    LINK_READDRESSED = 0x04,  // set by linking: take the parent's author as addressee
};

struct LinkRecord {
    ReplyKey msgid;
    ReplyKey reply;           // empty text: the message is no reply
    uint32_t message_number;  // the number other headers use for this message
    uint32_t reply_to;        // 0: not linked as a reply; linking sets it
    uint32_t parent;          // set by linking: the record this reply was linked to
    uint8_t free_slots;       // replies it can still take; LINK_SLOTS_UNLIMITED
    uint8_t flags;            // LinkFlags
};

// A record is a reply to link when it is not linked yet and names a message.
inline bool link_is_open_reply(const LinkRecord& r) {
    return r.reply_to == 0 && r.reply.text_length > 0;
}

#endif
