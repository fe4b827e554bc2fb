/*
 * Reads a text line by line and hands each line to one of the sink's two callbacks, include or
 * line, until the text ends or a callback returns false.
 */
#include "config/plain_lines.h"

#include "config/config_text.h"
#include "platform/text.h"

namespace {

char* plain_include_name(char* rest) {
    while (is_blank(*rest))
        ++rest;
    // A ";" inside quotes stays in the name: "a;b" ; c gives a;b.
    bool in_quotes = false;
    for (char* p = rest; *p != '\0'; ++p) {
        if (*p == '"')
            in_quotes = !in_quotes;
        else if (*p == ';' && !in_quotes) {
            *p = '\0';
            break;
        }
    }
    char* end = trim_end(rest);
    // Needs two characters, so that a lone quote is not taken for both the opening and the closing
    // one.
    if (end - rest >= 2 && rest[0] == '"' && end[-1] == '"') {
        end[-1] = '\0';
        ++rest;
    }
    return rest;
}

}  // namespace

LinesResult read_plain_text(char* text, const LineSink* sink) {
    char* cursor = text;
    while (*cursor != '\0') {
        char* line = next_line(&cursor);
        char* p = line;
        while (is_space(*p))
            ++p;
        const char* rest = after_word(p, "include");
        bool go_on = rest != nullptr
                         ? sink->include(sink->context, plain_include_name(p + (rest - p)))
                         : sink->line(sink->context, line);
        if (!go_on)
            return LINES_STOPPED;
    }
    return LINES_DONE;
}
