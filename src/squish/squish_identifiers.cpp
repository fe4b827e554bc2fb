/*
 * Finds a message's two identifier lines in one scan, then turns each into a key for the link
 * record, with the text arena passed along to the key building.
 */
#include "squish/squish_identifiers.h"

#include <string.h>

#include "link/reply_id.h"
#include "squish/squish_records.h"

void find_keywords(const char* text, size_t length, const char** msgid, const char** reply) {
    *msgid = nullptr;
    *reply = nullptr;
    const char* end = text + length;
    for (const char* p = text; p < end && (*msgid == nullptr || *reply == nullptr); ++p) {
        p = static_cast<const char*>(memchr(p, 0x01, static_cast<size_t>(end - p)));
        // Both keywords are 7 bytes long, so with 6 or fewer left neither fits here or at a later
        // 0x01, and memcmp stays within the text.
        if (p == nullptr || end - p < 7)
            break;
        if (*msgid == nullptr && memcmp(p, MSGID_KEYWORD, 7) == 0)
            *msgid = p;
        else if (*reply == nullptr && memcmp(p, REPLY_KEYWORD, 7) == 0)
            *reply = p;
    }
}

bool parse_squish_identifiers(const char* control, size_t length, const uint8_t* header,
                              TextArena* arena, LinkRecord* record) {
    const char* msgid_line;
    const char* reply_line;
    find_keywords(control, length, &msgid_line, &reply_line);
    ReplyId id;
    // Without a MSGID line the net stays 0, which selects the origin address below.
    memset(&id, 0, sizeof id);
    if (msgid_line != nullptr)
        parse_reply_id(MSGID_KEYWORD, msgid_line, &id);
    // A MSGID without a usable net takes the whole origin address.
    if (id.address.net == 0)
        id.address = load_address(header + HEADER_ORIGIN);
    if (!make_reply_key(id, arena, &record->msgid))
        return false;

    // With no REPLY line record->reply is left untouched, so the caller must pass it in empty.
    if (reply_line != nullptr) {
        // Clears what the MSGID left in id, which would otherwise leak into the reply key.
        memset(&id, 0, sizeof id);
        parse_reply_id(REPLY_KEYWORD, reply_line, &id);
        if (!make_reply_key(id, arena, &record->reply))
            return false;
    }
    return true;
}
