// The MSGID and REPLY identifiers of a JAM message, read from its subfields.
//
// The subfields, in their stored order, stand for the control lines of the
// message: a MSGID subfield (lo_id 4) for a "MSGID: " line with its text, a
// REPLYID subfield (5) for a "REPLY: " line, and an FTSKLUDGE subfield (2000)
// for the kludge line it holds. The first line that begins with "MSGID:" and
// the first that begins with "REPLY:" are parsed as in Squish control
// information (parse_reply_id), so that the same message stored in either
// format gets the same identifiers. A MSGID without a net takes the address
// of the first OADDRESS subfield (lo_id 0), as a Squish MSGID takes the
// header's origin.
//
// A subfield's text is its data_length bytes; a zero or 0x01 byte inside it
// ends the text, as either would end a control line. A subfield that runs
// past the end of the bytes given ends the subfields.
#ifndef QUENTOR_JAM_JAM_IDENTIFIERS_H
#define QUENTOR_JAM_JAM_IDENTIFIERS_H

#include <stddef.h>
#include <stdint.h>

#include "link/reply_id.h"

// Parses the `length` bytes of subfields at `subfields` into `msgid` and
// `reply` (both filled from all zero). The byte at subfields[length] must be
// writable: it is used as the terminator of the last text and given back its
// value before the call returns.
void parse_jam_identifiers(uint8_t* subfields, size_t length, ReplyId* msgid, ReplyId* reply);

#endif
