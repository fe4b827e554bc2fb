// Tests of the configuration reader on the files of real programs: husky
// fidoconfig (includes, set, [variables], conditionals, comments, line
// continuation, EchoAreaDefaults, AreaGroup), squish.cfg (Include, flags) and
// GoldED+ (AREADEF formats), through parse_area_config for single texts and
// load_area_config for trees of files on disk.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "config/area_config.h"
#include "config/config_loader.h"
#include "config/tag_selection.h"
#include "platform/platform.h"
#include "support/fault_plan.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// An area becomes one string so that a single EXPECT_EQ on two vectors checks order, number, tag,
// path and type together and prints a readable difference. An area without a path keeps both
// separators: "P1||P".
typedef std::vector<std::string> Areas;  // "tag|path|T", T one of U S J M P O

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a type is added. A value outside the enumeration falls through to '?', a letter that no expected
// string uses.
char type_letter(AreaBaseType t) {
    switch (t) {
        case AREA_TYPE_UNSTATED:
            return 'U';
        case AREA_TYPE_SQUISH:
            return 'S';
        case AREA_TYPE_JAM:
            return 'J';
        case AREA_TYPE_MSG:
            return 'M';
        case AREA_TYPE_PASSTHROUGH:
            return 'P';
        case AREA_TYPE_OTHER:
            return 'O';
    }
    return '?';
}

// The strings are copies, so the result outlives the list. Callers therefore describe first and
// call free_area_list afterwards. A null head gives an empty vector.
Areas describe(const AreaEntry* head) {
    Areas areas;
    for (const AreaEntry* e = head; e != nullptr; e = e->next)
        areas.push_back(std::string(e->tag) + "|" + e->path + "|" + type_letter(e->type));
    return areas;
}

// Runs one text through the parser without any file. The parser takes a writable, NUL-terminated
// block, so the const text is copied into a vector and the terminator is added by hand. The list
// belongs to the caller and is freed here once it has been described.
Areas parse(const std::string& text) {
    std::vector<char> block(text.begin(), text.end());
    block.push_back('\0');
    AreaEntry* head = nullptr;
    parse_area_config(block.data(), &head);
    Areas areas = describe(head);
    free_area_list(head);
    return areas;
}

// What one load produced. The areas are filled in after a failure too, since the tests check which
// areas were read before the reading stopped; the reason stays empty after a success.
struct Loaded {
    bool ok = false;
    std::string failed;
    std::string reason;
    Areas areas;
};

// Loads a tree of files from disk and copies everything out of the loader's structures. The list
// is described and freed whether or not the load succeeded, because a failed load can still leave
// the areas that came before the failure in it.
Loaded load(const std::string& path) {
    Loaded result;
    AreaEntry* head = nullptr;
    // Being static, this keeps its contents from one call to the next. Cases that expect an empty
    // name after a success, such as "level1" right after a failing case, thus also check that
    // load_area_config clears the name.
    static ConfigError failed;
    result.ok = load_area_config(path.c_str(), &head, &failed);
    result.failed = failed.name;
    if (!result.ok)
        result.reason = config_failure_reason(&failed);
    result.areas = describe(head);
    free_area_list(head);
    return result;
}

// The environment the reader sees, for as long as the object lives.
struct FakeEnvironment {
    // The replacement for get_env is a plain function pointer and cannot carry an object with it,
    // so the lambda reaches the map through this static pointer. Only one FakeEnvironment may live
    // at a time: the end of an inner one would leave an outer one without its values.
    static std::map<std::string, std::string>* values;
    std::map<std::string, std::string> own;
    const char* (*saved)(const char*);
    explicit FakeEnvironment(std::map<std::string, std::string> v) : own(std::move(v)) {
        values = &own;
        saved = platform_calls.get_env;
        // A lambda without captures converts to the function pointer type of platform_calls. Names
        // are looked up with exact case, and a variable set to "" gives a pointer to an empty
        // string rather than null, which is what lets EMPTY count as defined. The pointers stay
        // valid while `own` lives.
        platform_calls.get_env = [](const char* name) -> const char* {
            auto it = values->find(name);
            return it == values->end() ? nullptr : it->second.c_str();
        };
    }
    // The saved function goes back first, so that no lookup can reach the lambda once the map
    // pointer is null.
    ~FakeEnvironment() {
        platform_calls.get_env = saved;
        values = nullptr;
    }
};
std::map<std::string, std::string>* FakeEnvironment::values = nullptr;

// Runs the test body in `dir` as the current directory.
struct InDirectory {
    // Holds the absolute path to return to. Declare the object after the TempDir it enters: locals
    // are destroyed in reverse order, so the process has left the directory again before the
    // TempDir's destructor runs.
    char saved[PATH_MAX];
    explicit InDirectory(const std::string& dir) {
        EXPECT_NE(getcwd(saved, sizeof saved), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // Going back matters to the tests that follow in the same process, since relative names are
    // resolved from the current directory.
    ~InDirectory() { EXPECT_EQ(chdir(saved), 0); }
};

// Makes one level only, so parents have to be made first, as in "etc", "etc/fido",
// "etc/fido/areas.d". A directory that exists already is accepted, because the result of mkdir is
// not looked at.
void make_dir(const std::string& path) {
    mkdir(path.c_str(), 0755);
}

// A line that makes a text a fidoconfig without defining an area.
const std::string FIDO = "ImportLog /var/log/fido/import.log\n";

// One text with the areas it must give, in the order of its lines. The name is what a failure
// prints, as the texts themselves are long.
struct Case {
    const char* name;
    std::string text;
    Areas expected;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after one fails. Each case is
// parsed on its own, so variables and defaults do not carry over from one to the next.
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << c.name;
}

// The signs have a rank that does not depend on their place in the text: GoldED+ wins over
// fidoconfig, and fidoconfig over squish.cfg. A text with "-$" on its first line and
// EchoAreaDefaults on its second is thus a fidoconfig. The path word passthrough is judged with
// the flags of its own line: "-0" beside it means squish.cfg, while "-0" on the next line does not
// change that it means fidoconfig.
TEST(ConfigFormat, DetectedByTheWordsOfEachProgram) {
    const struct {
        const char* text;
        ConfigFormat format;
    } cases[] = {
        {"", CONFIG_FORMAT_UNKNOWN},
        {"EchoArea A /m/a\nNetArea N /m/n\n; comment\nAddress 2:5020/1\n", CONFIG_FORMAT_UNKNOWN},
        {"# husky\nset base=/var/fido\n", CONFIG_FORMAT_FIDOCONFIG},
        {"  IFDEF HOME\nENDIF\n", CONFIG_FORMAT_FIDOCONFIG},
        {"EchoAreaDefaults -b Squish\n", CONFIG_FORMAT_FIDOCONFIG},
        {"NetmailArea NETMAIL /m/netmail\n", CONFIG_FORMAT_FIDOCONFIG},
        {"EchoArea A /m/a -B jam\n", CONFIG_FORMAT_FIDOCONFIG},
        {"EchoArea A passthrough\n", CONFIG_FORMAT_FIDOCONFIG},
        {"EchoArea A /m/a -pass\n", CONFIG_FORMAT_FIDOCONFIG},
        {"if [module]==hpt\nendif\n", CONFIG_FORMAT_FIDOCONFIG},
        {"LinkWithImportLog kill\n", CONFIG_FORMAT_FIDOCONFIG},
        {"EchoArea A C:\\msg\\a -$\n", CONFIG_FORMAT_SQUISH},
        {"EchoArea A C:\\msg\\a -$m500\n", CONFIG_FORMAT_SQUISH},
        {"BadArea BAD C:\\msg\\bad -f\n", CONFIG_FORMAT_SQUISH},
        {"EchoArea A C:\\msg\\a -0 2:5020/1\n", CONFIG_FORMAT_SQUISH},
        // fidoconf's converter writes passthrough areas with the path word and
        // a Squish flag; the path word alone is fidoconfig's.
        {"EchoArea FIDO.PASS passthrough -0 -p2:5020/9999 2:5020/1\n", CONFIG_FORMAT_SQUISH},
        {"EchoArea P passthrough -$\nEchoArea A /m/a\n", CONFIG_FORMAT_SQUISH},
        {"EchoArea P passthrough 2:5020/1\nEchoArea A /m/a -0\n", CONFIG_FORMAT_FIDOCONFIG},
        {"EchoArea P passthrough -0 -b Squish\n", CONFIG_FORMAT_FIDOCONFIG},
        {"AreasBBS C:\\squish\\areas.bbs\n", CONFIG_FORMAT_SQUISH},
        {"IF LINUX\nELSE\nENDIF\n", CONFIG_FORMAT_UNKNOWN},
        {"AREADEF A \"a\" 0 Echo Squish /m/a . ()\n", CONFIG_FORMAT_GOLDED},
        {"areafile Fidoconfig /etc/fido/config\n", CONFIG_FORMAT_GOLDED},
        // fidoconfig accepts squish.cfg's -$ and -0 (and ignores them).
        {"EchoArea A /m/a -$\nEchoAreaDefaults -b Jam\n", CONFIG_FORMAT_FIDOCONFIG},
        {"EchoArea A /m/a -b Squish\nAREADEF B \"b\" 0 Echo Jam /m/b . ()\n", CONFIG_FORMAT_GOLDED},
        // Comment lines and words later on a line are no signs.
        {"# set x=1\n; EchoAreaDefaults\nAddress set\n", CONFIG_FORMAT_UNKNOWN},
        {"EchoAreaDefaultsX -b\nsetx=1\n", CONFIG_FORMAT_UNKNOWN},
    };
    // The text itself serves as the failure message, since these cases have no names.
    for (const auto& c : cases)
        EXPECT_EQ(detect_config_format(c.text), c.format) << c.text;
}

// Unstated and *.MSG are kept apart. Before any EchoAreaDefaults line an area without -b is U;
// after such a line without -b it is M, because the defaults line itself then implies *.MSG.
// LocalArea and NetmailArea take nothing from these defaults and stay U. A passthrough default
// beats even an explicit "-b Squish" on the area's line.
TEST(ConfigTypes, FidoconfigLinesAndDefaults) {
    // Options that take an argument swallow the next word whatever it looks like: in "-a -pass -p
    // -b" the words -pass and -b are arguments, so area C keeps the default JAM. A group replaces
    // the defaults as a whole: ZZ.TOP is U, not J, because its group has no defaults line. X.YZ
    // matches both x.y* and x.*, and gets M from ONE, the group defined first, although the
    // defaults of TWO come earlier.
    check_cases({
        {"no defaults yet: only the line states a type",
         FIDO + "EchoArea A /m/a\nEchoArea B /m/b -b Squish\nEchoArea C /m/c -B jam\n"
                "EchoArea D /m/d -b MSG\nEchoArea E /m/e -b Hudson\nEchoArea F /m/f -$ -0\n"
                "LocalArea L /m/l\nNetmailArea N /m/n -b Jam\nNetArea N2 /m/n2\n"
                "BadArea BAD /m/bad\nDupeArea DUPE /m/dupe -b Squish\n",
         {"A|/m/a|U", "B|/m/b|S", "C|/m/c|J", "D|/m/d|M", "E|/m/e|O", "F|/m/f|U", "L|/m/l|U",
          "N|/m/n|J", "N2|/m/n2|U", "BAD|/m/bad|U", "DUPE|/m/dupe|S"}},
        {"passthrough and -pass",
         FIDO + "EchoArea P1 passthrough\nEchoArea P2 PassThrough -b Squish\n"
                "EchoArea P3 /m/p3 -pass\nEchoArea P4 /m/p4 -b Jam -pass\n"
                "EchoArea P5 /m/p5 -pass -b Jam\nEchoArea P6 -pass\n",
         {"P1||P", "P2||P", "P3|/m/p3|P", "P4|/m/p4|P", "P5|/m/p5|P", "P6||P"}},
        {"an option or a link in the path position is no path",
         FIDO + "EchoArea X1 -b Squish\nEchoArea X2 2:5020/1 -b Squish\nEchoArea X3 *:*/*\n"
                "EchoArea X4 \"-quoted\" -b Squish\nEchoArea X5 /m/x5 2:5020/1 -b Jam\n",
         {"X4|-quoted|S", "X5|/m/x5|J"}},
        {"any EchoAreaDefaults line without -b makes EchoArea, BadArea, DupeArea *.MSG",
         FIDO + "EchoAreaDefaults -dupecheck move -dupeHistory 30\n"
                "EchoArea A /m/a\nBadArea BAD /m/bad\nDupeArea DUPE /m/dupe\n"
                "LocalArea L /m/l\nNetmailArea N /m/n\nEchoArea S /m/s -b Squish\n",
         {"A|/m/a|M", "BAD|/m/bad|M", "DUPE|/m/dupe|M", "L|/m/l|U", "N|/m/n|U", "S|/m/s|S"}},
        {"EchoAreaDefaults -b Jam; each defaults line replaces the one before",
         FIDO + "EchoAreaDefaults -b Jam -p 14\nEchoArea A /m/a\nLocalArea L /m/l\n"
                "EchoAreaDefaults\nEchoArea B /m/b\n"
                "EchoAreaDefaults -b Squish\nEchoAreaDefaults OFF\nEchoArea C /m/c\n",
         {"A|/m/a|J", "L|/m/l|U", "B|/m/b|M", "C|/m/c|M"}},
        {"passthrough defaults win over a path and -b",
         FIDO + "EchoAreaDefaults passthrough\nEchoArea A /m/a -b Squish\nEchoArea B 2:5020/2\n"
                "EchoArea C -d \"no path\"\nLocalArea L /m/l\nNetmailArea N /m/n\n"
                "EchoAreaDefaults -pass -b Squish\nEchoArea D /m/d\n",
         {"A|/m/a|P", "B||P", "C||P", "L|/m/l|U", "N|/m/n|U", "D|/m/d|P"}},
        {"arguments of options are no options",
         FIDO + "EchoAreaDefaults -d \"a -pass b\" -b Jam\nEchoArea A /m/a\n"
                "EchoArea B /m/b -d \"-b Squish\" -g -pass\nEchoArea C /m/c -a -pass -p -b\n"
                "EchoArea D /m/d -d x -b Msg\nEchoArea E /m/e -b\n",
         {"A|/m/a|J", "B|/m/b|J", "C|/m/c|J", "D|/m/d|M", "E|/m/e|J"}},
        {"AreaGroup defaults replace the EchoAreaDefaults for the group's tags",
         FIDO +
             "EchoAreaDefaults -b Jam\nAreaGroup RU ru.* su.*\nAreaGroupDefaults RU -b Squish\n"
             "AreaGroup EMPTY zz.*\nAreaGroup PASS pass.?\nAreaGroupDefaults pass passthrough\n"
             "EchoArea RU.LINUX /m/rl\nEchoArea su.general /m/sg\nEchoArea FIDO.X /m/fx\n"
             "EchoArea ZZ.TOP /m/zz\nEchoArea ZZ.B /m/zzb -b Msg\nEchoArea PASS.X /m/px -b Squish\n"
             "LocalArea RU.LOCAL /m/rlocal\nBadArea RU.BAD /m/rbad\n",
         {"RU.LINUX|/m/rl|S", "su.general|/m/sg|S", "FIDO.X|/m/fx|J", "ZZ.TOP|/m/zz|U",
          "ZZ.B|/m/zzb|M", "PASS.X|/m/px|P", "RU.LOCAL|/m/rlocal|U", "RU.BAD|/m/rbad|S"}},
        {"the first group in file order whose pattern matches",
         FIDO + "AreaGroup ONE x.y* other.*\nAreaGroup TWO x.*\nAreaGroupDefaults TWO -b Jam\n"
                "AreaGroupDefaults ONE -b Msg\nEchoArea X.YZ /m/xyz\nEchoArea X.Z /m/xz\n",
         {"X.YZ|/m/xyz|M", "X.Z|/m/xz|J"}},
        {"AreaGroupDefaults copy the EchoAreaDefaults of their time",
         FIDO + "EchoAreaDefaults passthrough\nAreaGroup G g.*\nAreaGroupDefaults G -d \"x\"\n"
                "EchoAreaDefaults -b Squish\nEchoArea G.ONE /m/g1\nEchoArea OTHER /m/o\n",
         {"G.ONE|/m/g1|P", "OTHER|/m/o|S"}},
        {"keywords and option names in any case",
         FIDO + "echoareadefaults -B JAM\nECHOAREA lower.case.tag /m/l\nechoarea X /m/x -PASS\n",
         {"lower.case.tag|/m/l|J", "X|/m/x|P"}},
    });
}

// Of -$ and -f the later one decides: "-f -$" gives S and "-$ -f" gives M. A -0 wins wherever it
// stands, so "-$ -0 -f" gives P. The -0 inside -$n"Fido -0 test" belongs to the quoted text and is
// no flag.
TEST(ConfigTypes, SquishCfgFlags) {
    // The word passthrough in the path position counts as "no path" only when it is unquoted and
    // the line has -0. With -$ it is an ordinary path, and in quotes with -0 it stays the path of
    // a passthrough area. An area whose path position holds a link, as LINK does, gives no entry.
    check_cases({
        {"-$ Squish, -f *.MSG, -0 passthru, no flag of a type unstated",
         "NetArea NETMAIL C:\\Max\\Msg\\Net\nBadArea BAD_MSGS C:\\Max\\Msg\\Bad\n"
         "DupeArea DUPES C:\\Max\\Msg\\Dupes -f\n"
         "EchoArea ABC C:\\Msg\\ABC -p89:487/106 -+487/2 -+3 487/0\n"
         "EchoArea SQ1 /m/sq1 -$\nEchoArea SQ2 /m/sq2 -$m500 2:5020/1\n"
         "EchoArea SQ3 /m/sq3 -$d30 -$s5\nEchoArea SQ4 /m/sq4 -f -$\n"
         "EchoArea MSG1 /m/msg1 -$ -f\nEchoArea PT1 /m/pt1 -0\nEchoArea PT2 /m/pt2 -$ -0 -f\n"
         "EchoArea PT3 -0\nLocalArea LOC /m/loc -$\n"
         "EchoArea DESC /m/desc -$n\"Fido -0 test\" -$gA\nEchoArea LINK 2:5020/1 -$\n"
         "EchoArea UP /m/up -F\nEchoArea J /m/j -j\n"
         "EchoArea FIDO.PASS passthrough -0 -p2:5020/9999 2:5020/1 2:5020/2\n"
         "EchoArea NOT.PASS passthrough -$\nEchoArea QUOTED.PASS \"passthrough\" -0\n",
         {"NETMAIL|C:\\Max\\Msg\\Net|U", "BAD_MSGS|C:\\Max\\Msg\\Bad|U",
          "DUPES|C:\\Max\\Msg\\Dupes|M", "ABC|C:\\Msg\\ABC|U", "SQ1|/m/sq1|S", "SQ2|/m/sq2|S",
          "SQ3|/m/sq3|S", "SQ4|/m/sq4|S", "MSG1|/m/msg1|M", "PT1|/m/pt1|P", "PT2|/m/pt2|P",
          "PT3||P", "LOC|/m/loc|S", "DESC|/m/desc|S", "UP|/m/up|M", "J|/m/j|U", "FIDO.PASS||P",
          "NOT.PASS|passthrough|S", "QUOTED.PASS|passthrough|P"}},
    });
}

// All the formats go into one text, one AREADEF line for each, so the comparison also shows that a
// line with an unknown word does not disturb the lines after it. Such an area is still listed,
// with type U.
TEST(ConfigTypes, GoldedAreadefFormats) {
    const std::string head = "AREADEF ";
    const struct {
        const char* format;
        char type;
    } formats[] = {
        {"Squish", 'S'},
        {"SQUISH", 'S'},
        {"Jam", 'J'},
        {"jam", 'J'},
        {"Fido", 'M'},
        {"Opus", 'M'},
        {"*.MSG", 'M'},
        {"FTS1", 'M'},
        {"FTSC", 'M'},
        {"Hudson", 'O'},
        {"QBBS", 'O'},
        {"Goldbase", 'O'},
        {"Ezycom", 'O'},
        {"PCBoard", 'O'},
        {"WildCat", 'O'},
        {"XBBS", 'O'},
        {"SMB", 'O'},
        {"Sep", 'O'},
        {"Gold", 'O'},
        {"PCB", 'O'},
        {"WCat", 'O'},
        // Words GoldED+ does not accept in AREADEF state no type.
        {"Unknown", 'U'},
        {"AdeptXBBS", 'U'},
        {"Msg", 'U'},
        {"Squish2", 'U'},
    };
    std::string text = "USERNAME Sysop Name\n";
    Areas expected;
    int n = 0;
    // The counter makes tags and paths distinct: the first format gives the line for AREA1 and the
    // expected string "AREA1|/m/AREA1|S".
    for (const auto& f : formats) {
        std::string tag = "AREA" + std::to_string(++n);
        text += "AREADEF " + tag + " \"An area, " + f.format + "\" A Echo " + f.format + " /m/" +
                tag + " . (R/O) \"origin\"\n";
        expected.push_back(tag + "|/m/" + tag + "|" + f.type);
    }
    // An AREADEF line that ends before its path gives no area. The -$ on the ECHOAREA line states
    // nothing here, because the AREADEF lines have made the text a GoldED+ file and -$ is a flag
    // of squish.cfg.
    text += "AREADEF NOPATH \"d\" 0 Echo Sep\nECHOAREA E /m/e -$\n";
    expected.push_back("E|/m/e|U");
    EXPECT_EQ(parse(text), expected);
}

// Comparisons ignore case, so "value" equals the variable's "Value", but names in the environment
// do not: "ifdef myenv" fails while MYENV is set. A condition without an operator, or with nothing
// behind the if, does not hold.
TEST(ConfigConditionals, AsFidoconfEvaluatesThem) {
    FakeEnvironment env({{"MYENV", "Value"}, {"EMPTY", ""}});
    const std::string yes = "EchoArea YES /m/yes\n";
    const std::string no = "EchoArea NO /m/no\n";
    const struct {
        const char* condition;
        bool read;
    } ifs[] = {
        {"if [OS]==UNIX", true},
        {"if [OS]==unix", true},
        {"IF [OS] == UNIX", true},
        {"if [OS]!=UNIX", false},
        {"if not [OS]==UNIX", false},
        {"if not [OS]!=UNIX", true},
        // =~ and !~ are inverted in fidoconf: =~ holds when the pattern does
        // not match.
        {"if [OS]=~UN*", false},
        {"if [OS]=~W*", true},
        {"if [OS]!~UN*", true},
        {"if [OS]!~W*", false},
        {"if [OS]=~u?IX", false},
        {"if [MYENV]==value", true},
        {"if \"a b\"==\"a b\"", true},
        {"if \"a b\"==a b", false},
        {"if \"x==y\"==\"x==y\"", true},
        {"if no operator here", false},
        {"if", false},
        {"if `echo UNIX`==UNIX", false},
        {"ifdef MYENV", true},
        {"ifdef myenv", false},
        {"ifdef EMPTY", true},
        {"ifdef OS", true},
        {"ifdef NOPE", false},
        {"ifndef NOPE", true},
        {"ifndef MYENV", false},
    };
    // Each condition stands before an if branch, an else branch and an area behind the endif, so a
    // result shows that exactly one branch was read and that the endif closed it. For "if
    // [OS]=~UN*" the pattern matches UNIX, the inverted operator fails and NO is read. The
    // backquoted condition must still open its if: otherwise the else would be passed over and
    // both areas would appear.
    for (const auto& c : ifs) {
        Areas want = {c.read ? "YES|/m/yes|U" : "NO|/m/no|U", "AFTER|/m/after|U"};
        EXPECT_EQ(parse(FIDO + c.condition + "\n" + yes + "else\n" + no +
                        "endif\nEchoArea AFTER /m/after\n"),
                  want)
            << c.condition;
    }

    // The reader has to remember for each open if whether a branch was already taken, not just
    // whether the last condition held: after "elseif [OS]==UNIX" was read, "elif x==x" holds too
    // but must stay closed. Ifs inside an unread branch still have to be counted, or their else
    // and endif would act on the outer if. In the case of the second else, C is read with B, and F
    // is skipped with E.
    check_cases({
        {"set variables count for ifdef, without regard to case; set to empty deletes",
         FIDO + "set MyVar=1\nifdef MYVAR\nEchoArea A /m/a\nendif\nset myvar=\nifdef MyVar\n"
                "EchoArea B /m/b\nendif\n",
         {"A|/m/a|U"}},
        {"the first branch that holds is read, and no other",
         FIDO + "if a==b\nEchoArea A /m/a\nelseif [OS]==UNIX\nEchoArea B /m/b\nelif x==x\n"
                "EchoArea C /m/c\nelse\nEchoArea D /m/d\nendif\n",
         {"B|/m/b|U"}},
        {"elif after nothing held",
         FIDO + "if a==b\nEchoArea A /m/a\nelif x==x\nEchoArea C /m/c\nendif\n",
         {"C|/m/c|U"}},
        {"nesting inside a branch that is not read",
         FIDO + "if a==b\nif x==x\nEchoArea A /m/a\nelse\nEchoArea B /m/b\nendif\nelse\n"
                "EchoArea C /m/c\nendif\n",
         {"C|/m/c|U"}},
        {"nesting inside a branch that is read",
         FIDO + "if x==x\nif a==b\nEchoArea A /m/a\nelseif y==y\nEchoArea B /m/b\nendif\n"
                "EchoArea C /m/c\nendif\n",
         {"B|/m/b|U", "C|/m/c|U"}},
        {"else and endif are known by their first letters",
         FIDO + "if a==b\nEchoArea A /m/a\nelsewhere # other\nEchoArea B /m/b\nendif.\n"
                "EchoArea C /m/c\n",
         {"B|/m/b|U", "C|/m/c|U"}},
        {"a second else of one if is passed over",
         FIDO + "if a==b\nEchoArea A /m/a\nelse\nEchoArea B /m/b\nelse\nEchoArea C /m/c\n"
                "endif\nif x==x\nEchoArea D /m/d\nelse\nEchoArea E /m/e\nelse\n"
                "EchoArea F /m/f\nendif\n",
         {"B|/m/b|U", "C|/m/c|U", "D|/m/d|U"}},
        {"else, elseif and endif without an if are passed over",
         FIDO + "else\nEchoArea A /m/a\nendif\nelseif a==b\nEchoArea B /m/b\n",
         {"A|/m/a|U", "B|/m/b|U"}},
        {"a defaults line in a branch that is not read does not count",
         FIDO + "if a==b\nEchoAreaDefaults -b Jam\nendif\nEchoArea A /m/a\n",
         {"A|/m/a|U"}},
    });
}

// The order of the lookup is set variables, then built-ins, then the environment. The environment
// here says OS is Linux and [OS] still gives UNIX, until "set OS=Mine" replaces it. Deleting a set
// variable uncovers the environment again, as G shows. The set variables ignore case and the
// environment does not, so the unknown [myenv] becomes nothing and H gets /m/h.
TEST(ConfigVariables, SetEnvironmentBuiltinsAndEscapes) {
    FakeEnvironment env({{"MYENV", "/home/fido"}, {"OS", "Linux"}});
    // Expansion is one pass. In "set a=[[]x]" the escape [[] gives a bracket and the rest is plain
    // text, so the value is "[x]"; put into /m/[a] it stays /m/[x] and does not become /m/X. In
    // the last case the condition expands to two values of 80000 characters that must compare
    // equal. Area B, whose path would have 80004 characters, is not in the expected list.
    check_cases({
        {"set variables in paths and tags; names without regard to case",
         FIDO + "set base=/var/fido\nset  Tag.Prefix = RU \nEchoArea [tag.prefix].LINUX [BASE]/a\n"
                "set base=/srv\nEchoArea B [base]/b\n",
         {"RU.LINUX|/var/fido/a|U", "B|/srv/b|U"}},
        {"a quoted value loses its quotes; \\\" stands for a quote",
         FIDO + "set q=\"/with space\" trailing\nset v=\"x\\\"y\"\nEchoArea Q \"[q]/a\"\n"
                "EchoArea V /m/[v]\n",
         {"Q|/with space/a|U", "V|/m/x\"y|U"}},
        {"values may use variables set before",
         FIDO + "set a=/m\nset b=[a]/b\nEchoArea B [b]/x\n",
         {"B|/m/b/x|U"}},
        {"a value is not expanded again where it is put in",
         FIDO + "set x=X\nset a=[[]x]\nEchoArea A /m/[a]\n",
         {"A|/m/[x]|U"}},
        {"the environment, when no set variable has the name",
         FIDO + "EchoArea E [MYENV]/e\nset MYENV=/set\nEchoArea F [MYENV]/f\nset MYENV=\n"
                "EchoArea G [MYENV]/g\nEchoArea H /m/[myenv]h\n",
         {"E|/home/fido/e|U", "F|/set/f|U", "G|/home/fido/g|U", "H|/m/h|U"}},
        {"built-ins: [OS] is UNIX whatever the environment says, [module] one blank",
         FIDO + "EchoArea OS /m/[OS]\nEchoArea \"M[module]X\" /m/m\nset OS=Mine\n"
                "EchoArea OS2 /m/[os]\n",
         {"OS|/m/UNIX|U", "M X|/m/m|U", "OS2|/m/Mine|U"}},
        {"escapes, and a bracket that is never closed",
         FIDO + "EchoArea ESC /m/[[]x[#]y[`][\"]\nEchoArea OPEN /m/[open\n",
         {"ESC|/m/[x#y`\"|U", "OPEN|/m/[open|U"}},
        {"a backquoted command is never run: its line is dropped",
         FIDO + "EchoArea BQ /m/`touch pwned`\nset x=`id`\nEchoArea X /m/[x]x\n"
                "EchoArea LONE /m/a`b\nEchoArea ESC /m/[`]id[`]\n",
         {"X|/m/x|U", "LONE|/m/a`b|U", "ESC|/m/`id`|U"}},
        {"a line expands whole, however long it grows",
         FIDO + "set a=" + std::string(40000, 'x') + "\nset b=[a][a]\nif [b]==[a][a]\n" +
             "EchoArea LONG /m/long\nendif\nEchoArea B /m/[b]b\n",
         {"LONG|/m/long|U"}},
    });
}

// A comment character cuts the line only with a blank or the line's edge on both sides: "/m/c#x"
// and "#d" stay words, while a lone # at the end is cut. The cut comes before quotes are looked
// at, so area G is left with half a tag and no path and is not listed. "commentChar x" has no
// effect, as the semicolon still cuts the line of O.
TEST(ConfigLines, FidoconfigCommentsAndContinuation) {
    // Continuation needs a blank before the backslash, and blanks or a carriage return may follow
    // it: C4 is continued, while C3 keeps the backslash as the last character of its path. After a
    // blank line has ended C5, the "-b Jam" below it is a line of its own and states no type.
    check_cases({
        {"the comment character: first, or between blanks",
         FIDO + "EchoArea A /m/a # a comment -b Jam\n# EchoArea B /m/b\n  #EchoArea B2 /m/b2\n"
                "EchoArea C /m/c#x -b Jam\nEchoArea D #d\nEchoArea E /m/e\t#\t-b Jam\n"
                "EchoArea F /m/f -b Jam #\n",
         {"A|/m/a|U", "C|/m/c#x|J", "D|#d|U", "E|/m/e|U", "F|/m/f|J"}},
        {"quotes do not protect the comment character",
         FIDO + "EchoArea \"G # g\" /m/g\nEchoArea H /m/h -d \"x # y\" -b Jam\n",
         {"H|/m/h|U"}},
        {"commentChar changes it for the lines after; [#] gives the character",
         FIDO + "EchoArea K [#]k\ncommentChar ;\nEchoArea L # ; comment\n; EchoArea M /m/m\n"
                "EchoArea N /m/n ; -b Jam\ncommentChar x\nEchoArea O /m/o ; -b Jam\n"
                "EchoArea P /m/[;]p\n",
         {"K|#k|U", "L|#|U", "N|/m/n|U", "O|/m/o|U", "P|/m/;p|U"}},
        {"a blank and a backslash continue the line",
         FIDO + "EchoArea CONT \\\n  /m/cont -b Jam\nEchoArea C2 /m/c2 \\\n-b \\\nSquish\n"
                "EchoArea C3 /m/c3\\\nEchoArea C4 /m/c4 \\  \r\n-b Jam\r\n",
         {"CONT|/m/cont|J", "C2|/m/c2|S", "C3|/m/c3\\|U", "C4|/m/c4|J"}},
        {"a blank line ends a continued line; so does the end of the text",
         FIDO + "EchoArea C5 /m/c5 \\\n\n-b Jam\nEchoArea C6 /m/c6 -b Jam \\",
         {"C5|/m/c5|U", "C6|/m/c6|J"}},
        {"trailing whitespace is trimmed, line ends of every kind",
         FIDO + "EchoArea A \"/m/a  \r\nEchoArea B /m/b -b Jam\rEchoArea C /m/c\n\n",
         {"A|/m/a|U", "B|/m/b|J", "C|/m/c|U"}},
    });
}

// The syntax of fidoconfig must not leak into other formats, where a bracket, a backquote or a #
// can be part of a path. The first text shows no program's signs at all and is treated the same
// way: its "-b" after the backslash is a separate line and B stays U.
TEST(ConfigLines, OtherProgramsFilesAreReadAsTheyStand) {
    // Reading both branches of GoldED+'s IF can list areas that the program itself would skip, but
    // it loses none.
    check_cases({
        {"no variables or comments outside fidoconfig",
         "EchoArea A /m/[a] # x\nEchoArea B /m/b \\\n-b\nEchoArea C /m/`x`\n",
         {"A|/m/[a]|U", "B|/m/b|U", "C|/m/`x`|U"}},
        {"GoldED+: a quoted description with # and [",
         "AREADEF G \"C # [x]\" 0 Echo Squish /m/g . ()\n",
         {"G|/m/g|S"}},
        {"GoldED+'s IF is not interpreted: every branch is read",
         "USERNAME x\nIF LINUX\nAREADEF L \"l\" 0 Echo Squish /m/l . ()\nELSE\n"
         "AREADEF D \"d\" 0 Echo Squish C:\\d . ()\nENDIF\n",
         {"L|/m/l|S", "D|C:\\d|S"}},
        {"LocalArea in every format",
         "LocalArea L1 /m/l1\nAREADEF X \"x\" 0 Local Opus /m/x/ . ()\nLocalArea L2 /m/l2\n",
         {"L1|/m/l1|U", "X|/m/x/|M", "L2|/m/l2|U"}},
    });
}

// ---- files on disk -------------------------------------------------------------

TEST(ConfigFiles, FidoconfigTreeAsHptReadsIt) {
    // The tree mixes the ways in which a fidoconfig finds its parts: a variable set from the
    // environment, [configdir], and an include named from the current directory. The directory
    // msgbase is not made, so the areas must come from the text alone, without a look at the disk.
    TempDir dir;
    make_dir(dir / "etc");
    make_dir(dir / "etc/fido");
    make_dir(dir / "etc/fido/areas.d");
    // [msgbase] expands to FIDOBASE, which comes from here. The same variable decides the ifdef;
    // without it the reader would go to the else branch and fail on no-such-file.
    FakeEnvironment env({{"FIDOBASE", dir / "msgbase"}});
    write_text_file(dir / "etc/fido/config",
                    "# /etc/fido/config of 2:5020/1\n"
                    "Address 2:5020/1\n"
                    "set msgbase=[FIDOBASE]\n"
                    "ImportLog /var/log/fido/import.log\n"
                    "LinkWithImportLog kill\n"
                    "NetmailArea NETMAIL [msgbase]/netmail -b Squish\n"
                    "BadArea BAD [msgbase]/bad\n"
                    "ifdef FIDOBASE\n"
                    "  include [configdir]areas\n"
                    "else\n"
                    "  include [configdir]no-such-file\n"
                    "endif\n"
                    "InClUdE etc/fido/areas.d/local\n");
    // The defaults begin to count only here, after BAD in the main file, which is why BAD is
    // expected as U and FIDO.TEST as S. The group turns JAM.ONE into J, while OLD.MSG states its
    // own type.
    write_text_file(dir / "etc/fido/areas",
                    "EchoAreaDefaults -b Squish -dupecheck move\n"
                    "AreaGroup JAMS jam.*\n"
                    "AreaGroupDefaults JAMS -b Jam\n"
                    "EchoArea FIDO.TEST [msgbase]/fidotest 2:5020/2\n"
                    "EchoArea JAM.ONE [msgbase]/jamone\n"
                    "EchoArea OLD.MSG [msgbase]/oldmsg -b Msg\n"
                    "EchoArea PASS.ME passthrough 2:5020/3\n"
                    "EchoArea PASS.TOO [msgbase]/passtoo -pass\n"
                    "if [OS]==UNIX\n"
                    "  EchoArea UNIX.ONLY [msgbase]/unix\n"
                    "elseif [OS]==WIN\n"
                    "  EchoArea WIN.ONLY c:\\fido\\win\n"
                    "endif\n");
    // Included last, when "EchoAreaDefaults -b Squish" is in force, to show that a LocalArea does
    // not take it: the result is U.
    write_text_file(dir / "etc/fido/areas.d/local", "LocalArea MY.LOCAL [msgbase]/local\n");
    // The main file and the areas.d include are both named relative to the directory entered here,
    // so this has to come before the load.
    InDirectory here(dir.path);
    Loaded got = load("etc/fido/config");
    EXPECT_TRUE(got.ok) << got.failed;
    const std::string m = dir / "msgbase";
    EXPECT_EQ(got.areas,
              (Areas{"NETMAIL|" + m + "/netmail|S", "BAD|" + m + "/bad|U",
                     "FIDO.TEST|" + m + "/fidotest|S", "JAM.ONE|" + m + "/jamone|J",
                     "OLD.MSG|" + m + "/oldmsg|M", "PASS.ME||P", "PASS.TOO|" + m + "/passtoo|P",
                     "UNIX.ONLY|" + m + "/unix|S", "MY.LOCAL|" + m + "/local|U"}));
}

// The same tree is read from two current directories, so that a name resolved by the wrong rule
// leads to a file that does not exist.
TEST(ConfigFiles, IncludeNamesResolvedAsTheOwningProgramDoes) {
    TempDir dir;
    make_dir(dir / "cfg");
    make_dir(dir / "cfg/sub");
    // squish.cfg: from the directory of the including file, at every level.
    write_text_file(dir / "cfg/squish.cfg",
                    "; squish.cfg\nCompress compress.cfg\nRouting route.cfg\n"
                    "NetArea NETMAIL /m/netmail\nInclude sub/echo.cfg\n"
                    "INCLUDE \"sub/quoted.cfg\" ; with a comment\n"
                    "include " +
                        (dir / "cfg/abs.cfg") + "\n");
    // "more.cfg" exists only in cfg/sub. It is found only if each level resolves names from its
    // own file and not from the directory of squish.cfg.
    write_text_file(dir / "cfg/sub/echo.cfg", "EchoArea SQ /m/sq -$\ninclude more.cfg\n");
    write_text_file(dir / "cfg/sub/more.cfg", "EchoArea MORE /m/more\n");
    write_text_file(dir / "cfg/sub/quoted.cfg", "EchoArea QUOTED /m/quoted -0\n");
    write_text_file(dir / "cfg/abs.cfg", "EchoArea ABS /m/abs -$\n");
    // GoldED+: the same rule.
    write_text_file(dir / "cfg/golded.cfg",
                    "USERNAME Sysop\nINCLUDE sub/goldarea.cfg ; the areas\n");
    write_text_file(dir / "cfg/sub/goldarea.cfg",
                    "AREADEF NET \"Netmail\" N Net Squish /m/net . (Loc)\n"
                    "INCLUDE jam.cfg\n");
    write_text_file(dir / "cfg/sub/jam.cfg", "AREADEF J \"Jam\" 0 Echo Jam /m/j . ()\n");
    // fidoconfig: from the current directory.
    write_text_file(dir / "cfg/config", "EchoAreaDefaults -b Squish\ninclude cfg/sub/areas\n");
    // Stands in cfg/sub but names its include from the top of the tree. Resolved from the
    // including file, the name would become cfg/sub/cfg/sub/areas2, which does not exist.
    write_text_file(dir / "cfg/sub/areas", "EchoArea FC /m/fc\ninclude cfg/sub/areas2\n");
    write_text_file(dir / "cfg/sub/areas2", "EchoArea FC2 /m/fc2\n");

    {
        // From here "sub/echo.cfg" does not exist below the current directory, so the squish.cfg
        // and GoldED+ loads succeed only through the directory of the including file.
        InDirectory here(dir / "cfg/sub");
        Loaded squish = load(dir / "cfg/squish.cfg");
        EXPECT_TRUE(squish.ok) << squish.failed;
        EXPECT_EQ(squish.areas, (Areas{"NETMAIL|/m/netmail|U", "SQ|/m/sq|S", "MORE|/m/more|U",
                                       "QUOTED|/m/quoted|P", "ABS|/m/abs|S"}));
        Loaded golded = load("../golded.cfg");
        EXPECT_TRUE(golded.ok) << golded.failed;
        EXPECT_EQ(golded.areas, (Areas{"NET|/m/net|S", "J|/m/j|J"}));
        // From here the fidoconfig's relative includes do not resolve.
        Loaded fido = load(dir / "cfg/config");
        EXPECT_FALSE(fido.ok);
        // The name comes back as the include line has it, with no directory put before it, since
        // fidoconfig names are opened from the current directory.
        EXPECT_EQ(fido.failed, "cfg/sub/areas");
    }
    // The inner object has left cfg/sub by now. The same fidoconfig that just failed loads from
    // the top directory, where its includes were meant to start.
    InDirectory here(dir.path);
    Loaded fido = load("cfg/config");
    EXPECT_TRUE(fido.ok) << fido.failed;
    EXPECT_EQ(fido.areas, (Areas{"FC|/m/fc|S", "FC2|/m/fc2|S"}));
}

// The second include is made to fail on purpose: the name in the error shows what [configdir]
// expanded to inside an included file, where it must still be the directory of the main file.
TEST(ConfigFiles, ConfigdirIsTheMainFilesDirectory) {
    TempDir dir;
    make_dir(dir / "etc");
    write_text_file(dir / "etc/config", "set here=[configdir]\ninclude [configdir]areas\n");
    write_text_file(dir / "etc/areas", "EchoArea A [here]a\ninclude [configdir]missing\n");
    InDirectory here(dir / "etc");
    // A main file named without a directory gives "./", so that [configdir]areas is still a usable
    // name. The variable `here` takes the same value, and A gets the path "./a".
    Loaded bare = load("config");
    EXPECT_FALSE(bare.ok);
    EXPECT_EQ(bare.failed, "./missing");
    EXPECT_EQ(bare.areas, (Areas{"A|./a|U"}));
    // The same files with a full name: [configdir] follows the name given to the loader and not
    // the current directory, which is unchanged.
    Loaded full = load(dir / "etc/config");
    EXPECT_EQ(full.failed, dir / "etc/missing");
    EXPECT_EQ(full.areas, (Areas{"A|" + (dir / "etc/a") + "|U"}));
}

TEST(ConfigFiles, StateLastsAcrossIncludedFiles) {
    TempDir dir;
    // commentChar, set variables, defaults and open conditionals go on in the
    // including file after the include, as fidoconf keeps them.
    write_text_file(dir / "config", "set x=/m\ninclude " + (dir / "part") +
                                        "\nEchoArea A [x]/a # still a comment\n"
                                        "EchoArea B [y]/b ; cut\nelse\nEchoArea C /m/c\nendif\n"
                                        "EchoArea D /m/d\n");
    // The if opened here holds, because x was set in the main file, and it is still open when the
    // main file goes on. There A and B are read, the else closes the branch so that C is skipped,
    // and the endif ends it before D. The new comment character cuts "; cut", and y gives B the
    // path /n/b.
    write_text_file(dir / "part", "commentChar ;\nset y=/n\nEchoAreaDefaults -b Jam\nif [x]==/m\n");
    Loaded got = load(dir / "config");
    EXPECT_TRUE(got.ok) << got.failed;
    EXPECT_EQ(got.areas, (Areas{"A|/m/a|J", "B|/n/b|J", "D|/m/d|J"}));
}

// Detection is not finished with the main file. While no program is known, an include is resolved
// from the directory of the including file, which is how fido.cfg is found here.
TEST(ConfigFiles, TheFirstFileThatShowsItsProgramDecides) {
    TempDir dir;
    // The main file names no program; its include is a fidoconfig, so the
    // areas after the include take its EchoAreaDefaults, those before it
    // are unstated.
    write_text_file(dir / "main.cfg",
                    "EchoArea BEFORE /m/before\nInclude fido.cfg\nEchoArea AFTER /m/after\n");
    write_text_file(dir / "fido.cfg",
                    "set x=1\nEchoAreaDefaults -b Jam\nEchoArea PLAIN /m/plain\n"
                    "EchoArea SQ /m/sq -b Squish\n");
    Loaded got = load(dir / "main.cfg");
    EXPECT_TRUE(got.ok) << got.failed;
    EXPECT_EQ(got.areas,
              (Areas{"BEFORE|/m/before|U", "PLAIN|/m/plain|J", "SQ|/m/sq|S", "AFTER|/m/after|J"}));
}

// Two kinds of failure are kept apart: files that cannot be opened or read, which carry the
// system's message, and limits of the reader itself. In both the areas read so far are kept and
// nothing after the failing include is read.
TEST(ConfigFiles, FilesThatCannotBeReadEndTheReading) {
    TempDir dir;
    make_dir(dir / "adir");
    write_text_file(dir / "self", "EchoArea S /m/s -$\nInclude self\n");
    write_text_file(dir / "a", "EchoArea A /m/a -$\ninclude b\n");
    // "./a" is the main file under another spelling, so a comparison of names would miss the loop.
    // The name reported is the one this line leads to.
    write_text_file(dir / "b", "EchoArea B /m/b\ninclude ./a\n");
    // No loop at all, only the same file twice from one parent. It is refused all the same, so
    // every file is read at most once in a run and the number of includes cannot multiply.
    write_text_file(dir / "twice", "EchoArea T /m/t -$\ninclude leaf\ninclude leaf\n");
    write_text_file(dir / "leaf", "EchoArea L /m/l\n");
    // Included a second time by another name, from another branch of the tree.
    write_text_file(dir / "diamond", "EchoArea D /m/d -$\ninclude left\ninclude right\n");
    write_text_file(dir / "left", "include leaf\n");
    write_text_file(dir / "right", "EchoArea R /m/r\ninclude alias\nEchoArea R2 /m/r2\n");
    // The link gives leaf a second name. The reader must recognise the file itself, and it does so
    // at the open of alias: R is read, R2 behind the include is not.
    ASSERT_EQ(symlink("leaf", (dir / "alias").c_str()), 0);
    write_text_file(dir / "missing", "EchoArea M /m/m -$\ninclude nothere.cfg\nEchoArea N /m/n\n");
    write_text_file(dir / "todir", "EchoArea M /m/m -$\ninclude adir\n");
    // An Include without a name resolves to the directory of the including file alone, so the
    // failure is that of opening a directory.
    write_text_file(dir / "empty", "EchoArea M /m/m -$\nInclude\n");
    // A chain of includes: level0 includes level1, ... level17 defines an area.
    for (int i = 0; i <= 17; ++i) {
        // Started from level0, level17 is the 17th file below the main one and is refused. Started
        // from level1 it is the 16th, and DEEP is read.
        std::string next =
            i < 17 ? "include level" + std::to_string(i + 1) + "\n" : "EchoArea DEEP /m/deep\n";
        write_text_file(dir / ("level" + std::to_string(i)), "; level\n" + next);
    }
    const std::string twice = "included a second time";
    const struct {
        const char* main;
        bool ok;
        std::string failed;
        std::string reason;
        Areas areas;
    } cases[] = {
        {"nofile", false, dir / "nofile", "No such file or directory", {}},
        {"adir", false, dir / "adir", "Is a directory", {}},
        {"self", false, dir / "self", twice, {"S|/m/s|S"}},
        {"a", false, dir / "./a", twice, {"A|/m/a|S", "B|/m/b|U"}},
        {"twice", false, dir / "leaf", twice, {"T|/m/t|S", "L|/m/l|U"}},
        {"diamond", false, dir / "alias", twice, {"D|/m/d|S", "L|/m/l|U", "R|/m/r|U"}},
        {"missing", false, dir / "nothere.cfg", "No such file or directory", {"M|/m/m|S"}},
        {"todir", false, dir / "adir", "Is a directory", {"M|/m/m|S"}},
        {"empty", false, dir / "", "Is a directory", {"M|/m/m|S"}},
        // 16 levels below the main file are read; the 17th is not.
        {"level1", true, "", "", {"DEEP|/m/deep|U"}},
        {"level0", false, dir / "level17", "included more than 16 levels deep", {}},
    };
    for (const auto& c : cases) {
        // The main file is given with its full path and the current directory is left alone, so
        // the relative includes must be found through their including files.
        Loaded got = load(dir / c.main);
        EXPECT_EQ(got.ok, c.ok) << c.main;
        EXPECT_EQ(got.failed, c.failed) << c.main;
        EXPECT_EQ(got.reason, c.reason) << c.main;
        EXPECT_EQ(got.areas, c.areas) << c.main;
    }
}

// The table fixes how often the loader makes its calls: the second read already belongs to inc, so
// main is read with a single one, and the fourth fstat is made for inc. A change to the loader
// that adds or drops a call needs new numbers here.
TEST(ConfigFiles, FailuresOfTheSystemCallsNameTheFile) {
    TempDir dir;
    write_text_file(dir / "main", "EchoArea A /m/a -$\ninclude inc\n");
    write_text_file(dir / "inc", "set x=1\nEchoArea B /m/b\n");
    const struct {
        FaultCall call;
        int nth;
        std::string failed;
    } cases[] = {
        {FaultCall::OPEN, 1, dir / "main"},  {FaultCall::OPEN, 2, dir / "inc"},
        {FaultCall::FSTAT, 1, dir / "main"}, {FaultCall::FSTAT, 4, dir / "inc"},
        {FaultCall::READ, 1, dir / "main"},  {FaultCall::READ, 2, dir / "inc"},
    };
    for (const auto& c : cases) {
        // A fresh plan for each case starts the counting again and ends with the case, so a fault
        // cannot reach the next load.
        FaultPlan plan;
        plan.fail(c.call, c.nth, EIO);
        Loaded got = load(dir / "main");
        EXPECT_FALSE(got.ok) << c.failed;
        EXPECT_EQ(got.failed, c.failed);
    }
    {
        // A short read is read on until the end.
        FaultPlan plan;
        plan.shorten(FaultCall::READ, 1, 5);
        Loaded got = load(dir / "main");
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.areas, (Areas{"A|/m/a|S", "B|/m/b|U"}));
    }
    // Memory that runs out anywhere ends the reading with a file's name,
    // never with a list that silently lacks an area.
    for (int nth = 1;; ++nth) {
        // The loop has no upper limit of its own. If a load makes k allocations, the passes 1 to k
        // each fail a different one, and pass k+1 counts only k calls, so its fault was not
        // reached.
        FaultPlan plan;
        plan.fail(FaultCall::ALLOC, nth, ENOMEM);
        Loaded got = load(dir / "main");
        // Fewer calls than nth means the load ran undisturbed. It must then give the full list,
        // which also proves that the failures before left nothing behind that spoils a later load.
        if (plan.calls(FaultCall::ALLOC) < nth) {
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.areas, (Areas{"A|/m/a|S", "B|/m/b|U"}));
            break;
        }
        EXPECT_FALSE(got.ok) << "allocation " << nth;
        // Which of the two files is named depends on where the memory ran out, so either is
        // accepted, but an empty name is not.
        EXPECT_TRUE(got.failed == dir / "main" || got.failed == dir / "inc") << got.failed;
    }
}

// Too much text, and too many groups: the reading stays linear in the size
// of the configuration.
TEST(ConfigFiles, TextThatGrowsPastItsBoundEndsTheReading) {
    TempDir dir;
    // 394 KB of set lines whose values double: 1.27 GB once, now the end of
    // the reading at the bound, naming the file whose line passed it.
    std::string sets = "set a=" + std::string(4096, 'x') + "\nEchoArea BEFORE /m/before\n";
    // Each line doubles the value: 4096 characters become 8192 after the first and 2 to the 36th
    // after the last. The bound therefore has to be checked while lines expand and not when the
    // file is finished.
    for (int i = 0; i < 24; ++i)
        sets += "set a=[a][a]\n";
    write_text_file(dir / "sets", sets + "EchoArea AFTER /m/after\n");
    // Puts an area before and one after the include, to show that the failure inside sets also
    // ends the reading of this file: MAIN is kept, LAST is not reached.
    write_text_file(dir / "main", "set x=1\nEchoArea MAIN /m/main\ninclude " + (dir / "sets") +
                                      "\nEchoArea LAST /m/last\n");
    // A file larger than the bound is refused before it is read.
    write_text_file(dir / "big", "set x=1\n# " + std::string(CONFIG_TEXT_MAX, 'y') + "\n");
    // Right up to the bound is read: the file's bytes and one expansion.
    const size_t half = CONFIG_TEXT_MAX / 2 - 100;
    // The file has half + 39 bytes and the expanded second line half + 6, together about 155 below
    // CONFIG_TEXT_MAX. A count that charged the expansion twice would refuse this file.
    write_text_file(dir / "edge", "set x=" + std::string(half, 'z') + "\n" +
                                      "set y=[x]\nEchoArea EDGE /m/edge\n");
    const struct {
        const char* main;
        bool ok;
        std::string failed;
        std::string reason;
        Areas areas;
    } cases[] = {
        {"main", false, dir / "sets", "too large", {"MAIN|/m/main|U", "BEFORE|/m/before|U"}},
        {"big", false, dir / "big", "too large", {}},
        {"edge", true, "", "", {"EDGE|/m/edge|U"}},
    };
    for (const auto& c : cases) {
        Loaded got = load(dir / c.main);
        EXPECT_EQ(got.ok, c.ok) << c.main;
        EXPECT_EQ(got.failed, c.failed) << c.main;
        EXPECT_EQ(got.reason, c.reason) << c.main;
        EXPECT_EQ(got.areas, c.areas) << c.main;
    }
}

// A search through all groups for each area would take time in proportion to the product of the
// two numbers. The result must still be the first matching group in file order, whichever of the
// three kinds of pattern matches.
TEST(ConfigTypes, TwentyThousandGroupsForTwentyThousandAreas) {
    // Group Gi holds the tag Ti exactly, the prefix Pi.* and the pattern
    // X.Si.? (a wildcard inside); the areas come in the reverse order. Every third
    // group states Squish, the others JAM, so each area shows which group it
    // found. Two groups lie before all of them: one whose pattern matches
    // the tags of the last hundred areas only, one that no tag matches.
    const int n = 20000;
    std::string text = FIDO + "EchoAreaDefaults -b Msg\nAreaGroup FIRST T199?? P1999?.*\n" +
                       "AreaGroupDefaults FIRST -pass\nAreaGroup NONE *.none\n";
    for (int i = 0; i < n; ++i) {
        std::string k = std::to_string(i);
        // The letters p and S have the other case than in the area lines below, so all lookups,
        // and not only the wildcard match, have to ignore case.
        text += "AreaGroup G" + k + " T" + k + " p" + k + ".* x.S" + k + ".?\n";
        text += "AreaGroupDefaults G" + k + (i % 3 == 0 ? " -b Squish\n" : " -b Jam\n");
    }
    Areas expected;
    // For i = 19999 the remainder by 3 is 1, so its own group says J. T19999 and P19999.X are
    // still P through FIRST, and only X.s19999.Y shows the J.
    for (int i = n - 1; i >= 0; --i) {
        std::string k = std::to_string(i);
        char type = i % 3 == 0 ? 'S' : 'J';
        bool first = i >= 19900;
        text += "EchoArea T" + k + " /m/t" + k + "\nEchoArea P" + k + ".X /m/p" + k + "\n" +
                "EchoArea X.s" + k + ".Y /m/x" + k + "\n";
        expected.push_back("T" + k + "|/m/t" + k + "|" + (first ? 'P' : type));
        expected.push_back("P" + k + ".X|/m/p" + k + "|" + (i >= 19990 ? 'P' : type));
        expected.push_back("X.s" + k + ".Y|/m/x" + k + "|" + type);
    }
    // One number past the last group. No pattern matches it, so it falls back to the
    // EchoAreaDefaults and is M.
    text += "EchoArea T" + std::to_string(n) + " /m/none\n";
    expected.push_back("T" + std::to_string(n) + "|/m/none|M");
    EXPECT_EQ(parse(text), expected);
}

// The node's fidoconfig, and the squish.cfg and GoldED+ file that fidoconf's
// converters made of it: each area has the same tag and path in every file
// that names it, and the same type in every file that states one.
TEST(ConfigFiles, ANodesThreeFilesGiveTheSameAreas) {
    const std::string from = fixtures_dir() + "/configs/";
    // An assertion that stops the test, because without the fixtures every comparison below would
    // fail and hide the cause.
    ASSERT_TRUE(file_exists(from + "config")) << "no node configuration in " << from;
    TempDir root;
    make_dir(root / "etc");
    for (const char* name : {"config", "areas", "areas.jam", "squish.cfg", "golded.cfg"}) {
        std::vector<uint8_t> bytes = read_file_bytes(from + name);
        std::string text(bytes.begin(), bytes.end());
        // Moves the node's paths below the temporary root; 15 is the length of the text searched
        // for. Each search starts again at the beginning, so the root's own path must not contain
        // that text, or the loop would not end.
        for (size_t at; (at = text.find("/var/spool/fido")) != std::string::npos;)
            text.replace(at, 15, root.path);
        write_text_file(root / ("etc/" + std::string(name)), text);
    }
    const std::string r = root.path;
    // tag, path below the root, and the type in fidoconfig, squish.cfg and
    // GoldED+ ('-': the file names no such area).
    const struct {
        const char* tag;
        const char* path;
        // One letter for each entry of files[], in the same order. U is right where a file lists
        // the area but states no type, as squish.cfg does for the *.MSG and JAM areas.
        char types[3];
    } want[] = {
        {"NETMAIL", "/msgbase/netmail", {'S', 'S', 'S'}},
        {"BAD", "/msgbase/bad", {'S', 'S', 'S'}},
        {"DUPE", "/msgbase/dupe", {'S', 'S', 'S'}},
        {"PERSONAL.MAIL", "/msgbase/personal.mail", {'S', 'S', 'S'}},
        {"RU.LINUX", "/msgbase/ru.linux", {'S', 'S', 'S'}},
        {"FIDO.TEST", "/msgbase/fidotest", {'S', 'S', 'S'}},
        {"R50.SYSOP", "/msgbase/r50.sysop", {'S', 'S', 'S'}},
        {"FIDO.PASS", "", {'P', 'P', '-'}},
        {"OLD.MSG", "/msg/oldmsg", {'M', 'U', 'M'}},
        {"SU.JAM.ONE", "/jam/sujamone", {'J', 'U', 'J'}},
        {"SU.JAM.TWO", "/jam/su.jam.two", {'J', 'U', 'J'}},
        {"SU.BIGJAM", "/jam/su.bigjam", {'J', 'U', 'J'}},
        {"SU.GENERAL", "/msgbase/su.general", {'S', 'S', 'S'}},
        {"SU.BIG", "/msgbase/su.big", {'S', 'S', 'S'}},
    };
    const char* const files[] = {"config", "squish.cfg", "golded.cfg"};
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(files[f]);
        Loaded got = load(root / ("etc/" + std::string(files[f])));
        EXPECT_TRUE(got.ok) << got.failed << ": " << got.reason;
        std::map<std::string, std::string> by_tag;
        for (const std::string& a : got.areas) {
            std::string tag = a.substr(0, a.find('|'));
            // emplace reports false for a tag that is already there, so an area listed twice is
            // caught here and not silently merged.
            EXPECT_TRUE(by_tag.emplace(tag, a).second) << "twice: " << a;
        }
        size_t named = 0;
        for (const auto& w : want) {
            if (w.types[f] == '-') {
                EXPECT_EQ(by_tag.count(w.tag), 0u) << w.tag;
                continue;
            }
            ++named;
            std::string path = w.path[0] != '\0' ? r + w.path : "";
            // Indexing adds an empty entry when the tag is missing. That fails this comparison at
            // once, so the count of entries below is left to find only areas that nobody expected.
            EXPECT_EQ(by_tag[w.tag], std::string(w.tag) + "|" + path + "|" + w.types[f]);
        }
        EXPECT_EQ(by_tag.size(), named);
    }
}

// ---- tag selection by type -------------------------------------------------------

void record_visit(void* context, const AreaEntry* entry) {
    // The context must be the vector that the test hands to select_areas_by_tag. The tag is stored
    // as a string of its own.
    static_cast<std::vector<std::string>*>(context)->push_back(entry->tag);
}

// The result says whether the mask matched an area, not whether one was run. FIDO.PASS gives true
// with nothing run, and "nothing" gives false, so a caller can tell an idle area from a mistyped
// mask. JAM, Hudson and passthrough areas are passed over, while the unstated FIDO.PLAIN is run.
TEST(TagSelection, AreasWithoutABaseQuentorReadsAreMatchedButNotRun) {
    AreaEntry* head = nullptr;
    std::string text = FIDO +
                       "EchoArea FIDO.SQ /m/sq -b Squish\nEchoArea FIDO.MSG /m/msg -b Msg\n"
                       "EchoArea FIDO.PASS passthrough\nEchoArea FIDO.JAM /m/jam -b Jam\n"
                       "EchoArea FIDO.HUD /m/hud -b Hudson\nEchoArea FIDO.PLAIN /m/plain\n"
                       "EchoArea ONLY.MSG /m/only -b msg\nEchoArea ONLY.PASS -pass\n";
    // Does what parse() does, but keeps the list itself, because the selection works on the
    // entries and not on their description.
    std::vector<char> block(text.begin(), text.end());
    block.push_back('\0');
    parse_area_config(block.data(), &head);
    const struct {
        const char* mask;
        bool selected;
        std::vector<std::string> run;
    } cases[] = {
        {"*", true, {"FIDO.SQ", "FIDO.MSG", "FIDO.JAM", "FIDO.PLAIN", "ONLY.MSG"}},
        {"fido.*", true, {"FIDO.SQ", "FIDO.MSG", "FIDO.JAM", "FIDO.PLAIN"}},
        {"FIDO.MSG", true, {"FIDO.MSG"}},
        {"only.*", true, {"ONLY.MSG"}},
        {"FIDO.[MP]*", true, {"FIDO.MSG", "FIDO.PLAIN"}},
        {"FIDO.PASS", true, {}},
        {"nothing", false, {}},
    };
    for (const auto& c : cases) {
        // A new vector for each mask, so the order and number of visits can be compared exactly:
        // "FIDO.[MP]*" also matches FIDO.PASS, which must not show up here.
        std::vector<std::string> run;
        bool selected = select_areas_by_tag(head, c.mask, record_visit, &run);
        EXPECT_EQ(selected, c.selected) << c.mask;
        EXPECT_EQ(run, c.run) << c.mask;
    }
    // Only now, since every case above walks the same list.
    free_area_list(head);
}

}  // namespace
