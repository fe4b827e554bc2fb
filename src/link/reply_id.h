// Reply identifiers: the values of a message's MSGID and REPLY control lines,
// read as an address at the start, a hexadecimal serial at the end and any
// text in between.
#ifndef QUENTOR_LINK_REPLY_ID_H
#define QUENTOR_LINK_REPLY_ID_H

#include <stdint.h>

#include "link/net_address.h"
#include "link/text_arena.h"

constexpr char MSGID_KEYWORD[] = "\x01MSGID:";
constexpr char REPLY_KEYWORD[] = "\x01REPLY:";
constexpr int REPLY_TEXT_MAX = 79;

// The parsed value of one MSGID or REPLY line. All zero means empty.
struct ReplyId {
    char text[256];      // at most 79 characters, then zero bytes; not trimmed
    uint32_t serial;     // the 1-8 hex digits that end the value; 0 = none
    NetAddress address;  // the address at the start; all zero = none
};

// Parses the value of the control line whose 0x01 byte is at `found` into
// `id`, which must be all zero on entry. `keyword` is the keyword searched
// for; only its length is used. Reads the control text from `found` on and
// never beyond its terminating zero byte.
void parse_reply_id(const char* keyword, const char* found, ReplyId* id);

// The compact form of a ReplyId kept in the record table: the text is stored
// case-folded in the area pass's text arena.
struct ReplyKey {
    uint32_t serial;
    NetAddress address;
    uint32_t text;          // arena reference of the folded text
    uint8_t text_length;    // 0 to 79; 0 = empty text
    uint8_t prefix_length;  // text length without its trailing run of hex digits
};

// Builds the compact key of `id`: folds its text into the arena. False when
// the arena cannot grow.
bool make_reply_key(const ReplyId& id, TextArena* arena, ReplyKey* key);

#endif
