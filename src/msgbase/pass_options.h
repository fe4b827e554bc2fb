// What an area pass is asked to do. The run control turns its option bits
// into these; the passes of every base format read them.
#ifndef QUENTOR_MSGBASE_PASS_OPTIONS_H
#define QUENTOR_MSGBASE_PASS_OPTIONS_H

#include <stdint.h>

typedef uint32_t PassFlags;

constexpr PassFlags PASS_RESET = 0x1;    // clear every reply link while loading
constexpr PassFlags PASS_LINK = 0x2;     // parse identifiers and link replies
constexpr PassFlags PASS_FIX_ALL = 0x4;  // readdress linked replies to "All"

#endif
