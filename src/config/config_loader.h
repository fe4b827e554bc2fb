// Loading the area configuration from its files: the main file named by -c
// and every file it includes.
#ifndef QUENTOR_CONFIG_CONFIG_LOADER_H
#define QUENTOR_CONFIG_CONFIG_LOADER_H

#include <stddef.h>

#include "config/area_config.h"

// Room for the name of a file that could not be read.
constexpr size_t CONFIG_NAME_MAX = 4096;

// Reads the configuration file `path` and, at each include line, the file it
// names, and appends the areas of all of them to the list at *head, in
// reading order. Each file is read whole before its lines are read. Include
// names are taken as the program that owns the file takes them: in a
// fidoconfig from the current directory, otherwise from the directory of the
// including file. Includes nest up to 16 levels below the main file.
//
// True when every file was read. False when one could not be opened or read
// whole, was included while it was already being read, lies deeper than 16
// levels, or memory ran out while it was read: `failed_name` (capacity
// `failed_name_size`) then names that file as it was opened, and the list
// holds the areas read before (the caller frees them). Prints nothing.
bool load_area_config(const char* path, AreaEntry** head, char* failed_name,
                      size_t failed_name_size);

#endif
