// End-to-end runs of the built quentor-tree binary on bases written byte by
// byte: the thread drawing and its columns, every kind of inconsistent link,
// the exit codes, charsets, fitting to a width, and the real fixture area
// before and after quentor links it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// The subject, date and FTS date fields of a message header, which the
// writer fills with junk.
constexpr size_t SUBJECT = 76;
constexpr size_t DATE_WRITTEN = 164;
constexpr size_t FTS_DATE = 218;

std::string tree_binary() {
    std::string quentor = quentor_binary();
    return quentor.substr(0, quentor.rfind('/') + 1) + "quentor-tree";
}

ProcessResult run_tree(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{tree_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_program(argv, cwd);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "") << "quentor-tree wrote to standard error";
    return r;
}

void put_header_bytes(TestBase* base, size_t i, size_t offset, const std::string& bytes) {
    memcpy(base->sqd.data() + base->frame_offsets[i] + FRAME_HEADER_SIZE + offset, bytes.data(),
           bytes.size());
}

// DOS date and time words of 2024-01-02 03:04.
const uint16_t DOS_DATE = (44 << 9) | (1 << 5) | 2;
const uint16_t DOS_TIME = (3 << 11) | (4 << 5);

void set_date(TestBase* base, size_t i, uint16_t date, uint16_t time) {
    uint8_t b[4];
    store_u16(b, date);
    store_u16(b + 2, time);
    put_header_bytes(base, i, DATE_WRITTEN, std::string(reinterpret_cast<char*>(b), 4));
}

// A base whose messages all carry the subject "Topic" (or the one given) and
// the date 2024-01-02 03:04.
TestBase tree_base(const std::vector<TestMessage>& messages,
                   const std::vector<std::string>& subjects = {}) {
    TestBase base = build_base(messages);
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string subject = i < subjects.size() ? subjects[i] : "Topic";
        put_header_bytes(&base, i, SUBJECT, subject + std::string(1, '\0'));
        set_date(&base, i, DOS_DATE, DOS_TIME);
    }
    return base;
}

TestMessage message(uint32_t number, const std::string& from, const std::string& to,
                    uint32_t reply_to, std::vector<uint32_t> replies = {}) {
    TestMessage m;
    m.number = number;
    m.from = from;
    m.to = to;
    m.reply_to = reply_to;
    for (size_t k = 0; k < replies.size(); ++k)
        m.replies[k] = replies[k];
    return m;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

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
    EXPECT_EQ(r.out, "quentor-tree: message 6 is not in the area\n");
}

TEST(TreeOutput, MarksEveryKindOfInconsistentLink) {
    static const struct {
        const char* what;
        std::vector<TestMessage> messages;
        const char* mark;  // the whole mark line
        const char* verdict;
    } cases[] = {
        {"reply-to outside the area",
         {message(1, "Ann", "All", 0), message(2, "Bob", "Ann", 9)},
         "  ! reply-to #9 is not in the area",
         "Links are not consistent: 0 not mutual, 1 to messages not in the area, 0 without a free "
         "reply slot."},
        {"reply-to not listed by its message",
         {message(1, "Ann", "All", 0), message(2, "Bob", "Ann", 1)},
         "    ! reply-to #1, which does not list this message in its reply slots",
         "Links are not consistent: 1 not mutual, 0 to messages not in the area, 0 without a free "
         "reply slot."},
        {"slot outside the area",
         {message(1, "Ann", "All", 0, {9})},
         "  ! reply slot 1 holds #9, which is not in the area",
         "Links are not consistent: 0 not mutual, 1 to messages not in the area, 0 without a free "
         "reply slot."},
        {"slot naming a reply to another message",
         {message(1, "Ann", "All", 0, {2}), message(5, "Eve", "All", 0, {0, 2}),
          message(2, "Bob", "Ann", 1)},
         "  ! reply slot 2 holds #2, whose reply-to is #1",
         "Links are not consistent: 1 not mutual, 0 to messages not in the area, 0 without a free "
         "reply slot."},
        {"slot naming a message that is no reply",
         {message(1, "Ann", "All", 0, {2}), message(2, "Bob", "Ann", 0)},
         "  ! reply slot 1 holds #2, which is not linked as a reply",
         "Links are not consistent: 1 not mutual, 0 to messages not in the area, 0 without a free "
         "reply slot."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_base(dir / "area", tree_base(c.messages));
        ProcessResult r = run_tree({"-w0", "area"}, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        std::vector<std::string> lines = lines_of(r.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.mark), lines.end()) << r.out;
        EXPECT_EQ(lines.back(), c.verdict);
    }
}

TEST(TreeOutput, ReplyBeyondNineSlotsIsAProblemAndUnlinkedRepliesAreCounted) {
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
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> lines = lines_of(r.out);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("│ ! #11 answers this message too, but all nine reply slots are taken"))
        << r.out;
    EXPECT_TRUE(has("  · answers #1, which has no free reply slot")) << r.out;
    EXPECT_TRUE(has("1 unlinked reply can be linked by quentor -l.")) << r.out;
    EXPECT_TRUE(has("1 reply answers a message that is not in the area.")) << r.out;
    EXPECT_EQ(lines.back(),
              "Links are not consistent: 0 not mutual, 0 to messages not in the area, 1 without a "
              "free reply slot.");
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

TEST(TreeOutput, UnusedIndexSlotsAndEmptyAreasHoldNoMessages) {
    TempDir dir;
    TestBase base = tree_base({message(1, "Ann", "All", 0)});
    add_index_entry(&base, 0, 0xFFFFFFFFu);  // an unused slot at the end of the index
    write_base(dir / "one", base);
    ProcessResult r = run_tree({"-w0", "one"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("1 message in 1 thread, 0 linked as replies.\n"), std::string::npos)
        << r.out;

    write_base(dir / "empty", TestBase{});
    r = run_tree({"empty"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "empty: 0 messages\n\n0 messages in 0 threads, 0 linked as replies.\n"
              "Links are consistent.\n");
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

TEST(TreeExit, BaseThatCannotBeReadEndsWithCodeTwo) {
    TestBase good = tree_base({message(1, "Ann", "All", 0), message(2, "Bob", "Ann", 0)});
    static const struct {
        const char* what;
        int damage;  // 0 no .sqi, 1 no .sqd, 2 index of 13 bytes, 3 frame past the end,
                     // 4 control information past the end
        const char* message;
    } cases[] = {
        {"missing index", 0, "quentor-tree: can't open index file area.sqi\n"},
        {"missing data file", 1, "quentor-tree: can't open data file area.sqd\n"},
        {"index of 13 bytes", 2,
         "quentor-tree: index file area.sqi is not a whole number of 12-byte entries\n"},
        {"frame past the end", 3,
         "quentor-tree: can't read message 2 at offset 99999 of area.sqd\n"},
        {"control information past the end", 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TestBase base = good;
        if (c.damage == 2)
            base.sqi.push_back(0);
        if (c.damage == 3)
            store_u32(base.sqi.data() + INDEX_ENTRY_SIZE, 99999);
        if (c.damage == 4)
            store_u32(base.sqd.data() + base.frame_offsets[1] + FRAME_CONTROL_LENGTH, 1u << 20);
        write_base(dir / "area", base);
        if (c.damage == 0)
            remove((dir / "area.sqi").c_str());
        if (c.damage == 1)
            remove((dir / "area.sqd").c_str());
        ProcessResult r = run_tree({"area"}, dir.path);
        EXPECT_EQ(r.exit_code, 2);
        if (c.message != nullptr) {
            EXPECT_EQ(r.out, c.message);
        } else {
            EXPECT_EQ(r.out.rfind("quentor-tree: can't read message 2 at offset ", 0), 0u) << r.out;
        }
    }
}

TEST(TreeExit, CommandLine) {
    TempDir dir;
    static const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* first_line;
    } cases[] = {
        {{},
         2,
         "quentor-tree 1.11 - reply threads of a Squish message base, by the quentor developers"},
        {{"-h"},
         0,
         "quentor-tree 1.11 - reply threads of a Squish message base, by the quentor developers"},
        {{"-x", "area"}, 2, "quentor-tree: invalid option '-x'"},
        {{"-wide", "area"}, 2, "quentor-tree: invalid width 'ide'"},
        {{"-dKOI8-R", "area"}, 2, "quentor-tree: unknown charset 'KOI8-R'"},
        {{"-d"}, 2, "quentor-tree: unknown charset ''"},
        {{"one", "two"}, 2, "quentor-tree: only one base can be shown at a time"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_tree(c.args, dir.path);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.first_line;
        EXPECT_EQ(lines_of(r.out).at(0), c.first_line);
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
    std::vector<std::string> lines = lines_of(r.out);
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
        std::vector<std::string> lines = lines_of(r.out);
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

TEST(TreeDate, FtsDateStandsInWhenTheDosDateIsNotValid) {
    TempDir dir;
    TestBase base = tree_base({message(1, "Ann", "All", 0), message(2, "Bob", "All", 0)});
    set_date(&base, 0, 0, 0);
    put_header_bytes(&base, 0, FTS_DATE, std::string("19 Apr 12  19:51:02") + '\0');
    set_date(&base, 1, 0, 0);
    put_header_bytes(&base, 1, FTS_DATE, std::string("no date at all") + '\0');
    write_base(dir / "area", base);
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_NE(r.out.find("1    Ann   All  Topic    2012-04-19 19:51\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2    Bob   All  Topic\n"), std::string::npos) << r.out;
}

// The real area: before quentor runs, the tree shows no links and counts
// the replies that can be linked; after quentor -l it shows exactly that
// many links, all of them mutual.
TEST(TreeFixture, RealAreaBeforeAndAfterLinking) {
    const std::string real = fixtures_dir() + "/real";
    if (!file_exists(real + "/ru.linux.chainik.sqi"))
        FAIL() << "no real area in " << real << " (configure with -DQUENTOR_FIXTURES=<folder>)";
    TempDir dir;
    for (const char* ext : {".sqi", ".sqd"})
        write_file_bytes(dir / (std::string("ru.linux.chainik") + ext),
                         read_file_bytes(real + "/ru.linux.chainik" + ext));

    ProcessResult before = run_tree({"-w100", "ru.linux.chainik"}, dir.path);
    EXPECT_EQ(before.exit_code, 0);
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
