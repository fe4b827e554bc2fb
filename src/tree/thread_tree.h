// The threads of an area as quentor's links describe them, and what is
// wrong with those links.
//
// A message's parent is the message that its reply_to names. The children
// of a message are the messages whose reply_to names it: first those that
// its reply slots list, in slot order, then any others in index order. Each
// link is checked from both ends:
//   - not mutual: a reply_to whose message does not list the reply in a
//     slot, or a slot whose message does not name this one in its reply_to;
//   - not in the area: a reply_to or slot number that no message carries;
//   - no free slot: an unlinked reply whose REPLY matches the MSGID of
//     messages in the area (compared as quentor compares them), every one of
//     which has all nine slots taken.
// These three are problems. Unlinked replies that quentor -l could still link,
// replies to messages that are not in the area, loops of mutual links and
// message numbers used twice are reported too, but are no problems.
#ifndef QUENTOR_TREE_THREAD_TREE_H
#define QUENTOR_TREE_THREAD_TREE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tree/tree_base.h"

constexpr uint32_t NO_PARENT = 0xFFFFFFFFu;

struct TreeMark {
    std::string text;
    bool problem;  // counts against consistency; otherwise a note
};

struct ThreadTree {
    std::vector<uint32_t> parent;                 // per message: index, or NO_PARENT
    std::vector<std::vector<uint32_t>> children;  // per message, in print order
    std::vector<std::vector<TreeMark>> marks;     // per message
    std::vector<uint32_t> roots;                  // thread starts, index order
    uint32_t linked = 0;      // messages whose reply_to names a message of the area
    uint32_t not_mutual = 0;  // problems of each kind
    uint32_t not_in_area = 0;
    uint32_t no_free_slot = 0;
    uint32_t linkable = 0;          // unlinked replies with a match that has a free slot
    uint32_t original_missing = 0;  // unlinked replies whose REPLY matches no MSGID
    uint32_t loops = 0;

    uint32_t problems() const { return not_mutual + not_in_area + no_free_slot; }
};

// Builds the threads of `area` and checks its links.
void build_thread_tree(const TreeArea& area, ThreadTree* tree);

#endif
