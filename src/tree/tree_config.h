// Finding an area of quentor-tree by its tag in a configuration file, with
// quentor's own configuration loader and tag selection: the files are read
// as quentor -c<config> reads them (include lines followed, base types from
// the lines and the defaults before them), and the tag selects an area
// exactly as the mask name of quentor -c<config> <mask> does.
#ifndef QUENTOR_TREE_TREE_CONFIG_H
#define QUENTOR_TREE_TREE_CONFIG_H

#include <string>

#include "tree/tree_base.h"

struct ConfiguredArea {
    std::string tag;
    std::string path;   // the configured path: the base name of its files
    TreeBaseKind kind;  // Squish, JAM, or unstated (found as quentor finds it)
};

// Reads the configuration file `config_name` (and the files it includes)
// and finds the one area whose tag `tag` selects. False, with a message for
// people in `error`, when a file cannot be read, the tag selects no area or
// several, or the area is kept neither in a Squish nor in a JAM base.
bool find_configured_area(const char* config_name, const char* tag, ConfiguredArea* area,
                          std::string* error);

#endif
