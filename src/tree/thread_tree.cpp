// Threads and link checks for quentor-tree (see thread_tree.h).
#include "tree/thread_tree.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "link/reply_id.h"

namespace {

ReplyId to_reply_id(const TreeId& id) {
    ReplyId r;
    memset(&r, 0, sizeof r);
    memcpy(r.text, id.text.data(), std::min(id.text.size(), sizeof r.text - 1));
    r.serial = id.serial;
    r.address = id.address;
    return r;
}

bool has_free_slot(const TreeMessage& m) {
    for (uint32_t number : m.replies)
        if (number == 0)
            return true;
    return false;
}

bool lists_reply(const TreeMessage& m, uint32_t number) {
    for (uint32_t slot : m.replies)
        if (slot == number)
            return true;
    return false;
}

std::string ref(uint32_t number) {
    return "#" + std::to_string(number);
}

void add_mark(ThreadTree* tree, uint32_t at, std::string text, bool problem) {
    tree->marks[at].push_back(TreeMark{std::move(text), problem});
}

// Checks both ends of every link and sets each message's parent.
void check_links(const std::vector<TreeMessage>& messages,
                 const std::unordered_map<uint32_t, uint32_t>& by_number, ThreadTree* tree) {
    for (uint32_t i = 0; i < messages.size(); ++i) {
        const TreeMessage& m = messages[i];
        if (m.reply_to != 0) {
            auto found = by_number.find(m.reply_to);
            if (found == by_number.end()) {
                add_mark(tree, i, "reply-to " + ref(m.reply_to) + " is not in the area", true);
                ++tree->not_in_area;
            } else {
                tree->parent[i] = found->second;
                ++tree->linked;
                if (!lists_reply(messages[found->second], m.number)) {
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
            auto found = by_number.find(number);
            if (found == by_number.end()) {
                add_mark(tree, i, slot + ", which is not in the area", true);
                ++tree->not_in_area;
                continue;
            }
            uint32_t back = messages[found->second].reply_to;
            if (back != m.number) {
                add_mark(tree, i,
                         slot + (back == 0 ? ", which is not linked as a reply"
                                           : ", whose reply-to is " + ref(back)),
                         true);
                ++tree->not_mutual;
            }
        }
    }
}

// Looks at every unlinked reply: can quentor -l still link it, does its
// message lie outside the area, or are all the slots of its message taken?
void check_unlinked(const std::vector<TreeMessage>& messages, ThreadTree* tree) {
    std::unordered_map<uint32_t, std::vector<uint32_t>> by_serial;
    for (uint32_t j = 0; j < messages.size(); ++j)
        by_serial[messages[j].msgid.serial].push_back(j);
    for (uint32_t i = 0; i < messages.size(); ++i) {
        const TreeMessage& m = messages[i];
        if (m.reply_to != 0 || m.reply.text.empty())
            continue;
        auto bucket = by_serial.find(m.reply.serial);  // equal serials are needed for a match
        const ReplyId reply = to_reply_id(m.reply);
        bool any = false, free = false;
        uint32_t earlier = NO_PARENT, later = NO_PARENT;
        if (bucket != by_serial.end()) {
            for (uint32_t j : bucket->second) {
                if (j == i || !reply_ids_match(to_reply_id(messages[j].msgid), reply))
                    continue;
                any = true;
                if (has_free_slot(messages[j])) {
                    free = true;
                    break;
                }
                if (j < i)
                    earlier = j;  // the bucket is in index order: keeps the nearest
                if (j > i && later == NO_PARENT)
                    later = j;
            }
        }
        if (!any) {
            ++tree->original_missing;
        } else if (free) {
            ++tree->linkable;
        } else {
            // Named after the message quentor looks at first: the nearest earlier one.
            uint32_t full = earlier != NO_PARENT ? earlier : later;
            add_mark(
                tree, full,
                ref(m.number) + " answers this message too, but all nine reply slots are taken",
                true);
            add_mark(tree, i,
                     "answers " + ref(messages[full].number) + ", which has no free reply slot",
                     false);
            ++tree->no_free_slot;
        }
    }
}

// Children: the messages whose parent a message is, those its slots list
// first, in slot order.
void collect_children(const std::vector<TreeMessage>& messages,
                      const std::unordered_map<uint32_t, uint32_t>& by_number, ThreadTree* tree) {
    std::vector<std::vector<uint32_t>> claimants(messages.size());
    for (uint32_t i = 0; i < messages.size(); ++i)
        if (tree->parent[i] != NO_PARENT)
            claimants[tree->parent[i]].push_back(i);
    std::vector<bool> placed(messages.size(), false);
    for (uint32_t p = 0; p < messages.size(); ++p) {
        std::vector<uint32_t>& out = tree->children[p];
        for (uint32_t number : messages[p].replies) {
            auto found = number == 0 ? by_number.end() : by_number.find(number);
            if (found == by_number.end())
                continue;
            uint32_t c = found->second;
            if (tree->parent[c] == p && !placed[c]) {
                placed[c] = true;
                out.push_back(c);
            }
        }
        for (uint32_t c : claimants[p]) {
            if (!placed[c]) {
                placed[c] = true;
                out.push_back(c);
            }
        }
    }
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

void build_thread_tree(const TreeArea& area, ThreadTree* tree) {
    const std::vector<TreeMessage>& messages = area.messages;
    const uint32_t count = static_cast<uint32_t>(messages.size());
    *tree = ThreadTree();
    tree->parent.assign(count, NO_PARENT);
    tree->children.assign(count, {});
    tree->marks.assign(count, {});

    std::unordered_map<uint32_t, uint32_t> by_number;
    for (uint32_t i = 0; i < count; ++i) {
        if (!by_number.emplace(messages[i].number, i).second)
            add_mark(tree, i,
                     "number " + ref(messages[i].number) + " is also used by an earlier message",
                     false);
    }
    check_links(messages, by_number, tree);
    check_unlinked(messages, tree);
    collect_children(messages, by_number, tree);

    std::vector<bool> seen(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        if (tree->parent[i] == NO_PARENT) {
            tree->roots.push_back(i);
            mark_reachable(*tree, i, &seen);
        }
    }
    start_loops(tree, &seen);
    std::sort(tree->roots.begin(), tree->roots.end());
}
