// quentor-tree on JAM areas: the threads of ReplyTo and of the chains of
// Reply1st and ReplyNext, chains that loop, leave the area or run into each
// other shown as problems, the "can be linked by quentor -l" count equal to
// what quentor -l links, and JAM areas found by name and by configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/jam_writer.h"
#include "tree_support.h"

namespace {

// 2024-01-02 03:04 as a JAM date (seconds since 1970).
constexpr uint32_t JAM_DATE = 1704164640u;
constexpr size_t JAM_DATE_WRITTEN = 36;

JamTestMessage jam(const std::string& from, const std::string& to, const std::string& msgid,
                   const std::string& reply = "") {
    JamTestMessage m;
    m.from = from;
    m.to = to;
    m.msgid = msgid;
    m.reply = reply;
    return m;
}

JamTestMessage chained(uint32_t reply_to, uint32_t reply_first, uint32_t reply_next) {
    JamTestMessage m;
    m.origin.clear();
    m.reply_to = reply_to;
    m.reply_first = reply_first;
    m.reply_next = reply_next;
    return m;
}

// A base whose messages all carry the date 2024-01-02 03:04.
JamTestBase jam_tree_base(const std::vector<JamTestMessage>& messages, uint32_t base_number = 1,
                          uint32_t seed = 1) {
    JamTestBase base = build_jam_base(messages, base_number, seed);
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i].deletion != JAM_KILLED)
            store_u32(base.jhr.data() + base.header_offsets[i] + JAM_DATE_WRITTEN, JAM_DATE);
    return base;
}

// Numbers from 100 on; a killed and a soft-deleted message that answer the
// parent are no messages; Cid's header was moved to the end of the .jhr by
// another writer. quentor -l links the three replies, Dan's chained behind
// Bob's, and the tree then shows one consistent thread in chain order.
TEST(TreeJam, AreaIsConsistentAfterQuentorLinksIt) {
    TempDir dir;
    std::vector<JamTestMessage> m = {
        jam("Ann", "All", "2:5020/1 00000001"),
        jam("Bob", "Ann", "2:5020/2 00000002", "2:5020/1 00000001"),
        jam("Eve", "Ann", "2:5020/5 00000005", "2:5020/1 00000001"),
        jam("Eve", "Ann", "2:5020/6 00000006", "2:5020/1 00000001"),
        jam("Cid", "Bob", "2:5020/3 00000003", "2:5020/2 00000002"),
        jam("Dan", "Ann", "2:5020/4 00000004", "2:5020/1 00000001"),
    };
    m[2].deletion = JAM_KILLED;
    m[3].deletion = JAM_SOFT_DELETED;
    m[4].relocated = true;
    write_jam_base(dir / "area", jam_tree_base(m, 100));

    const std::string title =
        "area: 4 messages, shown in CP437 where no CHRS line names a code page\n\n";
    ProcessResult before = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(before.exit_code, 0) << before.err;
    EXPECT_EQ(before.err, "");
    EXPECT_EQ(before.out, title +
                              "Msg  From  To   Subject        Date\n"
                              "100  Ann   All  Re: a subject  2024-01-02 03:04\n"
                              "101  Bob   Ann  Re: a subject  2024-01-02 03:04\n"
                              "104  Cid   Bob  Re: a subject  2024-01-02 03:04\n"
                              "105  Dan   Ann  Re: a subject  2024-01-02 03:04\n"
                              "\n"
                              "4 messages in 4 threads, 0 linked as replies.\n"
                              "3 unlinked replies can be linked by quentor -l.\n"
                              "Links are consistent.\n");

    ProcessResult link = run_quentor_binary({"-l", "area"}, dir.path);
    EXPECT_NE(link.out.find("    0001: area: 3/4 OK\n"), std::string::npos) << link.out;

    const std::string after_text = title +
                                   "Msg      From  To   Subject        Date\n"
                                   "100      Ann   All  Re: a subject  2024-01-02 03:04\n"
                                   "├─101    Bob   Ann  Re: a subject  2024-01-02 03:04\n"
                                   "│ └─104  Cid   Bob  Re: a subject  2024-01-02 03:04\n"
                                   "└─105    Dan   Ann  Re: a subject  2024-01-02 03:04\n"
                                   "\n"
                                   "4 messages in 1 thread, 3 linked as replies.\n"
                                   "Links are consistent.\n";
    // By the base name (the area has no Squish files) and by any of its
    // files' names, in any letter case.
    for (const char* name : {"area", "area.jhr", "area.JDX", "area.jdt", "area.jlr"}) {
        SCOPED_TRACE(name);
        ProcessResult after = run_tree({"-w0", name}, dir.path);
        EXPECT_EQ(after.exit_code, 0) << after.err;
        EXPECT_EQ(after.out, after_text);
    }
}

// Chains that a reader following Reply1st and ReplyNext would loop on, run
// out of the area on, or share with another parent: each is a problem, and
// the tree still ends, shows every message once and exits with 1.
TEST(TreeJam, ChainsThatLoopLeaveTheAreaOrRunTogetherAreProblems) {
    const struct {
        const char* name;
        std::vector<JamTestMessage> messages;  // numbers 1, 2, ...
        std::vector<std::string> marks;        // on the message line's mark lines
        std::string verdict;
    } cases[] = {
        {"a chain that comes back to its parent",
         {chained(0, 2, 0), chained(1, 0, 3), chained(1, 0, 1)},
         {"! reply chain comes back to this message: it loops"},
         "0 not mutual, 0 to messages not in the area, 1 reply chain that loops."},
        {"siblings that loop",
         {chained(0, 2, 0), chained(1, 0, 3), chained(1, 0, 2)},
         {"! reply chain comes back to #2: it loops"},
         "0 not mutual, 0 to messages not in the area, 1 reply chain that loops."},
        {"a chain that leaves the area",
         {chained(0, 2, 0), chained(1, 0, 9)},
         {"! reply chain holds #9, which is not in the area"},
         "0 not mutual, 1 to messages not in the area, 0 reply chains that loop."},
        {"a chain through a number whose message is deleted",
         {chained(0, 2, 0), chained(1, 0, 3), chained(1, 0, 0)},
         {"! reply chain holds #3, which is not in the area"},
         "0 not mutual, 1 to messages not in the area, 0 reply chains that loop."},
        {"two chains that run together",
         {chained(0, 3, 0), chained(0, 3, 0), chained(1, 0, 4), chained(1, 0, 0)},
         {"! reply chain holds #3, where it runs into the reply chain of #1"},
         "1 not mutual, 0 to messages not in the area, 0 reply chains that loop."},
        {"a sibling that answers another message",
         {chained(0, 2, 0), chained(3, 0, 0), chained(0, 0, 0)},
         {"! reply chain holds #2, whose reply-to is #3",
          "! reply-to #3, whose reply chain does not hold this message"},
         "2 not mutual, 0 to messages not in the area, 0 reply chains that loop."},
        {"a sibling that is no reply, and a reply to a stranger",
         {chained(0, 2, 0), chained(0, 0, 0), chained(7, 0, 0)},
         {"! reply chain holds #2, which is not linked as a reply",
          "! reply-to #7 is not in the area"},
         "1 not mutual, 1 to messages not in the area, 0 reply chains that loop."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<JamTestMessage> messages = c.messages;
        if (std::string(c.name).find("deleted") != std::string::npos)
            messages[2].deletion = JAM_KILLED;
        write_jam_base(dir / "area", jam_tree_base(messages));
        ProcessResult r = run_tree({"-w0", "area.jhr"}, dir.path);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        for (const std::string& mark : c.marks)
            EXPECT_NE(r.out.find(mark + "\n"), std::string::npos) << mark << "\n" << r.out;
        EXPECT_NE(r.out.find("\nLinks are not consistent: " + c.verdict + "\n"), std::string::npos)
            << r.out;
    }
}

// Half the area's messages all begin their chains at the head of one chain
// that holds the other half and ends in a loop: walking each chain to its
// end would take a step per pair of messages. Every chain is walked at most
// once, so the report is exact and the tree ends at the area's size.
TEST(TreeJam, HostileChainsAreWalkedOnceEach) {
    TempDir dir;
    const uint32_t half = 30000;
    std::vector<JamTestMessage> messages;
    for (uint32_t i = 1; i <= half; ++i)
        messages.push_back(chained(0, half + 1, 0));
    for (uint32_t i = half + 1; i <= 2 * half; ++i)
        messages.push_back(chained(1, 0, i < 2 * half ? i + 1 : half + 1));
    write_jam_base(dir / "area", jam_tree_base(messages));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("\n60000 messages in 30000 threads, 30000 linked as replies.\n"
                         "Links are not consistent: 29999 not mutual, 0 to messages not in the "
                         "area, 1 reply chain that loops.\n"),
              std::string::npos)
        << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_NE(r.out.find("! reply chain comes back to #30001: it loops\n"), std::string::npos);
}

// Random areas: identifiers from a small pool (so that replies share
// parents and some answer nothing), base numbers 0, 1, high and near the
// 32-bit end, deleted and moved headers, false subfield lengths, and, in
// every other area, reply fields full of stale numbers. The tree counts what quentor -l links;
// after the link nothing is left to link, and an area that held no stale
// numbers is consistent.
TEST(TreeJam, LinkableCountEqualsWhatQuentorLinksOnRandomAreas) {
    std::mt19937 rng(20240611);
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t bases[] = {0, 1, 5000, 0xFFFFFFF0u};
    uint32_t total_linked = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool stale = round % 2 == 1;
        const uint32_t base_number = bases[round % 4];
        const uint32_t count = 5 + below(40);
        std::vector<std::string> ids;
        for (uint32_t i = 0; i < count; ++i)
            ids.push_back("2:5020/" + std::to_string(below(count)) + " " + std::to_string(i % 7));
        std::vector<JamTestMessage> messages;
        for (uint32_t i = 0; i < count; ++i) {
            JamTestMessage m;
            m.from = "Sysop " + std::to_string(i);
            m.msgid = ids[i];
            uint32_t kind = below(4);
            if (kind == 1)
                m.reply = "2:5020/" + std::to_string(below(count)) + " " + std::to_string(below(9));
            else if (kind > 1)
                m.reply = ids[below(count)];
            if (below(10) == 0)
                m.deletion = below(2) ? JAM_KILLED : JAM_SOFT_DELETED;
            m.relocated = below(8) == 0;
            // A subfield length that claims none, or runs into the headers
            // behind (then the next header ends the subfields).
            if (below(10) == 0) {
                m.fake_subfield_length = true;
                m.subfield_length = below(2) ? 0 : 0xFFFFFFF0u;
            }
            if (stale) {
                auto any = [&]() {
                    uint32_t r = below(4);
                    return r == 0 ? 0u : r == 1 ? base_number + below(count + 3) : rng();
                };
                m.reply_to = below(3) == 0 ? any() : 0;
                m.reply_first = any();
                m.reply_next = any();
            }
            messages.push_back(m);
        }
        TempDir dir;
        write_jam_base(dir / "area", jam_tree_base(messages, base_number, round + 1));

        ProcessResult before = run_tree({"-w0", "area"}, dir.path);
        ASSERT_NE(before.exit_code, 2) << before.err;
        ProcessResult link = run_quentor_binary({"-l", "area"}, dir.path);
        const uint32_t linked = quentor_linked_count(link.out);
        ASSERT_NE(linked, ~0u) << link.out;
        EXPECT_EQ(linkable_count(before.out), linked) << before.out << link.out;
        total_linked += linked;

        ProcessResult after = run_tree({"-w0", "area"}, dir.path);
        EXPECT_EQ(linkable_count(after.out), 0u) << after.out;
        if (!stale) {
            EXPECT_EQ(after.exit_code, 0) << after.out;
            EXPECT_NE(after.out.find("\nLinks are consistent.\n"), std::string::npos) << after.out;
        }
    }
    EXPECT_GT(total_linked, 100u);
}

// A reply field holds 0 for "none": a message numbered 0 (a base whose
// first number is 0) cannot stand in a chain nor be named as a parent. Its
// reply_to alone links it, which is no problem, and a reply to it is a note.
TEST(TreeJam, MessageNumberedZeroIsANote) {
    TempDir dir;
    std::vector<JamTestMessage> m = {
        jam("Ann", "All", "2:5020/1 00000001"),
        jam("Bob", "Ann", "2:5020/2 00000002", "2:5020/1 00000001"),
        jam("Cid", "Bob", "2:5020/3 00000003", "2:5020/2 00000002"),
    };
    write_jam_base(dir / "area", jam_tree_base({m[1], m[0], m[2]}, 0));
    ProcessResult link = run_quentor_binary({"-l", "area"}, dir.path);
    EXPECT_NE(link.out.find("    0001: area: 1/3 OK\n"), std::string::npos) << link.out;
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("└─0  Bob   Ann  Re: a subject  2024-01-02 03:04\n"
                         "    · numbered 0, which no reply chain can hold (0 ends a chain)\n"
                         "    · #2 answers this message too, but no reply link can name message 0\n"
                         "2    Cid   Bob  Re: a subject  2024-01-02 03:04\n"
                         "  · answers #0, which no reply link can name\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n3 messages in 2 threads, 1 linked as replies.\n"
                         "1 unlinked reply answers message 0, which no reply link can name.\n"
                         "Links are consistent.\n"),
              std::string::npos)
        << r.out;
}

// A JAM area of a configuration: stated with -b Jam in an included file,
// stated by the defaults before it, or of no stated type with only JAM
// files, as quentor -c finds each; *.MSG and passthrough areas are refused.
TEST(TreeJam, ConfiguredJamAreasAreShownAsQuentorFindsThem) {
    TempDir dir;
    mkdir((dir / "msgbase").c_str(), 0755);
    std::vector<JamTestMessage> m = {
        jam("Ann", "All", "2:5020/1 00000001"),
        jam("Bob", "Ann", "2:5020/2 00000002", "2:5020/1 00000001"),
    };
    for (const char* name : {"stated", "defaults", "found"})
        write_jam_base(dir / (std::string("msgbase/") + name), jam_tree_base(m));
    const std::string config = dir / "config";
    write_text_file(config, "include " + dir.path +
                                "/areas\n"
                                "EchoArea RU.FOUND " +
                                dir.path + "/msgbase/found\n");
    write_text_file(dir / "areas", "EchoArea RU.STATED " + dir.path +
                                       "/msgbase/stated -b Jam\n"
                                       "EchoArea RU.MSG " +
                                       dir.path +
                                       "/msgbase/msg -b Msg\n"
                                       "EchoArea RU.PASS passthrough\n"
                                       "EchoAreaDefaults -b Jam\n"
                                       "EchoArea RU.DEFAULTS " +
                                       dir.path + "/msgbase/defaults\n");
    const std::vector<std::pair<std::string, std::string>> areas = {
        {"RU.STATED", "stated"}, {"RU.DEFAULTS", "defaults"}, {"RU.FOUND", "found"}};
    for (const auto& area : areas) {
        const std::string& tag = area.first;
        SCOPED_TRACE(tag);
        ProcessResult r = run_tree({"-w0", "-c" + config, tag}, dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(text_lines(r.out).at(0),
                  tag + " (" + dir.path + "/msgbase/" + area.second +
                      "): 2 messages, shown in CP437 where no CHRS line names a code page");
        EXPECT_EQ(linkable_count(r.out), 1u) << r.out;
        ProcessResult link = run_quentor_binary({"-l", "-c" + config, tag}, dir.path);
        EXPECT_NE(link.out.find(": 1/2 OK\n"), std::string::npos) << link.out;
        ProcessResult after = run_tree({"-w0", "-c" + config, tag}, dir.path);
        EXPECT_EQ(after.exit_code, 0) << after.out;
        EXPECT_NE(after.out.find("\n2 messages in 1 thread, 1 linked as replies.\n"
                                 "Links are consistent.\n"),
                  std::string::npos)
            << after.out;
    }

    const struct {
        const char* tag;
        const char* kind;
    } refused[] = {
        {"RU.PASS", "no message base (a passthrough area)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.tag);
        ProcessResult r = run_tree({"-c" + config, c.tag}, dir.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quentor-tree: area " + std::string(c.tag) + " is kept in " + c.kind +
                             "; quentor-tree shows Squish, JAM and *.MSG areas\n");
    }
    // A *.MSG area is read from its directory, here a missing one.
    ProcessResult msg = run_tree({"-c" + config, "RU.MSG"}, dir.path);
    EXPECT_EQ(msg.exit_code, 2);
    EXPECT_EQ(msg.err, "quentor-tree: can't list directory " + dir.path +
                           "/msgbase/msg: No such file or directory\n");

    // An include that cannot be read fails as the main file does; one that
    // includes itself is named with what went wrong.
    write_text_file(config, "include " + dir.path + "/gone\n");
    ProcessResult gone = run_tree({"-c" + config, "RU.STATED"}, dir.path);
    EXPECT_EQ(gone.exit_code, 2);
    EXPECT_EQ(gone.err, "quentor-tree: can't open configuration file " + dir.path +
                            "/gone: No such file or directory\n");
    write_text_file(config, "include " + config + "\n");
    ProcessResult self = run_tree({"-c" + config, "RU.STATED"}, dir.path);
    EXPECT_EQ(self.exit_code, 2);
    EXPECT_EQ(self.err, "quentor-tree: can't read configuration file " + config +
                            ": included a second time\n");
}

// Damage that leaves no message to read: the load fails with code 2.
TEST(TreeJam, BaseThatCannotBeReadEndsWithCodeTwo) {
    TempDir dir;
    JamTestBase good = jam_tree_base({jam("Ann", "All", "2:5020/1 1")});
    const struct {
        const char* name;
        void (*damage)(JamTestBase*);
        std::string message;
    } cases[] = {
        {"an index of a broken size", [](JamTestBase* b) { b->jdx.push_back(0); },
         "index file area.jdx is not a whole number of 8-byte records"},
        {"a header file without the base header", [](JamTestBase* b) { b->jhr[1] = 'X'; },
         "data file area.jhr does not begin with a JAM base header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JamTestBase b = good;
        c.damage(&b);
        write_jam_base(dir / "area", b);
        ProcessResult r = run_tree({"area.jhr"}, dir.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quentor-tree: " + c.message + "\n");
    }
    write_jam_base(dir / "area", good);
    unlink((dir / "area.jhr").c_str());
    ProcessResult r = run_tree({"area.jdx"}, dir.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "quentor-tree: can't open data file area.jhr: No such file or directory\n");
}

}  // namespace
