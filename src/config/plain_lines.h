// The line layer of the files of the Squish tosser and of GoldED+.
#ifndef QUENTOR_CONFIG_PLAIN_LINES_H
#define QUENTOR_CONFIG_PLAIN_LINES_H

#include "config/config_lines.h"

// squish.cfg and GoldED+ files: one line per CR, LF or run of them, leading
// whitespace passed over; an `include` line names the rest of the line up to
// a ";" outside double quotes, without the blanks around it (a name wholly
// in double quotes loses them). Nothing else is changed.
LinesResult read_plain_text(char* text, const LineSink* sink);

#endif
