// The same messages as a Squish area and as a JAM area: random areas and
// the real area in the fixtures folder, each written in both formats (the
// JAM copy through the test writer's conversion of the Squish control
// information), linked by one run, must give every reply the same parent.
// Random areas in which some message would get nine replies are left out:
// there a Squish parent runs out of slots while a JAM parent never does.
// Neither format makes a link that would close a circle of reply_to numbers
// (two messages answering each other): the Squish results are checked for
// such links, and must have none.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/jam_model.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
typedef std::vector<uint8_t> Bytes;

// Parent positions after a Squish run, -1 for none.
std::vector<int> squish_parents(const Bytes& sqi, const Bytes& sqd, bool* full_slots) {
    std::map<uint32_t, int> by_number;
    std::vector<uint32_t> frames;
    for (size_t e = 0; e + INDEX_ENTRY_SIZE <= sqi.size(); e += INDEX_ENTRY_SIZE) {
        IndexEntry entry = load_index_entry(sqi.data() + e);
        if (entry.frame_offset == 0)
            continue;
        by_number[entry.message_number] = static_cast<int>(frames.size());
        frames.push_back(entry.frame_offset);
    }
    std::vector<int> parents;
    *full_slots = false;
    for (uint32_t f : frames) {
        HeaderView h = header_at(sqd, f);
        auto it = by_number.find(h.reply_to());
        parents.push_back(h.reply_to() == 0 || it == by_number.end() ? -1 : it->second);
        bool full = true;
        for (int k = 0; k < REPLY_SLOTS; ++k)
            full = full && h.reply(k) != 0;
        *full_slots = *full_slots || full;
    }
    return parents;
}

// The JAM copy of a Squish base: one message per used index entry, same
// order, numbered from `base_number`.
JamTestBase jam_copy(const TestBase& squish, uint32_t base_number, uint32_t seed) {
    std::vector<JamTestMessage> m;
    for (size_t e = 0; e + INDEX_ENTRY_SIZE <= squish.sqi.size(); e += INDEX_ENTRY_SIZE) {
        uint32_t f = load_u32(squish.sqi.data() + e);
        if (f == 0)
            continue;
        uint32_t length = load_u32(squish.sqd.data() + f + FRAME_CONTROL_LENGTH);
        const char* control =
            reinterpret_cast<const char*>(squish.sqd.data() + f + FRAME_READ_SIZE);
        HeaderView h = header_at(squish.sqd, f);
        m.push_back(jam_message_from_squish(std::string(control, length),
                                            load_address(h.bytes + HEADER_ORIGIN), h.from_name(),
                                            h.to_name()));
    }
    return build_jam_base(m, base_number, seed);
}

// The Squish parents without the links that close a circle, taken in the
// order the links were made (reply order); `dropped` counts them.
std::vector<int> without_circles(const std::vector<int>& parents, int* dropped) {
    std::vector<int> kept(parents.size(), -1);
    *dropped = 0;
    for (size_t i = 0; i < parents.size(); ++i) {
        if (parents[i] < 0)
            continue;
        int up = parents[i];
        size_t steps = 0;
        while (up >= 0 && up != static_cast<int>(i) && steps++ <= parents.size())
            up = kept[up];
        if (up == static_cast<int>(i)) {
            ++*dropped;
            continue;
        }
        kept[i] = parents[i];
    }
    return kept;
}

struct BothRuns {
    std::string out;
    std::vector<int> squish, jam;
    int circles = 0;  // Squish links that close a circle
    bool full_slots = false;
};

BothRuns link_both(const TestBase& squish, const JamTestBase& jam, const char* flags) {
    TempDir t;
    write_base(t / "a_sq", squish);
    write_jam_base(t / "b_jm", jam);
    BothRuns r;
    r.out = run_quentor_binary({flags, "a_sq", "b_jm"}, t.path).out;
    r.squish = without_circles(
        squish_parents(squish.sqi, read_file_bytes(t / "a_sq.sqd"), &r.full_slots), &r.circles);
    r.jam = jam_parents(read_jam_model(jam.jdx, jam.jhr), read_file_bytes(t / "b_jm.jhr"));
    EXPECT_EQ(check_jam_result(jam.jdx, jam.jhr, read_file_bytes(t / "b_jm.jhr"), true), "");
    return r;
}

// The link counters of the area lines of both areas: JAM links `circles`
// fewer.
void expect_same_counters(const std::string& out, int circles) {
    size_t a = out.find("a_sq: "), b = out.find("b_jm: ");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    std::string sq = out.substr(a + 6, out.find('\n', a) - a - 6);
    std::string jm = out.substr(b + 6, out.find('\n', b) - b - 6);
    size_t slash = sq.find('/');
    ASSERT_NE(slash, std::string::npos) << sq;
    EXPECT_EQ(std::to_string(std::stoi(sq.substr(0, slash)) - circles) + sq.substr(slash), jm);
}

TEST(JamDifferential, RandomAreasGiveEveryReplyTheSameParent) {
    std::mt19937 random(2024);
    auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    int compared = 0, replies = 0, circles = 0;
    for (int round = 0; round < 150 && !HasFailure(); ++round) {
        uint32_t n = 2 + below(60);
        uint32_t pool = 1 + below(n + 2);  // identifiers repeat when the pool is small
        std::vector<TestMessage> m(n);
        for (uint32_t i = 0; i < n; ++i) {
            m[i].number = 1 + i;
            m[i].origin = {2, static_cast<uint16_t>(random() % 3), static_cast<uint16_t>(i % 7), 0};
            char msgid[64], reply[64];
            uint32_t id = below(pool), to = below(pool);
            // Addresses, serials and texts that match in each of the ways
            // identifiers can match, and some that do not.
            const char* forms[] = {"2:50%u/1 %08x", "host%u.example %x", "2:50%u/1 %08X", "%u %x"};
            snprintf(msgid, sizeof msgid, forms[random() % 4], id % 5, id);
            snprintf(reply, sizeof reply, forms[random() % 4], to % 5, to);
            m[i].control = control_lines(random() % 8 ? msgid : "", random() % 3 ? reply : "");
            if (random() % 10 == 0)
                m[i].control = "\x01MSGID:" + std::string(msgid) + "\x01REPLY:" + reply;
        }
        TestBase squish = build_base(m, round);
        JamTestBase jam = jam_copy(squish, 1 + below(3), static_cast<uint32_t>(round));
        SCOPED_TRACE("round " + std::to_string(round));
        for (const char* flags : {"-l", "-la"}) {
            BothRuns r = link_both(squish, jam, flags);
            if (r.full_slots)
                break;
            ++compared;
            circles += r.circles;
            EXPECT_EQ(r.circles, 0) << "Squish links that close a circle, with " << flags;
            ASSERT_EQ(r.squish.size(), r.jam.size());
            for (size_t i = 0; i < r.squish.size(); ++i) {
                EXPECT_EQ(r.jam[i], r.squish[i]) << "message " << i << " with " << flags;
                replies += r.squish[i] >= 0;
            }
            if (strcmp(flags, "-l") == 0)
                expect_same_counters(r.out, r.circles);
        }
    }
    printf(
        "[ figures  ] %d areas compared, %d replies linked in both formats, %d Squish links "
        "closing a circle\n",
        compared, replies, circles);
    EXPECT_GT(compared, 200);
}

TEST(JamDifferential, RealAreaGivesEveryReplyTheSameParent) {
    std::string sqi_path = fixtures_dir() + "/real/ru.linux.chainik.sqi";
    std::string sqd_path = fixtures_dir() + "/real/ru.linux.chainik.sqd";
    if (!fs::exists(sqi_path) || !fs::exists(sqd_path))
        FAIL() << "no real area in " << fixtures_dir()
               << " (configure with -DQUENTOR_FIXTURES=<folder>)";
    TestBase squish;
    squish.sqi = read_file_bytes(sqi_path);
    squish.sqd = read_file_bytes(sqd_path);
    JamTestBase jam = jam_copy(squish, 1, 5);
    ASSERT_GT(jam.header_offsets.size(), 1000u);
    BothRuns r = link_both(squish, jam, "-lr");
    ASSERT_EQ(r.squish.size(), r.jam.size());
    size_t linked = 0, differing = 0;
    for (size_t i = 0; i < r.squish.size(); ++i) {
        if (r.squish[i] < 0)
            continue;
        ++linked;
        if (r.jam[i] != r.squish[i]) {
            ++differing;
            ADD_FAILURE() << "message " << i << ": Squish parent " << r.squish[i] << ", JAM parent "
                          << r.jam[i];
        }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(linked, 1000u);
    printf(
        "[ figures  ] real area: %zu of %zu messages linked to the same parent in both formats\n",
        linked, r.squish.size());
}

}  // namespace
