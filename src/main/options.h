// Command-line options: one character each, either case, after "-", several
// in one argument; c, f and p take the rest of their argument as their value,
// or the next argument when nothing follows the letter. Besides them, the
// whole arguments "--help" (the same as -h) and "--version".
#ifndef QUENTOR_MAIN_OPTIONS_H
#define QUENTOR_MAIN_OPTIONS_H

#include "main/option_flags.h"

constexpr int PATH_BUFFER = 260;

struct RunOptions {
    OptionFlags flags;
    char config_path[PATH_BUFFER];
    char lock_path[PATH_BUFFER];
    char base_path[PATH_BUFFER];  // kept with a trailing backslash
};

// Parses the options from argv[1] on. Returns the index of the first area
// argument (argc when there is none). On an invalid option it prints
// "ERROR: Invalid option '%s'\n" with the whole argument in which the option
// letter stands and returns -1. An empty value, a value letter at the very
// end of the command line, and a value over 259 characters (for -p, with its
// appended backslash) are invalid options.
int parse_options(int argc, const char* const* argv, RunOptions* options);

#endif
