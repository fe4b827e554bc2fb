// The configuration reader's top: the main file named by -c and every file
// it includes are read here, each whole, and handed to the line layer of its
// program (fidoconfig_lines.h, plain_lines.h), which hands its lines to the
// area-line reader (area_config.h) and its include lines back here.
#ifndef QUENTOR_CONFIG_CONFIG_LOADER_H
#define QUENTOR_CONFIG_CONFIG_LOADER_H

#include <stddef.h>

#include "config/area_config.h"

// Room for the name of a file that could not be read.
constexpr size_t CONFIG_NAME_MAX = 4096;

// Include files nest this deep below the main file, no deeper.
constexpr int CONFIG_MAX_INCLUDE_DEPTH = 16;

// The bytes of all files of one configuration, together with what their
// variables expand to, stay within this bound.
constexpr size_t CONFIG_TEXT_MAX = size_t{32} << 20;

// Why a configuration could not be read.
enum ConfigFailure : unsigned char {
    CONFIG_READ_OK,
    CONFIG_CANNOT_OPEN,     // the file does not open (`error` says why)
    CONFIG_CANNOT_READ,     // it does not read whole (`error`, 0 when it ended early)
    CONFIG_INCLUDED_TWICE,  // the file was read before in this configuration
    CONFIG_TOO_DEEP,        // it lies more than CONFIG_MAX_INCLUDE_DEPTH includes deep
    CONFIG_TOO_LARGE,       // the text would pass CONFIG_TEXT_MAX
    CONFIG_NO_MEMORY,       // memory ran out while it was read
};

struct ConfigError {
    ConfigFailure kind;
    int error;                   // the system's error number, where one is known
    char name[CONFIG_NAME_MAX];  // the file as it was opened (cut when longer)
};

// The reason of a failure in words: the system's error text, "included a
// second time", "too large", "out of memory", ...
const char* config_failure_reason(const ConfigError* e);

// Reads the configuration file `path` and, at each include line, the file it
// names, and appends the areas of all of them to the list at *head, in
// reading order. Include names are taken as the program that owns the file
// takes them: in a fidoconfig from the current directory, otherwise from the
// directory of the including file.
//
// True when every file was read. False when one could not be opened or read
// whole, was included a second time (by whatever name: files are told apart
// by device and inode), lies too deep, would make the text too large, or
// memory ran out: *error then names that file and the cause, and the list
// holds the areas read before (the caller frees them). Prints nothing. Time
// and memory are linear in the size of the text.
bool load_area_config(const char* path, AreaEntry** head, ConfigError* error);

// Reads one configuration text (writable, zero-terminated; changed in place)
// as the main file of a configuration and appends one entry per area line to
// the list at *head, in file order. The text's format is detected first; a
// fidoconfig text gets its variables, conditionals, comments and line
// continuations. Include lines are not followed. Lines it cannot use, and
// areas it has no memory for, are dropped without a word; the reading ends
// where the expansion of variables would pass CONFIG_TEXT_MAX or memory runs
// out in the fidoconfig layer.
void parse_area_config(char* text, AreaEntry** head);

#endif
