/*
 * Finds the lowest-numbered area group that has a pattern matching a tag. Groups are added by name
 * through a hash table, and each pattern is then filed at a trie node, whose child links sit in a
 * second hash table keyed by parent node and byte. A lookup walks the tag through those nodes and
 * keeps the smallest group number it meets. The tables link by index rather than by pointer,
 * because growing an array moves it; a group pointer therefore holds only until the next group is
 * added.
 */
#include "config/area_groups.h"

#include "config/config_text.h"
#include "config/wildcard.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// Zero means "nothing" in the tables, so group and list indices are stored plus one and freshly
// zeroed memory already reads as empty.
constexpr uint32_t NONE = 0;

unsigned char folded(char c) {
    return fold_ascii(static_cast<unsigned char>(c));
}

uint64_t hash_folded(const char* text, size_t length) {
    // FNV-1a over the folded bytes, so names that differ only in ASCII case start at the same
    // slot.
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= folded(text[i]);
        h *= 1099511628211ull;
    }
    return h;
}

bool same_name(const char* stored, const char* name, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (stored[i] == '\0' || folded(stored[i]) != folded(name[i]))
            return false;
    }
    // The stored name must end here too, or "net" would be taken for "netmail".
    return stored[length] == '\0';
}

// Doubles an array of `size`-byte items, keeping the first `count`.
bool grow_array(void** items, size_t* capacity, size_t count, size_t size, size_t first) {
    size_t grown = *capacity ? *capacity * 2 : first;
    // The new block is filled before the old one is freed, so on failure the array and its
    // capacity stay as they were. Items past `count` are zero, which for a trie node means no
    // patterns.
    char* bigger = static_cast<char*>(mem_alloc_zeroed(grown, size));
    if (bigger == nullptr)
        return false;
    const char* old = static_cast<const char*>(*items);
    for (size_t i = 0; i < count * size; ++i)
        bigger[i] = old[i];
    mem_free(*items);
    *items = bigger;
    *capacity = grown;
    return true;
}

template <typename T>
bool grow(T** items, size_t* capacity, size_t count, size_t first) {
    void* block = *items;
    bool ok = grow_array(&block, capacity, count, sizeof(T), first);
    *items = static_cast<T*>(block);
    return ok;
}

// The slot of the name table that holds the group named `name`, or the free
// slot where it belongs.
uint32_t* name_slot(const AreaGroups* g, const char* name, size_t length) {
    // The mask needs a capacity that is a power of two, and the probing ends only because the
    // callers keep at least half the slots free.
    size_t mask = g->name_capacity - 1;
    size_t i = static_cast<size_t>(hash_folded(name, length)) & mask;
    while (g->names[i] != NONE && !same_name(g->groups[g->names[i] - 1].name, name, length))
        i = (i + 1) & mask;
    return &g->names[i];
}

bool grow_names(AreaGroups* g) {
    size_t grown = g->name_capacity ? g->name_capacity * 2 : 16;
    uint32_t* names = static_cast<uint32_t*>(mem_alloc_zeroed(grown, sizeof(uint32_t)));
    if (names == nullptr)
        return false;
    // The old table can go unread, since every entry is rebuilt from the names held in `groups`.
    mem_free(g->names);
    g->names = names;
    g->name_capacity = grown;
    for (size_t k = 0; k < g->count; ++k) {
        const char* name = g->groups[k].name;
        size_t length = 0;
        while (name[length] != '\0')
            ++length;
        *name_slot(g, name, length) = static_cast<uint32_t>(k + 1);
    }
    return true;
}

size_t edge_index(uint32_t parent, unsigned char byte, size_t mask) {
    uint64_t h = (static_cast<uint64_t>(parent) << 8 | byte) * 0x9E3779B97F4A7C15ull;
    // The low 8 bits of the product depend on `byte` alone, so without the shift the edges for one
    // letter would crowd together in a small table. Parent 3 with 'a' (97) gives the key 3 * 256 +
    // 97 = 865.
    return static_cast<size_t>(h >> 20) & mask;
}

// The child of `parent` along `byte`, or 0.
uint32_t child_of(const AreaGroups* g, uint32_t parent, unsigned char byte) {
    if (g->edge_capacity == 0)
        return NONE;
    size_t mask = g->edge_capacity - 1;
    for (size_t i = edge_index(parent, byte, mask);; i = (i + 1) & mask) {
        const PatternEdge& e = g->edges[i];
        if (e.child == NONE)
            return NONE;
        if (e.parent == parent && e.byte == byte)
            return e.child;
    }
}

void put_edge(PatternEdge* edges, size_t capacity, const PatternEdge& edge) {
    size_t mask = capacity - 1;
    size_t i = edge_index(edge.parent, edge.byte, mask);
    while (edges[i].child != NONE)
        i = (i + 1) & mask;
    edges[i] = edge;
}

bool grow_edges(AreaGroups* g) {
    size_t grown = g->edge_capacity ? g->edge_capacity * 2 : 64;
    PatternEdge* edges = static_cast<PatternEdge*>(mem_alloc_zeroed(grown, sizeof(PatternEdge)));
    if (edges == nullptr)
        return false;
    for (size_t i = 0; i < g->edge_capacity; ++i) {
        if (g->edges[i].child != NONE)
            put_edge(edges, grown, g->edges[i]);
    }
    mem_free(g->edges);
    g->edges = edges;
    g->edge_capacity = grown;
    return true;
}

// The node of the literal beginning [text, text + length), made when there is
// none; 0 (the root) is also the node of the empty beginning, so failure is
// told by the result `ok`.
uint32_t node_of(AreaGroups* g, const char* text, size_t length, bool* ok) {
    *ok = true;
    if (g->node_count == 0) {
        if (!grow(&g->nodes, &g->node_capacity, 0, 16)) {
            *ok = false;
            return NONE;
        }
        // The root takes index 0 before any child is numbered, so no edge ever holds child 0, the
        // mark of a free slot.
        g->node_count = 1;
    }
    uint32_t node = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = folded(text[i]);
        uint32_t child = child_of(g, node, byte);
        if (child == NONE) {
            // Both arrays get their room before the node is numbered, so a failure leaves no
            // half-linked node. Nodes made earlier on the path stay, without patterns.
            if ((g->node_count == g->node_capacity &&
                 !grow(&g->nodes, &g->node_capacity, g->node_count, 16)) ||
                ((g->edge_count + 1) * 2 > g->edge_capacity && !grow_edges(g))) {
                *ok = false;
                return NONE;
            }
            child = static_cast<uint32_t>(g->node_count++);
            put_edge(g->edges, g->edge_capacity, PatternEdge{node, child, byte});
            ++g->edge_count;
        }
        node = child;
    }
    return node;
}

void keep_lowest(uint32_t* slot, uint32_t group) {
    if (*slot == NONE || *slot > group + 1)
        *slot = group + 1;
}

bool is_wildcard(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

}  // namespace

AreaGroup* find_or_add_area_group(AreaGroups* g, const char* name, size_t length) {
    // This must come before the lookup: an empty table has no slot to probe.
    if ((g->count + 1) * 2 > g->name_capacity && !grow_names(g))
        return nullptr;
    uint32_t* slot = name_slot(g, name, length);
    if (*slot != NONE)
        return &g->groups[*slot - 1];
    if (g->count == g->capacity && !grow(&g->groups, &g->capacity, g->count, 8))
        return nullptr;
    AreaGroup* group = &g->groups[g->count];
    *group = AreaGroup();
    group->name = copy_bytes(name, length);
    // The slot and the count are still untouched here, so a failed copy leaves no trace of the
    // group.
    if (group->name == nullptr)
        return nullptr;
    *slot = static_cast<uint32_t>(++g->count);
    return group;
}

// Files the pattern by where its literal part and the stars after it end. "ru.linux" is all
// literal and goes to `exact`; "ru.*" has literal 3 and stars 4, its whole length, and goes to
// `prefix`; "ru.*.x" stops at 4 of 6 and joins `others`. A lone "*" marks the root and so matches
// every tag.
bool add_area_group_pattern(AreaGroups* g, const AreaGroup* group, const char* pattern,
                            size_t length) {
    uint32_t index = static_cast<uint32_t>(group - g->groups);
    size_t literal = 0;
    while (literal < length && !is_wildcard(pattern[literal]))
        ++literal;
    size_t stars = literal;
    while (stars < length && pattern[stars] == '*')
        ++stars;
    bool ok;
    uint32_t node = node_of(g, pattern, literal, &ok);
    if (!ok)
        return false;
    // The reference stays valid below, as only `others` can grow from here on.
    PatternNode& n = g->nodes[node];
    if (literal == length) {
        keep_lowest(&n.exact, index);
        return true;
    }
    if (stars == length) {
        keep_lowest(&n.prefix, index);
        return true;
    }
    if (g->other_count == g->other_capacity &&
        !grow(&g->others, &g->other_capacity, g->other_count, 8))
        return false;
    char* copy = copy_bytes(pattern, length);
    if (copy == nullptr)
        return false;
    g->others[g->other_count] = OtherPattern{index, n.others, copy};
    n.others = static_cast<uint32_t>(++g->other_count);
    return true;
}

const AreaGroup* area_group_of_tag(const AreaGroups* g, const char* tag) {
    if (g->node_count == 0)
        return nullptr;
    uint32_t best = NONE;  // 1 + the lowest group found so far
    uint32_t node = 0;
    for (size_t depth = 0;; ++depth) {
        const PatternNode& n = g->nodes[node];
        // Tested before the end of the tag, so "ru.*" also matches the tag "ru." itself.
        if (n.prefix != NONE && (best == NONE || n.prefix < best))
            best = n.prefix;
        for (uint32_t k = n.others; k != NONE; k = g->others[k - 1].next) {
            const OtherPattern& o = g->others[k - 1];
            // The costly match runs only for a group that would beat `best`, and it takes the
            // whole tag because the stored pattern includes its literal beginning.
            if ((best == NONE || o.group + 1 < best) && match_wildcard(tag, o.pattern, 1) == MATCH)
                best = o.group + 1;
        }
        if (tag[depth] == '\0') {
            // A later find can still win: if "ru.*" belongs to group 1 and "ru.linux" to group 0,
            // `best` goes from 2 to 1 here.
            if (n.exact != NONE && (best == NONE || n.exact < best))
                best = n.exact;
            break;
        }
        node = child_of(g, node, folded(tag[depth]));
        if (node == NONE)
            break;
    }
    return best == NONE ? nullptr : &g->groups[best - 1];
}

// Patterns are freed through the flat array, not the node lists; the final reset leaves an empty
// set that can be filled again.
void free_area_groups(AreaGroups* g) {
    for (size_t k = 0; k < g->count; ++k)
        mem_free(g->groups[k].name);
    for (size_t k = 0; k < g->other_count; ++k)
        mem_free(g->others[k].pattern);
    mem_free(g->groups);
    mem_free(g->names);
    mem_free(g->nodes);
    mem_free(g->edges);
    mem_free(g->others);
    *g = AreaGroups();
}
