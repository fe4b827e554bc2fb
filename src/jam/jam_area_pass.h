// The JAM area pass: loads one JAM area, clears and/or links reply links,
// writes the changed headers back and prints the area's status text.
#ifndef QUENTOR_JAM_JAM_AREA_PASS_H
#define QUENTOR_JAM_JAM_AREA_PASS_H

#include "msgbase/pass_options.h"
#include "msgbase/pass_timings.h"

// Runs the pass on the area whose files are dir_prefix + area_name + ".jdx"
// (its index) and ".jhr" (its headers, the data file of the status texts).
// Prints, with no line end, the link counters (under PASS_LINK, once every
// message is loaded) and then one status text. PASS_FIX_ALL readdresses
// nothing in a JAM area; the counters then show three numbers, the first 0.
// True when the status is "OK" or "Nothing to do". With a `timings` record,
// notes the moments of its steps there.
bool run_jam_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                       PassTimings* timings = nullptr);

#endif
