#include "jam/jam_identifiers.h"

#include <string.h>

#include "jam/jam_records.h"

namespace {

// The keyword of a control line, without its leading 0x01.
constexpr char MSGID_LINE[] = "MSGID:";
constexpr char REPLY_LINE[] = "REPLY:";
constexpr size_t LINE_KEYWORD_LENGTH = 6;
static_assert(sizeof MSGID_KEYWORD - 1 == LINE_KEYWORD_LENGTH + 1, "keyword is 0x01 + word");

bool begins_with(const uint8_t* data, size_t length, const char* word) {
    return length >= LINE_KEYWORD_LENGTH && memcmp(data, word, LINE_KEYWORD_LENGTH) == 0;
}

// Parses the value that begins at `value` and ends at `end` (which is
// writable) as parse_reply_id parses a value behind its keyword. The parser
// only skips the keyword's length, so it is handed the position that many
// bytes before the value; that position lies inside the subfield's own
// 8-byte head.
void parse_value(uint8_t* value, uint8_t* end, ReplyId* id) {
    uint8_t saved = *end;
    *end = 0;
    const char* found = reinterpret_cast<const char*>(value) - (sizeof MSGID_KEYWORD - 1);
    parse_reply_id(MSGID_KEYWORD, found, id);
    *end = saved;
}

}  // namespace

void parse_jam_identifiers(uint8_t* subfields, size_t length, ReplyId* msgid, ReplyId* reply) {
    memset(msgid, 0, sizeof *msgid);
    memset(reply, 0, sizeof *reply);
    bool have_msgid = false, have_reply = false, have_origin = false;
    NetAddress origin = {0, 0, 0, 0};
    size_t at = 0;
    while (length - at >= JAM_SUBFIELD_HEADER_SIZE && !(have_msgid && have_reply && have_origin)) {
        uint16_t kind = load_u16(subfields + at);
        uint32_t data_length = load_u32(subfields + at + JAM_SUBFIELD_DATA_LENGTH);
        size_t data_at = at + JAM_SUBFIELD_HEADER_SIZE;
        if (data_length > length - data_at)
            break;
        uint8_t* data = subfields + data_at;
        uint8_t* end = data + data_length;
        at = data_at + data_length;

        // The line this subfield stands for: its value starts behind the
        // keyword ("MSGID: " or "REPLY: ", or the kludge's own keyword).
        uint8_t* value = nullptr;
        ReplyId* target = nullptr;
        if (kind == JAM_SUBFIELD_MSGID) {
            value = data;
            target = msgid;
        } else if (kind == JAM_SUBFIELD_REPLYID) {
            value = data;
            target = reply;
        } else if (kind == JAM_SUBFIELD_FTSKLUDGE && begins_with(data, data_length, MSGID_LINE)) {
            value = data + LINE_KEYWORD_LENGTH;
            target = msgid;
        } else if (kind == JAM_SUBFIELD_FTSKLUDGE && begins_with(data, data_length, REPLY_LINE)) {
            value = data + LINE_KEYWORD_LENGTH;
            target = reply;
        } else if (kind == JAM_SUBFIELD_OADDRESS && !have_origin) {
            ReplyId address;
            memset(&address, 0, sizeof address);
            parse_value(data, end, &address);
            origin = address.address;
            have_origin = true;
            continue;
        } else {
            continue;
        }
        bool* have = target == msgid ? &have_msgid : &have_reply;
        if (*have)
            continue;
        *have = true;
        parse_value(value, end, target);
    }
    // A MSGID without a usable net takes the whole origin address.
    if (msgid->address.net == 0)
        msgid->address = origin;
}
