/*
 * Settles an area's format and base name, empties the caller's lists and hands the area to the
 * loader of that format. A kind that states a format is final; a name may decide by its extension;
 * failing both, the files on disk decide, with Squish as the fallback. The loader's result and
 * error text go back to the caller unchanged.
 */
#include "tree/tree_area.h"

#include <string.h>

#include "platform/platform.h"
#include "platform/text.h"
#include "tree/tree_jam.h"
#include "tree/tree_msg.h"

namespace {

bool ends_with_nocase(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t k = 0; k < n; ++k)
        if (fold_ascii(static_cast<unsigned char>(s[s.size() - n + k])) !=
            fold_ascii(static_cast<unsigned char>(suffix[k])))
            return false;
    return true;
}

bool base_file_exists(const std::string& name, const char* ext) {
    return file_exists_any_case((name + ext).c_str());
}

}  // namespace

bool load_tree_area(const std::string& base, TreeBaseKind kind, TreeArea* area,
                    std::string* error) {
    std::string name = base;
    TreeFormat format = kind == TREE_BASE_JAM   ? TREE_JAM
                        : kind == TREE_BASE_MSG ? TREE_MSG
                                                : TREE_SQUISH;
    bool decided = kind != TREE_BASE_BY_NAME && kind != TREE_BASE_UNSTATED;
    if (kind == TREE_BASE_BY_NAME) {
        for (const char* ext : {".sqd", ".sqi", ".jhr", ".jdx", ".jdt", ".jlr"}) {
            if (ends_with_nocase(name, ext)) {
                // Each extension listed is four characters long, so "echo.JHR" becomes "echo"; the
                // letter after the dot tells Squish from JAM.
                name.resize(name.size() - 4);
                format = ext[1] == 's' ? TREE_SQUISH : TREE_JAM;
                decided = true;
                break;
            }
        }
    }
    // As quentor takes an area of no stated type.
    if (!decided && !base_file_exists(name, ".sqd") && !base_file_exists(name, ".sqi")) {
        // One Squish file alone keeps the format Squish, but JAM needs both of these files.
        FileInfo info;
        if (base_file_exists(name, ".jhr") && base_file_exists(name, ".jdx"))
            format = TREE_JAM;
        else if (file_info_by_name(name.c_str(), &info) && info.is_directory)
            format = TREE_MSG;
    }
    area->name = name;
    area->format = format;
    // The Squish loader appends to these lists and returns early for an empty index, so entries of
    // an earlier load must go first.
    area->messages.clear();
    area->links.clear();
    area->message_at.clear();
    area->stale_records = 0;
    area->base_number = 0;
    if (format == TREE_MSG)
        return load_tree_msg_area(name, area, error);
    return format == TREE_JAM ? load_tree_jam_area(name, area, error)
                              : load_tree_squish_area(name, area, error);
}
