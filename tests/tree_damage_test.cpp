// quentor-tree on damaged and hostile bases: files that are missing or cut
// short, stale index records, a base locked by a writer, huge control
// lengths, too little memory, and names and texts that would act on the
// terminal. Every failure ends with exit code 2 and one message on standard
// error, never with an abort or a report of half-written links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tree_support.h"

namespace {

TEST(TreeDamage, BaseThatCannotBeReadEndsWithCodeTwo) {
    TestBase good = tree_base({message(1, "Ann", "All", 0), message(2, "Bob", "Ann", 0)});
    enum Damage {
        NO_INDEX,
        NO_DATA,
        NO_DATA_EMPTY_INDEX,
        INDEX_13,
        FRAME_PAST_END,
        CONTROL_PAST_END,
        INDEX_4G
    };
    static const struct {
        const char* what;
        Damage damage;
        const char* message;  // the whole of standard error; null: see below
    } cases[] = {
        {"missing index", NO_INDEX,
         "quentor-tree: can't open index file area.sqi: No such file or directory\n"},
        {"missing data file", NO_DATA,
         "quentor-tree: can't open data file area.sqd: No such file or directory\n"},
        {"missing data file beside an empty index", NO_DATA_EMPTY_INDEX,
         "quentor-tree: can't open data file area.sqd: No such file or directory\n"},
        {"index of 13 bytes", INDEX_13,
         "quentor-tree: index file area.sqi is not a whole number of 12-byte entries\n"},
        {"frame past the end", FRAME_PAST_END,
         "quentor-tree: can't read message 2 at offset 99999 of area.sqd\n"},
        {"control information past the end", CONTROL_PAST_END, nullptr},
        {"index of 4 GiB", INDEX_4G,
         "quentor-tree: index file area.sqi is too big (4294967296 bytes; a Squish index holds "
         "less than 4 GiB)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TestBase base = good;
        if (c.damage == NO_DATA_EMPTY_INDEX)
            base.sqi.clear();
        if (c.damage == INDEX_13)
            base.sqi.push_back(0);
        if (c.damage == FRAME_PAST_END)
            store_u32(base.sqi.data() + INDEX_ENTRY_SIZE, 99999);
        if (c.damage == CONTROL_PAST_END)
            store_u32(base.sqd.data() + base.frame_offsets[1] + FRAME_CONTROL_LENGTH, 1u << 20);
        write_base(dir / "area", base);
        if (c.damage == NO_INDEX)
            remove((dir / "area.sqi").c_str());
        if (c.damage == NO_DATA || c.damage == NO_DATA_EMPTY_INDEX)
            remove((dir / "area.sqd").c_str());
        if (c.damage == INDEX_4G) {
            ASSERT_EQ(truncate((dir / "area.sqi").c_str(), off_t{1} << 32), 0);  // sparse
        }
        ProcessResult r = run_tree({"area"}, dir.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        if (c.message != nullptr)
            EXPECT_EQ(r.err, c.message);
        else
            EXPECT_EQ(r.err.rfind("quentor-tree: can't read message 2 at offset ", 0), 0u) << r.err;
    }
}

// Index records whose frame offset lies inside the 256-byte base header, or
// whose frame does not begin with the frame signature, name no message:
// they are not counted, not shown and never a link target, like the unused
// record at offset 0.
TEST(TreeDamage, StaleIndexRecordsAreNoMessages) {
    TempDir dir;
    TestBase base = tree_base({message(1, "Ann", "All", 0, {2, 50}), message(2, "Bob", "Ann", 1),
                               message(3, "Cid", "All", 0)});
    add_index_entry(&base, 0, 0xFFFFFFFFu);  // unused
    add_index_entry(&base, 1, 40);
    add_index_entry(&base, 40, 41);
    add_index_entry(&base, 255, 42);
    add_index_entry(&base, base.frame_offsets[1] + 56, 50);  // into message 2's frame
    write_base(dir / "area", base);
    ProcessResult r = run_tree({"-w0", "area"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "area: 3 messages, shown in CP437 where no CHRS line names a code page\n"
              "\n"
              "Msg  From  To   Subject  Date\n"
              "1    Ann   All  Topic    2024-01-02 03:04\n"
              "│ ! reply slot 2 holds #50, which is not in the area\n"
              "└─2  Bob   Ann  Topic    2024-01-02 03:04\n"
              "3    Cid   All  Topic    2024-01-02 03:04\n"
              "\n"
              "3 messages in 2 threads, 1 linked as replies.\n"
              "4 index records name no message frame and are left out.\n"
              "Links are not consistent: 0 not mutual, 1 to messages not in the area.\n");
}

// A writer holds the Squish base lock (a write lock on byte 0 of the .sqd):
// the links may be half written, so quentor-tree says so instead of
// reporting them. A reader's lock there is no obstacle.
TEST(TreeDamage, BaseLockedByAWriterEndsWithCodeTwo) {
    TempDir dir;
    write_base(dir / "area", tree_base({message(1, "Ann", "All", 0)}));
    static const struct {
        const char* what;
        int command;
        short type;
        bool refused;
    } cases[] = {
        {"process write lock", F_SETLK, F_WRLCK, true},
        {"open file description write lock", F_OFD_SETLK, F_WRLCK, true},
        {"reader's lock", F_SETLK, F_RDLCK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open((dir / "area.sqd").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock lock;
        memset(&lock, 0, sizeof lock);
        lock.l_type = c.type;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        ASSERT_EQ(fcntl(fd, c.command, &lock), 0);
        ProcessResult r = run_tree({"-w0", "area"}, dir.path);
        close(fd);
        if (!c.refused) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        std::string holder =
            c.command == F_SETLK ? " (process " + std::to_string(getpid()) + ")" : "";
        EXPECT_EQ(r.err, "quentor-tree: area.sqd is locked by another program" + holder +
                             ", which may be writing links: try again when it is done\n");
    }
    EXPECT_EQ(run_tree({"-w0", "area"}, dir.path).exit_code, 0) << "lock released";
}

// Control information is read up to its first zero byte, never as a whole
// control_length: 100 messages that each claim 1 GiB of it (a sparse data
// file) are read in a few megabytes of address space. A control text longer
// than the first read is read on to its MSGID and REPLY lines.
TEST(TreeDamage, HugeControlLengthsAreNotReadWhole) {
    TempDir dir;
    std::vector<TestMessage> messages;
    for (uint32_t n = 1; n <= 100; ++n) {
        TestMessage m = message(n, "Ann", "All", 0);
        std::string kludges = n % 10 == 0 ? std::string(5000, 'k') : std::string();
        m.control =
            "\x01"
            "PID: " +
            kludges +
            control_lines("2:5020/1 " + std::to_string(10000000 + n),
                          n % 2 == 0 ? "2:5020/1 " + std::to_string(10000000 + n - 1) : "") +
            std::string(1, '\0');
        m.fake_control_length = true;
        m.control_length = 1u << 30;
        messages.push_back(m);
    }
    TestBase base = tree_base(messages);
    write_base(dir / "area", base);
    off_t size = off_t{base.frame_offsets.back()} + FRAME_READ_SIZE + (off_t{1} << 30);
    ASSERT_EQ(truncate((dir / "area.sqd").c_str(), size), 0);

    // AddressSanitizer needs more address space than the limit: there only
    // the result is checked.
    ProcessResult r = under_address_sanitizer()
                          ? run_tree({"-w0", "area"}, dir.path)
                          : run_tree_limited({"-w0", "area"}, dir.path, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n100 messages in 100 threads, 0 linked as replies.\n"
                         "50 unlinked replies can be linked by quentor -l.\n"),
              std::string::npos)
        << r.out;
}

// When memory runs out, quentor-tree ends with a message and exit code 2,
// not with an abort.
TEST(TreeDamage, MemoryThatRunsOutEndsWithCodeTwo) {
    if (under_address_sanitizer())
        GTEST_SKIP() << "the address space limit is too tight for AddressSanitizer";
    TempDir dir;
    TestBase base = tree_base({message(1, "Ann", "All", 0)});
    // 400,000 index records, all of them naming the one frame.
    for (uint32_t n = 2; n <= 400000; ++n)
        add_index_entry(&base, base.frame_offsets[0], n);
    write_base(dir / "area", base);
    ProcessResult r = run_tree_limited({"-w0", "area"}, dir.path, 60000);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quentor-tree: not enough memory\n");
}

// Names that would act on the terminal: the base name and file names in
// messages are escaped, and hidden characters of the message texts (controls,
// bidirectional overrides and isolates, zero-width characters, the byte order
// mark) are shown as "?".
TEST(TreeDamage, NamesAndTextsCannotActOnTheTerminal) {
    TempDir dir;
    const std::string name = "ar\x1b[2Jea\xe2\x80\xae";
    TestMessage m = message(1,
                            "A\xe2\x80\xae"
                            "B\xe2\x81\xa6"
                            "C",
                            "D\xe2\x80\x8b"
                            "E",
                            0);
    m.control =
        "\x01"
        "CHRS: UTF-8 4";
    TestMessage cp866 = message(2, "\x1b[31m\x80", "All\x7f", 0);
    cp866.control =
        "\x01"
        "CHRS: CP866 2";
    write_base(dir / name,
               tree_base({m, cp866}, {"x\xef\xbb\xbfy\xe2\x81\xa9z\xe2\x80\xaa", "Topic"}));
    ProcessResult r = run_tree({"-w0", name}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = text_lines(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0].substr(0, lines[0].find(':')), "ar\\x1b[2Jea\\u202e");
    EXPECT_EQ(lines[3], "1    A?B?C   D?E   x?y?z?   2024-01-02 03:04");
    EXPECT_EQ(lines[4], "2    ?[31mА  All?  Topic    2024-01-02 03:04");

    remove((dir / (name + ".sqd")).c_str());
    r = run_tree({name}, dir.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "quentor-tree: can't open data file ar\\x1b[2Jea\\u202e.sqd: No such file or "
              "directory\n");
}

}  // namespace
