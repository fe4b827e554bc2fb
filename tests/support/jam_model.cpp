/*
 * Rebuilds the message table of a JAM base from its raw bytes and judges a pass by comparing the
 * .jhr before and after it. The table always comes from the bytes before the pass, so a pass
 * cannot change which messages it is measured against. Each message's header offset then leads to
 * its reply fields in either buffer. The checks run from coarse to fine: length, bytes touched,
 * mod_counter, numbers written, chains, circles. The first rule broken ends the check with its
 * description.
 */
#include "support/jam_model.h"

#include <string.h>

#include <algorithm>
#include <map>

#include "jam/jam_records.h"

// An empty .jdx still gives a readable area, only without messages. A record that fails a test is
// skipped but keeps its place in the count, so later messages keep their numbers.
JamModelArea read_jam_model(const std::vector<uint8_t>& jdx, const std::vector<uint8_t>& jhr) {
    JamModelArea a;
    if (jdx.size() % JAM_INDEX_RECORD_SIZE != 0 || jhr.size() < JAM_BASE_HEADER_SIZE ||
        memcmp(jhr.data(), JAM_SIGNATURE, 4) != 0)
        return a;
    a.readable = true;
    a.base_number = load_u32(jhr.data() + JAM_BASE_NUMBER);
    std::vector<JamModelMessage> candidates;
    for (uint32_t k = 0; k < jdx.size() / JAM_INDEX_RECORD_SIZE; ++k) {
        uint32_t off = load_u32(jdx.data() + size_t{k} * 8 + 4);
        // The sums are made in 64 bits so that large values cannot wrap past the tests. With base
        // number 0xFFFFFFFF, record 0 still gets a number and record 1 is left out.
        if (off == JAM_NO_HEADER || off < JAM_BASE_HEADER_SIZE ||
            uint64_t{off} + JAM_HEADER_SIZE > jhr.size() ||
            uint64_t{a.base_number} + k > 0xFFFFFFFFu)
            continue;
        const uint8_t* h = jhr.data() + off;
        if (memcmp(h, JAM_SIGNATURE, 4) != 0 ||
            (load_u32(h + JAM_HEADER_ATTRIBUTE) & JAM_ATTRIBUTE_DELETED))
            continue;
        candidates.push_back({k, a.base_number + k, off});
    }
    // Messages whose 76 fixed bytes overlap are no messages.
    std::vector<size_t> order(candidates.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Positions are sorted instead of the candidates, which must stay in .jdx order for the
    // result.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return candidates[x].header_offset < candidates[y].header_offset;
    });
    std::vector<bool> drop(candidates.size(), false);
    // Looking at neighbours is enough, since a header that overlaps any other also overlaps the
    // nearest one. Offsets 1024, 1084 and 1150 lie 60 and 66 apart, so all three go; two records
    // with the same offset differ by 0 and both go.
    for (size_t k = 1; k < order.size(); ++k)
        if (candidates[order[k]].header_offset - candidates[order[k - 1]].header_offset <
            JAM_HEADER_SIZE)
            drop[order[k]] = drop[order[k - 1]] = true;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (!drop[i])
            a.messages.push_back(candidates[i]);
    return a;
}

namespace {

// Here f is JAM_REPLY_TO, JAM_REPLY_FIRST or JAM_REPLY_NEXT, counted in 4-byte steps. Nothing is
// bounds-checked, so the offset must come from read_jam_model and the buffer be as long as the one
// it read.
uint32_t field(const std::vector<uint8_t>& jhr, uint32_t header_offset, int f) {
    return load_u32(jhr.data() + header_offset + JAM_HEADER_REPLY_TO + 4 * f);
}

}  // namespace

std::vector<int> jam_parents(const JamModelArea& area, const std::vector<uint8_t>& jhr) {
    std::map<uint32_t, int> by_number;
    for (size_t i = 0; i < area.messages.size(); ++i)
        by_number[area.messages[i].number] = static_cast<int>(i);
    std::vector<int> parents;
    for (const JamModelMessage& m : area.messages) {
        auto it = by_number.find(field(jhr, m.header_offset, JAM_REPLY_TO));
        // Zero means no link even when base number 0 gives the first record the number 0, so
        // finding it in the map is not enough.
        parents.push_back(it == by_number.end() || field(jhr, m.header_offset, JAM_REPLY_TO) == 0
                              ? -1
                              : it->second);
    }
    return parents;
}

std::string check_jam_result(const std::vector<uint8_t>& jdx, const std::vector<uint8_t>& before,
                             const std::vector<uint8_t>& after, bool complete) {
    // Comes first because the later steps index both buffers with the same positions.
    if (after.size() != before.size())
        return "the .jhr changed its length";
    JamModelArea area = read_jam_model(jdx, before);
    if (!area.readable)
        return before == after ? "" : "an unreadable base was written";
    // Marks the bytes a pass may change; any other difference is a failure.
    std::vector<bool> may(before.size(), false);
    for (size_t i = 0; i < 4; ++i)
        may[JAM_BASE_MOD_COUNTER + i] = true;
    std::map<uint32_t, size_t> by_number;
    for (size_t i = 0; i < area.messages.size(); ++i) {
        by_number[area.messages[i].number] = i;
        for (size_t b = 0; b < JAM_REPLY_FIELDS_SIZE; ++b)
            may[area.messages[i].header_offset + JAM_HEADER_REPLY_TO + b] = true;
    }
    bool headers_changed = false;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i])
            continue;
        if (!may[i])
            return "byte " + std::to_string(i) + " changed, which is no reply field of a message";
        // Message headers start behind the base header, so an allowed change below this limit can
        // only be in mod_counter.
        if (i >= JAM_BASE_HEADER_SIZE)
            headers_changed = true;
    }
    uint32_t counter_before = load_u32(before.data() + JAM_BASE_MOD_COUNTER);
    uint32_t counter_after = load_u32(after.data() + JAM_BASE_MOD_COUNTER);
    // mod_counter is stored after the headers: a pass cut short may have
    // changed headers without counting yet, never counted without them.
    if (complete && headers_changed && counter_after != counter_before + 1)
        return "headers changed but mod_counter went from " + std::to_string(counter_before) +
               " to " + std::to_string(counter_after);
    // After a failure the counter may be unchanged, or one up if some header changed.
    if (!complete && counter_after != counter_before &&
        (!headers_changed || counter_after != counter_before + 1))
        return "mod_counter went from " + std::to_string(counter_before) + " to " +
               std::to_string(counter_after) + " in a pass cut short";
    if (complete && !headers_changed && counter_after != counter_before)
        return "mod_counter changed although no header did";

    const size_t n = area.messages.size();
    std::vector<bool> chain_written(n, false);
    // Holds only links whose reply_to changed in this pass; links that were there before are not
    // held against it.
    std::vector<int> linked_to(n, -1);
    for (size_t i = 0; i < n; ++i) {
        uint32_t off = area.messages[i].header_offset;
        for (int f = 0; f < 3; ++f) {
            uint32_t was = field(before, off, f), now = field(after, off, f);
            if (was == now)
                continue;
            // Writing 0 is allowed, as it clears a link.
            if (now != 0 && by_number.count(now) == 0)
                return "message " + std::to_string(area.messages[i].number) + " got the number " +
                       std::to_string(now) + ", which is no message of the area";
            if (f == JAM_REPLY_FIRST)
                chain_written[i] = true;
            if (f == JAM_REPLY_TO && now != 0)
                linked_to[i] = static_cast<int>(by_number[now]);
        }
    }
    // The parent of every reply linked in this pass had its chain written to.
    for (size_t i = 0; i < n; ++i)
        if (linked_to[i] >= 0)
            chain_written[linked_to[i]] = true;
    for (size_t j = 0; j < n; ++j) {
        if (!chain_written[j])
            continue;
        // Each round marks a new message or returns, so even a looping chain ends within n rounds.
        std::vector<bool> seen(n, false);
        uint32_t number = field(after, area.messages[j].header_offset, JAM_REPLY_FIRST);
        for (size_t steps = 0; number != 0; ++steps) {
            auto it = by_number.find(number);
            if (it == by_number.end())
                return "the chain of message " + std::to_string(area.messages[j].number) +
                       " names " + std::to_string(number) + ", which is no message";
            if (seen[it->second])
                return "the chain of message " + std::to_string(area.messages[j].number) +
                       " loops at " + std::to_string(number);
            seen[it->second] = true;
            number = field(after, area.messages[it->second].header_offset, JAM_REPLY_NEXT);
        }
        // A pass cut short may have stored a reply_to without the chain link that leads to the
        // reply, so membership is checked only after a complete one.
        if (!complete)
            continue;
        // A message numbered 0 cannot be named in a chain, where 0 marks the end.
        for (size_t i = 0; i < n; ++i)
            if (linked_to[i] == static_cast<int>(j) && area.messages[i].number != 0 && !seen[i])
                return "reply " + std::to_string(area.messages[i].number) +
                       " is not in the chain of its parent " +
                       std::to_string(area.messages[j].number);
    }
    // No reply linked in this pass climbs its reply_to numbers back to itself.
    for (size_t i = 0; i < n; ++i) {
        if (linked_to[i] < 0)
            continue;
        size_t at = i;
        // The limit stops a climb that enters a circle without i in it: 1 to 2 to 3 and back to 2
        // never returns to 1. Such a circle is reported from a member that this pass linked.
        for (size_t steps = 0; steps <= n; ++steps) {
            uint32_t up = field(after, area.messages[at].header_offset, JAM_REPLY_TO);
            auto it = by_number.find(up);
            if (up == 0 || it == by_number.end())
                break;
            at = it->second;
            if (at == i)
                return "reply " + std::to_string(area.messages[i].number) +
                       " was linked into a circle of reply_to numbers";
        }
    }
    return "";
}
