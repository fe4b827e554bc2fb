// MSGID/REPLY value parsing, the identifier comparison, and the compact keys
// the record table keeps.
#include "link/reply_id.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/fault_plan.h"
#include "support/reply_match.h"

namespace {

const NetAddress NO_ADDRESS = {0, 0, 0, 0};

bool same_address(const NetAddress& a, const NetAddress& b) {
    return addresses_equal(a, b);
}

std::string show(const NetAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
}

// Parses the control text `control` (zero-terminated by the string) in which
// the keyword starts at byte 0.
ReplyId parse_control(const std::string& control, const char* keyword = MSGID_KEYWORD) {
    ReplyId id;
    memset(&id, 0, sizeof id);
    parse_reply_id(keyword, control.c_str(), &id);
    return id;
}

// Checks text (all 256 bytes), address and serial of a parsed value.
void expect_id(const ReplyId& id, const std::string& text, const NetAddress& address,
               uint32_t serial, const std::string& label) {
    SCOPED_TRACE(label);
    std::string field(id.text, sizeof id.text);
    std::string expected = text + std::string(sizeof id.text - text.size(), '\0');
    EXPECT_EQ(field, expected);
    EXPECT_TRUE(same_address(id.address, address)) << show(id.address) << " vs " << show(address);
    EXPECT_EQ(id.serial, serial);
}

struct ParseCase {
    std::string after;  // the bytes behind the keyword, up to the end of the control text
    std::string text;
    NetAddress address;
    uint32_t serial;
};

std::vector<ParseCase> parse_cases() {
    const std::string next_line = "\x01PID: editor 1.0";
    std::vector<ParseCase> cases = {
        {" 1:23/45.6 1a2b3c4d", "1:23/45.6 1a2b3c4d", {1, 23, 45, 6}, 0x1A2B3C4D},
        {" 1:23/45.6 1A2B3C4D", "1:23/45.6 1A2B3C4D", {1, 23, 45, 6}, 0x1A2B3C4D},
        {" 1:23/45.6 1a2b3c4d5", "1:23/45.6 1a2b3c4d5", {1, 23, 45, 6}, 0},
        {" 1:23/45 3f2a   " + next_line, "1:23/45 3f2a   ", {1, 23, 45, 0}, 0x3F2A},
        {" 1:23/45.6abc", "1:23/45.6abc", {1, 23, 45, 6}, 0},
        {" abcdef", "abcdef", NO_ADDRESS, 0},
        {" 123", "123", NO_ADDRESS, 0},
        {" 123 abc", "123 abc", NO_ADDRESS, 0xABC},
        {" 1/2 abc", "1/2 abc", NO_ADDRESS, 0xABC},
        {" 1:2:3 abc", "1:2:3 abc", NO_ADDRESS, 0xABC},
        {" 1:2/3.4.5 abc", "1:2/3.4.5 abc", NO_ADDRESS, 0xABC},
        {" /23 abc", "/23 abc", NO_ADDRESS, 0xABC},
        {" .5 abc", ".5 abc", NO_ADDRESS, 0xABC},
        {" 1:23 abc", "1:23 abc", {1, 23, 0, 0}, 0xABC},
        {" :23/45 abc", ":23/45 abc", {0, 23, 45, 0}, 0xABC},
        {" 1:65537/1 1", "1:65537/1 1", {1, 1, 1, 0}, 1},
        {" 1:23/45.6@fidonet 1a2b3c4d", "1:23/45.6@fidonet 1a2b3c4d", {1, 23, 45, 6}, 0x1A2B3C4D},
        {" 1:2/3 x-12", "1:2/3 x-12", {1, 2, 3, 0}, 0x12},
        {" 1:2/3\tab", "1:2/3\tab", {1, 2, 3, 0}, 0xAB},
        {" 1:23/45 0", "1:23/45 0", {1, 23, 45, 0}, 0},
        {" 1:23/45.6", "1:23/45.6", {1, 23, 45, 6}, 0},
        {next_line, "", NO_ADDRESS, 0},
        {"", "", NO_ADDRESS, 0},
        {" \t  " + next_line, "", NO_ADDRESS, 0},
        // Whitespace of every kind, line breaks included, before the value;
        // none at all is fine too.
        {"\r\n\t\v\f 2:5020/1 ab", "2:5020/1 ab", {2, 5020, 1, 0}, 0xAB},
        {"2:5020/1 ab", "2:5020/1 ab", {2, 5020, 1, 0}, 0xAB},
        // Trailing whitespace stays in the text; the serial is read before it.
        {" 1:2/3 ab \t\r" + next_line, "1:2/3 ab \t\r", {1, 2, 3, 0}, 0xAB},
        // A zero byte ends the value; what lies behind it does not count.
        {std::string(" 1:2/3 ab\0 cd", 13), "1:2/3 ab", {1, 2, 3, 0}, 0xAB},
        // Eight digits at most; zeros give 0.
        {" host ffffffff", "host ffffffff", NO_ADDRESS, 0xFFFFFFFF},
        {" host 0000", "host 0000", NO_ADDRESS, 0},
        // A separator out of place is consumed; a hex run that begins right
        // behind it reaches the scan end.
        {" 1:2/3:ab", "1:2/3:ab", NO_ADDRESS, 0},
        {" 1:2/3: ab", "1:2/3: ab", NO_ADDRESS, 0xAB},
        // The scan ends at the separator that spoils the address, so the
        // serial may begin right behind it.
        {" 1/2.3", "1/2.3", NO_ADDRESS, 3},
        {" 1:2:3/4", "1:2:3/4", NO_ADDRESS, 4},
        {" 1:2/3.", "1:2/3.", {1, 2, 3, 0}, 0},
        {" 1:2/", "1:2/", {1, 2, 0, 0}, 0},
        {" 0:0/0.0 ab", "0:0/0.0 ab", NO_ADDRESS, 0xAB},
        {" 65535:65536/131071.99999 1", "65535:65536/131071.99999 1", {65535, 0, 65535, 34463}, 1},
        // Bytes 0x80-0xFF are ordinary characters, not whitespace, not hex.
        {" 1:2/3 \xa0\xe4\xff 1f", "1:2/3 \xa0\xe4\xff 1f", {1, 2, 3, 0}, 0x1F},
        {" 1:2/3 x\xa0", "1:2/3 x\xa0", {1, 2, 3, 0}, 0},
        {" <1187448185@ddt.demos.su> 3a5debd0", "<1187448185@ddt.demos.su> 3a5debd0", NO_ADDRESS,
         0x3A5DEBD0},
    };

    // The text is cut after 79 bytes and the serial sought at the end of what
    // was kept.
    const std::string head = "2:5020/1 ";
    std::string fill(REPLY_TEXT_MAX - head.size() - 4, 'x');  // 66 bytes
    std::string kept = head + fill + " 123";                  // exactly 79
    cases.push_back({" " + kept + "45678", kept, {2, 5020, 1, 0}, 0x123});
    cases.push_back({" " + kept + "456789abc", kept, {2, 5020, 1, 0}, 0x123});
    std::string cut_mid = head + std::string(REPLY_TEXT_MAX - head.size() - 3, 'y') + " ab";
    cases.push_back({" " + cut_mid + "c", cut_mid, {2, 5020, 1, 0}, 0xAB});
    std::string no_room = head + std::string(REPLY_TEXT_MAX - head.size(), 'z');
    cases.push_back({" " + no_room + " 1a2b", no_room, {2, 5020, 1, 0}, 0});
    // 79 bytes that end in blanks: the blanks are trimmed before the serial.
    std::string blanks = head + "q ab" + std::string(REPLY_TEXT_MAX - head.size() - 4, ' ');
    cases.push_back({" " + blanks + "cd", blanks, {2, 5020, 1, 0}, 0xAB});
    // The address scan is not bound by the copy: the node's digits run past
    // the 79th byte, so no serial can follow the scan end.
    std::string long_node = "1:2/" + std::string(90, '0') + "7";
    cases.push_back(
        {" " + long_node + " ab", long_node.substr(0, REPLY_TEXT_MAX), {1, 2, 7, 0}, 0});
    return cases;
}

TEST(ParseReplyId, ValueTable) {
    for (const char* keyword : {MSGID_KEYWORD, REPLY_KEYWORD}) {
        for (const ParseCase& c : parse_cases()) {
            std::string control = std::string(keyword) + c.after;
            expect_id(parse_control(control, keyword), c.text, c.address, c.serial,
                      std::string(keyword + 1) + " [" + c.after + "]");
        }
    }
}

TEST(ParseReplyId, StartsAtTheFoundPosition) {
    // The parser is handed the position of the keyword's 0x01 inside a longer
    // control text; what stands before it does not count.
    std::string control =
        "\x01"
        "CHRS: CP866 2\x01MSGID: 2:5030/830.57@fidonet 4f903477\x01PID: x";
    ReplyId id;
    memset(&id, 0, sizeof id);
    parse_reply_id(MSGID_KEYWORD, strstr(control.c_str(), MSGID_KEYWORD), &id);
    expect_id(id, "2:5030/830.57@fidonet 4f903477", {2, 5030, 830, 57}, 0x4F903477, "inner");
}

// The control text is placed so that its terminating zero is the last byte
// before an inaccessible page: a read past it ends the test process.
TEST(ParseReplyId, ReadsNothingBehindTheControlText) {
    long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* guard = static_cast<char*>(map) + page;
    ASSERT_EQ(mprotect(guard, static_cast<size_t>(page), PROT_NONE), 0);
    struct EndCase {
        std::string after;
        std::string text;
        NetAddress address;
        uint32_t serial;
    } cases[] = {
        {"", "", NO_ADDRESS, 0},
        {"  \t", "", NO_ADDRESS, 0},
        {" 1:23/45.6", "1:23/45.6", {1, 23, 45, 6}, 0},
        {" 1:2/3 ab   ", "1:2/3 ab   ", {1, 2, 3, 0}, 0xAB},
        {" " + std::string(200, '9'), std::string(79, '9'), NO_ADDRESS, 0},
        {" 1:2/3.4:", "1:2/3.4:", NO_ADDRESS, 0},
    };
    for (const EndCase& c : cases) {
        std::string control = std::string(MSGID_KEYWORD) + c.after;
        char* start = guard - control.size() - 1;
        memcpy(start, control.c_str(), control.size() + 1);
        ReplyId id;
        memset(&id, 0, sizeof id);
        parse_reply_id(MSGID_KEYWORD, start, &id);
        expect_id(id, c.text, c.address, c.serial, "[" + c.after + "]");
    }
    munmap(map, static_cast<size_t>(2 * page));
}

ReplyId make_id(const std::string& text, uint32_t serial, NetAddress address) {
    ReplyId id;
    memset(&id, 0, sizeof id);
    memcpy(id.text, text.data(), text.size());
    id.serial = serial;
    id.address = address;
    return id;
}

// A MSGID as the area pass keeps it: parsed, and with the header's origin
// when the parsed net is 0.
ReplyId msgid_of(const std::string& value, NetAddress origin) {
    ReplyId id = value.empty() ? make_id("", 0, NO_ADDRESS)
                               : parse_control(std::string(MSGID_KEYWORD) + " " + value);
    if (id.address.net == 0)
        id.address = origin;
    return id;
}

ReplyId reply_of(const std::string& value) {
    return parse_control(std::string(REPLY_KEYWORD) + " " + value, REPLY_KEYWORD);
}

TEST(ReplyIdsMatch, ComparisonTable) {
    const NetAddress origin = {2, 5020, 1, 0};
    const NetAddress other = {3, 1, 1, 1};
    struct Case {
        const char* label;
        ReplyId msgid;
        ReplyId reply;
        bool match;
    } cases[] = {
        {"equal serial and address, texts unrelated", make_id("one 12ab", 0x12AB, {1, 2, 3, 4}),
         make_id("something else", 0x12AB, {1, 2, 3, 4}), true},
        {"different serials, same address and text", make_id("1:2/3 1a", 0x1A, {1, 2, 3, 0}),
         make_id("1:2/3 1a", 0x1B, {1, 2, 3, 0}), false},
        {"letter case only, parsed", msgid_of("1:2/3.4 1a2b3c4d", origin),
         reply_of("1:2/3.4 1A2B3C4D"), true},
        {"letter case only, addresses differ", make_id("1:2/3.4 1a2b3c4d", 0x1A2B3C4D, other),
         make_id("1:2/3.4 1A2B3C4D", 0x1A2B3C4D, {1, 2, 3, 4}), true},
        {"point differs in address and text", msgid_of("1:2/3.4 1a2b3c4d", origin),
         reply_of("1:2/3.5 1a2b3c4d"), false},
        {"hex-stripped prefixes equal", msgid_of("some.host 00003f2a", origin),
         reply_of("some.host 3f2a"), true},
        {"prefixes equal but for case", msgid_of("Some.Host 00003f2a", origin),
         reply_of("sOME.hOST 3F2A"), true},
        {"nine hex digits, equal prefixes", msgid_of("host.a 123456789", origin),
         reply_of("host.a 987654321"), true},
        {"nine hex digits, prefixes differ", msgid_of("host.a 123456789", origin),
         reply_of("host.b 123456789"), false},
        {"all-hex texts never match by prefix", msgid_of("abcdef", origin), reply_of("abc"), false},
        {"all-hex texts equal but for case", msgid_of("abcdef", origin), reply_of("ABCDEF"), true},
        {"trailing blank keeps a longer prefix", msgid_of("abc 1 ", origin), reply_of("abc 1"),
         false},
        {"trailing blank, addresses equal", make_id("abc 1 ", 1, NO_ADDRESS), reply_of("abc 1"),
         true},
        {"prefix lengths differ", msgid_of("host. 12", origin), reply_of("host 12"), false},
        {"no MSGID line, REPLY names the origin", msgid_of("", origin), reply_of("2:5020/1"), true},
        {"no MSGID line, REPLY has a serial", msgid_of("", origin), reply_of("2:5020/1 12ab"),
         false},
        {"no MSGID line, other address", msgid_of("", origin), reply_of("2:5020/2"), false},
        {"two empty texts are equal", make_id("", 0, origin), make_id("", 0, other), true},
        {"high bytes are not folded", make_id("\xc0 1", 1, origin), make_id("\xe0 1", 1, other),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reply_ids_match(c.msgid, c.reply), c.match) << c.label;
        EXPECT_EQ(reply_ids_match(c.reply, c.msgid), c.match) << c.label << " (swapped)";
    }
}

struct ArenaHolder {
    TextArena arena = EMPTY_ARENA;
    ~ArenaHolder() { arena_free(&arena); }
};

TEST(MakeReplyKey, FoldsTextAndMeasuresPrefix) {
    struct Case {
        const char* text;
        const char* folded;
        int prefix_length;
    } cases[] = {
        {"Host.Name 3F2A", "host.name 3f2a", 10}, {"ABCDEF", "abcdef", 0},
        {"2:5020/1 XYZ", "2:5020/1 xyz", 12},     {"abc 1 ", "abc 1 ", 6},
        {"\xc0\xc1 AB", "\xc0\xc1 ab", 3},        {"G", "g", 1},
    };
    ArenaHolder holder;
    for (const Case& c : cases) {
        ReplyId id = make_id(c.text, 0x1234, {1, 2, 3, 4});
        ReplyKey key;
        ASSERT_TRUE(make_reply_key(id, &holder.arena, &key));
        EXPECT_EQ(key.serial, 0x1234u);
        EXPECT_TRUE(same_address(key.address, id.address));
        ASSERT_EQ(static_cast<size_t>(key.text_length), strlen(c.text)) << c.text;
        EXPECT_EQ(key.prefix_length, c.prefix_length) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(arena_text(holder.arena, key.text)),
                              key.text_length),
                  c.folded);
    }
    // An empty text takes no room in the arena, which may stay unallocated.
    ArenaHolder empty;
    ReplyKey key;
    ASSERT_TRUE(make_reply_key(make_id("", 7, {1, 1, 1, 1}), &empty.arena, &key));
    EXPECT_EQ(key.text_length, 0);
    EXPECT_EQ(key.prefix_length, 0);
    EXPECT_EQ(key.serial, 7u);
    EXPECT_EQ(empty.arena.chunk_count, 0u);
}

TEST(MakeReplyKey, FailsWhenTheArenaCannotGrow) {
    ArenaHolder holder;
    ReplyKey key;
    FaultPlan plan;
    plan.fail(FaultCall::ALLOC, 1, ENOMEM, true);
    EXPECT_FALSE(
        make_reply_key(make_id("2:5020/1 ab", 0xAB, {2, 5020, 1, 0}), &holder.arena, &key));
}

// Random identifiers built to collide: few addresses, serials and prefixes,
// random letter case, hex tails of every length.
ReplyId random_id(std::mt19937& rng) {
    static const char* const prefixes[] = {"",  "host.a ", "Host.A ",   "host.b ", "abc",
                                           "x", "G",       "2:5020/1 ", "abc 1 ",  "\xc0 "};
    static const uint32_t serials[] = {0, 1, 0xAB, 0x3F2A, 0xFFFFFFFF};
    static const NetAddress addresses[] = {{0, 0, 0, 0}, {2, 5020, 1, 0}, {2, 5020, 1, 1}};
    std::string text = prefixes[rng() % 10];
    int digits = static_cast<int>(rng() % 11);
    for (int k = 0; k < digits; ++k)
        text += "0aAfF9b"[rng() % 7];
    if (rng() % 8 == 0)
        text += ' ';
    for (char& ch : text)
        if (rng() % 3 == 0)
            ch = static_cast<char>(upper_ascii(static_cast<unsigned char>(ch)));
    return make_id(text, serials[rng() % 5], addresses[rng() % 3]);
}

TEST(ReplyKeysMatch, AgreesWithReplyIdsMatch) {
    std::mt19937 rng(20240611);
    ArenaHolder holder;
    std::vector<ReplyId> ids;
    std::vector<ReplyKey> keys;
    for (int n = 0; n < 400; ++n) {
        ids.push_back(random_id(rng));
        ReplyKey key;
        ASSERT_TRUE(make_reply_key(ids.back(), &holder.arena, &key));
        keys.push_back(key);
    }
    int matches = 0;
    for (size_t a = 0; a < ids.size(); ++a) {
        for (size_t b = 0; b < ids.size(); ++b) {
            bool expected = reply_ids_match(ids[a], ids[b]);
            matches += expected;
            ASSERT_EQ(reply_keys_match(keys[a], keys[b], holder.arena), expected)
                << "[" << ids[a].text << "] " << ids[a].serial << " vs [" << ids[b].text << "] "
                << ids[b].serial;
        }
    }
    // The mix must exercise both outcomes.
    EXPECT_GT(matches, 400);
    EXPECT_LT(matches, 400 * 400 / 2);
}

}  // namespace
