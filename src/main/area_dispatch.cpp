#include "main/area_dispatch.h"

#include "squish/area_pass.h"

PassFlags pass_flags(OptionFlags flags) {
    PassFlags pass = 0;
    if (flags & OPT_RESET)
        pass |= PASS_RESET;
    if (flags & OPT_LINK)
        pass |= PASS_LINK;
    if (flags & OPT_FIX_ALL)
        pass |= PASS_FIX_ALL;
    return pass;
}

bool run_area_of_type(const char* dir_prefix, const char* area_name, AreaBaseType type,
                      PassFlags flags) {
    (void)type;  // every area is a Squish area for now
    return run_area_pass(dir_prefix, area_name, flags);
}
