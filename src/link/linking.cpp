// Linking replies. Records are taken in table order; an open reply (no
// reply_to yet, a non-empty REPLY text) is linked to the nearest earlier
// record whose MSGID matches and that has a free slot, or, when there is
// none, to the nearest later one. A link is visible at once to the replies
// after it. The search goes through the candidate index (link_index.h).
// A candidate that already stands in the reply's thread (reply_threads.h)
// would close a circle of reply numbers: the reply stays unlinked, and no
// other candidate is looked for.
#include "link/linking.h"

#include "link/link_index.h"
#include "link/reply_threads.h"
#include "platform/platform.h"

namespace {

// Links reply i to record j, which has a free slot. True when j has no free
// slot left afterwards.
bool link_pair(LinkRecord* records, uint32_t i, uint32_t j, bool backward, bool fix_all,
               LinkCounters* counters) {
    LinkRecord& reply = records[i];
    LinkRecord& parent = records[j];
    reply.reply_to = parent.message_number;
    reply.parent = j;
    // A reply numbered 0 fills a slot with 0, which leaves it free.
    if (reply.message_number != 0 && parent.free_slots != LINK_SLOTS_UNLIMITED)
        --parent.free_slots;
    if (fix_all) {
        uint8_t names = backward ? (LINK_TO_ALL | LINK_TO_UUCP) : LINK_TO_ALL;
        if (reply.flags & names) {
            reply.flags |= LINK_READDRESSED;
            ++counters->fixed;
        }
    }
    ++counters->linked;
    return parent.free_slots == 0;
}

}  // namespace

void link_records(LinkRecord* records, uint32_t count, const TextArena& arena, bool fix_all,
                  LinkIndex* index, LinkCounters* counters, uint32_t* circle_candidates) {
    *counters = LinkCounters{0, 0};
    link_index_build(index, records, count, arena);
    count = index->count;
    for (uint32_t i = 0; i < count; ++i) {
        if (!link_is_open_reply(records[i]))
            continue;
        bool backward = false;
        uint32_t j = link_index_find(index, i, &backward);
        if (j == NO_RECORD)
            continue;
        // A reply_to of 0 names no message: a link to a record numbered 0
        // closes no circle and joins no thread.
        const bool numbered = records[j].message_number != 0;
        if (numbered && reply_threads_joined(index->thread_top, i, j)) {
            if (circle_candidates != nullptr)
                circle_candidates[i] = j;
            continue;
        }
        if (link_pair(records, i, j, backward, fix_all, counters))
            link_index_mark_full(index, j);
        if (numbered)
            reply_threads_join(index->thread_top, i, j);
    }
}

void print_link_counters(const LinkCounters& counters, uint32_t total, bool fix_all) {
    if (fix_all)
        console_print("%u/%u/%u ", counters.fixed, counters.linked, total);
    else
        console_print("%u/%u ", counters.linked, total);
}
