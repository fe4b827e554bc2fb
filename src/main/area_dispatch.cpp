#include "main/area_dispatch.h"

#include "jam/jam_area_pass.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "squish/area_pass.h"

namespace {

// Whether the base name with this extension names an existing entry, letter
// case as for opening the area's files.
bool base_file_exists(const char* dir_prefix, const char* area_name, const char* ext) {
    char name[260];
    return text_copy(name, sizeof name, dir_prefix) && text_append(name, sizeof name, area_name) &&
           text_append(name, sizeof name, ext) && file_exists_any_case(name);
}

// An area of no stated type is a JAM area when it has no Squish files and
// its base name has a .jhr and a .jdx; otherwise it is a Squish area.
bool unstated_area_is_jam(const char* dir_prefix, const char* area_name) {
    return !base_file_exists(dir_prefix, area_name, ".sqd") &&
           !base_file_exists(dir_prefix, area_name, ".sqi") &&
           base_file_exists(dir_prefix, area_name, ".jhr") &&
           base_file_exists(dir_prefix, area_name, ".jdx");
}

}  // namespace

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
    if (type == AREA_TYPE_JAM ||
        (type == AREA_TYPE_UNSTATED && unstated_area_is_jam(dir_prefix, area_name)))
        return run_jam_area_pass(dir_prefix, area_name, flags);
    return run_area_pass(dir_prefix, area_name, flags);
}
