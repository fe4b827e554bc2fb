// quentor-tree on *.MSG areas: found as a directory and by a configured
// tag, read through the pass's reader (the same messages and identifiers),
// its links checked, and the count of linkable replies equal to what
// quentor -l then links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/msg_writer.h"
#include "tree_support.h"

namespace {

std::string id(int n) {
    return "2:5020/1 " + std::to_string(7000 + n);
}

TEST(TreeMsg, LinksOfMsgAreasAreChecked) {
    const struct {
        const char* what;
        std::vector<TestMsg> area;
        int exit_code;
        std::vector<std::string> texts;  // each must be in the report
    } cases[] = {
        {"linked as quentor links",
         {test_msg(2, id(1), "", 0, 3), test_msg(3, id(2), id(1), 2), test_msg(4, id(3), id(1), 2)},
         0,
         {"3 messages in 1 thread, 2 linked as replies.", "Links are consistent."}},
        {"a reply that names no message of the area",
         {test_msg(2, id(1)), test_msg(3, id(2), id(9), 40)},
         1,
         {"! reply #40 is not in the area",
          "Links are not consistent: 0 not mutual, 1 to messages not in the area."}},
        {"an up that names no message, or one that answers another",
         {test_msg(2, id(1), "", 0, 50), test_msg(3, id(2), "", 0, 4), test_msg(4, id(3), "", 2)},
         1,
         {"! up #50 is not in the area", "! up holds #4, whose reply is #2",
          "Links are not consistent: 1 not mutual, 1 to messages not in the area."}},
        {"replies that answer each other",
         {test_msg(2, id(1), id(2), 3, 3), test_msg(3, id(2), id(1), 2, 2)},
         0,
         {"1 loop of reply links.", "Links are consistent."}},
        {"high-water message and short files are no messages",
         {test_msg(2, id(1)), test_msg(3, id(2), id(1))},
         0,
         {"2 messages in 2 threads, 0 linked as replies.",
          "1 unlinked reply can be linked by quentor -l."}},
    };
    for (const auto& c : cases) {
        TempDir t;
        write_msg_area(t / "area", c.area);
        TestMsg hwm;
        hwm.number = 1;
        hwm.from = "-=|smapi internal|=-";
        hwm.reply = 3;
        write_msg_area(t / "area", {hwm});
        write_file_bytes(t / "area/9.msg", std::vector<uint8_t>(120, 'x'));
        ProcessResult r = run_tree({"-w0", "area"}, t.path);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out << r.err;
        for (const std::string& text : c.texts)
            EXPECT_NE(r.out.find(text), std::string::npos) << c.what << ": " << text << "\n"
                                                           << r.out;
    }
}

// What quentor-tree says -l links is what -l links, before the run and
// after it (0 then), also where replies answer each other.
TEST(TreeMsg, LinkableCountIsWhatQuentorLinks) {
    std::vector<TestMsg> area;
    for (int i = 1; i <= 40; ++i)
        area.push_back(test_msg(static_cast<uint32_t>(i), id(i), i > 1 ? id(i / 3) : ""));
    area.push_back(test_msg(41, id(42), id(43)));  // 41 and 42 answer each other
    area.push_back(test_msg(42, id(43), id(42)));
    area.push_back(test_msg(43, "", id(99)));  // answers no message of the area
    TempDir t;
    write_msg_area(t / "area", area);
    write_text_file(t / "areas.cfg", "EchoArea MSG.AREA area -b Msg\n");
    for (int run = 0; run < 2; ++run) {
        ProcessResult tree = run_tree({"-w0", "-careas.cfg", "MSG.AREA"}, t.path);
        ProcessResult linked = run_quentor_binary({"-l", "area"}, t.path);
        EXPECT_EQ(linkable_count(tree.out), quentor_linked_count(linked.out))
            << "run " << run << "\n"
            << tree.out << linked.out;
        if (run == 0)
            EXPECT_GE(quentor_linked_count(linked.out), 38u) << linked.out;
        else
            EXPECT_EQ(quentor_linked_count(linked.out), 0u) << linked.out;
    }
    ProcessResult after = run_tree({"-w0", "area"}, t.path);
    EXPECT_TRUE(has_line(after.out, "Links are consistent.")) << after.out;
}

}  // namespace
