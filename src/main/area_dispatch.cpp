#include "main/area_dispatch.h"

#include "jam/jam_area_pass.h"
#include "msg/msg_area_pass.h"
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

// An area of no stated type and without Squish files is a JAM area when its
// base name has a .jhr and a .jdx.
bool unstated_area_is_jam(const char* dir_prefix, const char* area_name) {
    return base_file_exists(dir_prefix, area_name, ".jhr") &&
           base_file_exists(dir_prefix, area_name, ".jdx");
}

// An area of no stated type is a *.MSG area when it has neither Squish nor
// JAM files and its base name is a directory.
bool unstated_area_is_msg(const char* dir_prefix, const char* area_name) {
    char name[260];
    FileInfo info;
    return text_copy(name, sizeof name, dir_prefix) && text_append(name, sizeof name, area_name) &&
           file_info_by_name(name, &info) && info.is_directory;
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
    if (type == AREA_TYPE_UNSTATED && !base_file_exists(dir_prefix, area_name, ".sqd") &&
        !base_file_exists(dir_prefix, area_name, ".sqi")) {
        if (unstated_area_is_jam(dir_prefix, area_name))
            type = AREA_TYPE_JAM;
        else if (unstated_area_is_msg(dir_prefix, area_name))
            type = AREA_TYPE_MSG;
    }
    if (type == AREA_TYPE_JAM)
        return run_jam_area_pass(dir_prefix, area_name, flags);
    if (type == AREA_TYPE_MSG)
        return run_msg_area_pass(dir_prefix, area_name, flags);
    return run_area_pass(dir_prefix, area_name, flags);
}
