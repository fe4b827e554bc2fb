// JAM areas in quentor-tree: loading an area through the reader of
// quentor's JAM pass (the messages are that pass's; the checks of the links
// are in thread_tree.cpp).
#ifndef QUENTOR_TREE_TREE_JAM_H
#define QUENTOR_TREE_TREE_JAM_H

#include <string>

#include "tree/tree_base.h"

// Reads the JAM area whose base name (without extension) is `name`. False,
// with a message for people in `error`, when the base cannot be read, a
// writer holds its lock, or memory runs out.
bool load_tree_jam_area(const std::string& name, TreeArea* area, std::string* error);

#endif
