// Linking replies to the messages they answer, in the record table of one
// area pass.
#ifndef QUENTOR_LINK_LINKING_H
#define QUENTOR_LINK_LINKING_H

#include <stdint.h>

#include "link/text_arena.h"
#include "squish/message_record.h"

struct LinkCounters {
    uint32_t linked;
    uint32_t fixed;
};

// Links every unlinked reply of the table to the nearest message it answers
// that has a free reply slot (earlier messages first, then later ones),
// readdresses replies to "all"/"uucp" under OPT_FIX_ALL, marks both records
// modified and prints the link counters ("%u/%u " or "%u/%u/%u ").
void link_replies(MessageRecord* records, uint32_t count, const TextArena& arena, uint32_t flags);

// The linking itself, without printing. Exposed for tests and benchmarks.
LinkCounters link_records(MessageRecord* records, uint32_t count, const TextArena& arena,
                          uint32_t flags);

#endif
