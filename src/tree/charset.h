// Character sets of FidoNet message texts, as named by the CHRS control line,
// and their decoding into UTF-8 for the terminal.
//
// quentor-tree decodes the PC code pages of the CP437/CP866 family (CP437,
// CP850, CP852, CP865, CP866, CP1125) and LATIN-1 with the system's iconv,
// and checks UTF-8 itself. Whatever the charset, the text that reaches the
// terminal holds no control character and no invisible format character
// (bidirectional overrides and isolates, zero-width characters, the byte
// order mark): each is shown as "?", so that no message can move or hide
// the text of the line it stands on. A message without
// a CHRS line, or with one that does not settle the code page ("IBMPC" names
// whatever PC code page the writer used; ASCII and unknown names say nothing
// about bytes 0x80 to 0xFF), is decoded with the area's default charset.
#ifndef QUENTOR_TREE_CHARSET_H
#define QUENTOR_TREE_CHARSET_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum Charset : uint8_t {
    CHARSET_UNSET,  // no CHRS line, or one that leaves the code page open
    CHARSET_CP437,
    CHARSET_CP850,
    CHARSET_CP852,
    CHARSET_CP865,
    CHARSET_CP866,
    CHARSET_CP1125,
    CHARSET_LATIN1,
    CHARSET_UTF8,
    CHARSET_COUNT_,
};

// The charset of a name such as "CP866", "+7_FIDO", "LATIN-1" or "UTF-8"
// (ASCII letters in any case). CHARSET_UNSET for "IBMPC", "ASCII" and every
// name not listed above.
Charset charset_by_name(const char* name, size_t length);

// The canonical name of a charset ("CP866"); "?" for CHARSET_UNSET.
const char* charset_name(Charset charset);

// The charset named by the first CHRS (or older CHARSET) control line of a
// message's control text, `length` bytes that end at the first zero byte at
// the latest. CHARSET_UNSET when there is no such line or it names no code
// page of its own.
Charset charset_of_control(const char* control, size_t length);

// Whether a character is one that is shown as "?": a C0 or C1 control, DEL,
// or an invisible format character (U+061C, U+180E, U+200B-U+200F,
// U+2028-U+202E, U+2060-U+2064, U+2066-U+206F, U+FEFF, U+FFF9-U+FFFB).
bool is_hidden_character(uint32_t code_point);

// Appends the UTF-8 form of `length` bytes of text in `charset` (which must
// not be CHARSET_UNSET) to `out`. Hidden characters, bytes that the code
// page leaves without a character, and bytes that are no valid UTF-8 under
// CHARSET_UTF8 become "?".
void decode_to_utf8(const uint8_t* bytes, size_t length, Charset charset, std::string* out);

// Appends UTF-8 text to `out` with every hidden character and every byte
// that is no valid UTF-8 as "?".
void append_shown_utf8(const uint8_t* bytes, size_t length, std::string* out);

// A file name or command-line argument made safe for the terminal: each
// control byte and each byte that is no valid UTF-8 as "\xNN", each other
// hidden character as "\uNNNN"; everything else as it stands.
std::string printable_argument(const std::string& text);

// Columns that a UTF-8 text takes on a terminal: 2 for East Asian wide
// characters, 0 for combining marks, 1 for everything else.
size_t display_width(const std::string& utf8);

// The text fitted to exactly `width` columns: padded with blanks, or cut and
// ended with "…" when it is wider.
std::string fit_columns(const std::string& utf8, size_t width);

#endif
