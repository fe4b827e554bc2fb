// What the line layers of the configuration reader hand up to the loader:
// each prepared line, and each include line's file name, through a sink of
// the loader's functions; and why a layer stopped.
#ifndef QUENTOR_CONFIG_CONFIG_LINES_H
#define QUENTOR_CONFIG_CONFIG_LINES_H

#include <stdint.h>

// The functions a line layer hands its results to. Each returns false to
// stop the reading of the text.
struct LineSink {
    void* context;
    // A line the layer does not handle itself: an area line, or a line the
    // area-line reader drops.
    bool (*line)(void* context, const char* line);
    // An include line naming the file `name` (zero-terminated; it stands in
    // a buffer the layer reuses for the included file's lines).
    bool (*include)(void* context, const char* name);
};

enum LinesResult : uint8_t {
    LINES_DONE,       // the whole text was read
    LINES_STOPPED,    // a function of the sink stopped it
    LINES_NO_MEMORY,  // memory ran out in the layer
    LINES_TOO_LARGE,  // the expanded text would pass its bound
};

#endif
