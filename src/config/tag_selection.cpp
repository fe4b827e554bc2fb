// Selecting configured areas by tag.
//
// The mask name is the pattern, each configured tag the text. The caller runs
// every selected area from its configured path, and running an area may
// overwrite the mask name's buffer (the run control splits the area name
// into it), so the mask name is saved before the first selected area runs,
// and every later tag of the same mask is tested against that copy.
//
// Areas whose base quentor does not read (passthrough, other types)
// are selected like the rest, so that their tags keep a mask from going on to
// the directory search, but they are not run.
#include "config/tag_selection.h"

#include "config/wildcard.h"
#include "platform/text.h"

bool tag_selected(const char* tag, const char* mask_name) {
    if (mask_name[0] == '*' && mask_name[1] == '\0')
        return true;
    return match_wildcard(tag, mask_name, 1) == MATCH;
}

bool area_type_is_linked(AreaBaseType type) {
    return type == AREA_TYPE_UNSTATED || type == AREA_TYPE_SQUISH || type == AREA_TYPE_JAM ||
           type == AREA_TYPE_MSG;
}

bool select_areas_by_tag(const AreaEntry* areas, const char* mask_name, char* saved_mask_name,
                         size_t saved_size, AreaVisitor visit, void* context) {
    const AreaEntry* entry = areas;
    while (entry != nullptr && !tag_selected(entry->tag, mask_name))
        entry = entry->next;
    if (entry == nullptr)
        return false;

    text_copy(saved_mask_name, saved_size, mask_name);
    if (area_type_is_linked(entry->type))
        visit(context, entry);
    for (entry = entry->next; entry != nullptr; entry = entry->next) {
        if (area_type_is_linked(entry->type) && tag_selected(entry->tag, saved_mask_name))
            visit(context, entry);
    }
    return true;
}
