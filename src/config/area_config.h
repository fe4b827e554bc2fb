// The area-line reader: AREADEF, ECHOAREA, DUPEAREA, NETAREA, BADAREA,
// NETMAILAREA and LOCALAREA lines give a tag, a path and the base type each.
// The reader knows the files of three programs (husky fidoconfig, the Squish
// tosser's squish.cfg and GoldED+'s configuration) and tells them apart by
// the words it meets (detect_config_format). It reads one prepared line at a
// time (the line layers below the loader take comments, variables,
// conditionals and includes off first) and appends the areas to a list.
#ifndef QUENTOR_CONFIG_AREA_CONFIG_H
#define QUENTOR_CONFIG_AREA_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "config/area_groups.h"
#include "config/area_types.h"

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
// EchoAreaDefaults, NetmailArea, an area line with -b, -pass, or passthrough
// in the path position without a Squish flag, ...), which wins over a Squish
// word (AreasBBS, an area line with -$, -f or -0).
ConfigFormat detect_config_format(const char* text);

// The state of the area lines of one configuration: the list's tail, the
// format, and the fidoconfig defaults that last across its files.
struct AreaLines {
    AreaEntry** tail;
    ConfigFormat format;      // UNKNOWN until a file shows its program
    bool have_echo_defaults;  // an EchoAreaDefaults line has been read
    AreaBaseType echo_defaults;
    AreaGroups groups;
};

// Starts reading areas onto the end of the list at *head.
void area_lines_init(AreaLines* a, AreaEntry** head);
void area_lines_free(AreaLines* a);

// Reads one line (zero-terminated): an area line, or in a fidoconfig an
// EchoAreaDefaults, AreaGroup or AreaGroupDefaults line; anything else, and a
// line it cannot use, is dropped without a word. False only when memory ran
// out: the line's area (or group pattern) is then not kept.
bool read_area_line(AreaLines* a, const char* line);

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
