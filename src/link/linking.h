// Linking replies to the messages they answer, over the format-free records
// of one area (link_record.h).
#ifndef QUENTOR_LINK_LINKING_H
#define QUENTOR_LINK_LINKING_H

#include <stdint.h>

#include "link/link_index.h"
#include "link/link_record.h"
#include "link/text_arena.h"

struct LinkCounters {
    uint32_t linked;
    uint32_t fixed;
};

// Links every open reply of the table, in table order, to the nearest record
// whose MSGID matches its REPLY and that can take a reply: earlier records
// nearest first, then later ones. A link sets the reply's reply_to (the
// parent's number) and parent (the parent's position), and takes one of the
// parent's free slots unless the reply's number is 0, which fills no slot.
// Under `fix_all` a reply to "all" (and, when the parent is earlier, to
// "uucp") is marked LINK_READDRESSED. A link is visible at once to the
// replies after it. A reply whose candidate already stands in its thread
// (the candidate's reply_to numbers lead back to it, through the links the
// area holds and those made before it) would close a circle: it stays
// unlinked, takes no slot and is not counted, and no other candidate is
// looked for (reply_threads.h). When `circle_candidates` is given, such a
// reply's entry gets the candidate's position; no other entry is written.
// Every record's `parent` must be NO_RECORD on entry.
// The search goes through `index`, whose memory was reserved for at least
// `count` records (link_index_reserve) together with the records, so that
// linking itself needs no memory and cannot fail.
void link_records(LinkRecord* records, uint32_t count, const TextArena& arena, bool fix_all,
                  LinkIndex* index, LinkCounters* counters, uint32_t* circle_candidates = nullptr);

// Prints the link counters of an area: "%u/%u/%u " (readdressed, linked,
// total) under `fix_all`, else "%u/%u " (linked, total).
void print_link_counters(const LinkCounters& counters, uint32_t total, bool fix_all);

#endif
