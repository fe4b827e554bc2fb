// Reply identifiers: parsing a MSGID or REPLY value, and the compact key that
// linking compares.
//
// A value reads as "<address> <anything> <serial>": the address is scanned
// from the value's first byte with the small state machine below (zone ":"
// net "/" node "." point, each a 16-bit counter that wraps), the serial is the
// run of 1 to 8 hex digits that ends the value once trailing whitespace is
// dropped, and the text is the value itself, cut after 79 bytes.
#include "link/reply_id.h"

#include <string.h>

#include "platform/text.h"

namespace {

bool is_hex_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint32_t hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The bytes of a text field that belong to the text: up to its first zero,
// never more than 255 (the last byte of the field always ends the text).
size_t id_text_length(const char* text) {
    return strnlen(text, 255);
}

// Length of `text` without its trailing run of hex digits.
size_t hex_stripped_length(const unsigned char* text, size_t length) {
    while (length > 0 && is_hex_byte(text[length - 1]))
        --length;
    return length;
}

}  // namespace

void parse_reply_id(const char* keyword, const char* found, ReplyId* id) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(found) + strlen(keyword);
    while (is_space_byte(*p))
        ++p;
    const unsigned char* value_start = p;

    // The copy stops at the zero that ends the control text and at the 0x01
    // that starts the next control line.
    size_t copied = 0;
    while (copied < static_cast<size_t>(REPLY_TEXT_MAX) && value_start[copied] > 0x01) {
        id->text[copied] = static_cast<char>(value_start[copied]);
        ++copied;
    }
    const unsigned char* trimmed_end = value_start + copied;
    while (trimmed_end > value_start && is_space_byte(trimmed_end[-1]))
        --trimmed_end;

    // The address scan runs over the control text itself, not over the copy.
    // State 1 zone, 2 net, 3 node, 4 point; 0 ends the scan after a separator
    // out of place.
    uint16_t counters[5] = {0, 0, 0, 0, 0};
    int state = 1;
    const unsigned char* scan = value_start;
    for (;;) {
        unsigned char c = *scan;
        if (c >= '0' && c <= '9') {
            counters[state] = static_cast<uint16_t>(counters[state] * 10 + (c - '0'));
        } else if (c == ':') {
            state = state == 1 ? 2 : 0;
        } else if (c == '/') {
            state = state == 2 ? 3 : 0;
        } else if (c == '.') {
            state = state == 3 ? 4 : 0;
        } else {
            break;
        }
        ++scan;
        if (state == 0)
            break;
    }
    const unsigned char* scan_end = scan;
    if (state >= 2)
        id->address = NetAddress{counters[1], counters[2], counters[3], counters[4]};

    // The serial: the hex run before the trimmed end, which must begin behind
    // a non-hex byte that lies at or after the scan end.
    if (trimmed_end <= scan_end)
        return;
    const unsigned char* run = trimmed_end;
    while (run > scan_end && is_hex_byte(run[-1]))
        --run;
    if (run == scan_end)
        return;
    size_t digits = static_cast<size_t>(trimmed_end - run);
    if (digits == 0 || digits > 8)
        return;
    uint32_t serial = 0;
    for (const unsigned char* d = run; d < trimmed_end; ++d)
        serial = serial << 4 | hex_value(*d);
    id->serial = serial;
}

bool make_reply_key(const ReplyId& id, TextArena* arena, ReplyKey* key) {
    size_t length = id_text_length(id.text);
    const unsigned char* text = reinterpret_cast<const unsigned char*>(id.text);
    key->serial = id.serial;
    key->address = id.address;
    key->text = 0;
    key->text_length = static_cast<uint8_t>(length);
    key->prefix_length = static_cast<uint8_t>(hex_stripped_length(text, length));
    if (length == 0)
        return true;
    uint8_t* place = arena_reserve(arena, static_cast<uint32_t>(length), &key->text);
    if (place == nullptr)
        return false;
    for (size_t k = 0; k < length; ++k)
        place[k] = fold_ascii(text[k]);
    return true;
}
