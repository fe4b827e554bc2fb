// The run flow: validation, help screen, configuration load, lock file, the
// loop over area arguments, the mask step, the directory search and the area
// lines.
#ifndef QUENTOR_MAIN_RUN_H
#define QUENTOR_MAIN_RUN_H

#include <stdint.h>

#include "config/area_config.h"
#include "main/options.h"

struct LogFailures;

// The mask being resolved, built anew by the mask step for every mask and
// left unchanged while its areas run.
struct MaskState {
    char dir_prefix[PATH_BUFFER];  // base path, drive and directory of the mask
    char pattern[256];             // the mask name: file name and extension
    char full_mask[PATH_BUFFER];   // directory prefix + mask name
    uint32_t area_number;          // areas run for this mask so far
};

// The area being run: its base name is dir_prefix + name.
struct CurrentArea {
    char dir_prefix[PATH_BUFFER];  // directory of the area's files
    char name[256];
    AreaBaseType type;
};

struct Run {
    RunOptions options;
    AreaEntry* areas;  // configured areas, file order; null when none
    MaskState mask;
    CurrentArea area;
    // Areas that ended with another status than "OK" or "Nothing to do", and
    // directories that could not be searched, since the run began.
    uint32_t failed_areas;
    // While a line of an import log runs: where its failed areas are noted.
    LogFailures* log_failures;
};

// The whole program: returns the exit code (0 done or help shown, 1 rejected
// command line or configuration not opened, 2 lock file not created).
int run_quentor(int argc, const char* const* argv);

// Runs one area argument: an import log when it begins with "@", otherwise
// a mask, announced.
void process_argument(Run* run, const char* argument);

// The mask step for one mask. `announce` prints "Processing mask %s...\n".
// True when the mask selected an area: a configured tag, whatever the type
// of its area, or a base that the directory search found (run or refused).
bool process_mask(Run* run, const char* mask, bool announce);

// Runs the area given by run->area: advances the mask's area number, prints
// the head of the area line, runs the area pass and ends the line. An area
// that fails is counted in run->failed_areas.
void process_area(Run* run);

// For an area whose base name does not fit the program's buffers: advances
// the area number and prints a whole area line showing `shown_name` with the
// status "ERROR: Base name too long". No file is opened; the area counts as
// failed.
void process_area_refused(Run* run, const char* shown_name);

// The directory search of the current mask for Squish and JAM bases (".sqd"
// and ".jhr" files). A directory that exists but cannot be listed, or whose
// names do not fit in memory, is reported on a line of its own and counts
// as a failed area; no area of it runs then.
void search_area_files(Run* run);

#endif
