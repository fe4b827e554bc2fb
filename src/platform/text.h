// Bounded text helpers for the fixed character buffers the program works in.
// A text that does not fit is never cut: the call fails and leaves the
// destination as the empty text, so a shortened name can never be used.
#ifndef QUENTOR_PLATFORM_TEXT_H
#define QUENTOR_PLATFORM_TEXT_H

#include <stddef.h>

// Copies `source` into `dest` (capacity `size` bytes, terminator included).
// False, with `dest` empty, when it does not fit.
bool text_copy(char* dest, size_t size, const char* source);

// Appends `source` to the text in `dest`. False, with `dest` empty, when the
// result does not fit.
bool text_append(char* dest, size_t size, const char* source);

// ASCII-only case folding and comparison (bytes 0x80-0xFF are left as they are).
inline unsigned char fold_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
inline unsigned char upper_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// True when the two zero-terminated texts are equal without regard to ASCII case.
bool text_equal_nocase(const char* a, const char* b);

// Whitespace in the C locale: space, tab, LF, VT, FF, CR.
inline bool is_space_byte(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Cuts the next line out of the text at *cursor: a line ends at a CR, an LF
// or the terminating zero byte; its line end is overwritten with a zero byte
// and the cursor moves past every CR and LF that follows, so any run of line
// ends counts as one. Returns the line.
char* next_line(char** cursor);

#endif
