/*
 * Works on zero-terminated text in the caller's buffers without allocating, measuring before it
 * copies.
 */
#include "platform/text.h"

#include <string.h>

bool text_copy(char* dest, size_t size, const char* source) {
    size_t length = strlen(source);
    if (length >= size) {
        if (size > 0)
            dest[0] = '\0';
        return false;
    }
    memcpy(dest, source, length + 1);
    return true;
}

bool text_append(char* dest, size_t size, const char* source) {
    size_t have = strnlen(dest, size);
    size_t length = strlen(source);
    // A `dest` without a zero byte in `size` bytes gives have == size and fails before the
    // subtraction matters. With size 8 and "abc" held, up to 4 characters fit.
    if (have >= size || length >= size - have) {
        if (size > 0)
            dest[0] = '\0';
        return false;
    }
    memcpy(dest + have, source, length + 1);
    return true;
}

bool text_equal_nocase(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        if (fold_ascii(*x) != fold_ascii(*y))
            return false;
        if (*x == 0)
            return true;
    }
}

char* next_line(char** cursor) {
    char* line = *cursor;
    char* p = line;
    while (*p != '\0' && *p != '\r' && *p != '\n')
        ++p;
    if (*p != '\0') {
        *p = '\0';
        ++p;
    }
    // "a\n\nb" yields "a", then "b"; a leading line end still yields one empty line. At the end
    // the cursor stays on the zero byte.
    while (*p == '\r' || *p == '\n')
        ++p;
    *cursor = p;
    return line;
}
