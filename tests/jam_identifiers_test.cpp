// MSGID and REPLY identifiers from JAM subfields: the same identifiers as
// the same message's Squish control information gives, the subfield kinds
// that stand for control lines, and subfields cut short or run over.
#include "jam/jam_identifiers.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "jam/jam_records.h"
#include "support/jam_writer.h"

namespace {

struct Ids {
    ReplyId msgid, reply;
};

// Parses subfield bytes from a block of exactly their size plus the one
// writable byte the parser needs, so that the sanitizers see any read
// beyond; the byte behind must come back unchanged.
Ids parse_bytes(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> block(bytes);
    block.push_back(0xA5);
    Ids ids;
    parse_jam_identifiers(block.data(), bytes.size(), &ids.msgid, &ids.reply);
    EXPECT_EQ(block.back(), 0xA5);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block.begin()));
    return ids;
}

Ids parse_subfields(const std::vector<JamSubfield>& subfields) {
    return parse_bytes(jam_subfield_bytes(subfields, 99));
}

// The identifiers the Squish pass takes from control information and the
// header's origin.
Ids parse_squish(const std::string& control, const NetAddress& origin) {
    Ids ids;
    memset(&ids, 0, sizeof ids);
    std::string text = control.substr(0, control.find('\0'));
    size_t at = text.find(MSGID_KEYWORD);
    if (at != std::string::npos)
        parse_reply_id(MSGID_KEYWORD, text.c_str() + at, &ids.msgid);
    if (ids.msgid.address.net == 0)
        ids.msgid.address = origin;
    at = text.find(REPLY_KEYWORD);
    if (at != std::string::npos)
        parse_reply_id(REPLY_KEYWORD, text.c_str() + at, &ids.reply);
    return ids;
}

std::string show(const ReplyId& id) {
    char b[400];
    snprintf(b, sizeof b, "\"%s\" serial %08x address %u:%u/%u.%u", id.text, id.serial,
             id.address.zone, id.address.net, id.address.node, id.address.point);
    return b;
}

void expect_same(const Ids& got, const Ids& want) {
    EXPECT_EQ(memcmp(&got.msgid, &want.msgid, sizeof got.msgid), 0)
        << "MSGID " << show(got.msgid) << ", expected " << show(want.msgid);
    EXPECT_EQ(memcmp(&got.reply, &want.reply, sizeof got.reply), 0)
        << "REPLY " << show(got.reply) << ", expected " << show(want.reply);
}

// The subfields a Squish message becomes, through the test writer's
// converter, in the order it gives them.
std::vector<JamSubfield> converted(const std::string& control, const NetAddress& origin) {
    JamTestMessage m = jam_message_from_squish(control, origin, "A", "B");
    std::vector<JamSubfield> s = {{JAM_SUBFIELD_OADDRESS, m.origin}};
    s.insert(s.end(), m.extra.begin(), m.extra.end());
    return s;
}

TEST(JamIdentifiers, SameAsTheSquishControlInformation) {
    const NetAddress origin = {2, 5020, 1042, 7};
    static const char* const controls[] = {
        "\x01MSGID: 2:5020/1042.7 4f903477\x01REPLY: 2:463/68 3a5debd0",
        "\x01REPLY: 2:463/68 3a5debd0\x01MSGID: 2:5020/1042.7 4f903477",
        "\x01MSGID:2:5020/1 abc\x01PID: x",  // no blank: an FTSKLUDGE line
        "\x01MSGID: some.host 00003f2a",     // net 0: the origin's address
        "\x01PID: x\x01"
        "CHRS: CP866 2",                  // no MSGID at all: the origin
        "\x01MSGID: \x01REPLY: 1:2/3 4",  // empty MSGID value
        "\x01MSGID:   1:23/45 3f2a   \x01REPLY:\r\n 1:2/3.4 1A2B3C4D",
        "\x01MSGID: a\x01MSGID: 2:2/2 2\x01REPLY: b\x01REPLY: 1:1/1 1",  // the first ones
        "\x01MSGID: 1:2/3 0123456789012345678901234567890123456789012345678901234567890123456789"
        "0123456789abcdef 7",                        // longer than 79 characters
        "\x01MSGID: 1:2/3 ab\0\x01REPLY: 1:2/3 cd",  // a zero byte hides the REPLY line
        "\x01msgid: 1:2/3 ab\x01 REPLY: 1:2/3 cd",   // neither is a keyword
        "text before any line\x01MSGID: 3:3/3 33",
    };
    for (const char* c : controls) {
        std::string control(c, c == controls[9] ? 33 : strlen(c));
        SCOPED_TRACE(control);
        expect_same(parse_subfields(converted(control, origin)), parse_squish(control, origin));
    }
}

// Random control texts from a small alphabet that forms keywords, addresses,
// serials and line breaks often: the identifiers from JAM subfields are the
// Squish ones.
TEST(JamIdentifiers, SameAsSquishOnRandomControlInformation) {
    static const char* const pieces[] = {"\x01MSGID: ", "\x01REPLY: ", "\x01MSGID:", "\x01REPLY:",
                                         "\x01PID: ",   "\x01",        "2:5020/1",   ".7",
                                         "@fidonet",    " ",           "\t",         "\r",
                                         "abc",         "1a2b3c4d",    "0",          ":",
                                         "/",           "x",           "123456789",  "FFFFFFFFF"};
    std::mt19937 random(4711);
    for (int n = 0; n < 3000; ++n) {
        std::string control;
        int parts = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < parts; ++k)
            control += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        NetAddress origin = {static_cast<uint16_t>(random() % 3),
                             static_cast<uint16_t>(random() % 3),
                             static_cast<uint16_t>(random() % 3), 0};
        SCOPED_TRACE(control);
        expect_same(parse_subfields(converted(control, origin)), parse_squish(control, origin));
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(JamIdentifiers, SubfieldsThatAreCutShortOrRunOver) {
    std::vector<uint8_t> msgid = jam_subfield_bytes({{JAM_SUBFIELD_MSGID, "1:2/3 a1"}}, 1);
    std::vector<uint8_t> reply = jam_subfield_bytes({{JAM_SUBFIELD_REPLYID, "4:5/6 b2"}}, 2);
    std::vector<uint8_t> both(msgid);
    both.insert(both.end(), reply.begin(), reply.end());

    // A subfield whose data runs past the end ends the subfields.
    std::vector<uint8_t> over(msgid);
    store_u32(over.data() + 4, 9);  // the MSGID claims one byte more than there is
    Ids ids = parse_bytes(over);
    EXPECT_EQ(ids.msgid.text[0], '\0');
    // Running into the next subfield's head takes its bytes as text, and
    // what remains of that subfield is no subfield.
    over = both;
    store_u32(over.data() + 4, 10);
    ids = parse_bytes(over);
    EXPECT_EQ(memcmp(ids.msgid.text, "1:2/3 a1\x05", 10), 0);
    EXPECT_EQ(ids.reply.text[0], '\0');

    // Cut inside the second subfield's head or data: the first still counts.
    for (size_t cut : {msgid.size() + 7, msgid.size() + 8, both.size() - 1}) {
        ids = parse_bytes(std::vector<uint8_t>(both.begin(), both.begin() + cut));
        EXPECT_STREQ(ids.msgid.text, "1:2/3 a1");
        EXPECT_EQ(ids.reply.text[0], '\0');
    }
    ids = parse_bytes(both);
    EXPECT_STREQ(ids.reply.text, "4:5/6 b2");
    EXPECT_EQ(ids.reply.serial, 0xB2u);

    // A data_length of 0xFFFFFFFF.
    std::vector<uint8_t> huge(both);
    store_u32(huge.data() + msgid.size() + 4, 0xFFFFFFFFu);
    ids = parse_bytes(huge);
    EXPECT_STREQ(ids.msgid.text, "1:2/3 a1");
    EXPECT_EQ(ids.reply.text[0], '\0');

    // Nothing, or fewer bytes than a subfield head.
    for (size_t n : {size_t{0}, size_t{7}}) {
        ids = parse_bytes(std::vector<uint8_t>(both.begin(), both.begin() + n));
        EXPECT_EQ(ids.msgid.text[0], '\0');
        EXPECT_EQ(ids.msgid.address.net, 0);
    }
}

TEST(JamIdentifiers, TextsEndAtZeroAndControlBytes) {
    // A zero or 0x01 byte inside a subfield ends its text but not the
    // subfields: the REPLYID behind still counts, the "REPLY:" inside not.
    Ids ids = parse_subfields({{JAM_SUBFIELD_MSGID, std::string("1:2/3 ab\0tail", 13)},
                               {JAM_SUBFIELD_FTSKLUDGE, "PID: x\x01REPLY: 9:9/9 99"},
                               {JAM_SUBFIELD_REPLYID, "4:5/6 cd"}});
    EXPECT_STREQ(ids.msgid.text, "1:2/3 ab");
    EXPECT_EQ(ids.msgid.serial, 0xABu);
    EXPECT_STREQ(ids.reply.text, "4:5/6 cd");

    // The hi_id is not read; other kinds with MSGID-like texts are no lines.
    ids = parse_subfields({{6, "MSGID: 7:7/7 77"}, {2001, "REPLY: 7:7/7 77"}});
    EXPECT_EQ(ids.msgid.text[0], '\0');
    EXPECT_EQ(ids.reply.text[0], '\0');
}

TEST(JamIdentifiers, OriginIsTheFirstOriginAddress) {
    Ids ids = parse_subfields({{JAM_SUBFIELD_MSGID, "host.example 1f"},
                               {JAM_SUBFIELD_OADDRESS, "2:5020/1.3@fidonet"},
                               {JAM_SUBFIELD_OADDRESS, "1:1/1"}});
    EXPECT_EQ(ids.msgid.serial, 0x1Fu);
    EXPECT_EQ(ids.msgid.address.zone, 2);
    EXPECT_EQ(ids.msgid.address.net, 5020);
    EXPECT_EQ(ids.msgid.address.node, 1);
    EXPECT_EQ(ids.msgid.address.point, 3);
    // A MSGID with its own net keeps its address.
    ids = parse_subfields({{JAM_SUBFIELD_OADDRESS, "2:5020/1"}, {JAM_SUBFIELD_MSGID, "3:4/5 6"}});
    EXPECT_EQ(ids.msgid.address.zone, 3);
    // An origin that is no address leaves it all zero.
    ids = parse_subfields({{JAM_SUBFIELD_OADDRESS, "5020/1"}});
    EXPECT_EQ(ids.msgid.address.zone, 0);
    EXPECT_EQ(ids.msgid.address.node, 0);
}

}  // namespace
