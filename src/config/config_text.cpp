/*
 * Provides a growable byte text and the scanning that the line readers use to test and trim words.
 * A zeroed TextBuffer gets its block at the first append, keeps it through buffer_clear and gives
 * it up in buffer_free. The scanners return positions inside the caller's line and allocate
 * nothing.
 */
#include "config/config_text.h"

#include "platform/platform.h"
#include "platform/text.h"

bool buffer_append(TextBuffer* b, const char* bytes, size_t count) {
    // The <= keeps a byte for the terminator: with capacity 256 and length 250, 5 more bytes fit
    // but 6 make the block grow.
    if (b->data == nullptr || b->capacity - b->length <= count) {
        size_t needed = b->length + count + 1;
        // A sum that wrapped round comes out smaller than count and is refused.
        if (needed < count)
            return false;
        size_t grown = b->capacity ? b->capacity : 256;
        while (grown < needed)
            grown = grown * 2 > grown ? grown * 2 : needed;
        char* data = static_cast<char*>(mem_alloc(grown));
        if (data == nullptr)
            return false;
        for (size_t i = 0; i < b->length; ++i)
            data[i] = b->data[i];
        // Freed only after the copy, so a failed allocation leaves the text intact; bytes must not
        // point into this block.
        mem_free(b->data);
        b->data = data;
        b->capacity = grown;
    }
    for (size_t i = 0; i < count; ++i)
        b->data[b->length + i] = bytes[i];
    b->length += count;
    b->data[b->length] = '\0';
    return true;
}

void buffer_clear(TextBuffer* b) {
    b->length = 0;
    if (b->data != nullptr)
        b->data[0] = '\0';
}

void buffer_free(TextBuffer* b) {
    mem_free(b->data);
    b->data = nullptr;
    b->length = 0;
    b->capacity = 0;
}

char* copy_bytes(const char* bytes, size_t length) {
    char* copy = static_cast<char*>(mem_alloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        copy[i] = bytes[i];
    copy[length] = '\0';
    return copy;
}

bool is_space(char c) {
    return is_space_byte(static_cast<unsigned char>(c));
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char* after_prefix(const char* line, const char* word) {
    for (; *word != '\0'; ++word, ++line) {
        if (fold_ascii(static_cast<unsigned char>(*line)) !=
            fold_ascii(static_cast<unsigned char>(*word)))
            return nullptr;
    }
    return line;
}

const char* after_word(const char* line, const char* word) {
    const char* rest = after_prefix(line, word);
    // The character after the prefix decides: "set" matches "set A=B" but not "settings".
    if (rest == nullptr || !(*rest == '\0' || is_blank(*rest)))
        return nullptr;
    return rest;
}

const char* skip_blanks(const char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

char* trim_end(char* begin) {
    char* end = begin;
    while (*end != '\0')
        ++end;
    while (end > begin && is_space(end[-1]))
        --end;
    *end = '\0';
    return end;
}
