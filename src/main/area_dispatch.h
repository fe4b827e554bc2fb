// Runs an area through the pass of its message base format.
#ifndef QUENTOR_MAIN_AREA_DISPATCH_H
#define QUENTOR_MAIN_AREA_DISPATCH_H

#include "config/area_config.h"
#include "main/option_flags.h"
#include "msgbase/pass_options.h"

// The pass flags that the run's option bits ask for.
PassFlags pass_flags(OptionFlags flags);

// Runs the pass of the area whose base name is dir_prefix + area_name and
// whose configured type is `type` (AREA_TYPE_UNSTATED for an area found by
// the directory search). Prints, with no line end, what the pass prints:
// the link counters and the status text. True when the area ended with
// "OK" or "Nothing to do".
bool run_area_of_type(const char* dir_prefix, const char* area_name, AreaBaseType type,
                      PassFlags flags);

#endif
