// The *.MSG area pass: loads one *.MSG area (a directory of message files),
// clears and/or links reply links, writes the changed link fields back and
// prints the area's status text.
#ifndef QUENTOR_MSG_MSG_AREA_PASS_H
#define QUENTOR_MSG_MSG_AREA_PASS_H

#include "msgbase/pass_options.h"
#include "msgbase/pass_timings.h"

// Runs the pass on the area whose directory is dir_prefix + area_name. The
// directory plays the part of an index ("Can't open index file" when it
// cannot be listed), the message files that of the data file. Prints, with
// no line end, the link counters (under PASS_LINK, once every message is
// loaded) and then one status text. True when the status is "OK" or
// "Nothing to do". With a `timings` record, notes the moments of its steps
// there.
bool run_msg_area_pass(const char* dir_prefix, const char* area_name, PassFlags flags,
                       PassTimings* timings = nullptr);

#endif
