// Threads and link checks for quentor-tree (see thread_tree.h).
//
// Every lookup goes through sorted tables, so the checks take time in
// proportion to n log n for any base, however its numbers repeat.
#include "tree/thread_tree.h"

#include <algorithm>

#include "link/linking.h"
#include "msg/msg_records.h"
#include "squish/message_record.h"

namespace {

inline uint64_t pair_key(uint32_t high, uint32_t low) {
    return uint64_t{high} << 32 | low;
}

// Pairs of two numbers, each with the message it came from, sorted.
struct PairTable {
    struct Entry {
        uint64_t key;
        uint32_t message;
        bool operator<(const Entry& other) const {
            return key != other.key ? key < other.key : message < other.message;
        }
    };
    std::vector<Entry> entries;

    void add(uint32_t high, uint32_t low, uint32_t message) {
        entries.push_back(Entry{pair_key(high, low), message});
    }
    void sort() { std::sort(entries.begin(), entries.end()); }

    // The first message (in index order) of the pair; NO_PARENT when none.
    uint32_t find(uint32_t high, uint32_t low) const {
        Entry probe{pair_key(high, low), 0};
        auto at = std::lower_bound(entries.begin(), entries.end(), probe);
        return at != entries.end() && at->key == probe.key ? at->message : NO_PARENT;
    }
};

std::string ref(uint32_t number) {
    return "#" + std::to_string(number);
}

void add_mark(ThreadTree* tree, uint32_t at, std::string text, bool problem) {
    tree->marks[at].push_back(TreeMark{std::move(text), problem});
}

struct Lookups {
    PairTable by_number;  // (number, 0) of every message
    PairTable slots;      // (number, slot value) of every reply slot in use
    PairTable backs;      // (number, reply_to) of every message linked as a reply

    uint32_t first_numbered(uint32_t number) const {
        PairTable::Entry probe{pair_key(number, 0), 0};
        auto at = std::lower_bound(by_number.entries.begin(), by_number.entries.end(), probe);
        return at != by_number.entries.end() && (at->key >> 32) == number ? at->message : NO_PARENT;
    }
};

void build_lookups(const std::vector<TreeMessage>& messages, Lookups* l) {
    const uint32_t count = static_cast<uint32_t>(messages.size());
    l->by_number.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const TreeMessage& m = messages[i];
        l->by_number.add(m.number, 0, i);
        if (m.reply_to != 0)
            l->backs.add(m.number, m.reply_to, i);
        for (uint32_t slot : m.replies)
            if (slot != 0)
                l->slots.add(m.number, slot, i);
    }
    l->by_number.sort();
    l->slots.sort();
    l->backs.sort();
}

// Checks both ends of every link and sets each message's parent.
void check_links(const std::vector<TreeMessage>& messages, const Lookups& l, ThreadTree* tree) {
    for (uint32_t i = 0; i < messages.size(); ++i) {
        const TreeMessage& m = messages[i];
        if (m.reply_to != 0) {
            uint32_t first = l.first_numbered(m.reply_to);
            if (first == NO_PARENT) {
                add_mark(tree, i, "reply-to " + ref(m.reply_to) + " is not in the area", true);
                ++tree->not_in_area;
            } else {
                // A slot holding 0 is free: a message numbered 0 is never listed.
                uint32_t lister = m.number != 0 ? l.slots.find(m.reply_to, m.number) : NO_PARENT;
                tree->parent[i] = lister != NO_PARENT ? lister : first;
                ++tree->linked;
                if (lister == NO_PARENT) {
                    add_mark(tree, i,
                             "reply-to " + ref(m.reply_to) +
                                 ", which does not list this message in its reply slots",
                             true);
                    ++tree->not_mutual;
                }
            }
        }
        for (int k = 0; k < REPLY_SLOTS; ++k) {
            uint32_t number = m.replies[k];
            if (number == 0)
                continue;
            std::string slot = "reply slot " + std::to_string(k + 1) + " holds " + ref(number);
            int first_slot = 0;
            while (m.replies[first_slot] != number)
                ++first_slot;
            if (first_slot < k) {
                add_mark(tree, i,
                         slot + ", which slot " + std::to_string(first_slot + 1) + " holds too",
                         true);
                ++tree->listed_twice;
                continue;
            }
            uint32_t first = l.first_numbered(number);
            if (first == NO_PARENT) {
                add_mark(tree, i, slot + ", which is not in the area", true);
                ++tree->not_in_area;
                continue;
            }
            // A reply_to of 0 is no link, so nothing links back to a message
            // numbered 0.
            if (m.number != 0 && l.backs.find(number, m.number) != NO_PARENT)
                continue;
            uint32_t back = messages[first].reply_to;
            add_mark(tree, i,
                     slot + (back == 0 ? ", which is not linked as a reply"
                                       : ", whose reply-to is " + ref(back)),
                     true);
            ++tree->not_mutual;
        }
    }
}

// Notes on messages whose number an earlier message already has.
void mark_duplicates(const std::vector<TreeMessage>& messages, const Lookups& l, ThreadTree* tree) {
    const auto& e = l.by_number.entries;
    for (size_t k = 1; k < e.size(); ++k)
        if (e[k].key == e[k - 1].key)
            add_mark(tree, e[k].message,
                     "number " + ref(messages[e[k].message].number) +
                         " is also used by an earlier message",
                     false);
}

// ---- JAM ----

// The message of a JAM area numbered `number`, or NO_PARENT.
uint32_t jam_message(const TreeArea& area, uint32_t number) {
    if (number < area.base_number || number - area.base_number >= area.message_at.size())
        return NO_PARENT;
    return area.message_at[number - area.base_number];
}

// Walks the reply chain of every message once and checks each reply it
// holds; `held_at` gets, per message, its place in the chain of the message
// its reply_to names, or NO_PARENT when that chain does not hold it. A walk
// stops at a message that an earlier walk (of this chain or another one)
// reached, so all walks together take at most one step per message and one
// more per chain.
void check_jam_chains(const TreeArea& area, ThreadTree* tree, std::vector<uint32_t>* held_at) {
    const std::vector<TreeMessage>& messages = area.messages;
    const uint32_t count = static_cast<uint32_t>(messages.size());
    std::vector<uint32_t> walked_by(count, NO_PARENT);
    held_at->assign(count, NO_PARENT);
    for (uint32_t p = 0; p < count; ++p) {
        const uint32_t parent_number = messages[p].number;
        uint32_t place = 0;
        for (uint32_t number = messages[p].reply_first; number != 0;) {
            const std::string holds = "reply chain holds " + ref(number);
            uint32_t m = jam_message(area, number);
            if (m == NO_PARENT) {
                add_mark(tree, p, holds + ", which is not in the area", true);
                ++tree->not_in_area;
                break;
            }
            if (m == p || walked_by[m] == p) {
                add_mark(tree, p,
                         "reply chain comes back to " +
                             (m == p ? std::string("this message") : ref(number)) + ": it loops",
                         true);
                ++tree->chain_loops;
                break;
            }
            const uint32_t back = messages[m].reply_to;
            if (walked_by[m] != NO_PARENT) {
                if (back == parent_number && parent_number != 0)
                    (*held_at)[m] = place;
                add_mark(tree, p,
                         holds + ", where it runs into the reply chain of " +
                             ref(messages[walked_by[m]].number),
                         true);
                ++tree->not_mutual;
                break;
            }
            walked_by[m] = p;
            // A reply_to of 0 names no message, not even one numbered 0.
            if (back == parent_number && parent_number != 0) {
                (*held_at)[m] = place++;
            } else {
                add_mark(tree, p,
                         holds + (back == 0 ? ", which is not linked as a reply"
                                            : ", whose reply-to is " + ref(back)),
                         true);
                ++tree->not_mutual;
            }
            number = messages[m].reply_next;
        }
    }
}

// Checks the reply end of every link and sets each message's parent.
void check_jam_replies(const TreeArea& area, const std::vector<uint32_t>& held_at,
                       ThreadTree* tree) {
    const std::vector<TreeMessage>& messages = area.messages;
    for (uint32_t i = 0; i < messages.size(); ++i) {
        const TreeMessage& m = messages[i];
        if (m.reply_to == 0)
            continue;
        uint32_t j = jam_message(area, m.reply_to);
        if (j == NO_PARENT) {
            add_mark(tree, i, "reply-to " + ref(m.reply_to) + " is not in the area", true);
            ++tree->not_in_area;
            continue;
        }
        tree->parent[i] = j;
        ++tree->linked;
        if (held_at[i] != NO_PARENT)
            continue;
        if (m.number == 0) {
            add_mark(tree, i, "numbered 0, which no reply chain can hold (0 ends a chain)", false);
            continue;
        }
        add_mark(tree, i,
                 "reply-to " + ref(m.reply_to) + ", whose reply chain does not hold this message",
                 true);
        ++tree->not_mutual;
    }
}

// Looks at every unlinked reply by running quentor's linking over the
// records that quentor -l makes: the replies it links are counted as
// linkable. Of the others, a second run in which every message can take
// any number of replies finds those that answer a message of the area
// (then every such message was full when quentor came to the reply) and,
// as the first message quentor looks at, which one; the rest answer
// messages that are not in the area.
bool check_unlinked(const TreeArea& area, ThreadTree* tree) {
    const uint32_t count = static_cast<uint32_t>(area.links.size());
    std::vector<LinkRecord> as_linked(area.links);
    LinkIndex index;
    if (!link_index_reserve(&index, count))
        return false;
    LinkCounters counters;
    std::vector<uint32_t> circle(count, NO_RECORD);
    link_records(as_linked.data(), count, area.arena, false, &index, &counters, circle.data());
    tree->linkable = counters.linked;

    // The replies left open, then the same records for the second run. A
    // reply whose link would close a loop is told apart at once.
    std::vector<bool> left_open(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        left_open[i] = link_is_open_reply(area.links[i]) && as_linked[i].parent == NO_RECORD;
        const uint32_t j = circle[i];
        if (!left_open[i] || j == NO_RECORD)
            continue;
        left_open[i] = false;
        ++tree->circles;
        const std::string reply = ref(area.messages[i].number);
        const std::string parent = ref(area.messages[j].number);
        add_mark(tree, j,
                 reply + " answers this message too, but this message answers " + reply +
                     ", directly or through other replies: a link would close a loop",
                 false);
        add_mark(tree, i,
                 "answers " + parent +
                     ", which answers this message, directly or through other replies: a link "
                     "would close a loop",
                 false);
    }
    std::vector<LinkRecord>& unlimited = as_linked;
    for (LinkRecord& r : unlimited) {
        r.parent = NO_RECORD;
        r.free_slots = LINK_SLOTS_UNLIMITED;
    }
    // A reply that finds only full messages may also find that the nearest
    // of them closes a loop: it still answers that message.
    link_records(unlimited.data(), count, area.arena, false, &index, &counters, circle.data());
    link_index_free(&index);

    for (uint32_t i = 0; i < count; ++i) {
        if (!left_open[i])
            continue;
        uint32_t j = unlimited[i].parent != NO_RECORD ? unlimited[i].parent : circle[i];
        if (j == NO_RECORD) {
            ++tree->original_missing;
            continue;
        }
        const TreeMessage& parent = area.messages[j];
        if (area.format == TREE_JAM) {
            // A JAM parent takes any number of replies, but a reply field
            // cannot name message 0.
            ++tree->answer_zero;
            add_mark(tree, j,
                     ref(area.messages[i].number) +
                         " answers this message too, but no reply link can name message 0",
                     false);
            add_mark(tree, i, "answers " + ref(parent.number) + ", which no reply link can name",
                     false);
            continue;
        }
        ++tree->slots_full;
        bool full_now = count_free_slots(parent.replies) == 0;
        const std::string reply = ref(area.messages[i].number);
        add_mark(tree, j,
                 reply + (full_now ? " answers this message too, but all nine reply slots are taken"
                                   : " answers this message too, but quentor -l gives its free "
                                     "reply slots to replies before it"),
                 false);
        add_mark(tree, i,
                 "answers " + ref(parent.number) +
                     (full_now ? ", which has no free reply slot"
                               : ", whose free reply slots quentor -l gives to replies before it"),
                 false);
    }
    return true;
}

// Children: the messages whose parent a message is, those its slots list
// (JAM: its chain holds) first, in slot (chain) order, then the others in
// index order. `held_at` is empty for a Squish area.
void collect_children(const std::vector<TreeMessage>& messages,
                      const std::vector<uint32_t>& held_at, ThreadTree* tree) {
    struct Child {
        uint32_t parent;
        uint32_t slot;  // the first slot of the parent that lists it; 9 when none
                        // (JAM: its place in the chain; NO_PARENT when none)
        uint32_t message;
        bool operator<(const Child& o) const {
            if (parent != o.parent)
                return parent < o.parent;
            return slot != o.slot ? slot < o.slot : message < o.message;
        }
    };
    std::vector<Child> all;
    for (uint32_t i = 0; i < messages.size(); ++i) {
        uint32_t p = tree->parent[i];
        if (p == NO_PARENT)
            continue;
        uint32_t slot = held_at.empty() ? REPLY_SLOTS : held_at[i];
        for (uint32_t k = 0; k < REPLY_SLOTS && held_at.empty() && messages[i].number != 0; ++k) {
            if (messages[p].replies[k] == messages[i].number) {
                slot = k;
                break;
            }
        }
        all.push_back(Child{p, slot, i});
    }
    std::sort(all.begin(), all.end());
    for (const Child& c : all)
        tree->children[c.parent].push_back(c.message);
}

void mark_reachable(const ThreadTree& tree, uint32_t root, std::vector<bool>* seen) {
    std::vector<uint32_t> stack{root};
    (*seen)[root] = true;
    while (!stack.empty()) {
        uint32_t at = stack.back();
        stack.pop_back();
        for (uint32_t c : tree.children[at]) {
            if (!(*seen)[c]) {
                (*seen)[c] = true;
                stack.push_back(c);
            }
        }
    }
}

// Sets each message's parent and marks the problems of a *.MSG area's links
// (tree_msg.h tells which).
void check_msg_links(const TreeArea& area, ThreadTree* tree) {
    // Numbers are unique and ascending: a message is found by its number
    // through a table of all 16-bit numbers.
    std::vector<uint32_t> at(MSG_NUMBER_MAX + 1, NO_PARENT);
    for (uint32_t i = 0; i < area.messages.size(); ++i)
        at[area.messages[i].number] = i;
    for (uint32_t i = 0; i < area.messages.size(); ++i) {
        const TreeMessage& m = area.messages[i];
        if (m.reply_to != 0) {
            if (at[m.reply_to] == NO_PARENT) {
                tree->marks[i].push_back(
                    TreeMark{"reply " + ref(m.reply_to) + " is not in the area", true});
                ++tree->not_in_area;
            } else {
                tree->parent[i] = at[m.reply_to];
                ++tree->linked;
            }
        }
        uint32_t up = m.reply_first;
        if (up == 0)
            continue;
        if (at[up] == NO_PARENT) {
            tree->marks[i].push_back(TreeMark{"up " + ref(up) + " is not in the area", true});
            ++tree->not_in_area;
        } else if (area.messages[at[up]].reply_to != m.number) {
            uint32_t back = area.messages[at[up]].reply_to;
            tree->marks[i].push_back(TreeMark{"up holds " + ref(up) +
                                                  (back == 0 ? ", which is not linked as a reply"
                                                             : ", whose reply is " + ref(back)),
                                              true});
            ++tree->not_mutual;
        }
    }
}

// Messages that no thread start reaches hang on a loop of reply_to links.
// Each such group is started at a message of its loop.
void start_loops(ThreadTree* tree, std::vector<bool>* seen) {
    const uint32_t count = static_cast<uint32_t>(tree->parent.size());
    std::vector<uint32_t> walk_mark(count, NO_PARENT);
    for (uint32_t i = 0; i < count; ++i) {
        if ((*seen)[i])
            continue;
        uint32_t at = i;
        while (walk_mark[at] != i) {  // climb until a message repeats: it is on the loop
            walk_mark[at] = i;
            at = tree->parent[at];
        }
        tree->roots.push_back(at);
        add_mark(tree, at, "its reply-to links run in a loop back to it", false);
        ++tree->loops;
        mark_reachable(*tree, at, seen);
    }
}

}  // namespace

bool build_thread_tree(const TreeArea& area, ThreadTree* tree) {
    const std::vector<TreeMessage>& messages = area.messages;
    const uint32_t count = static_cast<uint32_t>(messages.size());
    *tree = ThreadTree();
    tree->parent.assign(count, NO_PARENT);
    tree->children.assign(count, {});
    tree->marks.assign(count, {});

    std::vector<uint32_t> held_at;  // JAM only
    if (area.format == TREE_JAM) {
        check_jam_chains(area, tree, &held_at);
        check_jam_replies(area, held_at, tree);
    } else if (area.format == TREE_MSG) {
        check_msg_links(area, tree);
    } else {
        Lookups lookups;
        build_lookups(messages, &lookups);
        mark_duplicates(messages, lookups, tree);
        check_links(messages, lookups, tree);
    }
    if (!check_unlinked(area, tree))
        return false;
    collect_children(messages, held_at, tree);

    std::vector<bool> seen(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        if (tree->parent[i] == NO_PARENT) {
            tree->roots.push_back(i);
            mark_reachable(*tree, i, &seen);
        }
    }
    start_loops(tree, &seen);
    std::sort(tree->roots.begin(), tree->roots.end());
    return true;
}
