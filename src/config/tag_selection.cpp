// Selecting configured areas by tag.
//
// The mask name is the pattern, each configured tag the text. The caller runs
// every selected area from its configured path; the selection only walks the
// list and needs no buffer of its own.
//
// Areas whose base quentor does not read (passthrough, other types)
// are selected like the rest, so that their tags keep a mask from going on to
// the directory search, but they are not run.
#include "config/tag_selection.h"

#include "config/wildcard.h"

bool tag_selected(const char* tag, const char* mask_name) {
    if (mask_name[0] == '*' && mask_name[1] == '\0')
        return true;
    return match_wildcard(tag, mask_name, 1) == MATCH;
}

bool area_type_is_linked(AreaBaseType type) {
    return type == AREA_TYPE_UNSTATED || type == AREA_TYPE_SQUISH || type == AREA_TYPE_JAM ||
           type == AREA_TYPE_MSG;
}

bool select_areas_by_tag(const AreaEntry* areas, const char* pattern, AreaVisitor visit,
                         void* context) {
    bool selected = false;
    for (const AreaEntry* entry = areas; entry != nullptr; entry = entry->next) {
        if (!tag_selected(entry->tag, pattern))
            continue;
        selected = true;
        if (area_type_is_linked(entry->type))
            visit(context, entry);
    }
    return selected;
}
