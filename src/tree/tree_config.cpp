// Areas of a configuration file for quentor-tree (see tree_config.h).
#include "tree/tree_config.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include "config/area_config.h"
#include "config/config_loader.h"
#include "config/tag_selection.h"
#include "platform/platform.h"
#include "tree/charset.h"

namespace {

// What a configured area of another type is kept in, for the message.
const char* type_text(AreaBaseType type) {
    switch (type) {
        case AREA_TYPE_MSG:
            return "a *.MSG directory";
        case AREA_TYPE_PASSTHROUGH:
            return "no message base (a passthrough area)";
        default:
            return "a message base of another format";
    }
}

// The message for a configuration file that could not be read: the file and
// the cause, as the loader tells them.
std::string unreadable_config(const ConfigError& e) {
    const char* verb = e.kind == CONFIG_CANNOT_OPEN ? "can't open" : "can't read";
    return std::string(verb) + " configuration file " + printable_argument(e.name) + ": " +
           config_failure_reason(&e);
}

}  // namespace

// Every match is collected before any is judged, so that a tag selecting several areas is refused
// with a list of them rather than settled by the first. `area` is written only on success and
// `error` only on failure.
bool find_configured_area(const char* config_name, const char* tag, ConfiguredArea* area,
                          std::string* error) {
    AreaEntry* head = nullptr;
    // Static, so all calls share this one object: calls must not overlap, and its contents are
    // turned into text before returning.
    static ConfigError failed;
    if (!load_area_config(config_name, &head, &failed)) {
        // The list is released on this path too, so `head` has to start as null in case the loader
        // fails before setting it.
        free_area_list(head);
        *error = unreadable_config(failed);
        return false;
    }
    // These point into the list at `head` and are valid only until it is freed.
    std::vector<const AreaEntry*> selected;
    for (const AreaEntry* e = head; e != nullptr; e = e->next)
        if (tag_selected(e->tag, tag))
            selected.push_back(e);

    bool found = false;
    const std::string shown_config = printable_argument(config_name);
    const std::string shown_tag = printable_argument(tag);
    if (selected.empty()) {
        *error = "no area of " + shown_config + " has the tag '" + shown_tag + "'";
    } else if (selected.size() > 1) {
        *error = "'" + shown_tag + "' selects " + std::to_string(selected.size()) + " areas of " +
                 shown_config + ":";
        // At most five tags are named: 7 matches give the count 7, five tags and " ...", while
        // exactly 5 are listed in full.
        for (size_t k = 0; k < selected.size() && k < 5; ++k)
            *error += " " + printable_argument(selected[k]->tag);
        *error += selected.size() > 5 ? " ...; give the tag of one" : "; give the tag of one";
    } else if (selected[0]->type != AREA_TYPE_UNSTATED && selected[0]->type != AREA_TYPE_SQUISH &&
               selected[0]->type != AREA_TYPE_JAM && selected[0]->type != AREA_TYPE_MSG) {
        *error = "area " + printable_argument(selected[0]->tag) + " is kept in " +
                 type_text(selected[0]->type) + "; quentor-tree shows Squish, JAM and *.MSG areas";
    } else {
        // Strings of the caller's own, which outlive the list freed below.
        area->tag = selected[0]->tag;
        area->path = selected[0]->path;
        // The test above let only four types through, so the last case is an unstated type, left
        // for the area loader to settle.
        area->kind = selected[0]->type == AREA_TYPE_JAM      ? TREE_BASE_JAM
                     : selected[0]->type == AREA_TYPE_SQUISH ? TREE_BASE_SQUISH
                     : selected[0]->type == AREA_TYPE_MSG    ? TREE_BASE_MSG
                                                             : TREE_BASE_UNSTATED;
        found = true;
    }
    // Success and the three refusals all meet here, after the last use of `selected`.
    free_area_list(head);
    return found;
}
