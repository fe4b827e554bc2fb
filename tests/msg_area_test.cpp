// The *.MSG area pass in-process, on areas written byte by byte as the
// Squish API and GoldED+ write them: which files are messages, what the text
// and the identifiers of a message are, what -l, -r and -a write (every file
// of the directory compared byte for byte), every status text, stores that
// stop part way and the run after them, and how many files are open at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/text_arena.h"
#include "msg/msg_area_pass.h"
#include "msg/msg_listing.h"
#include "msg/msg_reader.h"
#include "msg/msg_records.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "support/fault_plan.h"
#include "support/msg_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::map<std::string, Bytes> Files;

std::string run_pass(const std::string& dir, PassFlags flags) {
    ConsoleCapture out;
    run_msg_area_pass((dir + "/").c_str(), "", flags);
    return out.text;
}

// The files of an area after a pass: the messages given with the reply and
// up values of `links` (number -> {reply, up}), every other file as it was.
Files expected_files(const Files& before, const std::vector<TestMsg>& messages,
                     const std::map<uint32_t, std::pair<uint16_t, uint16_t>>& links,
                     uint32_t seed = 1) {
    Files out = before;
    for (TestMsg m : messages) {
        auto it = links.find(m.number);
        if (it == links.end())
            continue;
        m.reply = it->second.first;
        m.up = it->second.second;
        out[msg_file_name(m)] = build_msg(m, seed);
    }
    return out;
}

std::string id(int n) {
    return "2:5020/1 0000" + std::to_string(1000 + n);
}

// ---- names and listing ----------------------------------------------------------

TEST(MsgRecords, MessageNamesAreNumbersWithoutLeadingZerosAndAnyLetterCase) {
    const struct {
        const char* name;
        uint32_t number;
    } cases[] = {
        {"1.msg", 1},           {"5.MSG", 5},     {"12.MsG", 12},
        {"65535.msg", 65535},   {"65536.msg", 0}, {"70000.msg", 0},
        {"123456.msg", 0},      {"0.msg", 0},     {"05.msg", 0},
        {"007.MSG", 0},         {"7x.msg", 0},    {".msg", 0},
        {"5.msg.bak", 0},       {"5.ms", 0},      {"5", 0},
        {"-5.msg", 0},          {"5 .msg", 0},    {"lastread", 0},
        {"99999999999.msg", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msg_number_of_name(c.name), c.number) << c.name;
}

TEST(MsgListing, ListsTheMessageFilesInNumberOrderAndLeavesTheRestAlone) {
    TempDir t;
    const std::string dir = t / "area";
    mkdir(dir.c_str(), 0755);
    for (const char* name : {"10.msg", "2.msg", "5.msg", "5.MSG", "7.MsG", "65535.msg", "65536.msg",
                             "0.msg", "007.msg", "lastread", "3.msg.bak"})
        write_text_file(dir + "/" + name, "x");
    mkdir((dir + "/8.msg").c_str(), 0755);  // a directory is no message
    MsgListing listing;
    ASSERT_EQ(msg_list_area(dir.c_str(), &listing), MSG_LISTED);
    std::vector<std::pair<uint32_t, std::string>> got;
    for (uint32_t i = 0; i < listing.count; ++i)
        got.push_back({listing.files[i].number, listing.files[i].name});
    msg_listing_free(&listing);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{
                       {2, "2.msg"}, {7, "7.MsG"}, {10, "10.msg"}, {65535, "65535.msg"}}));

    // A directory named with a separator at its end lists the same.
    ASSERT_EQ(msg_list_area((dir + "/").c_str(), &listing), MSG_LISTED);
    EXPECT_EQ(listing.count, 4u);
    msg_listing_free(&listing);

    const std::string empty = t / "empty";
    mkdir(empty.c_str(), 0755);
    EXPECT_EQ(msg_list_area(empty.c_str(), &listing), MSG_LISTED);
    EXPECT_EQ(listing.count, 0u);
    EXPECT_EQ(msg_list_area((t / "missing").c_str(), &listing), MSG_LIST_FAILED);
    EXPECT_EQ(msg_list_area((dir + "/10.msg").c_str(), &listing), MSG_LIST_NOT_DIRECTORY);
}

// ---- reading ---------------------------------------------------------------------

struct KeyView {
    uint32_t serial;
    NetAddress address;
    std::string text;  // folded, as the key keeps it
};

KeyView view(const ReplyKey& k, const TextArena& arena) {
    std::string text;
    if (k.text_length > 0)
        text.assign(reinterpret_cast<const char*>(arena_text(arena, k.text)), k.text_length);
    return KeyView{k.serial, k.address, text};
}

TEST(MsgReader, TextRunsToItsFirstZeroByteOrTheEndAndValuesEndWithTheirLine) {
    const struct {
        const char* what;
        std::string text;
        bool trailing_zero;
        KeyView msgid;
        KeyView reply;
    } cases[] = {
        {"as the Squish API writes it, no zero byte",
         "\x01MSGID: 2:5020/7 0000abcd\r\x01REPLY: 2:5020/1 12345678\rHello.\r",
         false,
         {0xabcd, {2, 5020, 7, 0}, "2:5020/7 0000abcd"},
         {0x12345678, {2, 5020, 1, 0}, "2:5020/1 12345678"}},
        {"as GoldED+ writes it, a zero byte at the end",
         "\x01MSGID: 2:5020/7 0000abcd\r\x01REPLY: 2:5020/1 12345678\rHello.\r",
         true,
         {0xabcd, {2, 5020, 7, 0}, "2:5020/7 0000abcd"},
         {0x12345678, {2, 5020, 1, 0}, "2:5020/1 12345678"}},
        {"line feeds end lines too",
         "\x01MSGID: 2:5020/7 0000ABCD\n\x01REPLY: 2:5020/1 1\r\nHi\n",
         false,
         {0xabcd, {2, 5020, 7, 0}, "2:5020/7 0000abcd"},
         {1, {2, 5020, 1, 0}, "2:5020/1 1"}},
        {"kludges behind a zero byte are not read",
         std::string("\x01MSGID: 2:5020/7 1\rText\r", 22) + std::string(1, '\0') +
             "\x01REPLY: 2:5020/1 2\r",
         false,
         {1, {2, 5020, 7, 0}, "2:5020/7 1"},
         {0, {0, 0, 0, 0}, ""}},
        {"the first of two lines counts",
         "\x01REPLY: 2:5020/1 2\r\x01MSGID: 1:1/1 5\r\x01REPLY: 2:5020/1 3\r\x01MSGID: 1:1/1 6\r",
         false,
         {5, {1, 1, 1, 0}, "1:1/1 5"},
         {2, {2, 5020, 1, 0}, "2:5020/1 2"}},
        {"trailing blanks stay in the value",
         "\x01MSGID: 2:5020/7 abc  \r",
         false,
         {0xabc, {2, 5020, 7, 0}, "2:5020/7 abc  "},
         {0, {0, 0, 0, 0}, ""}},
        {"no MSGID: the origin of the header, zone and point from INTL and FMPT",
         "\x01INTL 1:2/3 2:5020/1\r\x01"
         "FMPT 7\r\x01REPLY: x 1\r",
         false,
         {0, {2, 5020, 1, 7}, ""},
         {1, {0, 0, 0, 0}, "x 1"}},
        {"a MSGID without an address takes the origin",
         "\x01MSGID: some.host 3f2a\r\x01INTL 1:2/3 3:5020/1\r",
         false,
         {0x3f2a, {3, 5020, 1, 0}, "some.host 3f2a"},
         {0, {0, 0, 0, 0}, ""}},
        {"an INTL without an origin zone gives zone 0",
         "\x01INTL 1:2/3 5020/1\r\x01"
         "FMPTx\r",
         false,
         {0, {0, 5020, 1, 0}, ""},
         {0, {0, 0, 0, 0}, ""}},
        {"a value in lower-case keywords is no MSGID",
         "\x01msgid: 1:1/1 5\r",
         false,
         {0, {0, 5020, 1, 0}, ""},
         {0, {0, 0, 0, 0}, ""}},
    };
    TempDir t;
    MsgBuffer buffer = NO_MSG_BUFFER;
    for (const auto& c : cases) {
        TestMsg m;
        m.number = 2;
        m.text = c.text;
        m.trailing_zero = c.trailing_zero;
        write_file_bytes(t / "2.msg", build_msg(m));
        MsgRead read;
        ASSERT_EQ(msg_read((t / "2.msg").c_str(), &buffer, &read), MSG_READ_MESSAGE) << c.what;
        TextArena arena = EMPTY_ARENA;
        LinkRecord record;
        memset(&record, 0, sizeof record);
        ASSERT_TRUE(msg_identifiers(&read, &arena, &record));
        KeyView got[2] = {view(record.msgid, arena), view(record.reply, arena)};
        const KeyView* want[2] = {&c.msgid, &c.reply};
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(got[k].serial, want[k]->serial) << c.what << " key " << k;
            EXPECT_TRUE(addresses_equal(got[k].address, want[k]->address))
                << c.what << " key " << k;
            EXPECT_EQ(got[k].text, want[k]->text) << c.what << " key " << k;
        }
        arena_free(&arena);
    }
    msg_buffer_free(&buffer);
}

TEST(MsgReader, ShortFilesAndTheHighWaterMessageAreNoMessages) {
    TempDir t;
    MsgBuffer buffer = NO_MSG_BUFFER;
    TestMsg hwm;
    hwm.number = 1;
    hwm.from = MSG_HIGH_WATER_AUTHOR;
    hwm.text = "NOECHO\r\rPlease ignore this message.";
    TestMsg big;
    big.number = 3;
    big.text = "\x01MSGID: 1:1/1 1\r" + std::string(300000, 'x');
    TestMsg cut = big;
    cut.text = std::string(200000, 'y') + std::string(1, '\0') + std::string(100000, 'z');
    const struct {
        const char* what;
        Bytes bytes;
        MsgReadResult result;
        size_t text_length;
    } cases[] = {
        {"0 bytes", Bytes(), MSG_READ_NO_MESSAGE, 0},
        {"100 bytes", Bytes(100, 'a'), MSG_READ_NO_MESSAGE, 0},
        {"189 bytes", Bytes(189, 'a'), MSG_READ_NO_MESSAGE, 0},
        {"a header alone", Bytes(190, 'a'), MSG_READ_MESSAGE, 0},
        {"the high-water message", build_msg(hwm), MSG_READ_NO_MESSAGE, 0},
        {"a text longer than one read", build_msg(big), MSG_READ_MESSAGE, big.text.size()},
        {"a text that ends at a zero byte far in", build_msg(cut), MSG_READ_MESSAGE, 200000},
    };
    for (const auto& c : cases) {
        write_file_bytes(t / "5.msg", c.bytes);
        MsgRead read;
        EXPECT_EQ(msg_read((t / "5.msg").c_str(), &buffer, &read), c.result) << c.what;
        if (c.result == MSG_READ_MESSAGE) {
            EXPECT_EQ(read.text_length, c.text_length) << c.what;
            EXPECT_EQ(read.text[read.text_length], '\0') << c.what;
        }
    }
    MsgRead missing;
    EXPECT_EQ(msg_read((t / "6.msg").c_str(), &buffer, &missing), MSG_READ_FAILED);
    msg_buffer_free(&buffer);
}

// ---- linking and writing --------------------------------------------------------------

// An echo area as the Squish API writes it: the high-water message in
// 1.msg, the first message in 2.msg (ids #n are id(n)), no zero byte behind
// the texts, a gap where a message was deleted.
std::vector<TestMsg> smapi_area() {
    TestMsg hwm;
    hwm.number = 1;
    hwm.from = MSG_HIGH_WATER_AUTHOR;
    hwm.reply = 12;
    hwm.text = "NOECHO\r\rPlease ignore this message.";
    return {hwm,
            test_msg(2, id(1)),
            test_msg(3, id(2), id(1)),
            test_msg(4, id(3), id(1)),
            test_msg(5, id(4), id(2)),
            test_msg(7, id(6), "2:5020/1 0000dead"),  // its parent is not in the area
            test_msg(8, "", id(1)),                   // a reply without a MSGID
            test_msg(9, id(1)),                       // the same MSGID again
            test_msg(10, id(7), id(1)),
            test_msg(12, id(9), id(6))};
}

TEST(MsgPass, LinksEachReplyToItsParentAndGivesTheParentItsFirstReply) {
    TempDir t;
    const std::string dir = t / "echo";
    const std::vector<TestMsg> area = smapi_area();
    write_msg_area(dir, area);
    // Files that are no messages, or not of this area, stay as they are.
    write_file_bytes(dir + "/6.msg", Bytes(100, 'h'));  // being written by a tosser
    write_file_bytes(dir + "/11.msg", Bytes());
    TestMsg big = test_msg(65536, id(20), id(1));
    write_file_bytes(dir + "/65536.msg", build_msg(big));
    write_text_file(dir + "/lastread", "junk");
    const Files before = read_dir_files(dir);

    EXPECT_EQ(run_pass(dir, PASS_LINK), "6/9 OK");
    // Nearest earlier parent first: 10 answers the second #1 (9.msg), 12
    // answers 7.msg; the high-water message is never linked to.
    EXPECT_EQ(read_dir_files(dir), expected_files(before, area,
                                                  {{2, {0, 3}},
                                                   {3, {2, 5}},
                                                   {4, {2, 0}},
                                                   {5, {3, 0}},
                                                   {7, {0, 12}},
                                                   {8, {2, 0}},
                                                   {9, {0, 10}},
                                                   {10, {9, 0}},
                                                   {12, {7, 0}}}));

    // A second run finds everything linked and writes nothing.
    const Files linked = read_dir_files(dir);
    FaultPlan plan;
    EXPECT_EQ(run_pass(dir, PASS_LINK), "0/9 OK");
    EXPECT_EQ(plan.calls(FaultCall::PWRITE), 0);
    EXPECT_EQ(read_dir_files(dir), linked);
}

// As GoldED+ writes an area: texts with a zero byte behind them, names in
// capitals beside lower-case ones, numbers from 2, links it set itself.
TEST(MsgPass, ResetAndLinkOptionsWriteOnlyTheFieldsThatChange) {
    std::vector<TestMsg> area = {test_msg(2, id(1)), test_msg(3, id(2), id(1), 0, 44),
                                 test_msg(4, id(3), id(1), 77), test_msg(5, id(4), id(2)),
                                 test_msg(9, id(5), id(4), 0, 0)};
    area[0].up = 99;  // an up already set stays under -l
    area[3].file_name = "5.MSG";
    area[4].file_name = "9.Msg";
    for (TestMsg& m : area)
        m.trailing_zero = true;
    const struct {
        const char* what;
        PassFlags flags;
        const char* out;
        std::map<uint32_t, std::pair<uint16_t, uint16_t>> links;
        int writes;
    } cases[] = {
        {"-l keeps what is set", PASS_LINK, "3/5 OK", {{3, {2, 44}}, {5, {3, 9}}, {9, {5, 0}}}, 4},
        {"-r clears every link", PASS_RESET, "OK", {{2, {0, 0}}, {3, {0, 0}}, {4, {0, 0}}}, 3},
        {"-lr links afresh",
         PASS_RESET | PASS_LINK,
         "4/5 OK",
         {{2, {0, 3}}, {3, {2, 5}}, {4, {2, 0}}, {5, {3, 9}}, {9, {5, 0}}},
         7},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string dir = t / "golded";
        write_msg_area(dir, area, 5);
        const Files before = read_dir_files(dir);
        FaultPlan plan;
        EXPECT_EQ(run_pass(dir, c.flags), c.out) << c.what;
        EXPECT_EQ(read_dir_files(dir), expected_files(before, area, c.links, 5)) << c.what;
        // One 2-byte write for each field that changes.
        EXPECT_EQ(plan.calls(FaultCall::PWRITE), c.writes) << c.what;
    }
}

TEST(MsgPass, FixAllReaddressesAsInSquishAreas) {
    TempDir t;
    const std::string dir = t / "echo";
    std::vector<TestMsg> area = {test_msg(2, id(1)),        test_msg(3, id(2), id(1)),
                                 test_msg(4, id(3), id(1)), test_msg(5, id(4), id(7)),
                                 test_msg(6, id(5), id(8)), test_msg(7, id(7)),
                                 test_msg(8, id(8))};
    area[0].from = "Al";
    area[5].from = "Zed Later";
    area[6].from = "Yan Later";
    area[1].to = "ALL";
    area[2].to = std::string("UUCP\0XYZ", 8);  // bytes behind the name stay
    area[3].to = "all";                        // answers a later message: readdressed
    area[4].to = "uucp";                       // answers a later message: kept
    write_msg_area(dir, area);
    const Files before = read_dir_files(dir);
    EXPECT_EQ(run_pass(dir, PASS_LINK | PASS_FIX_ALL), "3/4/7 OK");
    std::vector<TestMsg> want = area;
    want[1].to = "Al";
    want[2].to = std::string("Al\0P\0XYZ", 8);
    want[3].to = "Zed Later";
    EXPECT_EQ(read_dir_files(dir), expected_files(before, want,
                                                  {{2, {0, 3}},
                                                   {3, {2, 0}},
                                                   {4, {2, 0}},
                                                   {5, {7, 0}},
                                                   {6, {8, 0}},
                                                   {7, {0, 5}},
                                                   {8, {0, 6}}}));
}

// ---- status texts -------------------------------------------------------------------

TEST(MsgPass, StatusTexts) {
    const std::vector<TestMsg> area = {test_msg(2, id(1)), test_msg(3, id(2), id(1)),
                                       test_msg(4, id(3), id(2))};
    TestMsg hwm;
    hwm.number = 1;
    hwm.from = MSG_HIGH_WATER_AUTHOR;
    const struct {
        const char* what;
        std::function<void(const std::string& dir)> make;
        PassFlags flags;
        const char* out;
        bool unchanged;
    } cases[] = {
        {"no directory", [](const std::string&) {}, PASS_LINK, "ERROR: Can't open index file",
         true},
        {"a file where the directory should be",
         [](const std::string& dir) { write_text_file(dir, "x"); }, PASS_LINK,
         "ERROR: Can't open index file", true},
        {"no message file", [](const std::string& dir) { mkdir(dir.c_str(), 0755); }, PASS_LINK,
         "Nothing to do", true},
        {"only files that are no messages",
         [&](const std::string& dir) {
             write_msg_area(dir, {hwm});
             write_file_bytes(dir + "/2.msg", Bytes(150, 'x'));
         },
         PASS_LINK | PASS_RESET, "Nothing to do", true},
        {"an area to link", [&](const std::string& dir) { write_msg_area(dir, area); }, PASS_LINK,
         "2/3 OK", false},
        {"a message that cannot be read: nothing is written",
         [&](const std::string& dir) {
             write_msg_area(dir, area);
             // A dangling symbolic link: listed, not readable.
             ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/9.msg").c_str()), 0);
         },
         PASS_LINK, "ERROR: Can't read data file", true},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string dir = t / "area";
        c.make(dir);
        Files before;
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            before = read_dir_files(dir);
        EXPECT_EQ(run_pass(dir, c.flags), c.out) << c.what;
        if (c.unchanged && !before.empty()) {
            EXPECT_EQ(read_dir_files(dir), before) << c.what;
        }
    }
}

// A message changed by another program between loading and writing is not
// written, and the area reports the write failure; a failed write or flush
// stops the stores there.
TEST(MsgPass, AHeaderChangedSinceLoadingOrAFailedWriteEndsTheStores) {
    const std::vector<TestMsg> area = {test_msg(2, id(1)), test_msg(3, id(2), id(1)),
                                       test_msg(4, id(3), id(2))};
    // Stores: 2.msg up, 3.msg up, then 3.msg reply, 4.msg reply. The opens:
    // three to load, then one for each message written.
    const struct {
        const char* what;
        std::function<void(FaultPlan*, const std::string& dir)> plan;
        std::map<uint32_t, std::pair<uint16_t, uint16_t>> links;  // what was written
        std::map<std::string, Bytes> changed;                     // by the other program
    } cases[] = {
        {"another header in 3.msg before its up is stored",
         [](FaultPlan* p, const std::string& dir) {
             p->before(FaultCall::OPEN, 5, [dir] {
                 std::vector<uint8_t> b = read_file_bytes(dir + "/3.msg");
                 b[170] ^= 1;  // the cost: no field of the linker's
                 write_file_bytes(dir + "/3.msg", b);
             });
         },
         {{2, {0, 3}}},
         {{"3.msg", {}}}},
        {"3.msg replaced by another file",
         [](FaultPlan* p, const std::string& dir) {
             p->before(FaultCall::OPEN, 5, [dir] {
                 std::vector<uint8_t> b = read_file_bytes(dir + "/3.msg");
                 write_file_bytes(dir + "/new", b);
                 rename((dir + "/new").c_str(), (dir + "/3.msg").c_str());
             });
         },
         {{2, {0, 3}}},
         {}},
        {"the third write fails",
         [](FaultPlan* p, const std::string&) { p->fail(FaultCall::PWRITE, 3, ENOSPC); },
         {{2, {0, 3}}, {3, {0, 4}}},
         {}},
        {"the flush fails: everything is written, the area fails",
         [](FaultPlan*, const std::string&) {
             platform_calls.sync_filesystem = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         {{2, {0, 3}}, {3, {2, 4}}, {4, {3, 0}}},
         {}},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string dir = t / "area";
        write_msg_area(dir, area);
        const Files before = read_dir_files(dir);
        Files want = expected_files(before, area, c.links);
        std::string out;
        {
            FaultPlan plan;
            c.plan(&plan, dir);
            out = run_pass(dir, PASS_LINK);
        }
        EXPECT_EQ(out, "2/3 ERROR: Can't write data file") << c.what;
        Files got = read_dir_files(dir);
        for (const auto& changed : c.changed)
            got.erase(changed.first), want.erase(changed.first);
        EXPECT_EQ(got, want) << c.what;
    }
}

// ---- interruptions and open files ------------------------------------------------

// An area of threads with links to be made at every level: message i
// answers message i / 2.
std::vector<TestMsg> thread_area(uint32_t n) {
    std::vector<TestMsg> m;
    for (uint32_t i = 1; i <= n; ++i)
        m.push_back(test_msg(i, id(static_cast<int>(i)), i > 1 ? id(static_cast<int>(i / 2)) : ""));
    return m;
}

// A pass cut off after its n-th store, for every n, then a whole -l run:
// the files are those of one uninterrupted run; and while cut off, no
// reply names a parent whose up is still 0.
TEST(MsgPass, ARunAfterAnyCutOffStoreGivesTheUninterruptedResult) {
    // Replies to earlier messages, and replies that come before the message
    // they answer (1 to 6 answer 7 to 12).
    std::vector<TestMsg> forward;
    for (uint32_t i = 1; i <= 12; ++i)
        forward.push_back(
            test_msg(i, id(static_cast<int>(i)), id(static_cast<int>(i <= 6 ? i + 6 : i / 2))));
    for (const std::vector<TestMsg>& area : {thread_area(12), forward})
        for (PassFlags flags : {PassFlags{PASS_LINK}, PassFlags{PASS_LINK | PASS_RESET}}) {
            TempDir whole;
            write_msg_area(whole / "a", area);
            int stores = 0;
            {
                FaultPlan plan;
                run_pass(whole / "a", flags);
                stores = plan.calls(FaultCall::PWRITE);
            }
            ASSERT_GT(stores, 10);
            const Files want = read_dir_files(whole / "a");
            for (int n = 1; n < stores; ++n) {
                TempDir t;
                const std::string dir = t / "a";
                write_msg_area(dir, area);
                {
                    FaultPlan plan;
                    plan.fail(FaultCall::PWRITE, n + 1, EIO, true);
                    run_pass(dir, flags);
                }
                for (const TestMsg& m : area) {
                    uint16_t reply = msg_reply_of(dir + "/" + msg_file_name(m));
                    if (reply != 0) {
                        EXPECT_NE(msg_up_of(dir + "/" + std::to_string(reply) + ".msg"), 0)
                            << "cut after store " << n << ": " << m.number << " answers " << reply;
                    }
                }
                run_pass(dir, flags);
                EXPECT_EQ(read_dir_files(dir), want) << "cut after store " << n;
            }
        }
}

TEST(MsgPass, KeepsAtMostTwoFilesOpenWhateverTheAreaSize) {
    TempDir t;
    write_msg_area(t / "a", thread_area(300));
    FaultPlan plan;
    int open = 0, most = 0;
    plan.before(
        FaultCall::OPEN, 1, [&] { most = std::max(most, ++open); }, true);
    plan.before(
        FaultCall::CLOSE, 1, [&] { --open; }, true);
    EXPECT_EQ(run_pass(t / "a", PASS_LINK), "299/300 OK");
    EXPECT_LE(most, 2);
}

// ---- parts on several threads ------------------------------------------------------

// A pass with `cpus` processors, within the caller's plan; its console
// text. plan.calls(FaultCall::THREAD_START) then tells the threads it started.
std::string run_with_processors(FaultPlan* plan, const std::string& dir, PassFlags flags,
                                long cpus) {
    plan->processors(cpus);
    return run_pass(dir, flags);
}

// Large enough to be loaded and written in four parts; replies cross the
// parts both ways (i answers i / 2, and every 7th a message far ahead), and
// every 9th message is addressed to "All" for the readdressing of -a.
std::vector<TestMsg> parted_area(uint32_t n = 4096) {
    std::vector<TestMsg> m;
    for (uint32_t i = 1; i <= n; ++i) {
        uint32_t parent = i % 7 == 0 ? (i * 7919u) % n + 1 : i / 2;
        m.push_back(
            test_msg(i, id(static_cast<int>(i)), i > 1 ? id(static_cast<int>(parent)) : ""));
        m.back().to = i % 9 == 0 ? "All" : "Sysop";
        m.back().from = "Author " + std::to_string(i % 13);
    }
    return m;
}

TEST(MsgPass, PartsOnSeveralThreadsWriteWhatOneThreadWrites) {
    const std::vector<TestMsg> area = parted_area();
    for (PassFlags flags : {PassFlags{PASS_LINK}, PassFlags{PASS_LINK | PASS_RESET},
                            PassFlags{PASS_LINK | PASS_FIX_ALL}}) {
        SCOPED_TRACE(flags);
        TempDir one, parts;
        write_msg_area(one / "a", area);
        write_msg_area(parts / "a", area);
        std::string out_one, out_parts;
        {
            FaultPlan plan;
            out_one = run_with_processors(&plan, one / "a", flags, 1);
            EXPECT_EQ(plan.calls(FaultCall::THREAD_START), 0);
        }
        {
            FaultPlan plan;
            out_parts = run_with_processors(&plan, parts / "a", flags, 4);
            EXPECT_GE(plan.calls(FaultCall::THREAD_START), 6) << "not loaded and written in parts";
        }
        EXPECT_NE(out_one.find(" OK"), std::string::npos) << out_one;
        EXPECT_EQ(out_parts, out_one);
        EXPECT_TRUE(read_dir_files(parts / "a") == read_dir_files(one / "a")) << "the files differ";
    }
    // No thread to be had, or no processor count: every part is done on the
    // calling thread, with the same result.
    TempDir whole;
    write_msg_area(whole / "a", area);
    const std::string out = run_pass(whole / "a", PASS_LINK);
    const Files want = read_dir_files(whole / "a");
    for (FaultCall call : {FaultCall::THREAD_START, FaultCall::CPU_COUNT}) {
        SCOPED_TRACE(call == FaultCall::THREAD_START ? "no thread" : "no processor count");
        TempDir t;
        write_msg_area(t / "a", area);
        FaultPlan plan;
        plan.processors(4);  // a failing processor count still fails
        plan.fail(call, 1, EAGAIN, true);
        EXPECT_EQ(run_pass(t / "a", PASS_LINK), out);
        EXPECT_EQ(plan.calls(FaultCall::THREAD_JOIN), 0);
        EXPECT_TRUE(read_dir_files(t / "a") == want) << "the files differ";
    }
}

// Whether every reply written names a message whose up is written.
void expect_no_reply_before_its_parents_up(const std::string& dir, const std::vector<TestMsg>& area,
                                           const std::string& what) {
    for (const TestMsg& m : area) {
        uint16_t reply = msg_reply_of(dir + "/" + msg_file_name(m));
        if (reply != 0) {
            EXPECT_NE(msg_up_of(dir + "/" + std::to_string(reply) + ".msg"), 0)
                << what << ": " << m.number << " answers " << reply;
        }
    }
}

// Parts write at the same time, but a round's writes all end before the
// next begins: cut off anywhere, no reply is written before its parent's up,
// and the next run completes the links.
TEST(MsgPass, PartsCutOffAnywhereNeverWriteAReplyBeforeItsParentsUp) {
    const std::vector<TestMsg> area = parted_area();
    TempDir whole;
    write_msg_area(whole / "a", area);
    int stores = 0;
    {
        FaultPlan plan;
        run_with_processors(&plan, whole / "a", PASS_LINK, 4);
        stores = plan.calls(FaultCall::PWRITE);
    }
    ASSERT_GT(stores, 4000);
    const Files want = read_dir_files(whole / "a");
    for (int n : {1, 50, 1000, stores / 2, stores - 1500, stores - 100, stores - 1}) {
        TempDir t;
        const std::string dir = t / "a";
        write_msg_area(dir, area);
        std::string out;
        {
            FaultPlan plan;
            plan.fail(FaultCall::PWRITE, n + 1, EIO, true);
            out = run_with_processors(&plan, dir, PASS_LINK, 4);
        }
        EXPECT_NE(out.find("ERROR: Can't write data file"), std::string::npos) << out;
        expect_no_reply_before_its_parents_up(dir, area, "cut after store " + std::to_string(n));
        run_pass(dir, PASS_LINK);
        EXPECT_TRUE(read_dir_files(dir) == want) << "cut after store " << n;
    }
}

// Of failures in several parts, the one of the earliest file is reported,
// as if the files had been handled one after the other.
TEST(MsgPass, PartsReportTheFailureOfTheEarliestFile) {
    const std::vector<TestMsg> area = parted_area();
    // Loading: two files that cannot be read, in the second and fourth part.
    {
        TempDir t;
        const std::string dir = t / "a";
        write_msg_area(dir, area);
        for (const char* name : {"3500.msg", "1500.msg"}) {
            unlink((dir + "/" + name).c_str());
            ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/" + name).c_str()), 0);
        }
        const Files before = read_dir_files(dir);
        FaultPlan plan;
        ErrorCapture err;
        std::string out = run_with_processors(&plan, dir, PASS_LINK, 4);
        EXPECT_EQ(out, "ERROR: Can't read data file");
        EXPECT_NE(err.text.find("1500.msg"), std::string::npos) << err.text;
        EXPECT_EQ(err.text.find("3500.msg"), std::string::npos) << err.text;
        EXPECT_TRUE(read_dir_files(dir) == before) << "written after a failed load";
    }
    // Writing: headers that another program changes once loading has ended,
    // in the first and second part: changed before the first thread of the
    // stores is started (the loading's four parts start three), so that no
    // part can store before both changes are made.
    {
        TempDir t;
        const std::string dir = t / "a";
        write_msg_area(dir, area);
        std::map<std::string, Bytes> changed;
        FaultPlan plan;
        plan.before(FaultCall::THREAD_START, 4, [&] {
            for (const char* name : {"1500.msg", "500.msg"}) {
                Bytes b = read_file_bytes(dir + "/" + name);
                b[170] ^= 1;
                write_file_bytes(dir + "/" + name, b);
                changed[name] = b;
            }
        });
        ErrorCapture err;
        std::string out = run_with_processors(&plan, dir, PASS_LINK, 4);
        EXPECT_NE(out.find("ERROR: Can't write data file"), std::string::npos) << out;
        EXPECT_NE(err.text.find("500.msg: changed by another program"), std::string::npos)
            << err.text;
        EXPECT_EQ(err.text.find("1500.msg"), std::string::npos) << err.text;
        ASSERT_EQ(changed.size(), 2u);
        for (const auto& c : changed)
            EXPECT_TRUE(read_file_bytes(dir + "/" + c.first) == c.second) << c.first << " written";
        EXPECT_NE(msg_up_of(dir + "/2.msg"), 0) << "the first part stopped before its failure";
        expect_no_reply_before_its_parents_up(dir, area, "after the failure");
    }
}

// Each part has one file open at a time, and there are four parts at most: an
// area large enough for eight parts, on sixteen processors, keeps at most
// four files open.
TEST(MsgPass, PartsKeepAtMostOneFileOpenEach) {
    TempDir t;
    write_msg_area(t / "a", parted_area(8 * 1024 + 100));
    FaultPlan plan;
    std::atomic<int> open(0), most(0);
    plan.before(
        FaultCall::OPEN, 1,
        [&] {
            int now = ++open;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now))
                ;
        },
        true);
    plan.before(
        FaultCall::CLOSE, 1, [&] { --open; }, true);
    std::string out = run_with_processors(&plan, t / "a", PASS_LINK, 16);
    EXPECT_NE(out.find(" OK"), std::string::npos) << out;
    EXPECT_GE(plan.calls(FaultCall::THREAD_START), 6);
    EXPECT_LE(most.load(), 4);
}

}  // namespace
