#include "support/reply_match.h"

#include <string.h>

#include "platform/text.h"

namespace {

bool is_hex_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t hex_stripped_length(const unsigned char* text, size_t length) {
    while (length > 0 && is_hex_byte(text[length - 1]))
        --length;
    return length;
}

bool equal_nocase(const unsigned char* a, const unsigned char* b, size_t length) {
    for (size_t k = 0; k < length; ++k)
        if (fold_ascii(a[k]) != fold_ascii(b[k]))
            return false;
    return true;
}

}  // namespace

bool reply_ids_match(const ReplyId& msgid, const ReplyId& reply) {
    if (msgid.serial != reply.serial)
        return false;
    if (addresses_equal(msgid.address, reply.address))
        return true;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(msgid.text);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(reply.text);
    // The text ends at its first zero byte, never past the field's 255th.
    size_t a_length = strnlen(msgid.text, 255);
    size_t b_length = strnlen(reply.text, 255);
    if (a_length == b_length && equal_nocase(a, b, a_length))
        return true;
    size_t a_prefix = hex_stripped_length(a, a_length);
    size_t b_prefix = hex_stripped_length(b, b_length);
    return a_prefix > 0 && a_prefix == b_prefix && equal_nocase(a, b, a_prefix);
}

// Folding keeps the hex set closed (A-F fold to a-f, no other letter folds
// into it), so the prefix lengths of the folded texts are those of the
// originals and plain byte comparison of the folded texts suffices.
bool reply_keys_match(const ReplyKey& msgid, const ReplyKey& reply, const TextArena& arena) {
    if (msgid.serial != reply.serial)
        return false;
    if (addresses_equal(msgid.address, reply.address))
        return true;
    if (msgid.text_length == reply.text_length) {
        if (msgid.text_length == 0)
            return true;
        if (memcmp(arena_text(arena, msgid.text), arena_text(arena, reply.text),
                   msgid.text_length) == 0)
            return true;
    }
    return msgid.prefix_length > 0 && msgid.prefix_length == reply.prefix_length &&
           memcmp(arena_text(arena, msgid.text), arena_text(arena, reply.text),
                  msgid.prefix_length) == 0;
}
