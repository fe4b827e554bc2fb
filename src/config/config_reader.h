// The state of one configuration read, shared by the parts of the reader:
// the area lines (area_config.cpp), the fidoconfig line layer with its
// variables and conditionals (fidoconfig_lines.cpp) and the files and
// includes (config_loader.cpp). Not used outside src/config.
#ifndef QUENTOR_CONFIG_CONFIG_READER_H
#define QUENTOR_CONFIG_CONFIG_READER_H

#include <stddef.h>
#include <stdint.h>

#include "config/area_config.h"

// Include files nest this deep below the main file, no deeper.
constexpr int CONFIG_MAX_INCLUDE_DEPTH = 16;

// A fidoconfig line grows by variable expansion to at most this many bytes
// (or its own length, when that is more); a line that would grow beyond is
// dropped, so that no chain of `set` lines can make the text explode.
constexpr size_t CONFIG_EXPANDED_LINE_MAX = 65536;

// A growable text in a block from mem_alloc.
struct TextBuffer {
    char* data;  // zero-terminated when not null
    size_t length;
    size_t capacity;
};

bool buffer_append(TextBuffer* b, const char* bytes, size_t count);
void buffer_clear(TextBuffer* b);
void buffer_free(TextBuffer* b);

// A set variable of fidoconfig; a deleted one keeps its name with a null value.
struct ConfigVariable {
    char* name;
    char* value;
};

// Open addressing over the ASCII-folded names; capacity is a power of two.
struct VariableTable {
    ConfigVariable* slots;
    size_t capacity;
    size_t used;
};

// One AreaGroup of fidoconfig: its patterns and its AreaGroupDefaults.
struct AreaGroupEntry {
    char* name;
    char** patterns;
    size_t pattern_count;
    size_t pattern_capacity;
    bool has_defaults;
    AreaBaseType defaults;  // UNSTATED when the defaults state no type
};

struct ConfigReader {
    AreaEntry** tail;
    ConfigFormat format;  // UNKNOWN until a file shows its program

    // fidoconfig state; it lasts across included files, as in fidoconf.
    char comment_char;
    bool have_echo_defaults;  // an EchoAreaDefaults line has been read
    AreaBaseType echo_defaults;
    AreaGroupEntry* groups;
    size_t group_count;
    size_t group_capacity;
    VariableTable variables;
    uint8_t* conditions;  // one byte of CONDITION_* bits per open if
    size_t condition_depth;
    size_t condition_capacity;
    TextBuffer joined;    // a line put together from continued lines
    TextBuffer expanded;  // a line with its variables expanded

    bool builtins_set;       // [OS], [module] (and [configdir]) are in `variables`
    const char* config_dir;  // [configdir]: the main file's directory; null without a file

    // Files: set only while load_area_config reads them.
    bool loading;
    const char* current_file;  // null for parse_area_config
    int depth;                 // include level of the file being read, 0 = main
    uint64_t chain_device[CONFIG_MAX_INCLUDE_DEPTH + 1];
    uint64_t chain_inode[CONFIG_MAX_INCLUDE_DEPTH + 1];

    // Outcome: the first file that could not be read ends the reading.
    bool failed;
    char* failed_name;
    size_t failed_name_size;
};

// Bits of one conditional level.
constexpr uint8_t CONDITION_PARENT_ACTIVE = 1;  // the lines around the if are read
constexpr uint8_t CONDITION_ACTIVE = 2;         // the lines of the current branch are read
constexpr uint8_t CONDITION_TAKEN = 4;          // some branch has been read already

void reader_init(ConfigReader* r, AreaEntry** head);
void reader_free(ConfigReader* r);

// Ends the reading, naming the file (when loading; parse_area_config has no
// files and goes on).
void reader_fail(ConfigReader* r, const char* name);

// Memory ran out: while loading, the file being read counts as unreadable;
// for parse_area_config the line is dropped and reading goes on.
void reader_out_of_memory(ConfigReader* r);

// Reads one file's text (zero-terminated, writable), detecting its format
// first when none is known yet. `file_name` names it for relative includes
// (null for parse_area_config).
void read_config_text(ConfigReader* r, char* text, const char* file_name);

// Reads one line (zero-terminated, writable) that the file layer has
// prepared: an area line, or a fidoconfig EchoAreaDefaults, AreaGroup or
// AreaGroupDefaults line; anything else is dropped.
void read_area_line(ConfigReader* r, char* line);

// Follows an include line whose file name is `name`, written in the file
// `including_file` (config_loader.cpp). Without `loading` it does nothing.
void read_include(ConfigReader* r, const char* name, const char* including_file);

// The fidoconfig text layer (fidoconfig_lines.cpp).
void read_fidoconfig_text(ConfigReader* r, char* text, const char* file_name);

// Sets a fidoconfig variable (name compared without regard to ASCII case); a
// null value deletes it. False when memory ran out.
bool set_variable(ConfigReader* r, const char* name, size_t name_length, const char* value,
                  size_t value_length);

// The value of a set variable, or null when it is not set (or deleted).
const char* find_variable(const ConfigReader* r, const char* name, size_t name_length);

// Matches a fidoconfig pattern (`*`, `?`, [...] classes), ASCII letters
// without regard to case.
bool pattern_matches(const char* text, const char* pattern);

// Helpers on line texts.
bool is_blank(char c);  // space or tab
// When `line` begins with `word` (ASCII case folded) followed by a space,
// a tab or the end of the line: the position after the word; else null.
const char* after_word(const char* line, const char* word);
// When `line` begins with `word` (ASCII case folded): the position after it.
const char* after_prefix(const char* line, const char* word);
const char* skip_blanks(const char* p);
// The end of the text with trailing whitespace left out.
char* trim_end(char* begin);

#endif
