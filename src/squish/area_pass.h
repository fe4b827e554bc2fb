// The area pass: loads one Squish area, clears and/or links reply links,
// writes the changed headers back and prints the area's status text.
#ifndef QUENTOR_SQUISH_AREA_PASS_H
#define QUENTOR_SQUISH_AREA_PASS_H

#include <stdint.h>

#include "msgbase/pass_options.h"
#include "msgbase/pass_timings.h"

// Runs the pass on the area whose files are dir_prefix + area_name + ".sqi"
// and ".sqd". Prints, with no line end, the link counters (under PASS_LINK,
// once every message is loaded) and then one status text. True when that
// status is "OK" or "Nothing to do". With a `timings` record, notes the
// moments of its steps there.
bool run_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                   PassTimings* timings = nullptr);

#endif
