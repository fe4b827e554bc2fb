// The threads of an area as its reply numbers join them, kept so that no link
// closes a circle of reply numbers.
//
// A reader builds a thread by climbing: from a message to the one its
// reply_to names, from there to the next, until it reaches a message whose
// reply_to is 0. Should the numbers lead back to where the climb began, it
// never ends. A reply that linking is about to link has reply_to 0, so the
// climb from it ends at once; the link would make the climb come back to it
// exactly when the parent's climb reaches the reply, that is when the parent
// already stands in the reply's thread.
//
// The threads are sets of records, one per thread, kept by a union-find over
// the records (a parent link per record, finds with path halving). The sets
// are joined by the links the area holds (the records whose reply_to names a
// number of the area) and then by each link linking makes, in link order.
// Records that carry the same number count as one message, since a reader
// that finds a message by its number cannot tell them apart: they start in
// one set. Two records in one set are joined by links in one direction or
// another; in an area whose numbers are all different, a set holds one
// message with reply_to 0 at most, and the climb from every other message of
// the set ends there. A link between two records of one set is left out.
// With numbers used twice this leaves out a link or two that would not close
// a circle: never a link that would.
//
// Number 0 names no message (a reply_to of 0 is no link), so records
// numbered 0 do not share a set by their number, and a link to a record
// numbered 0 sets a reply_to of 0, which joins nothing.
//
// Time: a sort of the numbers and a binary search per existing link (n log n),
// then near-constant work per link.
#ifndef QUENTOR_LINK_REPLY_THREADS_H
#define QUENTOR_LINK_REPLY_THREADS_H

#include <stdint.h>

#include "link/link_record.h"

// Fills `top` (`count` entries) with the threads of the records' reply_to
// numbers. `scratch` holds at least `count` entries; it is free again on
// return.
void reply_threads_build(uint32_t* top, const LinkRecord* records, uint32_t count,
                         uint64_t* scratch);

// Whether records a and b stand in one thread.
bool reply_threads_joined(uint32_t* top, uint32_t a, uint32_t b);

// Joins the threads of records a and b.
void reply_threads_join(uint32_t* top, uint32_t a, uint32_t b);

#endif
