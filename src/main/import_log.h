// Import logs: an "@name" argument names a text file whose lines are masks.
// The log hands each line to the mask step through a function of the run
// control, so that it knows nothing of how masks are resolved.
#ifndef QUENTOR_MAIN_IMPORT_LOG_H
#define QUENTOR_MAIN_IMPORT_LOG_H

#include <stdint.h>

#include "platform/text.h"

// The lines of a log are cut with next_line (platform/text.h).

// The areas of one log that failed, each counted once by its base name.
struct LogFailures;

// Notes an area of the log that failed: its base name is dir_prefix + name
// (a directory that could not be searched is noted by its name alone).
void log_area_failed(LogFailures* failures, const char* dir_prefix, const char* name);

// The mask step as a log uses it: runs `mask` without its "Processing mask"
// line, passes every area of it that fails to log_area_failed with
// `failures`, and answers whether the mask selected any area.
typedef bool (*LogMaskStep)(void* context, const char* mask, LogFailures* failures);

// Uses the import log named by `argument` (which begins with "@"): prints
// "Processing file %s...\n", runs every distinct line through `step`, and
// under `kill_log` deletes the log afterwards, unless something of it would
// be lost; a kept log gets one warning line that says why.
void process_import_log(const char* argument, bool kill_log, LogMaskStep step, void* context);

#endif
