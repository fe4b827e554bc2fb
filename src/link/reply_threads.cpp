#include "link/reply_threads.h"

#include <algorithm>

namespace {

// The representative of record m's set, halving the path on the way.
uint32_t find_top(uint32_t* top, uint32_t m) {
    while (top[m] != m) {
        top[m] = top[top[m]];
        m = top[m];
    }
    return m;
}

inline uint32_t entry_number(uint64_t entry) {
    return static_cast<uint32_t>(entry >> 32);
}

inline uint32_t entry_record(uint64_t entry) {
    return static_cast<uint32_t>(entry);
}

}  // namespace

void reply_threads_build(uint32_t* top, const LinkRecord* records, uint32_t count,
                         uint64_t* scratch) {
    // The records by number (number in the high half, position in the low).
    uint32_t numbered = 0;
    for (uint32_t m = 0; m < count; ++m) {
        top[m] = m;
        if (records[m].message_number != 0)
            scratch[numbered++] = uint64_t{records[m].message_number} << 32 | m;
    }
    // (Numbers mostly rise with the table already: then there is nothing to
    // sort.)
    if (!std::is_sorted(scratch, scratch + numbered))
        std::sort(scratch, scratch + numbered);
    // Records of one number are one message.
    for (uint32_t k = 1; k < numbered; ++k)
        if (entry_number(scratch[k]) == entry_number(scratch[k - 1]))
            top[entry_record(scratch[k])] = entry_record(scratch[k - 1]);
    // The links the area holds. A link whose ends already share a set closes
    // a circle that was there before; it joins nothing.
    for (uint32_t m = 0; m < count; ++m) {
        uint32_t number = records[m].reply_to;
        if (number == 0)
            continue;
        const uint64_t probe = uint64_t{number} << 32;
        const uint64_t* at = std::lower_bound(scratch, scratch + numbered, probe);
        if (at == scratch + numbered || entry_number(*at) != number)
            continue;
        reply_threads_join(top, m, entry_record(*at));
    }
}

bool reply_threads_joined(uint32_t* top, uint32_t a, uint32_t b) {
    return find_top(top, a) == find_top(top, b);
}

void reply_threads_join(uint32_t* top, uint32_t a, uint32_t b) {
    uint32_t ta = find_top(top, a);
    uint32_t tb = find_top(top, b);
    if (ta != tb)
        top[ta] = tb;
}
