// The AreaGroup lines of a fidoconfig: named groups of tag patterns, each
// with the defaults of its AreaGroupDefaults line. An EchoArea, BadArea or
// DupeArea line takes the defaults of the first group (in the order the
// groups were named) that has a pattern matching its tag.
//
// The patterns are kept in a trie over their literal beginning (the bytes
// before the first "*", "?", "[" or "\", ASCII case folded), so that the
// group of a tag is found by one walk along the tag: a pattern without
// wildcards is decided where the walk ends, a literal beginning followed by
// stars only wherever the walk passes its node, and only the remaining
// patterns (a wildcard inside, or at the start, other than stars at the end)
// are matched one by one, and only those whose literal beginning the tag
// has. Thousands of groups of tags and prefixes ("ru.*") cost each area line
// a walk of its tag's length.
#ifndef QUENTOR_CONFIG_AREA_GROUPS_H
#define QUENTOR_CONFIG_AREA_GROUPS_H

#include <stddef.h>
#include <stdint.h>

#include "config/area_types.h"

struct AreaGroup {
    char* name;
    bool has_defaults;      // an AreaGroupDefaults line has been read
    AreaBaseType defaults;  // UNSTATED when the defaults state no type
};

struct PatternNode {
    uint32_t exact;   // 1 + the lowest group with this literal pattern; 0 none
    uint32_t prefix;  // 1 + the lowest group with this beginning and stars only after it
    uint32_t others;  // 1 + the first entry of the node's list of other patterns
};

struct PatternEdge {
    uint32_t parent;
    uint32_t child;  // 0: a free slot (the root is no child)
    unsigned char byte;
};

struct OtherPattern {
    uint32_t group;
    uint32_t next;  // 1 + the next entry of the same node; 0 none
    char* pattern;
};

struct AreaGroups {
    AreaGroup* groups;
    size_t count;
    size_t capacity;
    uint32_t* names;  // open addressing: 1 + group index, 0 free
    size_t name_capacity;
    PatternNode* nodes;  // nodes[0] is the root
    size_t node_count;
    size_t node_capacity;
    PatternEdge* edges;
    size_t edge_capacity;
    size_t edge_count;
    OtherPattern* others;
    size_t other_count;
    size_t other_capacity;
};

// The group of that name (ASCII case folded), added when there is none yet.
// Null when memory ran out.
AreaGroup* find_or_add_area_group(AreaGroups* g, const char* name, size_t length);

// Adds a pattern to the group (a pointer from find_or_add_area_group). False
// when memory ran out.
bool add_area_group_pattern(AreaGroups* g, const AreaGroup* group, const char* pattern,
                            size_t length);

// The first group with a pattern that matches the tag (match_wildcard with
// folding); null when none does.
const AreaGroup* area_group_of_tag(const AreaGroups* g, const char* tag);

void free_area_groups(AreaGroups* g);

#endif
