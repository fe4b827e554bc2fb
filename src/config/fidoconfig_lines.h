// The line layer of husky fidoconfig: comments, line continuation, set
// variables and their expansion, conditionals, commentChar and include lines,
// as fidoconf reads them (the rules stand in fidoconfig_lines.cpp). What is
// left of each line goes up to the loader's sink.
#ifndef QUENTOR_CONFIG_FIDOCONFIG_LINES_H
#define QUENTOR_CONFIG_FIDOCONFIG_LINES_H

#include <stddef.h>
#include <stdint.h>

#include "config/config_lines.h"
#include "config/config_text.h"
#include "config/config_variables.h"

// Bits of one conditional level.
constexpr uint8_t CONDITION_PARENT_ACTIVE = 1;  // the lines around the if are read
constexpr uint8_t CONDITION_ACTIVE = 2;         // the lines of the current branch are read
constexpr uint8_t CONDITION_TAKEN = 4;          // some branch has been read already
constexpr uint8_t CONDITION_ELSE_SEEN = 8;      // the if has had its else

// The state of the layer; it lasts across the included files of one
// configuration, as in fidoconf.
struct FidoconfigLines {
    char comment_char;
    VariableTable variables;
    uint8_t* conditions;  // one byte of CONDITION_* bits per open if
    size_t condition_depth;
    size_t condition_capacity;
    TextBuffer joined;       // a line put together from continued lines
    TextBuffer expanded;     // a line with its variables expanded
    bool builtins_set;       // [OS], [module] (and [configdir]) are in `variables`
    const char* config_dir;  // [configdir]: the main file's directory; null without a file
    // Bytes that the lines with variables may still expand to, together; the
    // loader takes the files' sizes off the same count.
    size_t* text_left;
    LinesResult failure;  // LINES_DONE while nothing failed
};

// `config_dir` may be null; `text_left` must outlive the state.
void fidoconfig_lines_init(FidoconfigLines* f, const char* config_dir, size_t* text_left);
void fidoconfig_lines_free(FidoconfigLines* f);

// Reads one file's text (writable, zero-terminated; changed in place).
LinesResult read_fidoconfig_text(FidoconfigLines* f, char* text, const LineSink* sink);

#endif
