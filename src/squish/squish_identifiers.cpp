/*
 * Locates the first MSGID and REPLY lines in a message's control text and hands them, with the
 * header's origin address, to the key builder.
 */
#include "squish/squish_identifiers.h"

#include <string.h>

#include "link/identifier_keys.h"
#include "link/reply_id.h"
#include "squish/squish_records.h"

void find_keywords(const char* text, size_t length, const char** msgid, const char** reply) {
    *msgid = nullptr;
    *reply = nullptr;
    const char* end = text + length;
    for (const char* p = text; p < end && (*msgid == nullptr || *reply == nullptr); ++p) {
        p = static_cast<const char*>(memchr(p, 0x01, static_cast<size_t>(end - p)));
        // Both keywords are 7 bytes long, so with fewer left none can match, here or further on,
        // and memcmp would read past the end.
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
    // No length goes along with the line pointers, so the text's closing zero must mark its end.
    return fill_identifier_keys(msgid_line, reply_line, load_address(header + HEADER_ORIGIN), arena,
                                record);
}
