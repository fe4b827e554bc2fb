// Loading an area for quentor-tree in whichever format it is: the format
// named by the configuration, by the file name's extension, or, for an
// area of no stated type, the one its files show, as quentor takes it.
#ifndef QUENTOR_TREE_TREE_AREA_H
#define QUENTOR_TREE_TREE_AREA_H

#include <string>

#include "tree/tree_base.h"

// Reads the area whose files are `base` + ".sqi" and ".sqd", or + ".jdx" and
// ".jhr", or the *.MSG directory `base` (a file name that differs only in
// letter case is found too). False, with a message for people in `error`,
// when the base cannot be read, a writer holds its lock, or memory runs out.
bool load_tree_area(const std::string& base, TreeBaseKind kind, TreeArea* area, std::string* error);

#endif
