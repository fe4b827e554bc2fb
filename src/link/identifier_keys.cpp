/*
 * Parses the MSGID line, then the REPLY line, through one reused ReplyId into the record's two
 * keys.
 */
#include "link/identifier_keys.h"

#include <string.h>

#include "link/reply_id.h"

bool fill_identifier_keys(const char* msgid_line, const char* reply_line, const NetAddress& origin,
                          TextArena* arena, LinkRecord* record) {
    ReplyId id;
    // With no MSGID line, net stays 0 and origin is taken below.
    memset(&id, 0, sizeof id);
    if (msgid_line != nullptr)
        parse_reply_id(MSGID_KEYWORD, msgid_line, &id);
    if (id.address.net == 0)
        id.address = origin;
    if (!make_reply_key(id, arena, &record->msgid))
        return false;

    if (reply_line != nullptr) {
        // Clears the MSGID's values, a substituted origin included, so none reach the reply key.
        memset(&id, 0, sizeof id);
        parse_reply_id(REPLY_KEYWORD, reply_line, &id);
        if (!make_reply_key(id, arena, &record->reply))
            return false;
    }
    return true;
}
