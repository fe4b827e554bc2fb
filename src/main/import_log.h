// Import logs: an "@name" argument names a text file whose lines are masks.
#ifndef QUENTOR_MAIN_IMPORT_LOG_H
#define QUENTOR_MAIN_IMPORT_LOG_H

#include "platform/text.h"

struct Run;

// The lines of a log are cut with next_line (platform/text.h).

// Uses the import log named by `argument` (which begins with "@"): prints
// "Processing file %s...\n", runs every line through the mask step without
// its announcement, and deletes the log afterwards under OPT_KILL_LOG.
void process_import_log(Run* run, const char* argument);

#endif
