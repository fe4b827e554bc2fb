// Areas of a configuration file for quentor-tree (see tree_config.h).
#include "tree/tree_config.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include "config/area_config.h"
#include "config/tag_selection.h"
#include "platform/platform.h"
#include "tree/charset.h"

namespace {

// What a configured area of another type is kept in, for the message.
const char* type_text(AreaBaseType type) {
    switch (type) {
        case AREA_TYPE_JAM:
            return "a JAM base";
        case AREA_TYPE_MSG:
            return "a *.MSG directory";
        case AREA_TYPE_PASSTHROUGH:
            return "no message base (a passthrough area)";
        default:
            return "a message base of another format";
    }
}

// The configuration text, read whole as quentor reads it.
bool read_config(const char* name, std::vector<char>* text, std::string* error) {
    FileHandle file = file_open(name, FILE_READ);
    uint64_t size = 0;
    if (!file_is_open(file) || !file_size(file, &size)) {
        *error = "can't open configuration file " + printable_argument(name) + ": " +
                 strerror(platform_last_error());
        file_close(&file);
        return false;
    }
    if (size >= 0xFFFFFFFFu) {
        *error = "configuration file " + printable_argument(name) + " is too big";
        file_close(&file);
        return false;
    }
    text->assign(static_cast<size_t>(size) + 1, '\0');
    long got = file_read(file, text->data(), static_cast<size_t>(size));
    file_close(&file);
    if (got < 0) {
        *error = "can't read configuration file " + printable_argument(name) + ": " +
                 strerror(platform_last_error());
        return false;
    }
    (*text)[static_cast<size_t>(got)] = '\0';
    return true;
}

}  // namespace

bool find_configured_area(const char* config_name, const char* tag, ConfiguredArea* area,
                          std::string* error) {
    std::vector<char> text;
    if (!read_config(config_name, &text, error))
        return false;
    AreaEntry* head = nullptr;
    parse_area_config(text.data(), &head);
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
        for (size_t k = 0; k < selected.size() && k < 5; ++k)
            *error += " " + printable_argument(selected[k]->tag);
        *error += selected.size() > 5 ? " ...; give the tag of one" : "; give the tag of one";
    } else if (selected[0]->type != AREA_TYPE_UNSTATED && selected[0]->type != AREA_TYPE_SQUISH) {
        *error = "area " + printable_argument(selected[0]->tag) + " is kept in " +
                 type_text(selected[0]->type) + "; quentor-tree shows Squish areas";
    } else {
        area->tag = selected[0]->tag;
        area->path = selected[0]->path;
        found = true;
    }
    free_area_list(head);
    return found;
}
