// The threads of an area as quentor's links describe them, and what is
// wrong with those links.
//
// A message's parent is a message that its reply_to names: of several
// messages with that number, the one whose reply slots list it, else the
// first. The children of a message are the messages whose parent it is:
// first those that its reply slots list, in slot order, then the others in
// index order. Each link is checked from both ends:
//   - not mutual: a reply_to that no message of that number lists in a reply
//     slot, or a slot whose number no message carries with a reply_to that
//     names this message (a reply_to of 0 names no message, not even one
//     numbered 0);
//   - not in the area: a reply_to or slot number that no message carries;
//   - listed twice: a slot that repeats the number of an earlier slot.
// These three are problems. The rest are notes: the unlinked replies that
// quentor -l links (found by running quentor's own linking over the
// records it would make), the unlinked replies that quentor -l leaves out
// because their link would close a loop of reply_to links (the message they
// answer already descends from them), the unlinked replies that find no free reply slot
// because every message they answer already has nine replies, replies to
// messages that are not in the area, loops of links, and message numbers
// used twice.
//
// In a JAM area a parent does not list its replies: it names the first
// (reply_first), each reply the next one (reply_next), and the chain ends at
// 0. The children of a message are those of its chain whose reply_to names
// it, in chain order, then the other messages whose reply_to names it, in
// index order. Each chain is walked once, at most one step per message of
// the area in all, and stops where it leaves the area, loops, or runs into
// a chain walked before. The problems are:
//   - not mutual: a chain that holds a message whose reply_to names another
//     message (or none), a chain that runs into another one, and a reply_to
//     whose message's chain does not hold the reply;
//   - not in the area: a reply_to, or a number in a chain, that is no
//     message of the area;
//   - a chain that loops: it comes back to its parent or to a reply it held
//     before.
// A message numbered 0 cannot stand in a chain (0 ends it): its reply_to
// alone links it, and a reply that answers it cannot be linked.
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
    uint32_t linkable = 0;          // unlinked replies that quentor -l links
    uint32_t slots_full = 0;        // unlinked replies whose every match has nine replies
    uint32_t original_missing = 0;  // unlinked replies whose REPLY matches no MSGID
    uint32_t circles = 0;           // unlinked replies whose link would close a loop
    uint32_t loops = 0;
    uint32_t chain_loops = 0;   // JAM: reply chains that loop (a problem)
    uint32_t answer_zero = 0;   // JAM: unlinked replies that answer message 0
    uint32_t listed_twice = 0;  // Squish: slots that repeat an earlier slot (a problem)

    uint32_t problems() const { return not_mutual + not_in_area + chain_loops + listed_twice; }
};

// Builds the threads of `area` and checks its links. False when memory for
// quentor's linking cannot be had.
bool build_thread_tree(const TreeArea& area, ThreadTree* tree);

#endif
