// The working record of one message during an area pass. The record table
// holds one per message, in index order. It keeps what linking and the
// write-back need; the 238 header bytes themselves are read again from the
// data file when a changed header is written (see area_pass.cpp).
#ifndef QUENTOR_SQUISH_MESSAGE_RECORD_H
#define QUENTOR_SQUISH_MESSAGE_RECORD_H

#include <stdint.h>

#include "link/reply_id.h"
#include "squish/squish_records.h"

enum RecordFlags : uint8_t {
    RECORD_MODIFIED = 0x01,      // header changed; write it back
    RECORD_TO_ALL = 0x02,        // to_name is "all", any letter case
    RECORD_TO_UUCP = 0x04,       // to_name is "uucp", any letter case
    RECORD_READDRESSED = 0x08,   // to_name takes the from_name of readdress_from
    RECORD_SAVED_HEADER = 0x10,  // header bytes kept in memory (saved_header)
};

constexpr uint32_t NO_RECORD = 0xFFFFFFFFu;

struct MessageRecord {
    uint32_t reply_to;
    uint32_t replies[REPLY_SLOTS];
    ReplyKey msgid;
    ReplyKey reply;
    uint32_t message_number;
    uint32_t frame_offset;
    uint32_t readdress_from;  // record whose from_name becomes to_name
    uint32_t saved_header;    // index into the pass's saved headers
    uint8_t flags;
};

inline bool record_has_free_slot(const MessageRecord& r) {
    for (int k = 0; k < REPLY_SLOTS; ++k)
        if (r.replies[k] == 0)
            return true;
    return false;
}

#endif
