// The check of unlinked replies: quentor-tree runs quentor's own linking
// over the records quentor -l makes, so that its "can be linked by quentor
// -l" count is exactly what quentor then links, and the check takes time in
// proportion to the area, whatever its identifiers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
            std::string msgid = below(5) == 0 ? "" : ids[below(ids.size())];
            std::string reply = below(2) == 0 ? "" : ids[below(ids.size())];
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

}  // namespace
