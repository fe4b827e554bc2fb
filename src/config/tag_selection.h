// Selecting configured areas by tag with a mask name.
#ifndef QUENTOR_CONFIG_TAG_SELECTION_H
#define QUENTOR_CONFIG_TAG_SELECTION_H

#include <stddef.h>

#include "config/area_config.h"

// True when the mask name selects the tag: the mask name "*" selects every
// tag; otherwise a MATCH of match_wildcard(tag, mask_name, fold on).
bool tag_selected(const char* tag, const char* mask_name);

// Called for every selected area, in list order.
typedef void (*AreaVisitor)(void* context, const AreaEntry* entry);

// True for the base types that quentor links: Squish, JAM, *.MSG and
// unstated (run as what its files are). Passthrough areas and the other
// types have no base it reads.
bool area_type_is_linked(AreaBaseType type);

// Calls `visit` for every configured area of the list whose tag `pattern`
// selects and whose type quentor links, in list order. True when the pattern
// selected at least one tag, whatever its type: a mask that selects only
// areas of other types runs nothing, and no directory search follows it
// either. Every tag is tested against `pattern` as it stands when the call
// begins; the caller keeps it unchanged until the call returns.
bool select_areas_by_tag(const AreaEntry* areas, const char* pattern, AreaVisitor visit,
                         void* context);

#endif
