// Finding an area of quentor-tree by its tag in a configuration file, with
// quentor's own configuration reader and tag selection: the tag selects an
// area exactly as the mask name of quentor -c<config> <mask> does.
#ifndef QUENTOR_TREE_TREE_CONFIG_H
#define QUENTOR_TREE_TREE_CONFIG_H

#include <string>

struct ConfiguredArea {
    std::string tag;
    std::string path;  // the configured path: the base name of its files
};

// Reads the configuration file `config_name` and finds the one area whose
// tag `tag` selects. False, with a message for people in `error`, when the
// file cannot be read, the tag selects no area or several, or the area is
// not kept in a Squish base.
bool find_configured_area(const char* config_name, const char* tag, ConfiguredArea* area,
                          std::string* error);

#endif
