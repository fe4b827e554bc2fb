// Import logs: an "@name" argument names a text file whose lines are masks.
#ifndef QUENTOR_MAIN_IMPORT_LOG_H
#define QUENTOR_MAIN_IMPORT_LOG_H

struct Run;

// Cuts the next line out of the text at *cursor (CR, LF or any run of them
// end a line), zero-terminates it in place and advances the cursor past the
// line ends. Returns the line.
char* next_line(char** cursor);

// Uses the import log named by `argument` (which begins with "@"): prints
// "Processing file %s...\n", runs every line through the mask step without
// its announcement, and deletes the log afterwards under OPT_KILL_LOG.
void process_import_log(Run* run, const char* argument);

#endif
