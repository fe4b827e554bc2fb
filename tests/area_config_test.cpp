// Tests of the area configuration reader and its token readers.
#include "config/area_config.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config_loader.h"
#include "support/fault_plan.h"

namespace {

// A vector of pairs, not a map: order and repeated tags are part of what the tests compare.
typedef std::vector<std::pair<std::string, std::string>> Areas;

// Parses `text` (which may hold zero bytes) and gives the list as (tag, path)
// pairs, in list order.
Areas parse(const std::string& text) {
    // The parser writes into its text, so it gets a copy of its own, with the zero byte added that
    // ends the text. A zero byte inside `text` is copied too and ends the reading earlier.
    std::vector<char> block(text.begin(), text.end());
    block.push_back('\0');
    AreaEntry* head = nullptr;
    parse_area_config(block.data(), &head);
    Areas areas;
    for (const AreaEntry* e = head; e != nullptr; e = e->next)
        areas.push_back({e->tag, e->path});
    // The pairs hold std::string copies of tag and path, so the result outlives the list.
    free_area_list(head);
    return areas;
}

// A string literal with every byte of it, zero bytes included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    // N counts the zero that the compiler adds to a literal, so N - 1 leaves out that one alone. A
    // std::string made from the bare pointer would stop at the first zero byte, and the text
    // behind it would never reach the parser.
    return std::string(literal, N - 1);
}

struct ConfigCase {
    const char* name;
    std::string text;
    Areas expected;
};

// Each row is a whole configuration text, and an empty list means that every line was dropped. For
// AREADEF the path is the fifth token after the tag: in "t1 d g e f p1" the four tokens d, g, e
// and f are passed over and p1 is taken. A quoted description counts as one token, however many
// blanks it holds.
TEST(AreaConfig, LinesTable) {
    const ConfigCase cases[] = {
        {"empty text", "", {}},
        {"extra words after the path are not read",
         "ECHOAREA FIDO.TEST C:\\msg\\fidotest extra words",
         {{"FIDO.TEST", "C:\\msg\\fidotest"}}},
        {"keyword in any case, tag case kept",
         "echoarea a.b p1\nEchoArea A.B p2\nECHOAREA Mixed.Case p3",
         {{"a.b", "p1"}, {"A.B", "p2"}, {"Mixed.Case", "p3"}}},
        {"all six keywords",
         "AREADEF t1 d g e f p1\nECHOAREA t2 p2\nDUPEAREA t3 p3\nNETAREA t4 p4\n"
         "BADAREA t5 p5\nNETMAILAREA t6 p6",
         {{"t1", "p1"}, {"t2", "p2"}, {"t3", "p3"}, {"t4", "p4"}, {"t5", "p5"}, {"t6", "p6"}}},
        {"AREADEF passes over a quoted description with blanks",
         "AREADEF fido.local \"Fido local area\" 0 Local Squish C:\\msg\\local",
         {{"fido.local", "C:\\msg\\local"}}},
        {"AREADEF with three or four tokens after the tag has no path",
         "AREADEF x \"d e\" a b\nAREADEF y d a b c",
         {}},
        {"ECHOAREA with a tag only", "ECHOAREA tagonly\nECHOAREA tagonly   \t", {}},
        {"a longer word, punctuation or nothing after the keyword",
         "ECHOAREAS x y\nECHOAREA:x y\nNETAREA\nNETAREA   \nAREADEF\"x\" a b c d e",
         {}},
        {"blanks and tabs before the keyword, VT and FF as whitespace",
         " \t ECHOAREA a b\nECHOAREA\vc\fd\nNETAREA\te\v\f f",
         {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        {"NETMAILAREA is never read as NETAREA",
         "NETMAILAREA mail /fido/netmail",
         {{"mail", "/fido/netmail"}}},
        {"quoted tag with blanks", "ECHOAREA \"My Area\" path", {{"My Area", "path"}}},
        {"quoted tag followed directly by the path",
         "ECHOAREA \"x\"path\nECHOAREA \"y\"\"q p\"",
         {{"x", "path"}, {"y", "q p"}}},
        {"empty quoted tag or path drops the line", "ECHOAREA \"\" path\nECHOAREA tag \"\"", {}},
        {"quoted path without its closing quote runs to the end of the line",
         "ECHOAREA t \"C:\\my msg\\a  \nECHOAREA u v",
         {{"t", "C:\\my msg\\a  "}, {"u", "v"}}},
        {"a quote inside an unquoted token is ordinary",
         "ECHOAREA a\"b p\"q r",
         {{"a\"b", "p\"q"}}},
        {"CR LF, LF, CR and blank lines all separate lines",
         "ECHOAREA a 1\r\nECHOAREA b 2\n\n\nECHOAREA c 3\rECHOAREA d 4\r\n\r\n\rECHOAREA e 5",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
        {"line ends before the first line", "\r\n\nECHOAREA a b", {{"a", "b"}}},
        {"comments and other first words drop the line",
         "; ECHOAREA x y\n#ECHOAREA x y\nArea ECHOAREA x y\n%EchoArea x y",
         {}},
        {"same tag twice gives two entries in file order",
         "ECHOAREA T p1\nECHOAREA T p2",
         {{"T", "p1"}, {"T", "p2"}}},
        {"a zero byte ends the text",
         bytes("ECHOAREA a 1\nECHOAREA b 2\0\nECHOAREA c 3"),
         {{"a", "1"}, {"b", "2"}}},
        {"a zero byte inside a line ends it and the text",
         bytes("ECHOAREA a 1 \0ECHOAREA c 3"),
         {{"a", "1"}}},
        {"bytes of 128 or more are ordinary characters",
         "ECHOAREA \xC0\xE0.\xFF /m/\xA0\xA0",
         {{"\xC0\xE0.\xFF", "/m/\xA0\xA0"}}},
    };
    // EXPECT, not ASSERT, so that one failing row does not hide the rows after it; the row's name
    // tells them apart.
    for (const ConfigCase& c : cases) {
        EXPECT_EQ(parse(c.text), c.expected) << c.name;
    }
}

// Unlike the table, this text mixes CR LF and LF line ends in one block. EchoAreaDefaults has to
// be dropped although it begins with a keyword, and in "NetmailArea NetmailArea" the first word is
// the keyword and the second the tag. Words behind the path, such as -$ or a node address, must
// not get into it.
TEST(AreaConfig, RealConfigurationLines) {
    // Lines as tossers, fidoconfig and message editors write them, Unix and
    // DOS paths mixed, with the comments and other statements around them.
    const std::string text =
        "; Squish tosser configuration\r\n"
        "Origin  Linux Point Station\r\n"
        "Address 2:5020/1\r\n"
        "NetArea   NETMAIL  /var/spool/fido/msgbase/netmail\r\n"
        "BadArea   BAD_MSGS /var/spool/fido/msgbase/bad\r\n"
        "DupeArea  DUPES    /var/spool/fido/msgbase/dupes\r\n"
        "EchoArea FIDO.TEST /var/spool/fido/msgbase/fidotest -$ -$m500 2:5020/1\r\n"
        "\r\n"
        "# fidoconfig\n"
        "EchoAreaDefaults -b Squish -dupecheck move\n"
        "EchoArea linux.ger /home/fido/msgb/linux/ger -a 2:2432/645 -b Squish -p 14 2:2432/646\n"
        "NetmailArea NetmailArea /home/fido/msgb/netmail -b Squish\n"
        "\n"
        "; message editor\n"
        "AREADEF DANEINFO \"DaneNet Info\" D Echo Squish /var/fido/msg/daneinfo . (R/O)\n"
        "AREADEF NET.LOCAL \"Netmail, local\" N Net Squish C:\\FIDO\\MSG\\NETLOCAL . (Loc)\n"
        "EchoArea R50.SYSOP D:\\MAX\\MSG\\R50SYSOP -$ 2:5020/1\n"
        "EchoArea FIDO.OTHER c:/fido/msg/other -$\n";
    // The entries stand in the order of their lines, whatever the keyword, since the comparison is
    // by position.
    const Areas expected = {
        {"NETMAIL", "/var/spool/fido/msgbase/netmail"},
        {"BAD_MSGS", "/var/spool/fido/msgbase/bad"},
        {"DUPES", "/var/spool/fido/msgbase/dupes"},
        {"FIDO.TEST", "/var/spool/fido/msgbase/fidotest"},
        {"linux.ger", "/home/fido/msgb/linux/ger"},
        {"NetmailArea", "/home/fido/msgb/netmail"},
        {"DANEINFO", "/var/fido/msg/daneinfo"},
        {"NET.LOCAL", "C:\\FIDO\\MSG\\NETLOCAL"},
        {"R50.SYSOP", "D:\\MAX\\MSG\\R50SYSOP"},
        {"FIDO.OTHER", "c:/fido/msg/other"},
    };
    EXPECT_EQ(parse(text), expected);
}

TEST(AreaConfig, TagsAndPathsOver259CharactersDropTheLine) {
    // Both strings are exactly 259 characters, the longest that is accepted; the slash counts as
    // one, so only 258 letters follow it. The cases add a single "x" to get to 260.
    const std::string t259(259, 't');
    const std::string p259 = "/" + std::string(258, 'p');
    const std::string long_description(1000, 'd');
    struct {
        const char* name;
        std::string text;
        Areas expected;
    } cases[] = {
        {"259 characters each fit", "ECHOAREA " + t259 + " " + p259, {{t259, p259}}},
        {"quotes do not count", "ECHOAREA \"" + t259 + "\" \"" + p259 + "\"", {{t259, p259}}},
        {"a 260-character tag", "ECHOAREA " + t259 + "x " + p259, {}},
        {"a 260-character path", "ECHOAREA t " + p259 + "x", {}},
        {"a 260-character quoted path", "ECHOAREA t \"" + p259 + "x\"", {}},
        {"a long token passed over by AREADEF",
         "AREADEF t \"" + long_description + "\" " + long_description + " e f /m/t",
         {{"t", "/m/t"}}},
    };
    for (const auto& c : cases) {
        // The next line must still be read, whatever happened to this one.
        Areas expected = c.expected;
        // The extra entry shows that a line that is too long is left behind as a whole: the parser
        // must neither stop there nor take the rest of it for a new line.
        expected.push_back({"NEXT", "next"});
        EXPECT_EQ(parse(c.text + "\nECHOAREA NEXT next"), expected) << c.name;
    }
}

// The head pointer is passed on from the first call to the second, which has to find the end of
// the list and add there instead of replacing it.
TEST(AreaConfig, AppendsToAnExistingListAndChangesLineEndsInPlace) {
    // Arrays, not pointers to literals: the parser overwrites line ends, and writing into a
    // literal is undefined.
    char first[] = "ECHOAREA a 1\r\nECHOAREA b 2";
    char second[] = "ECHOAREA c 3";
    AreaEntry* head = nullptr;
    parse_area_config(first, &head);
    parse_area_config(second, &head);
    Areas got;
    for (const AreaEntry* e = head; e != nullptr; e = e->next)
        got.push_back({e->tag, e->path});
    free_area_list(head);
    EXPECT_EQ(got, (Areas{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    // "ECHOAREA a 1" takes positions 0 to 11, so the CR stands at 12.
    EXPECT_EQ(first[12], '\0');  // the CR that ended the first line
}

TEST(AreaConfig, EntryWithoutMemoryIsDroppedAndReadingGoesOn) {
    FaultPlan plan;
    // The second counted allocation fails, and the expected list lacks just the second entry. The
    // entries on both sides of it must stay joined.
    plan.fail(FaultCall::ALLOC, 2, ENOMEM);
    EXPECT_EQ(parse("ECHOAREA a 1\nECHOAREA b 2\nECHOAREA c 3"), (Areas{{"a", "1"}, {"c", "3"}}));
}

// Reads tokens from `line` until the cursor stops moving at the end.
std::vector<std::string> tokens_of(const char* line, int count) {
    // The count is given by the caller because the result can't end the loop: at the end of the
    // line read_token still returns true with an empty token, and a quoted empty token in the
    // middle looks just the same. The 260 bytes hold 259 characters and the zero.
    std::vector<std::string> tokens;
    const char* cursor = line;
    for (int i = 0; i < count; ++i) {
        char token[260];
        EXPECT_TRUE(read_token(&cursor, token, sizeof token));
        tokens.push_back(token);
    }
    return tokens;
}

// Each list ends with at least one empty token, which is a read at the end of the line. In the
// second row a closing quote ends the token at once, with no blank needed: "a b" is followed
// directly by c, and after "d" comes an empty quoted token before e.
TEST(AreaConfig, ReadToken) {
    const struct {
        const char* line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"  a  b\tc", {"a", "b", "c", "", ""}},
        {"\"a b\"c \"d\"\"\" e", {"a b", "c", "d", "", "e", ""}},
        {"x\"y \"z", {"x\"y", "z", ""}},
        {"\"open to the end  ", {"open to the end  ", "", ""}},
        {"", {"", ""}},
        {" \v\f ", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokens_of(c.line, static_cast<int>(c.tokens.size())), c.tokens) << c.line;
    }

    // At the end of the line the cursor stays on the terminating zero.
    const char* line = "a ";
    // The first read takes "a"; the second passes over the blank, finds nothing and stops at
    // offset 2, the zero byte. Moving on from there would leave the string.
    const char* cursor = line;
    char token[260];
    read_token(&cursor, token, sizeof token);
    read_token(&cursor, token, sizeof token);
    EXPECT_EQ(cursor, line + 2);
}

TEST(AreaConfig, ReadTokenRefusesWhatDoesNotFitAndSkipTokenTakesAnyLength) {
    const std::string long_token(5000, 'x');
    const std::string line = "\"" + long_token + "\"next " + long_token + " last";
    const char* cursor = line.c_str();
    // The old content makes sure that the empty string expected after the refusal was really
    // written by read_token.
    char token[8] = "junk";
    // A refused token is still passed over, closing quote included: the next read gives "next",
    // not a piece of the 5000 characters.
    EXPECT_FALSE(read_token(&cursor, token, sizeof token));
    EXPECT_STREQ(token, "");
    EXPECT_TRUE(read_token(&cursor, token, sizeof token));
    EXPECT_STREQ(token, "next");
    // Steps over the second long token, which an 8-byte buffer could not take; no buffer is needed
    // for it.
    skip_token(&cursor);
    EXPECT_TRUE(read_token(&cursor, token, sizeof token));
    EXPECT_STREQ(token, "last");

    // Seven characters fit into eight bytes, eight do not.
    const char* exact = "1234567 12345678";
    cursor = exact;
    EXPECT_TRUE(read_token(&cursor, token, sizeof token));
    EXPECT_STREQ(token, "1234567");
    EXPECT_FALSE(read_token(&cursor, token, sizeof token));
    // The refused token was the last one, so the cursor must now be at the end of the line.
    EXPECT_EQ(*cursor, '\0');
}

}  // namespace
