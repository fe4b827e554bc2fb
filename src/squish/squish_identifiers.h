// The MSGID and REPLY identifiers of a Squish message, read from its control
// information and header as the area pass reads them. quentor-tree reads
// them the same way, so that what it counts is what the pass links.
#ifndef QUENTOR_SQUISH_SQUISH_IDENTIFIERS_H
#define QUENTOR_SQUISH_SQUISH_IDENTIFIERS_H

#include <stddef.h>
#include <stdint.h>

#include "link/link_record.h"
#include "link/text_arena.h"

// The first "\x01MSGID:" and the first "\x01REPLY:" of the control text
// (`length` bytes), in one pass over its 0x01 bytes; null for a keyword that
// does not occur.
void find_keywords(const char* text, size_t length, const char** msgid, const char** reply);

// Fills the msgid and reply keys of `record` from the control text (`length`
// bytes, zero-terminated behind them) and the 238-byte message header: the
// first MSGID line, with the header's whole origin address when the line
// gives no net (or there is none), and the first REPLY line. A message
// without a REPLY line keeps an empty reply key. False when the arena cannot
// grow.
bool parse_squish_identifiers(const char* control, size_t length, const uint8_t* header,
                              TextArena* arena, LinkRecord* record);

#endif
