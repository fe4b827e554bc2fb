// Test library: the rule by which a MSGID answers a REPLY, written out as a
// reference for the tests and the fuzz targets. The program itself matches
// through the link index's keyed groups; these say what it must find.
#ifndef QUENTOR_TESTS_SUPPORT_REPLY_MATCH_H
#define QUENTOR_TESTS_SUPPORT_REPLY_MATCH_H

#include "link/reply_id.h"

// Whether the candidate's MSGID identifier matches the reply's REPLY
// identifier: serials must agree; then equal addresses, texts equal without
// regard to case, or equal non-empty hex-stripped prefixes of equal length
// make a match. Symmetric in its two arguments.
bool reply_ids_match(const ReplyId& msgid, const ReplyId& reply);

// The same comparison on compact keys whose texts lie in `arena`.
bool reply_keys_match(const ReplyKey& msgid, const ReplyKey& reply, const TextArena& arena);

#endif
