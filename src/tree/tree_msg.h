// *.MSG areas in quentor-tree: loading a directory of message files through
// the reader of quentor's *.MSG pass (the checks of the links are in
// thread_tree.cpp, beside those of the other formats).
//
// A *.MSG message names the message it answers (reply) and one reply of its
// own (up; quentor writes the lowest-numbered one, GoldED+ the newest): no
// field lists a second reply. So a message's parent is the message its
// reply names, and the problems are:
//   - not in the area: a reply or an up that is no message of the area;
//   - not mutual: an up that names a message whose reply names another one
//     (or none).
// A reply whose parent's up names another of its replies is no problem.
#ifndef QUENTOR_TREE_TREE_MSG_H
#define QUENTOR_TREE_TREE_MSG_H

#include <string>

#include "tree/tree_base.h"

// Reads the *.MSG area in directory `dir`: the messages that quentor's pass
// takes (the listing's message files less the short ones and the
// high-water message), in number order; reply goes to reply_to, up to
// reply_first. False, with a message for people in `error`, when the
// directory cannot be listed, a message file cannot be read, or memory runs
// out.
bool load_tree_msg_area(const std::string& dir, TreeArea* area, std::string* error);

#endif
