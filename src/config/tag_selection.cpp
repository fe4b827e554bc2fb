// Selecting configured areas by tag.
//
// The mask name is the pattern, each configured tag the text. Every selected
// area runs from its configured path: the mask's own directory and the base
// path play no part. Running an area overwrites run->mask.name (the area name
// is split into that buffer), so the mask name is saved in run->mask.full_mask
// before the first selected area runs, and every later tag of the same mask
// is tested against that copy. full_mask is free by then: once a tag is
// selected, no directory search follows for this mask.
#include "config/tag_selection.h"

#include "config/area_config.h"
#include "config/wildcard.h"
#include "main/run.h"
#include "platform/split_path.h"
#include "platform/text.h"

namespace {

// Sets the current area from the entry's path and runs it. A path whose parts
// do not fit the mask buffers is refused on its area line, so that no pass
// runs under a shortened name.
void run_configured_area(Run* run, const AreaEntry* entry) {
    MaskState* m = &run->mask;
    bool fits = split_path(entry->path, m->drive, sizeof m->drive, m->dir, sizeof m->dir, m->name,
                           sizeof m->name, m->ext, sizeof m->ext);
    fits = fits && text_copy(m->dir_prefix, sizeof m->dir_prefix, m->drive);
    fits = fits && text_append(m->dir_prefix, sizeof m->dir_prefix, m->dir);
    fits = fits && text_append(m->name, sizeof m->name, m->ext);
    if (!fits) {
        process_area_refused(run, entry->path);
        return;
    }
    process_area(run);
}

}  // namespace

bool tag_selected(const char* tag, const char* mask_name) {
    if (mask_name[0] == '*' && mask_name[1] == '\0')
        return true;
    return match_wildcard(tag, mask_name, 1) == MATCH;
}

bool select_areas_by_tag(Run* run) {
    const AreaEntry* entry = run->areas;
    while (entry != nullptr && !tag_selected(entry->tag, run->mask.name))
        entry = entry->next;
    if (entry == nullptr)
        return false;

    // The mask name holds at most 255 characters; full_mask has 260 bytes.
    text_copy(run->mask.full_mask, sizeof run->mask.full_mask, run->mask.name);
    const char* saved_mask_name = run->mask.full_mask;

    run_configured_area(run, entry);
    for (entry = entry->next; entry != nullptr; entry = entry->next) {
        if (tag_selected(entry->tag, saved_mask_name))
            run_configured_area(run, entry);
    }
    return true;
}
