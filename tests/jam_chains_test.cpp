// Applying links to JAM reply chains: appends in link order, replies that
// already stand in the chain, chains that leave the area, loop, run into
// another parent's chain or hold the parent itself, replies taken out of a
// foreign chain, and the message numbered 0. After every case no chain may
// loop or name a number that is no message.
#include "jam/jam_chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jam/jam_records.h"

namespace {

struct F {
    uint32_t to, first, next;
    bool operator==(const F& o) const { return to == o.to && first == o.first && next == o.next; }
};

struct ChainCase {
    const char* what;
    uint32_t base;                // number of record 0
    std::vector<F> before;        // per message, numbered base + position
    std::vector<uint32_t> links;  // per message: position of its parent, or NO_RECORD
    std::vector<F> after;
};

constexpr uint32_t N = NO_RECORD;

std::vector<F> run_case(const ChainCase& c) {
    uint32_t count = static_cast<uint32_t>(c.before.size());
    std::vector<uint32_t[3]> fields(count);
    std::vector<LinkRecord> links(count);
    std::vector<uint32_t> message_at(count);
    for (uint32_t i = 0; i < count; ++i) {
        fields[i][JAM_REPLY_TO] = c.before[i].to;
        fields[i][JAM_REPLY_FIRST] = c.before[i].first;
        fields[i][JAM_REPLY_NEXT] = c.before[i].next;
        links[i] = LinkRecord();
        links[i].message_number = c.base + i;
        links[i].parent = c.links[i];
        message_at[i] = i;
    }
    std::vector<uint32_t> claim(count), pred(count), tail(count);
    std::vector<uint64_t> cut((count + 63) / 64 + 1);
    JamChainState state = {claim.data(), pred.data(), tail.data(), cut.data()};
    JamNumbers numbers = {c.base, count, message_at.data()};
    apply_jam_links(fields.data(), links.data(), count, numbers, &state);
    std::vector<F> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back({fields[i][0], fields[i][1], fields[i][2]});
    return out;
}

std::string show(const std::vector<F>& v) {
    std::string s;
    for (const F& f : v)
        s += "(" + std::to_string(f.to) + "," + std::to_string(f.first) + "," +
             std::to_string(f.next) + ")";
    return s;
}

// Every chain of a parent that got a link ends within the area's size and
// names only messages, each at most once.
void expect_chains_end(const ChainCase& c, const std::vector<F>& after) {
    uint32_t count = static_cast<uint32_t>(after.size());
    for (uint32_t j = 0; j < count; ++j) {
        bool parent = false;
        for (uint32_t p : c.links)
            parent = parent || p == j;
        if (!parent)
            continue;
        std::vector<bool> seen(count, false);
        uint32_t number = after[j].first;
        for (uint32_t steps = 0; number != 0; ++steps) {
            ASSERT_LT(steps, count) << "chain of " << j << " loops";
            ASSERT_TRUE(number >= c.base && number - c.base < count)
                << "chain of " << j << " names " << number;
            uint32_t m = number - c.base;
            ASSERT_FALSE(seen[m]) << "chain of " << j << " holds " << number << " twice";
            seen[m] = true;
            number = after[m].next;
        }
    }
}

TEST(JamChains, LinksAreAppliedToChains) {
    const std::vector<ChainCase> cases = {
        {"three replies in link order, stale next values cleared",
         1,
         {{0, 0, 0}, {0, 0, 77}, {0, 0, 0}, {0, 0, 88}},
         {N, 0, 0, 0},
         {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 0, 0}}},
        {"appended behind an existing chain",
         10,
         {{0, 12, 0}, {0, 0, 0}, {10, 0, 0}},
         {N, 0, N},
         {{0, 12, 0}, {10, 0, 0}, {10, 0, 11}}},
        {"the reply already stands in the chain",
         10,
         {{0, 12, 0}, {0, 0, 0}, {0, 0, 11}},
         {N, N, 0},
         {{0, 12, 0}, {0, 0, 0}, {10, 0, 11}}},
        {"a chain leaving the area is cut behind its last good sibling",
         1,
         {{0, 2, 0}, {1, 0, 999}, {0, 0, 0}},
         {N, N, 0},
         {{0, 2, 0}, {1, 0, 3}, {1, 0, 0}}},
        {"a first reply that is no message",
         1,
         {{0, 999, 0}, {0, 0, 0}},
         {N, 0},
         {{0, 2, 0}, {1, 0, 0}}},
        {"a loop is cut behind its last good sibling",
         1,
         {{0, 2, 0}, {1, 0, 3}, {1, 0, 2}, {0, 0, 0}},
         {N, N, N, 0},
         {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 0, 0}}},
        {"a reply in a looping chain: the loop is cut",
         1,
         {{0, 2, 0}, {0, 0, 3}, {1, 0, 2}},
         {N, 0, N},
         {{0, 2, 0}, {1, 0, 3}, {1, 0, 0}}},
        {"a chain holding its parent is cut there",
         1,
         {{0, 1, 0}, {0, 0, 0}},
         {N, 0},
         {{0, 2, 0}, {1, 0, 0}}},
        {"a chain running into another parent's chain is cut where they meet",
         1,
         {{0, 3, 0}, {0, 4, 0}, {1, 0, 4}, {2, 0, 0}, {0, 0, 0}},
         {N, N, N, N, 1},
         {{0, 3, 0}, {0, 5, 0}, {1, 0, 4}, {2, 0, 0}, {2, 0, 0}}},
        {"a reply standing in another parent's chain is taken out of it",
         1,
         {{0, 3, 0}, {0, 0, 0}, {0, 0, 4}, {1, 0, 5}, {1, 0, 0}},
         {N, N, 1, N, N},
         {{0, 4, 0}, {0, 3, 0}, {2, 0, 0}, {1, 0, 5}, {1, 0, 0}}},
        {"taking a reply out of a chain that leaves the area cuts that chain",
         1,
         {{0, 2, 0}, {0, 0, 3}, {0, 0, 999}, {0, 0, 0}},
         {N, 3, N, N},
         {{0, 3, 0}, {4, 0, 0}, {0, 0, 0}, {0, 2, 0}}},
        {"a reply that is the last of another parent's chain",
         1,
         {{0, 2, 0}, {1, 0, 3}, {1, 0, 0}, {0, 0, 0}},
         {N, N, 3, N},
         {{0, 2, 0}, {1, 0, 0}, {4, 0, 0}, {0, 3, 0}}},
        {"a reply numbered 0 gets its reply_to only",
         0,
         {{0, 0, 5}, {0, 0, 0}, {0, 0, 0}},
         {1, N, 1},
         {{1, 0, 5}, {0, 2, 0}, {1, 0, 0}}},
        {"a parent of several chains' replies, in link order, with many parents",
         1,
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {N, N, 0, 1, 0, 1},
         {{0, 3, 0}, {0, 4, 0}, {1, 0, 5}, {2, 0, 6}, {1, 0, 0}, {2, 0, 0}}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<F> after = run_case(c);
        EXPECT_TRUE(after == c.after) << show(after) << " instead of " << show(c.after);
        expect_chains_end(c, after);
    }
}

// A long chain that runs into itself far down, and thousands of parents
// whose chains all run into one long chain: each is walked once, and every
// chain that got a link ends.
TEST(JamChains, DamagedChainsAreWalkedOnce) {
    const uint32_t n = 20000;
    ChainCase c{"", 1, std::vector<F>(n, {0, 0, 0}), std::vector<uint32_t>(n, N), {}};
    // Messages 10000.. form one chain under parent 0, whose last one points
    // back into the middle; parents 1..9999 all name its first member.
    c.before[0].first = 10001;
    for (uint32_t m = 10000; m + 1 < n; ++m)
        c.before[m].next = m + 2;
    c.before[n - 1].next = 15001;
    for (uint32_t p = 1; p < 10000; ++p) {
        c.before[p].first = 10001;
        c.links[p] = p - 1;  // each of them is also a reply to the one before
    }
    std::vector<F> after = run_case(c);
    expect_chains_end(c, after);
    // The loop was cut at its end, where parent 0's reply (message 2) went.
    EXPECT_EQ(after[n - 1].next, 2u);
    EXPECT_EQ(after[1].next, 0u);
    // The other parents' chains were cut where they ran into it.
    EXPECT_EQ(after[1].first, 3u);
    EXPECT_EQ(after[2].next, 0u);
}

}  // namespace
