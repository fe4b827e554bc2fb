// Runs of the built binary: how masks, configured tags and import logs select
// areas, in which order and with which numbers, and which bases get written.
//
// The bases carry reply links, and the runs use -r: every selected base then
// has its links cleared and its data file changes, while a base that was not
// selected keeps every byte.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

void make_dirs(const std::string& path) {
    fs::create_directories(path);
}

// A base of two messages, the second linked as a reply to the first.
void make_base(const std::string& base_name, uint32_t seed) {
    std::vector<TestMessage> messages(2);
    messages[0].number = 1;
    messages[0].replies[0] = 2;
    messages[1].number = 2;
    messages[1].reply_to = 1;
    write_base(base_name, build_base(messages, seed));
}

typedef std::map<std::string, std::vector<uint8_t>> Snapshot;

// Every ".sqd" file under `root`, by its path relative to `root`.
Snapshot data_files(const std::string& root) {
    Snapshot files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        // By its ending: a file named ".sqd" alone has no extension to std::filesystem.
        if (e.is_regular_file() && name.size() >= 4 &&
            name.compare(name.size() - 4, 4, ".sqd") == 0)
            files[fs::relative(e.path(), root).string()] = read_file_bytes(e.path().string());
    }
    return files;
}

std::set<std::string> changed_files(const Snapshot& before, const Snapshot& after) {
    std::set<std::string> changed;
    for (const auto& f : after) {
        auto it = before.find(f.first);
        if (it == before.end() || it->second != f.second)
            changed.insert(f.first);
    }
    return changed;
}

// A small system: a configuration in the style of a tosser's and a message
// editor's, configured bases below msgbase/ (one under a DOS drive path, one
// missing), bases of its own in the current directory and in other/.
struct System {
    TempDir dir;

    System() {
        make_dirs(dir / "msgbase/linux");
        make_dirs(dir / "C:/FIDO/MSG");
        make_dirs(dir / "other");
        make_dirs(dir / "base");
        make_base(dir / "msgbase/fidotest", 1);
        make_base(dir / "msgbase/linux/ger", 2);
        make_base(dir / "msgbase/fido.gen", 3);
        make_base(dir / "C:/FIDO/MSG/NETLOCAL", 4);
        make_base(dir / "msgbase/fidonet", 5);
        make_base(dir / "local1", 6);
        make_base(dir / "local2", 7);
        make_base(dir / "fidotest", 8);  // same name as a configured area, never selected by tag
        make_base(dir / "other/own", 9);
        make_base(dir / "other/fido.x", 10);
        make_base(dir / "base/local9", 11);
        write_text_file(dir / "areas.cfg",
                        "; areas of the test system\r\n"
                        "Address 2:5020/1\r\n"
                        "EchoArea FIDO.TEST msgbase/fidotest -$ -$m500 2:5020/1\r\n"
                        "EchoArea linux.ger " +
                            (dir / "msgbase/linux/ger") +
                            " -a 2:2432/645 -b Squish -p 14 2:2432/646\r\n"
                            "AREADEF FIDO.GENERAL \"Fido general\" 0 Echo Squish "
                            "msgbase\\fido.gen . (R/O)\r\n"
                            "\r\n"
                            "AREADEF NET.LOCAL \"Netmail, local\" N Net Squish "
                            "C:\\FIDO\\MSG\\NETLOCAL . (Loc)\r\n"
                            "EchoArea fido.missing msgbase/missing -$\r\n"
                            "NetmailArea FIDONET msgbase/fidonet -b Squish\r\n");
    }

    // Runs the binary in the system's directory and checks what went to
    // standard error: `err` when given, else nothing but the cause of each
    // failed area.
    ProcessResult run(const std::vector<std::string>& args, const std::string& err = "") {
        ProcessResult r = run_quentor_binary(args, dir.path);
        if (err.empty())
            EXPECT_EQ(area_causes_problem(r.out, r.err), "");
        else
            EXPECT_EQ(r.err, err);
        return r;
    }
};

TEST(SelectionE2E, StarRunsEveryConfiguredAreaInFileOrder) {
    System sys;
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r = sys.run({"-r", "-careas.cfg", "*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask *...\n"
              "    0001: fidotest: OK\n"
              "    0002: ger: OK\n"
              "    0003: fido.gen: OK\n"
              "    0004: NETLOCAL: OK\n"
              "    0005: missing: ERROR: Can't open index file\n"
              "    0006: fidonet: OK\n");
    // No directory search follows: the bases of the current directory stay.
    EXPECT_EQ(changed_files(before, data_files(sys.dir.path)),
              (std::set<std::string>{"msgbase/fidotest.sqd", "msgbase/linux/ger.sqd",
                                     "msgbase/fido.gen.sqd", "C:/FIDO/MSG/NETLOCAL.sqd",
                                     "msgbase/fidonet.sqd"}));
}

TEST(SelectionE2E, TagWildcardsWithTheDirectorySearchAsFallBack) {
    System sys;
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r = sys.run(
        {"-r", "-careas.cfg", "fido.*", "LINUX.GER", "*.*", "nomatch", "local*", "FIDO.TEST "});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              // Case does not matter; FIDONET has no "." and is not selected.
              "Processing mask fido.*...\n"
              "    0001: fidotest: OK\n"
              "    0002: fido.gen: OK\n"
              "    0003: missing: ERROR: Can't open index file\n"
              "Processing mask LINUX.GER...\n"
              "    0001: ger: OK\n"
              "Processing mask *.*...\n"
              "    0001: fidotest: OK\n"
              "    0002: ger: OK\n"
              "    0003: fido.gen: OK\n"
              "    0004: NETLOCAL: OK\n"
              "    0005: missing: ERROR: Can't open index file\n"
              // No tag: the directory search finds nothing either.
              "Processing mask nomatch...\n"
              // No tag: the directory search runs in the current directory.
              "Processing mask local*...\n"
              "    0001: local1: OK\n"
              "    0002: local2: OK\n"
              // The blank is part of the mask name, so no tag is selected.
              "Processing mask FIDO.TEST ...\n");
    EXPECT_EQ(changed_files(before, data_files(sys.dir.path)),
              (std::set<std::string>{"msgbase/fidotest.sqd", "msgbase/linux/ger.sqd",
                                     "msgbase/fido.gen.sqd", "C:/FIDO/MSG/NETLOCAL.sqd",
                                     "local1.sqd", "local2.sqd"}));
}

TEST(SelectionE2E, MaskDirectoryAndBasePathApplyOnlyToTheDirectorySearch) {
    System sys;
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r =
        sys.run({"-r", "-careas.cfg", "other\\fido.*", "other/o*", "-pbase", "/nowhere/fido.t*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask other\\fido.*...\n"
              "    0001: fidotest: OK\n"
              "    0002: fido.gen: OK\n"
              "    0003: missing: ERROR: Can't open index file\n"
              "Processing mask other/o*...\n"
              "    0001: own: OK\n"
              // After the first mask "-pbase" is a mask like any other.
              "Processing mask -pbase...\n"
              "Processing mask /nowhere/fido.t*...\n"
              "    0001: fidotest: OK\n");
    EXPECT_EQ(
        changed_files(before, data_files(sys.dir.path)),
        (std::set<std::string>{"msgbase/fidotest.sqd", "msgbase/fido.gen.sqd", "other/own.sqd"}));

    // With -p the announced mask carries the base path, yet the configured
    // areas run from their own paths; a mask without a tag searches below it.
    before = data_files(sys.dir.path);
    r = sys.run({"-r", "-pbase", "-careas.cfg", "FIDO.GEN*", "loc*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask base\\FIDO.GEN*...\n"
              "    0001: fido.gen: OK\n"
              "Processing mask base\\loc*...\n"
              "    0001: local9: OK\n");
}

TEST(SelectionE2E, ConfigurationWithoutUsableAreasLeavesTheDirectorySearch) {
    System sys;
    write_text_file(sys.dir / "empty.cfg", "; nothing\nECHOAREAS X msgbase/fidotest\nEchoArea Y\n");
    ProcessResult r = sys.run({"-r", "-cempty.cfg", "-pbase", "*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask base\\*...\n"
              "    0001: local9: OK\n");
}

TEST(SelectionE2E, EachTagTestOfAMaskUsesTheMaskNameAsGiven) {
    // Running FIRST leaves "SECOND" as the area name; the tag SECOND must
    // still be tested against the mask FIRST. The same path twice runs twice,
    // and a second mask numbers its areas from 0001 again.
    System sys;
    write_text_file(sys.dir / "tags.cfg",
                    "EchoArea FIRST msgbase/SECOND\n"
                    "EchoArea SECOND msgbase/fidonet\n"
                    "EchoArea THIRD msgbase/fidonet\n"
                    "EchoArea T*? msgbase/fidotest\n");
    make_base(sys.dir / "msgbase/SECOND", 12);
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r =
        sys.run({"-r", "-ctags.cfg", "FIRST", "S*", "[st]*", "t\\*?", "T[*]?", "TX?"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask FIRST...\n"
              "    0001: SECOND: OK\n"
              "Processing mask S*...\n"
              "    0001: fidonet: OK\n"
              "Processing mask [st]*...\n"
              "    0001: fidonet: OK\n"
              "    0002: fidonet: OK\n"
              "    0003: fidotest: OK\n"
              // In a mask the backslash separates directories: this is the directory
              // "t\" and the mask name "*?", which every tag matches.
              "Processing mask t\\*?...\n"
              "    0001: SECOND: OK\n"
              "    0002: fidonet: OK\n"
              "    0003: fidonet: OK\n"
              "    0004: fidotest: OK\n"
              "Processing mask T[*]?...\n"
              "    0001: fidotest: OK\n"
              // A tag is the text, not the pattern: its "*" stands for itself.
              "Processing mask TX?...\n");
    EXPECT_EQ(changed_files(before, data_files(sys.dir.path)),
              (std::set<std::string>{"msgbase/SECOND.sqd", "msgbase/fidonet.sqd",
                                     "msgbase/fidotest.sqd"}));
}

TEST(SelectionE2E, ConfiguredPathsThatDoNotFitAreRefusedNeverCut) {
    System sys;
    const std::string long_name(200, 'n');
    const std::string long_ext = "." + std::string(56, 'e');  // name and extension: 257
    const std::string long_dir(256, 'd');                     // a directory part over 255
    const std::string path_260 = "msgbase/" + std::string(252, 'p');
    write_text_file(sys.dir / "long.cfg",
                    "EchoArea LONG.NAME m/" + long_name + long_ext + "\n" + "EchoArea LONG.DIR " +
                        long_dir + "/x\n" + "EchoArea LONG.PATH " + path_260 + "\n" + "EchoArea " +
                        std::string(260, 'T') + " msgbase/fidotest\n" +
                        "EchoArea LONG.EMPTY msgbase/\n");
    ASSERT_EQ(("m/" + long_name + long_ext).size(), 259u);
    ASSERT_EQ(path_260.size(), 260u);
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r = run_quentor_binary({"-r", "-clong.cfg", "LONG.*", "T*"}, sys.dir.path);
    // The others never reach a pass, and the one that ran did not fail.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask LONG.*...\n"
              "    0001: m/" +
                  long_name + long_ext + ": ERROR: Base name too long\n" + "    0002: " + long_dir +
                  "/x: ERROR: Base name too long\n" +
                  // A path ending with a separator gives an empty area name;
                  // it names a directory: a *.MSG area, here with no message.
                  "    0003: : Nothing to do\n" +
                  // The 260-character tag was dropped: no tag, no base found.
                  "Processing mask T*...\n");
    EXPECT_EQ(changed_files(before, data_files(sys.dir.path)), std::set<std::string>{});
}

TEST(SelectionE2E, ImportLogLinesAreMasksInLogOrder) {
    System sys;
    write_text_file(sys.dir / "import.log",
                    "FIDO.TEST\r\n\r\nlinux.ger\nFIDO.TEST \n@other\r\nlocal*\rfido.*\n");
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r = sys.run({"-r", "-careas.cfg", "FIDONET", "@import.log", "local1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask FIDONET...\n"
              "    0001: fidonet: OK\n"
              "Processing file import.log...\n"
              "    0001: fidotest: OK\n"
              "    0001: ger: OK\n"
              // "FIDO.TEST " and "@other" select nothing and show nothing.
              "    0001: local1: OK\n"
              "    0002: local2: OK\n"
              "    0001: fidotest: OK\n"
              "    0002: fido.gen: OK\n"
              "    0003: missing: ERROR: Can't open index file\n"
              "Processing mask local1...\n"
              "    0001: local1: OK\n");
    EXPECT_EQ(changed_files(before, data_files(sys.dir.path)),
              (std::set<std::string>{"msgbase/fidonet.sqd", "msgbase/fidotest.sqd",
                                     "msgbase/linux/ger.sqd", "msgbase/fido.gen.sqd", "local1.sqd",
                                     "local2.sqd"}));
    EXPECT_TRUE(file_exists(sys.dir / "import.log")) << "kept without -k";
}

TEST(SelectionE2E, ImportLogWithoutConfigurationAndWithBasePath) {
    System sys;
    write_text_file(sys.dir / "import.log", "loc*\nother\\o*\n");
    ProcessResult r = sys.run({"-r", "@import.log"});
    EXPECT_EQ(r.out,
              "Processing file import.log...\n"
              "    0001: local1: OK\n"
              "    0002: local2: OK\n"
              "    0001: own: OK\n");
    // The base path goes in front of every line, not in front of the log's name.
    r = sys.run({"-r", "-pbase", "@import.log"});
    EXPECT_EQ(r.out,
              "Processing file import.log...\n"
              "    0001: local9: OK\n");
}

TEST(SelectionE2E, KillLogDeletesOnlyALogThatWasUsed) {
    System sys;
    write_text_file(sys.dir / "import.log", "FIDO.TEST");
    write_text_file(sys.dir / "empty.log", "");
    ProcessResult r = sys.run(
        {"-rk", "-careas.cfg", "@import.log", "@import.log", "@", "@empty.log", "@missing.log"},
        "quentor: import.log: No such file or directory\n"
        "quentor: : No such file or directory\n"
        "quentor: missing.log: No such file or directory\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing file import.log...\n"
              "    0001: fidotest: OK\n"
              "Processing file import.log...\n"
              "ERROR: Can't open import log\n"
              "Processing file ...\n"
              "ERROR: Can't open import log\n"
              "Processing file empty.log...\n"
              "Processing file missing.log...\n"
              "ERROR: Can't open import log\n");
    EXPECT_FALSE(file_exists(sys.dir / "import.log"));
    EXPECT_FALSE(file_exists(sys.dir / "empty.log"));

    // A directory is no log: it does not open and is left alone.
    make_dirs(sys.dir / "dir.log");
    r = sys.run({"-rk", "@dir.log"}, "quentor: dir.log: Is a directory\n");
    EXPECT_EQ(r.out, "Processing file dir.log...\nERROR: Can't open import log\n");
    EXPECT_TRUE(fs::is_directory(sys.dir / "dir.log"));

    // Without -k the log stays; -k without any log changes nothing.
    write_text_file(sys.dir / "keep.log", "FIDO.TEST\n");
    r = sys.run({"-r", "-careas.cfg", "@keep.log"});
    EXPECT_TRUE(file_exists(sys.dir / "keep.log"));
    r = sys.run({"-rk", "-careas.cfg", "FIDO.TEST"});
    EXPECT_EQ(r.out, "Processing mask FIDO.TEST...\n    0001: fidotest: OK\n");
    EXPECT_TRUE(file_exists(sys.dir / "keep.log"));
}

// Under -k a log is deleted only when every area its lines selected ended
// with OK or "Nothing to do" and every line selected an area; otherwise it
// stays, for the next run to retry, with one line that says why: failed
// areas first, each counted once.
std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

TEST(SelectionE2E, KillLogKeepsALogWhoseAreasFailedOrWhoseLinesSelectedNone) {
    System sys;
    make_dirs(sys.dir / "empty");
    write_text_file(sys.dir / "empty/net.sqi", "");
    write_text_file(sys.dir / "empty/net.sqd", "");
    write_text_file(sys.dir / "ghost.sqd", "");  // found by the search, no index file
    static const struct {
        const char* what;
        std::string log;
        std::string out;  // after the "Processing file" line
        bool kept;
    } cases[] = {
        {"all OK", "FIDO.TEST\nlocal*\n",
         "    0001: fidotest: OK\n    0001: local1: OK\n    0002: local2: OK\n", false},
        {"OK and Nothing to do", "FIDO.TEST\nempty/net\n",
         "    0001: fidotest: OK\n    0001: net: Nothing to do\n", false},
        {"lines that select nothing", "FIDO.TEST\nno.such.area\nnothing*\n",
         "    0001: fidotest: OK\nWARNING: Import log kept: 2 lines selected no area\n", true},
        {"one line that selects nothing", "no.such.area\n",
         "WARNING: Import log kept: 1 lines selected no area\n", true},
        {"a leading empty line names nothing", "\nFIDO.TEST\n", "    0001: fidotest: OK\n", false},
        {"a configured base that is missing", "FIDO.TEST\nfido.missing\n",
         "    0001: fidotest: OK\n    0001: missing: ERROR: Can't open index file\n"
         "WARNING: Import log kept: 1 area failed\n",
         true},
        {"a failing line repeated runs once", "fido.missing\nFIDO.TEST\nfido.missing\n",
         "    0001: missing: ERROR: Can't open index file\n    0001: fidotest: OK\n"
         "WARNING: Import log kept: 1 area failed\n",
         true},
        {"two lines that select one failing area count it once", "fido.missing\nFIDO.MISS*\n",
         "    0001: missing: ERROR: Can't open index file\n"
         "    0001: missing: ERROR: Can't open index file\n"
         "WARNING: Import log kept: 1 area failed\n",
         true},
        {"two failing areas", "fido.missing\nghost\n",
         "    0001: missing: ERROR: Can't open index file\n"
         "    0001: ghost: ERROR: Can't open index file\n"
         "WARNING: Import log kept: 2 areas failed\n",
         true},
        // A kept log that a tosser appends to at every toss.
        {"100 copies of the same lines, all OK", repeated("FIDO.TEST\r\nlocal*\r\n", 100),
         "    0001: fidotest: OK\n    0001: local1: OK\n    0002: local2: OK\n", false},
        {"100 copies of the same lines, one failing area",
         repeated("fido.missing\nFIDO.TEST\nno.such.area\n", 100),
         "    0001: missing: ERROR: Can't open index file\n    0001: fidotest: OK\n"
         "WARNING: Import log kept: 1 area failed\n",
         true},
        {"failed areas come before lines that select nothing", "no.such.area\nfido.missing\n",
         "    0001: missing: ERROR: Can't open index file\n"
         "WARNING: Import log kept: 1 area failed\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(sys.dir / "toss.log", c.log);
        ProcessResult r = sys.run({"-rk", "-careas.cfg", "@toss.log"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Processing file toss.log...\n" + c.out);
        EXPECT_EQ(file_exists(sys.dir / "toss.log"), c.kept);
        if (c.kept && file_exists(sys.dir / "toss.log")) {
            std::vector<uint8_t> bytes = read_file_bytes(sys.dir / "toss.log");
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.log) << "the log was changed";
        }
    }
    // An area refused for its long base name failed too.
    write_text_file(sys.dir / "long.cfg", "EchoArea FIDO.TEST msgbase/fidotest\nEchoArea LONG " +
                                              std::string(150, 'd') + "/" + std::string(105, 'n') +
                                              "\n");
    write_text_file(sys.dir / "toss.log", "FIDO.TEST\nLONG\n");
    ProcessResult r = sys.run({"-rk", "-clong.cfg", "@toss.log"});
    EXPECT_EQ(r.out, "Processing file toss.log...\n    0001: fidotest: OK\n    0001: " +
                         std::string(105, 'n') +
                         ": ERROR: Base name too long\nWARNING: Import log kept: 1 area failed\n");
    EXPECT_TRUE(file_exists(sys.dir / "toss.log"));

    // Without -k nothing is said about the failures.
    write_text_file(sys.dir / "toss.log", "fido.missing\n");
    r = sys.run({"-r", "-careas.cfg", "@toss.log"});
    EXPECT_EQ(r.out,
              "Processing file toss.log...\n    0001: missing: ERROR: Can't open index file\n");
}

// A zero byte before the end hides the lines behind it: the log is kept.
TEST(SelectionE2E, KillLogKeepsAZeroByteLog) {
    System sys;
    write_file_bytes(sys.dir / "toss.log", {'l', 'o', 'c', 'a', 'l', '1', '\n', '\0', 'l', 'o', 'c',
                                            'a', 'l', '2', '\n'});
    ProcessResult r = sys.run({"-rk", "@toss.log"});
    EXPECT_EQ(r.out,
              "Processing file toss.log...\n    0001: local1: OK\n"
              "WARNING: Import log kept: it changed during the run\n");
    EXPECT_EQ(read_file_bytes(sys.dir / "toss.log").size(), 15u);
}

// A shell command line: `shell` with every "Q" replaced by the words that
// run quentor with `args` (through the test wrapper, if any).
std::string shell_line(const std::string& shell, const std::vector<std::string>& args) {
    std::string run = "exec";
    for (const std::string& word : quentor_command(args))
        run += " '" + word + "'";
    std::string line;
    for (char ch : shell)
        line += ch == 'Q' ? run : std::string(1, ch);
    return line;
}

// Only a regular file is deleted: a log that is a symbolic link, a FIFO, a
// pipe or a device is read like any other and kept, and so is the file a
// link points to. "stdin.log" leads where /dev/stdin leads, to the process's
// standard input (a private link, so that no run can touch /dev itself).
TEST(SelectionE2E, KillLogDeletesOnlyARegularFile) {
    const std::string kept = "WARNING: Import log kept: it is not a regular file\n";
    static const struct {
        const char* what;
        const char* log;    // the log's name on the command line
        const char* shell;  // how the shell runs quentor (Q)
        const char* out;    // the area lines
    } cases[] = {
        {"a link to a regular file", "toss.lnk", "Q < /dev/null", "    0001: local2: OK\n"},
        {"standard input redirected from a file", "stdin.log", "Q < real.log",
         "    0001: local2: OK\n"},
        {"standard input a pipe", "stdin.log", "printf 'local1\\nlocal2\\n' | Q",
         "    0001: local1: OK\n    0001: local2: OK\n"},
        {"a FIFO", "toss.fifo", "printf 'local1\\n' > toss.fifo & Q < /dev/null",
         "    0001: local1: OK\n"},
        // Longer than the first block a stream is read into.
        {"a pipe of 20000 equal lines", "stdin.log", "yes local1 | head -n 20000 | Q",
         "    0001: local1: OK\n"},
        {"a device", "/dev/null", "Q", ""},
        {"a device that never ends: its first zero byte ends the text", "/dev/zero", "Q", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        System sys;
        write_text_file(sys.dir / "real.log", "local2\n");
        ASSERT_EQ(symlink("real.log", (sys.dir / "toss.lnk").c_str()), 0);
        ASSERT_EQ(symlink("/proc/self/fd/0", (sys.dir / "stdin.log").c_str()), 0);
        ASSERT_EQ(mkfifo((sys.dir / "toss.fifo").c_str(), 0600), 0);
        const std::string line = shell_line(c.shell, {"-rk", std::string("@") + c.log});
        ProcessResult r = run_program({"sh", "-c", line}, sys.dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, std::string("Processing file ") + c.log + "...\n" + c.out + kept);
        struct stat st;
        for (const char* name : {"toss.lnk", "stdin.log", "toss.fifo", "real.log"})
            EXPECT_EQ(lstat((sys.dir / name).c_str(), &st), 0) << name << " is gone";
        EXPECT_EQ(lstat("/dev/null", &st), 0);
    }
}

// A tosser appends to its log while quentor runs (hpt appends each toss):
// the run waits on a full output pipe after it read the log, the log grows
// meanwhile, and it then stays, with the appended line in it.
TEST(SelectionE2E, KillLogKeepsALogAppendedDuringTheRun) {
    System sys;
    std::string log;
    for (int i = 0; i < 200; ++i) {
        std::string name = "area" + std::to_string(i) + std::string(100, 'x');
        write_text_file(sys.dir / (name + ".sqi"), "");
        write_text_file(sys.dir / (name + ".sqd"), "");
        log += name + "\n";
    }
    write_text_file(sys.dir / "toss.log", log);
    StartOptions options;
    options.pipe_size = 4096;
    StartedRun run = start_quentor({"-lk", "@toss.log"}, sys.dir.path, options);
    // Once an area line has begun, the log has been read whole; the run then
    // goes on until its output pipe is full, and waits there.
    const size_t announced = strlen("Processing file toss.log...\n");
    int waiting = 0;
    for (int i = 0; i < 3000 && static_cast<size_t>(waiting) <= announced; ++i) {
        ASSERT_EQ(ioctl(run.out_fd, FIONREAD, &waiting), 0);
        sleep_seconds(0.01);
    }
    ASSERT_GT(static_cast<size_t>(waiting), announced) << "no area line came";
    {
        FILE* f = fopen((sys.dir / "toss.log").c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs("FIDO.TEST\n", f);
        fclose(f);
    }
    ProcessResult r = finish_quentor(&run);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 202) << "200 area lines";
    const std::string warning = "WARNING: Import log kept: it changed during the run\n";
    ASSERT_GE(r.out.size(), warning.size());
    EXPECT_EQ(r.out.substr(r.out.size() - warning.size()), warning);
    std::vector<uint8_t> bytes = read_file_bytes(sys.dir / "toss.log");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), log + "FIDO.TEST\n");
}

TEST(SelectionE2E, ImportLogLeadingEmptyLineAndZeroByte) {
    System sys;
    // A base whose whole file names are ".sqi" and ".sqd": the empty mask
    // of a leading line end finds it, with an empty area name.
    make_base(sys.dir / "", 13);
    write_file_bytes(sys.dir / "import.log",
                     {'\r', '\n', 'l',  'o',  'c', 'a', 'l', '2', '\n', 'l', 'o', 'c', 'a',
                      'l',  '1',  '\0', '\n', 'o', 't', 'h', 'e', 'r',  '/', '*', '\n'});
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r = sys.run({"-r", "@import.log"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing file import.log...\n"
              "    0001: : OK\n"
              "    0001: local2: OK\n"
              "    0001: local1: OK\n");
    EXPECT_EQ(changed_files(before, data_files(sys.dir.path)),
              (std::set<std::string>{".sqd", "local1.sqd", "local2.sqd"}));
}

TEST(SelectionE2E, RealBaseSelectedByTagFromAnImportLog) {
    const std::string fixture = fixtures_dir() + "/real/ru.linux.chainik";
    if (!file_exists(fixture + ".sqd"))
        FAIL() << "fixture area missing: " << fixture
               << " (configure with -DQUENTOR_FIXTURES=<folder>)";
    System sys;
    make_dirs(sys.dir / "echo");
    fs::copy_file(fixture + ".sqi", sys.dir / "echo/chainik.sqi");
    fs::copy_file(fixture + ".sqd", sys.dir / "echo/chainik.sqd");
    fs::permissions(sys.dir / "echo/chainik.sqd", fs::perms::owner_read | fs::perms::owner_write);
    write_text_file(sys.dir / "linux.cfg",
                    "EchoArea RU.LINUX.CHAINIK echo/chainik -b Squish\n"
                    "EchoArea RU.LINUX msgbase/missing -b Squish\n");
    write_text_file(sys.dir / "toss.log", "ru.linux.chainik\n");
    Snapshot before = data_files(sys.dir.path);
    ProcessResult r = sys.run({"-l", "-clinux.cfg", "@toss.log"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("Processing file toss\\.log\\.\\.\\.\n    0001: chainik: [0-9]+/[0-9]+ OK\n")))
        << r.out;
    // The fixture has no reply links set, so linking writes its headers.
    EXPECT_EQ(changed_files(before, data_files(sys.dir.path)),
              std::set<std::string>{"echo/chainik.sqd"});
}

}  // namespace
