// End-to-end runs of the built binary: help screen, run-level messages and
// exit codes, the order of the checks, the lock file, the directory search,
// area lines and numbering, masks with paths, -p and texts that do not fit.
// Every run happens in a fresh temporary directory; standard output is
// compared byte for byte and standard error must stay empty.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// Checks the built binary from the outside: each test lays out bases, configurations and lock
// files in a temporary directory, runs the program there and compares its output, exit code and
// the bytes left on disk. The expected output is put together from one helper for the line that
// announces a mask and one for a numbered area line, so the layout of both is held in one place.
// Bases come in two kinds: empty ones that show which areas a mask finds and in what order, and
// one with reply links that shows whether a run really wrote. Runs within a test share its
// directory, so a base that an earlier run changed has to be written again before the next
// comparison.
const char HELP_BODY[] =
    "\n"
    "USAGE:\tquentor [options] [areamask|@import [...]]\n"
    "\n"
    "OPTIONS:\n"
    "\t-?, -h\t    - display this help screen\n"
    "\t-l\t    - link areas\n"
    "\t-r\t    - reset existing links\n"
    "\t-a\t    - fix to 'All' in reply message\n"
    "\t-k\t    - kill import log after using it\n"
    "\t-f<name>    - use file <name> for locking\n"
    "\t-p<path>    - path to message base\n"
    "\t-c<cfg>     - path to areadef or echoarea config\n"
    "\n"
    "EXAMPLES:\n"
    "\tquentor -l  *\t\t    - link only\n"
    "\tquentor -r  *\t\t    - reset reply links for all areas\n"
    "\tquentor -lr *\t\t    - reset existing links first and link\n"
    "\tquentor -l -fLOCK.FLG *\t    - don't link if LOCK.FLG exist\n"
    "\tquentor -lk @import.log\t    - link only areas from import.log\n";

// The number has at least four digits and grows beyond that: 7 gives "0007", 10001 gives "10001".
// The buffer holds the longest case, four blanks, ten digits, a colon, a blank and the terminator,
// 17 bytes in all.
std::string area_line(unsigned number, const std::string& name, const std::string& status) {
    char head[32];
    snprintf(head, sizeof head, "    %04u: ", number);
    return head + name + ": " + status + "\n";
}

// The mask has to be passed in as the program announces it: with -p the base path is already in
// front, as in "sub\echo", even where the files lie in sub/echo.
std::string mask_line(const std::string& mask) {
    return "Processing mask " + mask + "...\n";
}

ProcessResult quentor(const TempDir& dir, const std::vector<std::string>& args) {
    ProcessResult r = run_quentor_binary(args, dir.path);
    EXPECT_EQ(area_causes_problem(r.out, r.err), "");
    EXPECT_EQ(r.signal, 0);
    return r;
}

// Creates one level, so parents have to be made first. A failing ASSERT_ leaves this helper, not
// the test that called it.
void make_dir(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// An area whose index is empty: its pass ends with "Nothing to do" without
// touching anything, which shows that the area was found where expected.
void make_empty_area(const std::string& base_name) {
    write_text_file(base_name + ".sqi", "");
    write_text_file(base_name + ".sqd", "");
}

// Three messages whose headers carry links, and no control lines: -r clears
// the links, -l alone leaves the base as it is.
TestBase linked_base() {
    // Message 1 has two replies, and messages 2 and 3 point back to it. The 77 in replies[8] names
    // no message of this base and sits far behind the first slots, so a reset that stops after the
    // slots in ordinary use would show up in the byte comparison.
    std::vector<TestMessage> m(3);
    m[0].number = 1;
    m[0].replies[0] = 2;
    m[0].replies[1] = 3;
    m[1].number = 2;
    m[1].reply_to = 1;
    m[2].number = 3;
    m[2].reply_to = 1;
    m[2].replies[8] = 77;
    return build_base(m, 7);
}

// Builds the data file that -r must leave behind: for each message the bytes from the reply-to
// field to the end of the last reply slot are zero, and the rest is as it was. Comparing whole
// files against this also catches a run that changes a byte outside the links.
std::vector<uint8_t> without_links(const TestBase& base) {
    std::vector<uint8_t> sqd = base.sqd;
    for (uint32_t off : base.frame_offsets)
        for (size_t i = HEADER_REPLY_TO; i < HEADER_REPLIES + 4 * REPLY_SLOTS; ++i)
            sqd[off + FRAME_HEADER_SIZE + i] = 0;
    return sqd;
}

// A relative directory path of exactly `length` characters ending in "/",
// created below `root`.
std::string make_long_dir(const std::string& root, size_t length, char letter) {
    // For length 250 the pieces are 101, 101 and 48 characters, each counting its closing "/", so
    // no component has more than 100 letters and the file system accepts them. The length must be
    // at least 2, since a length of 1 would give a bare "/".
    std::string rel;
    size_t remaining = length;
    while (remaining > 0) {
        size_t seg = remaining > 101 ? 101 : remaining;
        // A rest of 1 would become a component without letters. For length 102 the first piece
        // shrinks from 101 to 100, and the remaining 2 give one letter and "/".
        if (remaining - seg == 1)
            seg -= 1;
        rel += std::string(seg - 1, letter) + "/";
        remaining -= seg;
        mkdir((root + "/" + rel).c_str(), 0755);
    }
    return rel;
}

// ---- help screen, run-level messages, order of checks ---------------------

TEST(RunFlowE2E, HelpScreen) {
    TempDir t;
    TestBase base = linked_base();
    write_base(t / "echo", base);
    write_text_file(t / "held.lck", "someone else");
    static const std::vector<std::string> cases[] = {
        {},
        {"-h"},
        {"-?"},
        {"-h", "/l", "echo"},
        {"-H", "-r", "-cmissing.cfg", "-fnew.lck", "echo"},
        {"-r", "-fheld.lck", "-?", "*"},
        {"-l", "-r", "-h"},  // help comes before the area check
        {"-h", "@missing.log"},
        {"--help"},
        {"-l", "--help", "echo"},
        {"--version", "--help"},  // the help screen wins
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "no arguments"
                                  : args[0] + " ... (" + std::to_string(args.size()) + ")");
        ProcessResult r = quentor(t, args);
        EXPECT_EQ(r.exit_code, 0);
        size_t banner_end = r.out.find('\n');
        ASSERT_NE(banner_end, std::string::npos);
        std::string banner = r.out.substr(0, banner_end);
        EXPECT_EQ(banner.rfind("quentor " QUENTOR_VERSION " ", 0), 0u) << banner;
        EXPECT_EQ(r.out.substr(banner_end + 1), HELP_BODY);
        // Nothing else was done: no lock file, no area touched.
        EXPECT_FALSE(file_exists(t / "new.lck"));
        EXPECT_EQ(read_file_bytes(t / "held.lck").size(), 12u);
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
    }
}

// --version prints the name and the version, whatever else the command line
// holds, and does nothing else.
TEST(RunFlowE2E, VersionLine) {
    TempDir t;
    TestBase base = linked_base();
    write_base(t / "echo", base);
    write_text_file(t / "held.lck", "someone else");
    static const std::vector<std::string> cases[] = {
        {"--version"},
        {"--version", "-l", "echo"},
        {"-l", "--version", "-cmissing.cfg", "-fnew.lck", "echo"},
        {"-r", "-fheld.lck", "--version", "*"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " ... (" + std::to_string(args.size()) + ")");
        ProcessResult r = quentor(t, args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "quentor " QUENTOR_VERSION "\n");
        EXPECT_FALSE(file_exists(t / "new.lck"));
        EXPECT_EQ(read_file_bytes(t / "held.lck").size(), 12u);
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
    }
}

TEST(RunFlowE2E, RunLevelMessagesAndExitCodes) {
    TempDir t;
    TestBase base = linked_base();
    write_base(t / "echo", base);
    write_text_file(t / "held.lck", "x");
    write_text_file(t / "empty.cfg", "");
    make_dir(t / "cfgdir");
    const std::string invalid = "ERROR: Invalid option '";
    const std::string no_mode = "ERROR: -L or -R options not found\n";
    const std::string no_area = "ERROR: No area was selected\n";
    auto no_cfg = [](const std::string& name) {
        return "ERROR: Can't open configuration file '" + name + "'\n";
    };
    const std::string locked = "WARNING: Lock file already exist.\n";
    static const struct {
        std::vector<std::string> args;
        std::string out;
        int exit_code;
        std::string err = {};  // the cause line of a configuration that fails
    } cases[] = {
        {{"-x", "-h"}, invalid + "-x'\n", 1},
        {{"-h", "-x"}, invalid + "-x'\n", 1},
        {{"-"}, invalid + "-'\n", 1},
        {{"/", "-l", "echo"}, no_mode, 1},  // "/" is a mask on this system
        {{"/l", "echo"}, no_mode, 1},
        {{"-lx", "echo"}, invalid + "-lx'\n", 1},
        {{"-r", "-c"}, invalid + "-c'\n", 1},
        {{"-r", "-f", ""}, invalid + "-f'\n", 1},
        {{"-r", "-lp"}, invalid + "-lp'\n", 1},
        // A value letter at the end of its argument takes the next one.
        {{"-r", "-c", "echo"}, no_area, 1},
        {{"-r", "-f", "echo"}, no_area, 1},
        {{"-r", "-p", "echo"}, no_area, 1},
        {{"-r", "-x", "-fnew.lck", "-y", "echo"}, invalid + "-x'\n", 1},
        {{"-r", "-c" + std::string(260, 'c'), "echo"},
         invalid + "-c" + std::string(260, 'c') + "'\n",
         1},
        {{"echo"}, no_mode, 1},
        {{"-a", "-k", "-fnew.lck", "-cmissing.cfg", "echo"}, no_mode, 1},
        {{"-l"}, no_area, 1},
        {{"-r", "-cmissing.cfg", "-fnew.lck"}, no_area, 1},
        {{"-l", "-cmissing.cfg", "-fnew.lck", "echo"},
         no_cfg("missing.cfg"),
         1,
         "quentor: missing.cfg: No such file or directory\n"},
        {{"-l", "-ccfgdir", "echo"}, no_cfg("cfgdir"), 1, "quentor: cfgdir: Is a directory\n"},
        {{"-r", "-cempty.cfg", "-cmissing.cfg", "echo"},
         no_cfg("missing.cfg"),
         1,
         "quentor: missing.cfg: No such file or directory\n"},
        {{"-r", "-c" + std::string(259, 'c'), "echo"},
         no_cfg(std::string(259, 'c')),
         1,
         "quentor: " + std::string(259, 'c') + ": File name too long\n"},
        {{"-r", "-fheld.lck", "echo"}, locked, 2},
        {{"-r", "-cempty.cfg", "-fheld.lck", "echo"}, locked, 2},
        {{"-r", "-fno/such/dir.lck", "echo"},
         "ERROR: Can't create lock file 'no/such/dir.lck': No such file or directory\n",
         2},
        {{"-r", "-f", "echo.sqd/x.lck", "echo"},
         "ERROR: Can't create lock file 'echo.sqd/x.lck': Not a directory\n",
         2},
        {{"-r", "-f" + std::string(252, 'n') + ".lck", "echo"},
         "ERROR: Can't create lock file '" + std::string(252, 'n') + ".lck': File name too long\n",
         2},
        // An entry of that name, whatever it is, is another program's lock.
        {{"-r", "-fcfgdir", "echo"}, locked, 2},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& a : c.args)
            trace += " " + a.substr(0, 20);
        SCOPED_TRACE(trace);
        ProcessResult r = run_quentor_binary(c.args, t.path);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_FALSE(file_exists(t / "new.lck"));
        EXPECT_EQ(read_file_bytes(t / "held.lck"), std::vector<uint8_t>{'x'});
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
        EXPECT_EQ(read_file_bytes(t / "echo.sqi"), base.sqi);
    }
}

TEST(RunFlowE2E, ConfigurationWithoutAreasFallsBackToDirectorySearch) {
    TempDir t;
    make_dir(t / "sub");
    TestBase base = linked_base();
    write_base(t / "sub/echo", base);
    write_text_file(t / "empty.cfg", "");
    write_text_file(t / "noise.cfg", "# no area lines here\nORIGIN somewhere\n");
    // In the second case the missing file does no harm, because the later -c replaces the earlier
    // one. The reverse order, with the missing file last, is an error in the run-level cases.
    static const std::vector<std::string> cases[] = {
        {"-r", "-cempty.cfg", "-psub", "echo"},
        {"-r", "-cmissing.cfg", "-cnoise.cfg", "-psub", "echo"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[2]);
        // The run before cleared the links; without a fresh copy the second case would pass even
        // if nothing had been written.
        write_base(t / "sub/echo", base);
        ProcessResult r = quentor(t, args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, mask_line("sub\\echo") + area_line(1, "echo", "OK"));
        EXPECT_EQ(read_file_bytes(t / "sub/echo.sqd"), without_links(base));
    }
}

TEST(RunFlowE2E, OptionsEndAtTheFirstMask) {
    TempDir t;
    TestBase base = linked_base();
    write_base(t / "echo", base);
    // -r after a mask is a mask: the links stay.
    ProcessResult r = quentor(t, {"-l", "echo", "-r"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line("echo") + area_line(1, "echo", "0/3 OK") + mask_line("-r"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
    // Both letters in any case set both modes.
    r = quentor(t, {"-L", "-r", "echo"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line("echo") + area_line(1, "echo", "0/3 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), without_links(base));
}

// Only "-" introduces options: an absolute path is a mask, and so is the
// Windows spelling "/l". A value letter with nothing after it takes the
// next argument, as Unix programs do.
TEST(RunFlowE2E, CommandLineAsUnixUsersTypeIt) {
    TempDir t;
    make_dir(t / "msgbase");
    TestBase base = linked_base();
    write_base(t / "msgbase/echo", base);
    write_text_file(t / "areas.cfg", "EchoArea ECHO msgbase/echo\n");
    const std::string abs_mask = t / "msgbase/*";
    ProcessResult r = quentor(t, {"-r", abs_mask});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line(abs_mask) + area_line(1, "echo", "OK"));
    EXPECT_EQ(read_file_bytes(t / "msgbase/echo.sqd"), without_links(base));

    write_base(t / "msgbase/echo", base);
    // Each value letter takes the argument behind it, so the masks start at ECHO. Both masks match
    // the configured tag ECHO, and the base runs twice; the second pass finds the links already
    // cleared and still reports OK.
    r = quentor(t, {"-r", "-c", "areas.cfg", "-f", "run.lck", "-p", "msgbase", "ECHO", "e*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line("msgbase\\ECHO") + area_line(1, "echo", "OK") +
                         mask_line("msgbase\\e*") + area_line(1, "echo", "OK"));
    EXPECT_FALSE(file_exists(t / "run.lck"));
    EXPECT_EQ(read_file_bytes(t / "msgbase/echo.sqd"), without_links(base));

    // "/l" is a mask: no mode was given.
    write_base(t / "msgbase/echo", base);
    r = quentor(t, {"/l", "msgbase/echo"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "ERROR: -L or -R options not found\n");
    // With a mode given, "/r" gets as far as being announced as a mask, finds nothing, and the
    // next mask runs as usual.
    r = quentor(t, {"-r", "/r", "msgbase/echo"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line("/r") + mask_line("msgbase/echo") + area_line(1, "echo", "OK"));
    r = quentor(t, {"-l", "-c"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "ERROR: Invalid option '-c'\n");
}

// ---- lock file ---------------------------------------------------------------

TEST(RunFlowE2E, LockFileIsGoneAfterTheRun) {
    TempDir t;
    make_dir(t / "sub");
    TestBase base = linked_base();
    write_base(t / "echo", base);
    // The backslash in the lock name separates directories. The checks below look in both places:
    // the lock must be gone from sub/, and no file with a literal backslash in its name may lie in
    // the current directory.
    ProcessResult r = quentor(t, {"-r", "-fsub\\run.lck", "echo", "nothing*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line("echo") + area_line(1, "echo", "OK") + mask_line("nothing*"));
    EXPECT_FALSE(file_exists(t / "sub/run.lck"));
    EXPECT_FALSE(file_exists(t / "sub\\run.lck"));
    EXPECT_EQ(list_dir(t / "sub"), std::vector<std::string>{});
    // A run whose areas all fail still ends with 0 and removes the lock.
    r = quentor(t, {"-r", "-frun.lck", "missing", "*.none"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(file_exists(t / "run.lck"));
}

// A run whose standard output is a pipe that nobody reads: once the pipe is
// full the run blocks in the middle of its masks, holding its lock file.
StartedRun start_blocked(const std::vector<std::string>& args, const std::string& cwd) {
    StartOptions options;
    // A small pipe fills after few lines. The caller has to end the run with finish_quentor, which
    // also collects its result.
    options.pipe_size = 4096;
    return start_quentor(args, cwd, options);
}

// Polls every 10 ms for up to 1000 rounds, about ten seconds, and returns false if the file has
// not appeared by then.
bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (file_exists(path))
            return true;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

TEST(RunFlowE2E, LockFileIsHeldDuringTheRunAndRemovedOnSignals) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir t;
        make_dir(t / "sub");
        // Enough output to fill any pipe and output buffer many times over.
        std::vector<std::string> args{"-l", "-fsub\\run.lck"};
        // Each mask is announced on a line of 262 to 265 bytes, so the run has nearly 400,000
        // bytes to write against a pipe of 4096. The names stay below the length at which a mask
        // is refused, and they match no file.
        for (int i = 0; i < 1500; ++i)
            args.push_back("m" + std::to_string(i) + std::string(240, 'x'));
        StartedRun b = start_blocked(args, t.path);
        ASSERT_GT(b.pid, 0);
        // The result is kept and asserted only after the child has been signalled and collected.
        // An ASSERT_ at this point would leave the test with a blocked process still running.
        bool seen = wait_for_file(t / "sub/run.lck");
        if (seen) {
            EXPECT_EQ(read_file_bytes(t / "sub/run.lck").size(), 0u);
            // While the lock is held a second run is refused and leaves it.
            ProcessResult second = quentor(t, {"-l", "-fsub/run.lck", "echo"});
            EXPECT_EQ(second.exit_code, 2);
            EXPECT_EQ(second.out, "WARNING: Lock file already exist.\n");
            EXPECT_TRUE(file_exists(t / "sub/run.lck"));
        }
        kill(b.pid, sig);
        ProcessResult ended = finish_quentor(&b);
        ASSERT_TRUE(seen) << "the lock file never appeared";
        // The run has to die from the signal itself rather than exit with a code, so that the
        // parent process sees what ended it, and the lock must be gone all the same.
        EXPECT_EQ(ended.signal, sig) << "exit code " << ended.exit_code;
        EXPECT_FALSE(file_exists(t / "sub/run.lck"));
    }
}

// ---- directory search ------------------------------------------------------

TEST(RunFlowE2E, DirectorySearchOrderCaseAndSkippedEntries) {
    TempDir t;
    make_empty_area(t / "Zeta");
    make_empty_area(t / "alpha");
    make_empty_area(t / "_x");
    // The endings match in either case, for the data file as well as for the index beside it.
    write_text_file(t / "beta.SQD", "");
    write_text_file(t / "beta.SQI", "");
    // A directory, a link to a directory and a name that merely contains ".sqd" are no areas, so
    // none of them gets a line or uses up a number.
    make_dir(t / "dir.sqd");
    make_dir(t / "target");
    ASSERT_EQ(symlink("target", (t / "link.sqd").c_str()), 0);
    write_text_file(t / "alpha.sqd.bak", "");
    write_text_file(t / "notes.txt", "");
    ProcessResult r = quentor(t, {"-l", "*"});
    EXPECT_EQ(r.exit_code, 0);
    // Areas come in byte order of their names, not in alphabetical or directory order: "Z" (0x5A)
    // comes before "_" (0x5F), which comes before "a" (0x61).
    EXPECT_EQ(r.out, mask_line("*") + area_line(1, "Zeta", "Nothing to do") +
                         area_line(2, "_x", "Nothing to do") +
                         area_line(3, "alpha", "Nothing to do") +
                         area_line(4, "beta", "Nothing to do"));
}

TEST(RunFlowE2E, DirectorySearchPatterns) {
    TempDir t;
    for (const char* name : {"echo", "echo1", "ECHOX", "echo12", "e[1]", "e1", "axb", "a.b",
                             "echo2.sqd", "net.mail", "net"})
        make_empty_area(t / name);
    // Only "*" and "?" are wildcards. "e[1]" finds the area of that very name and not e1, and
    // "a.b" does not find axb. "?" stands for exactly one character, so "echo?" leaves out both
    // echo and echo12. Letter case is ignored, but the area is shown with the name it has on disk.
    // The empty mask finds nothing here because no file is called just ".sqd".
    static const struct {
        std::string mask;
        std::vector<std::string> areas;
    } cases[] = {
        {"echo", {"echo"}},
        {"ECHO", {"echo"}},
        {"cho", {}},
        {"ech", {}},
        {"echo?", {"ECHOX", "echo1"}},
        {"echo*", {"ECHOX", "echo", "echo1", "echo12", "echo2.sqd"}},
        {"*1", {"e1", "echo1"}},
        {"e[1]", {"e[1]"}},
        {"a.b", {"a.b"}},
        {"echo*.sqd", {"echo2.sqd"}},
        {"net.mail", {"net.mail"}},
        {"*.mail", {"net.mail"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mask '" + c.mask + "'");
        ProcessResult r = quentor(t, {"-r", c.mask});
        std::string expected = mask_line(c.mask);
        unsigned n = 0;
        for (const std::string& a : c.areas)
            expected += area_line(++n, a, "Nothing to do");
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.exit_code, 0);
    }
}

// A directory that exists but cannot be searched is reported with the
// reason, on its own line; the run goes on, and the exit code stays 0. A
// directory that does not exist, and a mask that matches nothing, stay
// silent. As root, file modes keep nobody out, so the run is made as the
// user "nobody" (uid 65534).
TEST(RunFlowE2E, DirectoryThatCannotBeSearched) {
    bool as_root = geteuid() == 0;
    StartOptions as_user;
    as_user.drop_root = true;
    TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    make_dir(t / "locked");
    make_dir(t / "locked/sub");
    make_dir(t / "open");
    make_empty_area(t / "open/echo");
    make_empty_area(t / "locked/sub/echo");
    if (as_root) {
        ASSERT_EQ(chown((t / "open/echo.sqd").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((t / "open/echo.sqi").c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> args = {"-r",     "locked/*",  "locked/sub/e*",
                                           "open/*", "missing/*", "open/none*"};
    const std::string denied = "': Permission denied\n";
    for (mode_t mode : {0311, 0000}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_EQ(chmod((t / "locked").c_str(), mode), 0);
        ProcessResult r = run_quentor_binary(args, t.path, as_user);
        if (r.exit_code == CHILD_CANNOT_DROP_ROOT)
            GTEST_SKIP() << "cannot run as uid 65534 here: " << r.err;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        std::string sub =
            mode == 0311
                ? mask_line("locked/sub/e*") + area_line(1, "echo", "Nothing to do")
                : mask_line("locked/sub/e*") + "ERROR: Can't search directory 'locked/sub" + denied;
        EXPECT_EQ(r.out, mask_line("locked/*") + "ERROR: Can't search directory 'locked" + denied +
                             sub + mask_line("open/*") + area_line(1, "echo", "Nothing to do") +
                             mask_line("missing/*") + mask_line("open/none*"));
    }
    chmod((t / "locked").c_str(), 0755);
}

// No descriptor left for the listing: the same message, with its reason.
// Four descriptors: the standard ones and the lock file's (the loader needs
// one before the run, so the lock file takes the last free one).
TEST(RunFlowE2E, DirectorySearchWithoutDescriptors) {
    TempDir t;
    make_empty_area(t / "echo");
    // The shell closes inherited descriptors 3 to 9 so that 3 is free for the lock file, and the
    // limit of 4 then leaves none for the directory. The binary's path arrives as $0, and the
    // quotes keep the shell from expanding the star.
    ProcessResult r = run_program({"sh", "-c",
                                   "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4 && "
                                   "exec \"$0\" -r -frun.lck '*' echo",
                                   quentor_binary()},
                                  t.path);
    EXPECT_FALSE(file_exists(t / "run.lck"));
    EXPECT_EQ(r.exit_code, 0);
    // Even the plain name echo needs a listing of the directory, so both masks report the error. A
    // mask without a directory part names the current directory as ".".
    EXPECT_EQ(r.out, mask_line("*") + "ERROR: Can't search directory '.': Too many open files\n" +
                         mask_line("echo") +
                         "ERROR: Can't search directory '.': Too many open files\n");
}

// Output that cannot be written (standard output on a full disk) does not
// stop the run: the areas are linked, the lock file is removed, and the
// exit code is the one the run earns.
TEST(RunFlowE2E, OutputToAFullDisk) {
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir t;
    TestBase base = linked_base();
    write_base(t / "echo", base);
    // The shell passes nothing* on unchanged because no file matches it. The last case lacks an
    // area and must still end with 1, although its message cannot be written.
    static const struct {
        const char* command;
        int exit_code;
        bool reset;
    } cases[] = {
        {"exec \"$0\" -r -frun.lck echo nothing* >/dev/full", 0, true},
        {"exec \"$0\" -h >/dev/full", 0, false},
        {"exec \"$0\" -l >/dev/full", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The first case clears the links, and the later ones expect the base with its links in
        // place.
        write_base(t / "echo", base);
        ProcessResult r = run_program({"sh", "-c", c.command, quentor_binary()}, t.path);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), c.reset ? without_links(base) : base.sqd);
        EXPECT_FALSE(file_exists(t / "run.lck"));
    }
}

// An empty mask looks for a file whose whole name is ".sqd"; its area name is
// empty.
TEST(RunFlowE2E, EmptyMaskFindsTheFileNamedDotSqd) {
    TempDir t;
    // The endings are added to an empty name, which creates the files ".sqi" and ".sqd".
    make_empty_area(t / "");
    make_empty_area(t / "echo");
    ProcessResult r = quentor(t, {"-r", ""});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line("") + area_line(1, "", "Nothing to do"));
}

TEST(RunFlowE2E, MasksWithDirectoriesAndBasePath) {
    TempDir t;
    make_dir(t / "sub");
    make_dir(t / "sub/deep");
    // An ordinary directory whose name is "C:"; a DOS path such as C:\msg is looked up as C:/msg
    // below the current directory.
    make_dir(t / "C:");
    make_dir(t / "C:/msg");
    make_dir(t / "base");
    make_dir(t / "base/sub");
    make_empty_area(t / "sub/echo");
    make_empty_area(t / "sub/deep/net");
    make_empty_area(t / "C:/msg/echo");
    make_empty_area(t / "base/sub/echo");
    make_empty_area(t / "base/C:echo");
    const std::string nothing = "Nothing to do";
    // Both separators split a mask, and the announcement keeps the spelling that was given. The
    // base path is joined with a backslash unless it already ends in one, so "sub/" gives
    // "sub/\echo", which still finds the area. Wildcards do not work in the directory part:
    // "s*\echo" finds nothing. With -p a drive path gets no special treatment, so C:\msg\echo is
    // searched below base and is not found there.
    static const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-r", "sub/echo"}, mask_line("sub/echo") + area_line(1, "echo", nothing)},
        {{"-r", "sub\\echo"}, mask_line("sub\\echo") + area_line(1, "echo", nothing)},
        {{"-r", "./sub\\deep/*"}, mask_line("./sub\\deep/*") + area_line(1, "net", nothing)},
        {{"-r", "s*\\echo"}, mask_line("s*\\echo")},
        {{"-r", "nodir\\echo"}, mask_line("nodir\\echo")},
        {{"-r", "-psub", "echo"}, mask_line("sub\\echo") + area_line(1, "echo", nothing)},
        {{"-r", "-psub\\", "echo"}, mask_line("sub\\echo") + area_line(1, "echo", nothing)},
        {{"-r", "-psub/", "echo"}, mask_line("sub/\\echo") + area_line(1, "echo", nothing)},
        {{"-r", "-pbase", "sub/e*"}, mask_line("base\\sub/e*") + area_line(1, "echo", nothing)},
        {{"-r", "-pC:\\msg", "echo"}, mask_line("C:\\msg\\echo") + area_line(1, "echo", nothing)},
        {{"-r", "C:\\msg\\echo"}, mask_line("C:\\msg\\echo") + area_line(1, "echo", nothing)},
        {{"-r", "-pbase", "C:echo"}, mask_line("base\\C:echo") + area_line(1, "echo", nothing)},
        {{"-r", "-pbase", "C:\\msg\\echo"}, mask_line("base\\C:\\msg\\echo")},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& a : c.args)
            trace += " " + a;
        SCOPED_TRACE(trace);
        ProcessResult r = quentor(t, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(RunFlowE2E, AreaNumbersCountPerMask) {
    TempDir t;
    make_empty_area(t / "a1");
    make_empty_area(t / "a2");
    make_empty_area(t / "b1");
    // Areas are found by their data file, so a3 is listed and takes number 3 before its missing
    // index is noticed. The failure does not stop the later masks and does not change the exit
    // code.
    write_text_file(t / "a3.sqd", "");  // no index beside it
    ProcessResult r = quentor(t, {"-l", "a*", "b*", "none*", "a2"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mask_line("a*") + area_line(1, "a1", "Nothing to do") +
                         area_line(2, "a2", "Nothing to do") +
                         area_line(3, "a3", "ERROR: Can't open index file") + mask_line("b*") +
                         area_line(1, "b1", "Nothing to do") + mask_line("none*") +
                         mask_line("a2") + area_line(1, "a2", "Nothing to do"));
}

TEST(RunFlowE2E, AreaNumbersGrowPastFourDigits) {
    TempDir t;
    const int count = 10001;
    std::string expected = mask_line("*");
    char name[16];
    for (int i = 1; i <= count; ++i) {
        // Padding to five digits makes byte order and counting order agree, so the expected lines
        // can be built in the loop.
        snprintf(name, sizeof name, "a%05d", i);
        make_empty_area(t / name);
        expected += area_line(static_cast<unsigned>(i), name, "Nothing to do");
    }
    ProcessResult r = quentor(t, {"-r", "*"});
    EXPECT_EQ(r.exit_code, 0);
    // Comparing inside EXPECT_TRUE keeps some 320 KB of text out of a failure report. The search
    // starts at size - 2 to step over the final line end, and so finds the one in front of the
    // last line.
    EXPECT_TRUE(r.out == expected)
        << "last line: " << r.out.substr(r.out.rfind('\n', r.out.size() - 2));
}

// ---- texts that do not fit ---------------------------------------------------

TEST(RunFlowE2E, TooLongMasks) {
    TempDir t;
    // The lengths are chosen so that ".sqd" decides: 250 + "echo*" is 255 and gives a search
    // pattern of 259, which still fits, while 251 gives 260 and is refused.
    const std::string d250 = make_long_dir(t.path, 250, 'd');
    const std::string d251 = make_long_dir(t.path, 251, 'e');
    const std::string d200 = make_long_dir(t.path, 200, 'f');
    make_empty_area(t / (d250 + "echo1"));
    make_empty_area(t / (d251 + "echo1"));
    make_empty_area(t / "");  // what a mask emptied by the split would find
    const std::string long_area(100, 'a');
    TestBase base = linked_base();
    write_base(t / (d200 + long_area), base);

    const std::string too_long = "ERROR: Mask is too long '";
    const std::string p200(200, 'p');
    const std::string dir100 = std::string(99, 'q') + "\\";
    const std::string long_name = std::string(200, 'n') + "." + std::string(99, 'x');
    const std::string d300 = std::string(150, 's') + "\\" + std::string(149, 's') + "\\";
    // A mask that is too long is reported instead of being announced, in the form it was given,
    // without the base path, and the next mask still runs. The last case differs: the mask of 201
    // characters fits and finds the area, but directory and name together make a base name of 300,
    // so the area is numbered and then refused.
    static const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"full mask of 255: search pattern of 259",
         {"-r", d250 + "echo*"},
         mask_line(d250 + "echo*") + area_line(1, "echo1", "Nothing to do")},
        {"search pattern of 260",
         {"-r", d251 + "echo*", "next"},
         too_long + d251 + "echo*'\n" + mask_line("next")},
        {"full mask of 260", {"-r", d250 + "echo123456"}, too_long + d250 + "echo123456'\n"},
        {"directory prefix of 301",
         {"-r", "-p" + p200, dir100 + "echo"},
         too_long + dir100 + "echo'\n"},
        {"mask name of 300", {"-r", long_name}, too_long + long_name + "'\n"},
        {"directory of 300",
         {"-r", d300 + "echo", "next"},
         too_long + d300 + "echo'\n" + mask_line("next")},
        {"file name of 256",
         {"-r", std::string(256, 'n')},
         too_long + std::string(256, 'n') + "'\n"},
        {"extension of 256",
         {"-r", "a." + std::string(255, 'x')},
         too_long + "a." + std::string(255, 'x') + "'\n"},
        {"base name of 300",
         {"-r", d200 + "*"},
         mask_line(d200 + "*") + area_line(1, long_area, "ERROR: Base name too long")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult r = quentor(t, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, 0);
    }
    // The area refused for its long base name must keep its links, although -r was given.
    EXPECT_EQ(read_file_bytes(t / (d200 + long_area + ".sqd")), base.sqd);
}

}  // namespace

// ---- names on the console ----------------------------------------------------

// Names come from command lines, logs and directories: every control byte
// (below 32, and 127) in a name that quentor prints shows as "?", so that no
// escape sequence reaches the terminal; bytes from 128 on are ordinary.
TEST(RunFlowE2E, ControlBytesInNamesShowAsQuestionMarks) {
    TempDir t;
    make_empty_area(t / "e\x1b]0;x\x07");
    make_empty_area(t / "new\nline\x7f");
    make_empty_area(t / "caf\xc3\xa9");
    write_text_file(t / "toss.log", "caf*\n");
    static const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {"area names",
         {"-r", "e*", "new*", "caf*"},
         mask_line("e*") + area_line(1, "e?]0;x?", "Nothing to do") + mask_line("new*") +
             area_line(1, "new?line?", "Nothing to do") + mask_line("caf*") +
             area_line(1, "caf\xc3\xa9", "Nothing to do"),
         ""},
        {"a mask", {"-r", "\x1b[2J\x01*\t"}, mask_line("?[2J?*?"), ""},
        {"a mask that is too long",
         {"-r", "\x1b" + std::string(300, 'm')},
         "ERROR: Mask is too long '?" + std::string(300, 'm') + "'\n",
         ""},
        {"a log that opens",
         {"-r", "@./toss.log"},
         "Processing file ./toss.log...\n" + area_line(1, "caf\xc3\xa9", "Nothing to do"),
         ""},
        {"a log that does not open",
         {"-r", "@\x1b[31m\x7f.log"},
         "Processing file ?[31m?.log...\nERROR: Can't open import log\n",
         "quentor: ?[31m?.log: No such file or directory\n"},
        {"a lock file that cannot be created",
         {"-r", "-fno\x1b/dir/lock", "e*"},
         "ERROR: Can't create lock file 'no?/dir/lock': No such file or directory\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult r = run_quentor_binary(c.args, t.path);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}
