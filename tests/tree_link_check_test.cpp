// The check of unlinked replies: quentor-tree runs quentor's own linking
// over the records quentor -l makes, so that its "can be linked by quentor
// -l" count is exactly what quentor then links (replies whose link would
// close a loop included), and the check takes time in proportion to the
// area, whatever its identifiers.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "support/jam_writer.h"
#include "tree_support.h"

namespace {

TestMessage with_ids(TestMessage m, const std::string& msgid, const std::string& reply = "") {
    m.control = control_lines(msgid, reply);
    return m;
}

// A message with eight of its nine slots taken and two unlinked replies:
// quentor -l links the first of them and leaves the second without a slot.
TEST(TreeLinkCheck, CountsWhatQuentorLinksWhenReplySlotsRunOut) {
    TempDir dir;
    std::vector<TestMessage> messages;
    messages.push_back(
        with_ids(message(1, "Ann", "All", 0, {2, 3, 4, 5, 6, 7, 8, 9}), "2:5020/1 00000001"));
    for (uint32_t n = 2; n <= 9; ++n)
        messages.push_back(message(n, "Bob", "Ann", 1));
    messages.push_back(
        with_ids(message(10, "Cid", "Ann", 0), "2:5020/3 0000000a", "2:5020/1 00000001"));
    messages.push_back(
        with_ids(message(11, "Dan", "Ann", 0), "2:5020/4 0000000b", "2:5020/1 00000001"));
    write_base(dir / "area", tree_base(messages));

    ProcessResult before = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(before.exit_code, 0);
    EXPECT_TRUE(has_line(before.out,
                         "│ · #11 answers this message too, but quentor -l gives its free reply "
                         "slots to replies before it"))
        << before.out;
    EXPECT_TRUE(has_line(before.out,
                         "  · answers #1, whose free reply slots quentor -l gives to replies "
                         "before it"))
        << before.out;
    EXPECT_NE(before.out.find("\n11 messages in 3 threads, 8 linked as replies.\n"
                              "1 unlinked reply can be linked by quentor -l.\n"
                              "1 unlinked reply answers messages whose nine reply slots are all "
                              "taken.\n"
                              "Links are consistent.\n"),
              std::string::npos)
        << before.out;

    ProcessResult link = run_quentor_binary({"-l", "area"}, dir.path);
    EXPECT_NE(link.out.find("    0001: area: 1/11 OK\n"), std::string::npos) << link.out;

    ProcessResult after = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_TRUE(
        has_line(after.out, "│ · #11 answers this message too, but all nine reply slots are taken"))
        << after.out;
    EXPECT_TRUE(has_line(after.out, "  · answers #1, which has no free reply slot")) << after.out;
    EXPECT_NE(after.out.find("\n11 messages in 2 threads, 9 linked as replies.\n"
                             "1 unlinked reply answers messages whose nine reply slots are all "
                             "taken.\n"
                             "Links are consistent.\n"),
              std::string::npos)
        << after.out;
}

// 40,000 messages whose identifiers all share one serial: half answer a
// message of the area, half answer none. The check still counts each exactly.
TEST(TreeLinkCheck, ManyIdentifiersSharingOneSerialAreCountedExactly) {
    TempDir dir;
    std::vector<TestMessage> messages;
    const uint32_t count = 40000;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string own = "2:5020/" + std::to_string(i) + " 0000abcd";
        std::string reply;
        if (i % 2 == 1)
            reply = i % 4 == 1 ? "2:5020/" + std::to_string(i - 1) + " 0000abcd"
                               : "2:5021/" + std::to_string(i) + " 0000abcd";
        TestMessage m = message(i + 1, "Ann", "All", 0);
        m.control = control_lines(own, reply);
        m.body.clear();
        messages.push_back(m);
    }
    write_base(dir / "area", tree_base(messages));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\n40000 messages in 40000 threads, 0 linked as replies.\n"
                         "10000 unlinked replies can be linked by quentor -l.\n"
                         "10000 replies answer messages that are not in the area.\n"
                         "Links are consistent.\n"),
              std::string::npos)
        << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
    ProcessResult link = run_quentor_binary({"-l", "area"}, dir.path);
    EXPECT_EQ(quentor_linked_count(link.out), 10000u) << link.out;
}

// Random areas with numbers used twice, messages numbered 0, links already
// made (right and wrong), slots nearly or wholly taken, and identifiers that
// match in each of the ways quentor knows: before and after a run of
// quentor -l, the tree's count is what quentor -l links.
TEST(TreeLinkCheck, CountAgreesWithQuentorOnRandomAreas) {
    std::mt19937 random(20240102);
    auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const std::vector<std::string> ids = {
        "2:5020/1 00000001",    "2:5020/1 ABCD0001",    "2:5020/2 abcd0001",
        "2:5020/2.1 00000001",  "2:5020/1 00000002",    "abcd0001",
        "fidonet.org 0000007f", "FIDONET.ORG 0000007F", "2:5020/1@fidonet 00000003",
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t count = 5 + below(60);
        std::vector<TestMessage> messages;
        std::vector<uint32_t> numbers;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t number = i + 1;
            if (i > 0 && below(10) == 0)
                number = numbers[below(i)];  // used twice
            if (below(30) == 0)
                number = 0;
            numbers.push_back(number);
        }
        for (uint32_t i = 0; i < count; ++i) {
            TestMessage m = message(numbers[i], "Ann", below(4) == 0 ? "All" : "Bob", 0);
            m.origin = NetAddress{2, static_cast<uint16_t>(5020 + below(2)), 1, 0};
            std::string msgid = below(5) == 0 ? "" : ids[below(static_cast<uint32_t>(ids.size()))];
            std::string reply = below(2) == 0 ? "" : ids[below(static_cast<uint32_t>(ids.size()))];
            m.control = control_lines(msgid, reply);
            if (below(6) == 0)
                m.reply_to = numbers[below(count)];
            uint32_t taken = below(3) == 0 ? 8 + below(2) : below(3);
            for (uint32_t k = 0; k < taken; ++k)
                m.replies[k] = numbers[below(count)];
            messages.push_back(m);
        }
        TempDir dir;
        write_base(dir / "area", tree_base(messages));
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "before linking" : "after one run of quentor -l");
            ProcessResult tree = run_tree({"-w0", "area"}, dir.path);
            EXPECT_TRUE(tree.exit_code == 0 || tree.exit_code == 1) << tree.err;
            EXPECT_EQ(tree.err, "");
            ProcessResult link = run_quentor_binary({"-l", "area"}, dir.path);
            EXPECT_EQ(linkable_count(tree.out), quentor_linked_count(link.out))
                << link.out << tree.out;
        }
    }
}

// Replies whose link would close a loop of reply-to links, in a Squish and
// in a JAM area: before a run of quentor -l and after it, the count of
// replies that can be linked is what quentor -l links (0 after it), and the
// replies it leaves out are noted and counted.
TEST(TreeLinkCheck, RepliesThatWouldCloseALoopAreCountedAsQuentorLinksThem) {
    const std::string X = "2:5020/1 0000000a", Y = "2:5020/2 0000000b", Z = "2:5020/3 0000000c";
    struct In {
        std::string msgid, reply;
        uint32_t reply_to;  // an old link (Squish: with a slot; JAM: with Reply1st)
    };
    struct Case {
        const char* label;
        std::vector<In> in;
        uint32_t linkable;  // before the run; 0 after it
        uint32_t circles;   // before the run and after it
        std::vector<std::string> notes;
    };
    std::vector<Case> cases = {
        {"two messages answering each other",
         {{X, Y, 0}, {Y, X, 0}},
         1,
         1,
         {"· answers #1, which answers this message, directly or through other replies: a "
          "link would close a loop",
          "· #2 answers this message too, but this message answers #2, directly or through "
          "other replies: a link would close a loop"}},
        {"a circle of three", {{X, Z, 0}, {Y, X, 0}, {Z, Y, 0}}, 2, 1, {}},
        {"a reply to a message on an old loop closes none",
         {{X, "", 2}, {Y, "", 1}, {Z, X, 0}},
         1,
         0,
         {"· its reply-to links run in a loop back to it"}},
    };
    Case chain = {"a long chain closed at its end", {}, 49, 1, {}};
    for (uint32_t k = 0; k < 50; ++k)
        chain.in.push_back({"2:5020/" + std::to_string(k + 1) + " 00000001",
                            "2:5020/" + std::to_string((k + 49) % 50 + 1) + " 00000001", 0});
    cases.push_back(chain);
    for (const Case& c : cases) {
        const uint32_t n = static_cast<uint32_t>(c.in.size());
        std::vector<TestMessage> sq;
        std::vector<JamTestMessage> jm(n);
        for (uint32_t k = 0; k < n; ++k) {
            sq.push_back(message(k + 1, "Ann", "Bob", c.in[k].reply_to));
            sq[k].control = control_lines(c.in[k].msgid, c.in[k].reply);
            jm[k].msgid = c.in[k].msgid;
            jm[k].reply = c.in[k].reply;
            jm[k].reply_to = c.in[k].reply_to;
        }
        for (uint32_t k = 0; k < n; ++k) {
            if (uint32_t parent = c.in[k].reply_to) {
                sq[parent - 1].replies[0] = k + 1;
                jm[parent - 1].reply_first = k + 1;
            }
        }
        for (const char* format : {"Squish", "JAM"}) {
            SCOPED_TRACE(std::string(c.label) + ", " + format);
            TempDir dir;
            if (strcmp(format, "JAM") == 0)
                write_jam_base(dir / "area", build_jam_base(jm, 1, 7));
            else
                write_base(dir / "area", tree_base(sq));
            const std::string circle_line =
                c.circles == 1
                    ? "1 unlinked reply answers a message that answers it, directly or through "
                      "other replies: quentor -l leaves it unlinked, as a link would close a loop."
                    : std::to_string(c.circles) +
                          " unlinked replies answer messages that answer them, directly or "
                          "through other replies: quentor -l leaves them unlinked, as a link "
                          "would close a loop.";
            for (int pass = 0; pass < 2; ++pass) {
                SCOPED_TRACE(pass == 0 ? "before linking" : "after one run of quentor -l");
                ProcessResult tree = run_tree({"-w0", "area"}, dir.path);
                EXPECT_EQ(tree.exit_code, 0) << tree.err << tree.out;
                ProcessResult link = run_quentor_binary({"-l", "area"}, dir.path);
                const uint32_t linked = quentor_linked_count(link.out);
                EXPECT_EQ(linked, pass == 0 ? c.linkable : 0u) << link.out;
                EXPECT_EQ(linkable_count(tree.out), linked) << tree.out;
                EXPECT_EQ(has_line(tree.out, circle_line), c.circles != 0) << tree.out;
                for (const std::string& note : c.notes)
                    EXPECT_NE(tree.out.find(note + "\n"), std::string::npos) << note << tree.out;
            }
        }
    }
}

}  // namespace
