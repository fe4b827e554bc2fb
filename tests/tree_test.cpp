// End-to-end runs of the built quentor-tree binary on bases written byte by
// byte: the thread drawing and its columns, every kind of inconsistent link,
// the command line, charsets, fitting to a width, and the real fixture area
// before and after quentor links it. Damaged and hostile bases are in
// tree_damage_test.cpp, the agreement with quentor -l in
// tree_link_check_test.cpp.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tree_support.h"

namespace {

size_t columns_of(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++n;  // every character here is one column wide
    return n;
}

// The message number of a row: the first digits behind the thread drawing.
uint32_t row_number(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && (line[at] < '0' || line[at] > '9'))
        ++at;
    uint32_t n = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9')
        n = n * 10 + (line[at++] - '0');
    return n;
}

TEST(TreeOutput, DrawsThreadsInSlotOrderWithAlignedColumns) {
    TempDir dir;
    // #4 stands before #2 in the index, but #1 lists #2 first.
    write_base(dir / "area",
               tree_base({message(1, "Ann", "All", 0, {2, 4}), message(4, "Cid", "Ann", 1),
                          message(2, "Bob", "Ann", 1, {3}), message(3, "Ann", "Bob", 2),
                          message(5, "Dan", "All", 0)},
                         {"Squish", "Re: Squish", "Re: Squish", "Re: Squish", "Other"}));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "area: 5 messages, shown in CP437 where no CHRS line names a code page\n"
              "\n"
              "Msg    From  To   Subject     Date\n"
              "1      Ann   All  Squish      2024-01-02 03:04\n"
              "├─2    Bob   Ann  Re: Squish  2024-01-02 03:04\n"
              "│ └─3  Ann   Bob  Re: Squish  2024-01-02 03:04\n"
              "└─4    Cid   Ann  Re: Squish  2024-01-02 03:04\n"
              "5      Dan   All  Other       2024-01-02 03:04\n"
              "\n"
              "5 messages in 2 threads, 3 linked as replies.\n"
              "Links are consistent.\n");
    // -t shows the one thread that holds the message, its widths fitted to it.
    r = run_tree({"-w0", "-t3", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\nMsg    From  To   Subject     Date\n"
                         "1      Ann   All  Squish      2024-01-02 03:04\n"
                         "├─2    Bob   Ann  Re: Squish  2024-01-02 03:04\n"
                         "│ └─3  Ann   Bob  Re: Squish  2024-01-02 03:04\n"
                         "└─4    Cid   Ann  Re: Squish  2024-01-02 03:04\n"
                         "\n5 messages in 2 threads"),
              std::string::npos)
        << r.out;
    r = run_tree({"-t", "6", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quentor-tree: message 6 is not in the area\n");
}

// A reply two levels deep behind numbers of two digits: its drawing fits in
// front of its own short number and is never cut (it once came out as
// "… └─4" for "│ └─4").
TEST(TreeOutput, ShortNumberDeepInTheTreeIsDrawnWhole) {
    TempDir dir;
    write_base(
        dir / "area",
        tree_base({message(10, "Ann", "All", 0, {11, 12}), message(11, "Bob", "Ann", 10, {4}),
                   message(12, "Cid", "Ann", 10), message(4, "Dan", "Bob", 11)}));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "area: 4 messages, shown in CP437 where no CHRS line names a code page\n"
              "\n"
              "Msg    From  To   Subject  Date\n"
              "10     Ann   All  Topic    2024-01-02 03:04\n"
              "├─11   Bob   Ann  Topic    2024-01-02 03:04\n"
              "│ └─4  Dan   Bob  Topic    2024-01-02 03:04\n"
              "└─12   Cid   Ann  Topic    2024-01-02 03:04\n"
              "\n"
              "4 messages in 1 thread, 3 linked as replies.\n"
              "Links are consistent.\n");
    // The same within a width limit that the rows just fit and that still
    // leaves the drawing its room: only the longer title is cut.
    r = run_tree({"-w44", "area"}, dir.path);
    EXPECT_NE(r.out.find("\n│ └─4  Dan"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("…", r.out.find('\n')), std::string::npos) << r.out;
}

TEST(TreeOutput, MarksEveryKindOfInconsistentLink) {
    static const struct {
        const char* what;
        std::vector<TestMessage> messages;
        std::vector<const char*> marks;  // whole mark lines, each of which must stand
        const char* verdict;
    } cases[] = {
        {"reply-to outside the area",
         {message(1, "Ann", "All", 0), message(2, "Bob", "Ann", 9)},
         {"  ! reply-to #9 is not in the area"},
         "Links are not consistent: 0 not mutual, 1 to messages not in the area."},
        {"reply-to not listed by its message",
         {message(1, "Ann", "All", 0), message(2, "Bob", "Ann", 1)},
         {"    ! reply-to #1, which does not list this message in its reply slots"},
         "Links are not consistent: 1 not mutual, 0 to messages not in the area."},
        {"slot outside the area",
         {message(1, "Ann", "All", 0, {9})},
         {"  ! reply slot 1 holds #9, which is not in the area"},
         "Links are not consistent: 0 not mutual, 1 to messages not in the area."},
        {"slot naming a reply to another message",
         {message(1, "Ann", "All", 0, {2}), message(5, "Eve", "All", 0, {0, 2}),
          message(2, "Bob", "Ann", 1)},
         {"  ! reply slot 2 holds #2, whose reply-to is #1"},
         "Links are not consistent: 1 not mutual, 0 to messages not in the area."},
        // As a run killed between its stores could once leave it: the reply
        // stands in two slots of its parent, and a third parent lists it too.
        {"reply listed twice by its parent",
         {message(1, "Ann", "All", 0, {3, 2, 2, 3}), message(2, "Bob", "Ann", 1),
          message(3, "Cid", "Ann", 1), message(4, "Dan", "All", 0, {2})},
         {"│ ! reply slot 3 holds #2, which slot 2 holds too",
          "│ ! reply slot 4 holds #3, which slot 1 holds too",
          "  ! reply slot 1 holds #2, whose reply-to is #1"},
         "Links are not consistent: 1 not mutual, 0 to messages not in the area, 2 replies "
         "listed twice."},
        {"slot naming a message that is no reply",
         {message(1, "Ann", "All", 0, {2}), message(2, "Bob", "Ann", 0)},
         {"  ! reply slot 1 holds #2, which is not linked as a reply"},
         "Links are not consistent: 1 not mutual, 0 to messages not in the area."},
        // A reply_to of 0 is no link: it never links back to a message that
        // carries the number 0.
        {"message numbered 0 listing three unlinked replies",
         {message(0, "Ann", "All", 0, {2, 3, 4}), message(2, "Bob", "Ann", 0),
          message(3, "Cid", "Ann", 0), message(4, "Dan", "Ann", 0)},
         {"  ! reply slot 1 holds #2, which is not linked as a reply",
          "  ! reply slot 2 holds #3, which is not linked as a reply",
          "  ! reply slot 3 holds #4, which is not linked as a reply"},
         "Links are not consistent: 3 not mutual, 0 to messages not in the area."},
        // The second of two messages numbered 7 is checked like the first:
        // its slot and the reply that names it are no link of the first.
        {"second message of a number used twice",
         {message(7, "Ann", "All", 0), message(7, "Bob", "All", 0, {9}),
          message(8, "Cid", "Bob", 7)},
         {"  · number #7 is also used by an earlier message",
          "  ! reply slot 1 holds #9, which is not in the area",
          "    ! reply-to #7, which does not list this message in its reply slots"},
         "Links are not consistent: 1 not mutual, 1 to messages not in the area."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_base(dir / "area", tree_base(c.messages));
        ProcessResult r = run_tree({"-w0", "area"}, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        for (const char* mark : c.marks)
            EXPECT_TRUE(has_line(r.out, mark)) << mark << "\n" << r.out;
        EXPECT_EQ(text_lines(r.out).back(), c.verdict);
    }
}

// Two messages carry the number 7; each has a reply whose links are mutual
// with it. Both threads hang under the right message and nothing is marked.
TEST(TreeOutput, MessagesSharingANumberEachKeepTheirMutualLinks) {
    TempDir dir;
    write_base(dir / "area",
               tree_base({message(7, "Ann", "All", 0, {8}), message(7, "Bob", "All", 0, {9}),
                          message(8, "Cid", "Ann", 7), message(9, "Dan", "Bob", 7)}));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("7    Ann   All  Topic    2024-01-02 03:04\n"
                         "└─8  Cid   Ann  Topic    2024-01-02 03:04\n"
                         "7    Bob   All  Topic    2024-01-02 03:04\n"
                         "│ · number #7 is also used by an earlier message\n"
                         "└─9  Dan   Bob  Topic    2024-01-02 03:04\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("4 messages in 2 threads, 2 linked as replies.\nLinks are consistent.\n"),
              std::string::npos)
        << r.out;
}

// Replies that find every message they answer with nine replies are left
// unlinked by a correct run: a note, not a problem (exit code 0).
TEST(TreeOutput, RepliesBeyondNineSlotsAreANoteAndUnlinkedRepliesAreCounted) {
    TempDir dir;
    // #1 answered by #2..#10 (all nine slots) and by #11, left unlinked;
    // #12 answers #13, which has room: quentor -l can still link it; #14
    // answers a message that is not in the area.
    std::vector<TestMessage> messages;
    TestMessage root = message(1, "Ann", "All", 0, {2, 3, 4, 5, 6, 7, 8, 9, 10});
    root.control = control_lines("2:5020/1 00000001");
    messages.push_back(root);
    for (uint32_t n = 2; n <= 11; ++n) {
        TestMessage m = message(n, "Bob", "Ann", n <= 10 ? 1 : 0);
        m.control = control_lines("2:5020/2 000000" + std::to_string(n + 10), "2:5020/1 00000001");
        messages.push_back(m);
    }
    TestMessage pending = message(12, "Cid", "Dan", 0);
    pending.control = control_lines("2:5020/3 00000012", "2:5020/4 00000013");
    TestMessage answered = message(13, "Dan", "All", 0);
    answered.control = control_lines("2:5020/4 00000013");
    TestMessage orphan = message(14, "Eve", "All", 0);
    orphan.control = control_lines("2:5020/5 00000014", "2:5020/9 00000099");
    messages.push_back(pending);
    messages.push_back(answered);
    messages.push_back(orphan);
    write_base(dir / "area", tree_base(messages));

    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(
        has_line(r.out, "│ · #11 answers this message too, but all nine reply slots are taken"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "  · answers #1, which has no free reply slot")) << r.out;
    EXPECT_NE(r.out.find("\n1 unlinked reply can be linked by quentor -l.\n"
                         "1 unlinked reply answers messages whose nine reply slots are all taken.\n"
                         "1 reply answers a message that is not in the area.\n"
                         "Links are consistent.\n"),
              std::string::npos)
        << r.out;
}

TEST(TreeOutput, LoopOfMutualLinksIsShownOnceAndIsNoProblem) {
    TempDir dir;
    write_base(dir / "area",
               tree_base({message(1, "Ann", "Bob", 2, {2}), message(2, "Bob", "Ann", 1, {1})}));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("1    Ann   Bob  Topic    2024-01-02 03:04\n"
                         "│ · its reply-to links run in a loop back to it\n"
                         "└─2  Bob   Ann  Topic    2024-01-02 03:04\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 messages in 1 thread, 2 linked as replies.\n1 loop of reply links.\n"
                         "Links are consistent.\n"),
              std::string::npos)
        << r.out;
}

TEST(TreeOutput, BaseIsFoundByNameWithExtensionInAnyLetterCase) {
    TempDir dir;
    write_base(dir / "echo", tree_base({message(7, "Ann", "All", 0)}));
    for (const char* name : {"echo", "ECHO", "echo.sqd", "Echo.SQI"}) {
        SCOPED_TRACE(name);
        ProcessResult r = run_tree({"-w0", name}, dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find("\n7    Ann   All"), std::string::npos) << r.out;
    }
}

TEST(TreeCommandLine, HelpUsageAndInvalidOptions) {
    TempDir dir;
    const std::string title =
        "quentor-tree 1.11 - reply threads of Squish, JAM and *.MSG message bases, by the quentor "
        "developers";
    ProcessResult help = run_tree({"-h"}, dir.path);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(text_lines(help.out).at(0), title);
    EXPECT_NE(help.out.find("in a Squish area the UMSGIDs\nof the index, in a JAM area the base "
                            "number plus the position in the .jdx"),
              std::string::npos);
    EXPECT_EQ(help.err, "");
    // Without a base, the usage goes to standard error.
    ProcessResult none = run_tree({}, dir.path);
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(text_lines(none.err).at(0), title);

    static const struct {
        std::vector<std::string> args;
        const char* message;  // on standard error
    } cases[] = {
        {{"-x", "area"}, "quentor-tree: invalid option '-x'\n"},
        {{"-wide", "area"}, "quentor-tree: invalid width 'ide'\n"},
        {{"-dKOI8-R", "area"}, "quentor-tree: unknown charset 'KOI8-R'\n"},
        {{"-d"}, "quentor-tree: unknown charset ''\n"},
        {{"-c"}, "quentor-tree: -c needs the name of a configuration file\n"},
        {{"one", "two"}, "quentor-tree: only one base can be shown at a time\n"},
        // Control bytes and bidirectional controls of an argument are
        // escaped, so that they cannot act on the terminal.
        {{"-x\x1b[2J", "area"}, "quentor-tree: invalid option '-x\\x1b[2J'\n"},
        {{"-t1\xe2\x80\xae"
          "2",
          "area"},
         "quentor-tree: invalid message number '1\\u202e2'\n"},
        {{"-d\xff\r"}, "quentor-tree: unknown charset '\\xff\\x0d'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ProcessResult r = run_tree(c.args, dir.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(TreeCharset, NamesAndSubjectsAreDecodedByTheChrsLine) {
    static const struct {
        const char* chrs;     // the CHRS value, empty for none
        const char* raw;      // from name bytes
        const char* decoded;  // as printed
    } cases[] = {
        {"CP866 2", "\x80\xA0\xE0\xF0\xF1", "АарЁё"},
        {"+7_FIDO", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
        {"CP437 2", "\x80\x9B\xE1\xE3", "Ç¢ßπ"},
        {"CP850 2", "\x9B\xD5\xE7", "øıþ"},
        {"CP852 2", "\x85\xA5\xFB", "ůąű"},
        {"CP865 2", "\x9B\x9D\xAF", "øØ¤"},
        {"CP1125", "\xF2\xF4\xF6", "ҐЄІ"},
        {"LATIN-1 2", "\xE9\xFC", "éü"},
        {"UTF-8 4", "\xD0\x9F\xFF!", "П?!"},
        {"cp866 2", "\x80", "А"},
        {"", "\x80", "А"},         // no CHRS line: the area's most frequent code page
        {"IBMPC 2", "\x80", "А"},  // IBMPC leaves the code page open: the same
        {"CP866 2",
         "A\x01"
         "B\x7F",
         "A?B?"},
    };
    TempDir dir;
    std::vector<TestMessage> messages;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        TestMessage m = message(static_cast<uint32_t>(i + 1), cases[i].raw, "All", 0);
        if (*cases[i].chrs != '\0')
            m.control = std::string(
                            "\x01"
                            "CHRS: ") +
                        cases[i].chrs;
        messages.push_back(m);
    }
    // Two more CP866 messages make it the area's most frequent code page.
    for (uint32_t n = 90; n < 92; ++n) {
        TestMessage m = message(n, "x", "All", 0);
        m.control =
            "\x01"
            "CHRS: CP866 2";
        messages.push_back(m);
    }
    write_base(dir / "area", tree_base(messages));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> lines = text_lines(r.out);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].chrs);
        std::string head = std::to_string(i + 1);
        head.resize(5, ' ');
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        ASSERT_NE(line, lines.end()) << r.out;
        EXPECT_EQ(line->substr(5, strlen(cases[i].decoded)), cases[i].decoded) << *line;
    }
}

TEST(TreeCharset, DefaultCodePageCanBeGiven) {
    TempDir dir;
    write_base(dir / "area", tree_base({message(1, "\x80\xE1", "All", 0)}));
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_NE(r.out.find("\n1    Çß    All"), std::string::npos) << r.out;
    r = run_tree({"-w0", "-d", "cp866", "area"}, dir.path);
    EXPECT_NE(r.out.find("shown in CP866 where"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1    Ас    All"), std::string::npos) << r.out;
}

TEST(TreeWidth, LinesFitTheGivenWidthAndKeepEveryNumber) {
    TempDir dir;
    // A chain 30 deep, with long names and subjects.
    std::vector<TestMessage> messages;
    std::vector<std::string> subjects;
    for (uint32_t n = 1; n <= 30; ++n) {
        messages.push_back(message(
            n, "Somebody With A Long Name " + std::to_string(n), "Another Long Addressee Name",
            n - 1, n < 30 ? std::vector<uint32_t>{n + 1} : std::vector<uint32_t>{}));
        subjects.push_back("A subject line that goes on and on for quite a while " +
                           std::to_string(n));
    }
    write_base(dir / "area", tree_base(messages, subjects));
    for (const char* width : {"-w60", "-w80", "-w132"}) {
        SCOPED_TRACE(width);
        size_t limit = std::stoul(width + 2);
        ProcessResult r = run_tree({width, "area"}, dir.path);
        EXPECT_EQ(r.exit_code, 0);
        std::vector<std::string> lines = text_lines(r.out);
        std::set<uint32_t> numbers;
        for (size_t i = 3; i + 3 < lines.size(); ++i)
            numbers.insert(row_number(lines[i]));
        for (uint32_t n = 1; n <= 30; ++n)
            EXPECT_EQ(numbers.count(n), 1u) << n << "\n" << r.out;
        for (size_t i = 2; i + 3 < lines.size(); ++i) {  // title and summary are free text
            EXPECT_LE(columns_of(lines[i]), limit) << lines[i];
        }
        EXPECT_NE(r.out.find("…"), std::string::npos);
    }
    ProcessResult wide = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(wide.out.find("…"), std::string::npos);
    EXPECT_NE(wide.out.find("A subject line that goes on and on for quite a while 30"),
              std::string::npos);
}

// Narrower than the columns' least widths, every line is still cut to the
// width: the rows, the marks, the title and the summary. No line is wrapped
// or left out, a cut title or summary line is the start of the whole one,
// and at five columns more than the longest number every number is whole.
TEST(TreeWidth, NarrowWidthsCutEveryLineTitleAndSummaryToo) {
    TempDir dir;
    std::vector<TestMessage> messages;
    for (uint32_t n = 1; n <= 12; ++n)
        messages.push_back(
            message(n, "Somebody With A Long Name", "Another Long Addressee", n - 1,
                    n < 12 ? std::vector<uint32_t>{n + 1} : std::vector<uint32_t>{}));
    messages.push_back(message(40, "Late", "Somebody With A Long Name", 3));  // not mutual
    write_base(dir / "a-base-with-a-rather-long-name", tree_base(messages));
    ProcessResult whole = run_tree({"-w0", "a-base-with-a-rather-long-name"}, dir.path);
    EXPECT_EQ(whole.exit_code, 1);
    const std::vector<std::string> full = text_lines(whole.out);
    ASSERT_GE(full.size(), 5u);
    // The summary: the lines after the last empty one.
    size_t summary = full.size();
    while (summary > 0 && !full[summary - 1].empty())
        --summary;
    ASSERT_LT(summary, full.size());
    for (size_t width : {1, 2, 7, 20, 40, 55}) {
        SCOPED_TRACE("-w" + std::to_string(width));
        ProcessResult r =
            run_tree({"-w" + std::to_string(width), "a-base-with-a-rather-long-name"}, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        const std::vector<std::string> lines = text_lines(r.out);
        ASSERT_EQ(lines.size(), full.size()) << r.out;
        for (const std::string& line : lines)
            EXPECT_LE(columns_of(line), width) << line;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i != 0 && i < summary)
                continue;
            if (lines[i] == full[i])
                continue;
            const std::string kept = lines[i].substr(0, lines[i].size() - strlen("…"));
            EXPECT_EQ(lines[i].substr(kept.size()), "…") << lines[i];
            EXPECT_EQ(full[i].rfind(kept, 0), 0u) << lines[i] << "\n" << full[i];
        }
        if (width < 7)
            continue;
        std::set<uint32_t> numbers;
        for (size_t i = 3; i < summary; ++i)
            numbers.insert(row_number(lines[i]));
        for (const TestMessage& m : messages)
            EXPECT_EQ(numbers.count(m.number), 1u) << m.number << "\n" << r.out;
    }
}

TEST(TreeDate, FtsDateStandsInWhenTheDosDateIsNotValid) {
    TempDir dir;
    TestBase base = tree_base({message(1, "Ann", "All", 0), message(2, "Bob", "All", 0)});
    set_date(&base, 0, 0, 0);
    put_header_bytes(&base, 0, TREE_FTS_DATE, std::string("19 Apr 12  19:51:02") + '\0');
    set_date(&base, 1, 0, 0);
    put_header_bytes(&base, 1, TREE_FTS_DATE, std::string("no date at all") + '\0');
    write_base(dir / "area", base);
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_NE(r.out.find("1    Ann   All  Topic    2012-04-19 19:51\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2    Bob   All  Topic\n"), std::string::npos) << r.out;
}

// The real area: before quentor runs, the tree shows no links, leaves the
// files as they are and counts the replies that can be linked; after
// quentor -l it shows exactly that many links, all of them mutual.
TEST(TreeFixture, RealAreaBeforeAndAfterLinking) {
    const std::string real = fixtures_dir() + "/real";
    if (!file_exists(real + "/ru.linux.chainik.sqi"))
        FAIL() << "no real area in " << real << " (configure with -DQUENTOR_FIXTURES=<folder>)";
    TempDir dir;
    for (const char* ext : {".sqi", ".sqd"})
        write_file_bytes(dir / (std::string("ru.linux.chainik") + ext),
                         read_file_bytes(real + "/ru.linux.chainik" + ext));

    const std::vector<uint8_t> sqi = read_file_bytes(dir / "ru.linux.chainik.sqi");
    const std::vector<uint8_t> sqd = read_file_bytes(dir / "ru.linux.chainik.sqd");
    ProcessResult before = run_tree({"-w100", "ru.linux.chainik"}, dir.path);
    EXPECT_EQ(before.exit_code, 0);
    // quentor-tree only reads.
    EXPECT_EQ(read_file_bytes(dir / "ru.linux.chainik.sqi"), sqi);
    EXPECT_EQ(read_file_bytes(dir / "ru.linux.chainik.sqd"), sqd);
    EXPECT_NE(before.out.find("1834 messages in 1834 threads, 0 linked as replies.\n"),
              std::string::npos)
        << before.out.substr(before.out.size() - 400);
    EXPECT_NE(before.out.find("Видео о Линуксе"), std::string::npos);
    size_t at = before.out.find(" unlinked replies can be linked by quentor -l.");
    ASSERT_NE(at, std::string::npos);
    const std::string linkable =
        before.out.substr(before.out.rfind('\n', at) + 1, at - before.out.rfind('\n', at) - 1);

    ProcessResult link = run_quentor_binary({"-l", "ru.linux.chainik"}, dir.path);
    ASSERT_EQ(link.exit_code, 0);
    ASSERT_NE(link.out.find(": " + linkable + "/1834 OK\n"), std::string::npos)
        << link.out << "expected " << linkable << " links";

    ProcessResult after = run_tree({"-w100", "ru.linux.chainik"}, dir.path);
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_NE(after.out.find(", " + linkable + " linked as replies.\n"), std::string::npos);
    EXPECT_EQ(after.out.find("can be linked by quentor -l"), std::string::npos);
    EXPECT_NE(after.out.find("Links are consistent.\n"), std::string::npos);
    EXPECT_NE(after.out.find("\n└─3 "), std::string::npos) << "message 3 answers message 1";
}

}  // namespace
