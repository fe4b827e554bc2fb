// The base type of a configured area.
#ifndef QUENTOR_CONFIG_AREA_TYPES_H
#define QUENTOR_CONFIG_AREA_TYPES_H

#include <stdint.h>

// The message base type of a configured area, as its line and the defaults
// before it state it.
enum AreaBaseType : uint8_t {
    AREA_TYPE_UNSTATED,     // nothing says: run control decides by the area's files
    AREA_TYPE_SQUISH,       // Squish base (.sqd/.sqi)
    AREA_TYPE_JAM,          // JAM base (.jhr/.jdt/.jdx)
    AREA_TYPE_MSG,          // *.MSG directory
    AREA_TYPE_PASSTHROUGH,  // no base at all; the path may be empty
    AREA_TYPE_OTHER,        // Hudson, Ezycom, Synchronet and the like
};

#endif
