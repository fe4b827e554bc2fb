// Text helpers of the configuration readers: a growable text and the
// word tests that every layer of the reader uses on one line.
#ifndef QUENTOR_CONFIG_CONFIG_TEXT_H
#define QUENTOR_CONFIG_CONFIG_TEXT_H

#include <stddef.h>

// A growable text in a block from mem_alloc.
struct TextBuffer {
    char* data;  // zero-terminated when not null
    size_t length;
    size_t capacity;
};

// Appends `count` bytes; false when memory ran out (the text is then as it
// was).
bool buffer_append(TextBuffer* b, const char* bytes, size_t count);
void buffer_clear(TextBuffer* b);
void buffer_free(TextBuffer* b);

// A copy of `length` bytes with a zero byte after them, from mem_alloc; null
// when memory ran out.
char* copy_bytes(const char* bytes, size_t length);

// Whitespace in the C locale (space, tab, LF, VT, FF, CR).
bool is_space(char c);
// Space or tab.
bool is_blank(char c);
// When `line` begins with `word` (ASCII case folded): the position after it;
// else null.
const char* after_prefix(const char* line, const char* word);
// When `line` begins with `word` (ASCII case folded) followed by a space,
// a tab or the end of the line: the position after the word; else null.
const char* after_word(const char* line, const char* word);
const char* skip_blanks(const char* p);
// Cuts trailing whitespace off the text; returns its new end.
char* trim_end(char* begin);

#endif
