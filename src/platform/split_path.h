// Splitting a path by DOS/Windows rules into drive, directory, file name and
// extension: an optional two-character drive ending in ":", "\" and "/" both
// separating directories, the extension being the last "." of the file name
// and everything after it. A leading "\\?\" belongs to no part.
#ifndef QUENTOR_PLATFORM_SPLIT_PATH_H
#define QUENTOR_PLATFORM_SPLIT_PATH_H

#include <stddef.h>

// Each output is a buffer with its size; pass null to leave a part out. When a
// part asked for does not fit its buffer (terminator included), every part
// asked for is set to the empty text and the result is false.
bool split_path(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size,
                char* name, size_t name_size, char* ext, size_t ext_size);

#endif
