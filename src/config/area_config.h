// The area configuration reader: AREADEF, ECHOAREA, DUPEAREA, NETAREA,
// BADAREA, NETMAILAREA and LOCALAREA lines give a tag, a path and the base
// type each. The reader knows the files of three programs (husky fidoconfig,
// the Squish tosser's squish.cfg and GoldED+'s configuration) and tells them
// apart by the words it meets (detect_config_format).
#ifndef QUENTOR_CONFIG_AREA_CONFIG_H
#define QUENTOR_CONFIG_AREA_CONFIG_H

#include <stddef.h>
#include <stdint.h>

// The message base type of a configured area, as its line and the defaults
// before it state it.
enum AreaBaseType : uint8_t {
    AREA_TYPE_UNSTATED,     // nothing says: run as Squish
    AREA_TYPE_SQUISH,       // Squish base (.sqd/.sqi)
    AREA_TYPE_JAM,          // JAM base (.jhr/.jdt/.jdx)
    AREA_TYPE_MSG,          // *.MSG directory
    AREA_TYPE_PASSTHROUGH,  // no base at all; the path may be empty
    AREA_TYPE_OTHER,        // Hudson, Ezycom, Synchronet and the like, or a type word
                            // the reader does not know
};

struct AreaEntry {
    char tag[260];
    char path[260];  // empty only for a passthrough area that names no path
    AreaBaseType type;
    AreaEntry* next;
};

// Which program's file a configuration is.
enum ConfigFormat : uint8_t {
    CONFIG_FORMAT_UNKNOWN,     // no word of any of the three: area lines only
    CONFIG_FORMAT_FIDOCONFIG,  // husky fidoconfig (hpt, htick, ...)
    CONFIG_FORMAT_SQUISH,      // squish.cfg
    CONFIG_FORMAT_GOLDED,      // GoldED+ golded.cfg / goldarea.cfg
};

// The format that the words of `text` (zero-terminated) show: a GoldED word
// (AREADEF, AREAFILE, ...) wins over a fidoconfig word (set, ifdef,
// EchoAreaDefaults, NetmailArea, an area line with -b or passthrough, ...),
// which wins over a Squish word (AreasBBS, an area line with -$, -f or -0).
ConfigFormat detect_config_format(const char* text);

// Reads one configuration text (writable, zero-terminated; changed in place)
// as the main file of a configuration and appends one entry per area line to
// the list at *head, in file order. The text's format is detected first; a
// fidoconfig text gets its variables, conditionals, comments and line
// continuations. Include lines are not followed here (load_area_config does
// that). Lines it cannot use are dropped without a word.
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
