// The run flow: validation, help screen, configuration load, lock file, the
// loop over area arguments, the mask step, the directory search and the area
// lines.
#ifndef QUENTOR_MAIN_RUN_H
#define QUENTOR_MAIN_RUN_H

#include <stdint.h>

#include "config/area_config.h"
#include "main/options.h"

// The texts of the mask being resolved and the area being run.
struct MaskState {
    char drive[3];
    char dir[256];
    char name[256];  // mask name; later the area name of the area being run
    char ext[256];
    char dir_prefix[PATH_BUFFER];  // directory of the area's files
    char full_mask[PATH_BUFFER];   // directory prefix + mask name; later the saved mask name
    uint32_t area_number;          // areas run for this mask so far
    AreaBaseType area_type;        // base type of the area being run
};

struct Run {
    RunOptions options;
    AreaEntry* areas;  // configured areas, file order; null when none
    MaskState mask;
    // Areas that ended with another status than "OK" or "Nothing to do", and
    // directories that could not be searched, since the run began.
    uint32_t failed_areas;
};

// The whole program: returns the exit code (0 done or help shown, 1 rejected
// command line or configuration not opened, 2 lock file not created).
int run_quentor(int argc, const char* const* argv);

// The mask step for one mask. `announce` prints "Processing mask %s...\n".
void process_mask(Run* run, const char* mask, bool announce);

// Runs the area given by run->mask.dir_prefix and run->mask.name: advances
// the area number, prints the head of the area line, runs the area pass and
// ends the line. An area that fails is counted in run->failed_areas.
void process_area(Run* run);

// For an area whose base name does not fit the program's buffers: advances
// the area number and prints a whole area line showing `shown_name` with the
// status "ERROR: Base name too long". No file is opened; the area counts as
// failed.
void process_area_refused(Run* run, const char* shown_name);

// The directory search of the current mask for ".sqd" files. A directory
// that exists but cannot be listed is reported on a line of its own and
// counts as a failed area.
void search_area_files(Run* run);

#endif
