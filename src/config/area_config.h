// The area configuration reader: AREADEF, ECHOAREA, DUPEAREA, NETAREA,
// BADAREA and NETMAILAREA lines give a tag and a path each.
#ifndef QUENTOR_CONFIG_AREA_CONFIG_H
#define QUENTOR_CONFIG_AREA_CONFIG_H

#include <stddef.h>
#include <stdint.h>

// The message base type of a configured area, as its line states it.
enum AreaBaseType : uint8_t {
    AREA_TYPE_UNSTATED,  // no type stated: a Squish area
    AREA_TYPE_SQUISH,
    AREA_TYPE_JAM,
    AREA_TYPE_MSG,  // *.MSG directory
    AREA_TYPE_PASSTHROUGH,
    AREA_TYPE_OTHER,  // Hudson, Ezycom and the rest
};

struct AreaEntry {
    char tag[260];
    char path[260];
    AreaBaseType type;
    AreaEntry* next;
};

// Reads the whole configuration text (writable, zero-terminated; changed in
// place) and appends one entry per usable line to the list at *head, in file
// order. Lines it cannot use are dropped without a word.
void parse_area_config(char* text, AreaEntry** head);

// Releases the whole list.
void free_area_list(AreaEntry* head);

// The token readers of one configuration line (zero-terminated). Both pass
// over whitespace first, then take one token: a token that begins with a
// double quote runs to the next double quote or the end of the line (neither
// quote is part of it, and the closing quote is passed over, so the next
// token may follow it directly); any other token runs to the next whitespace
// or the end of the line. At the end of the line the token is empty and
// *cursor stays there.

// Copies the token into `token` (capacity `token_size`, terminator included)
// and leaves *cursor behind it. A token that does not fit is never cut: the
// result is false and `token` is the empty text, *cursor still behind the
// whole token.
bool read_token(const char** cursor, char* token, size_t token_size);

// Passes over one token of any length without copying it.
void skip_token(const char** cursor);

#endif
