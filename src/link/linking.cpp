// Linking replies. Records are taken in index order; a reply (a record with
// no reply_to yet and a non-empty REPLY text) is linked to the nearest earlier
// record whose MSGID matches and that has a free slot, or, when there is none,
// to the nearest later one. A link is visible at once to the replies after it.
//
// The search goes through the candidate index (link_index.h). When the index
// cannot be built for want of memory, the same search is done by scanning
// outward from the reply, record by record; the results are the same.
#include "link/linking.h"

#include "link/link_index.h"
#include "main/option_flags.h"
#include "platform/platform.h"

namespace {

inline bool is_reply(const MessageRecord& r) {
    return r.reply_to == 0 && r.reply.text_length > 0;
}

uint32_t scan_for_candidate(const MessageRecord* records, uint32_t count, const TextArena& arena,
                            uint32_t i, bool* backward) {
    const ReplyKey& reply = records[i].reply;
    for (uint32_t j = i; j-- > 0;) {
        if (record_has_free_slot(records[j]) && reply_keys_match(records[j].msgid, reply, arena)) {
            *backward = true;
            return j;
        }
    }
    for (uint32_t j = i + 1; j < count; ++j) {
        if (record_has_free_slot(records[j]) && reply_keys_match(records[j].msgid, reply, arena)) {
            *backward = false;
            return j;
        }
    }
    return NO_RECORD;
}

// Links reply i to record j, which has a free slot. True when j has no free
// slot left afterwards.
bool link_pair(MessageRecord* records, uint32_t i, uint32_t j, bool backward, uint32_t flags,
               LinkCounters* counters) {
    MessageRecord& reply = records[i];
    MessageRecord& parent = records[j];
    int slot = 0;
    while (parent.replies[slot] != 0)
        ++slot;
    reply.reply_to = parent.message_number;
    parent.replies[slot] = reply.message_number;
    if (flags & OPT_FIX_ALL) {
        uint8_t names = backward ? (RECORD_TO_ALL | RECORD_TO_UUCP) : RECORD_TO_ALL;
        if (reply.flags & names) {
            reply.flags |= RECORD_READDRESSED;
            reply.readdress_from = j;
            ++counters->fixed;
        }
    }
    ++counters->linked;
    reply.flags |= RECORD_MODIFIED;
    parent.flags |= RECORD_MODIFIED;
    // The reply's own number may be 0, which leaves the slot free.
    return !record_has_free_slot(parent);
}

}  // namespace

LinkCounters link_records(MessageRecord* records, uint32_t count, const TextArena& arena,
                          uint32_t flags) {
    LinkCounters counters = {0, 0};
    LinkIndex index;
    bool indexed = link_index_build(&index, records, count, arena);
    for (uint32_t i = 0; i < count; ++i) {
        if (!is_reply(records[i]))
            continue;
        bool backward = false;
        uint32_t j = indexed ? link_index_find(&index, i, &backward)
                             : scan_for_candidate(records, count, arena, i, &backward);
        if (j == NO_RECORD)
            continue;
        if (link_pair(records, i, j, backward, flags, &counters) && indexed)
            link_index_mark_full(&index, j);
    }
    if (indexed)
        link_index_free(&index);
    return counters;
}

void link_replies(MessageRecord* records, uint32_t count, const TextArena& arena, uint32_t flags) {
    LinkCounters counters = link_records(records, count, arena, flags);
    if (flags & OPT_FIX_ALL)
        console_print("%u/%u/%u ", counters.fixed, counters.linked, count);
    else
        console_print("%u/%u ", counters.linked, count);
}
