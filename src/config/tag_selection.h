// Selecting configured areas by tag with a mask name.
#ifndef QUENTOR_CONFIG_TAG_SELECTION_H
#define QUENTOR_CONFIG_TAG_SELECTION_H

struct Run;

// True when the mask name selects the tag: the mask name "*" selects every
// tag; otherwise a MATCH of match_wildcard(tag, mask_name, fold on).
bool tag_selected(const char* tag, const char* mask_name);

// Runs every configured area whose tag run->mask.name selects, in list order,
// from its configured path. True when it ran at least one.
bool select_areas_by_tag(Run* run);

#endif
