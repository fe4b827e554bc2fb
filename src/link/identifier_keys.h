// The msgid and reply keys of a message from the MSGID and REPLY lines found
// in its text, for the base formats that keep those lines as control text.
#ifndef QUENTOR_LINK_IDENTIFIER_KEYS_H
#define QUENTOR_LINK_IDENTIFIER_KEYS_H

#include "link/link_record.h"
#include "link/net_address.h"
#include "link/text_arena.h"

// Fills the msgid and reply keys of `record` from the "\x01MSGID:" line at
// `msgid_line` and the "\x01REPLY:" line at `reply_line` (either null when
// the text has none; both in a zero-terminated text). A MSGID that gives no
// net, or no MSGID at all, takes the whole `origin` as its address; a
// message without a REPLY line keeps an empty reply key. False when the
// arena cannot grow.
bool fill_identifier_keys(const char* msgid_line, const char* reply_line, const NetAddress& origin,
                          TextArena* arena, LinkRecord* record);

#endif
