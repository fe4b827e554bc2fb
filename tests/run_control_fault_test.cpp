// Run control in-process, with platform calls failing: the lock file, the
// directory search, console output, import logs under -k, and the reason of
// a failure kept by the platform layer behind a status text.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "main/import_log.h"
#include "main/run.h"
#include "platform/platform.h"
#include "squish/area_pass.h"
#include "support/fault_plan.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// Two messages, the second a reply to the first, with no links yet: -l
// writes both headers.
TestBase pair_base(uint32_t seed) {
    std::vector<TestMessage> m(2);
    m[0].number = 1;
    m[0].control = control_lines("2:5020/1 00000001");
    m[1].number = 2;
    m[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    return build_base(m, seed);
}

std::vector<uint8_t> linked_pair(uint32_t seed) {
    TestBase base = pair_base(seed);
    std::vector<uint8_t> sqd = base.sqd;
    store_u32(sqd.data() + base.frame_offsets[0] + FRAME_HEADER_SIZE + HEADER_REPLIES, 2);
    store_u32(sqd.data() + base.frame_offsets[1] + FRAME_HEADER_SIZE + HEADER_REPLY_TO, 1);
    return sqd;
}

// The run state that run_quentor would set up, for calling the mask step
// and the import log step directly.
::Run* fresh_run(OptionFlags flags) {
    static ::Run run;  // ::Run: inside a test body "Run" names the fixture's member
    memset(&run, 0, sizeof run);
    run.options.flags = flags;
    return &run;
}

int run_main(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"quentor"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return run_quentor(static_cast<int>(argv.size()), argv.data());
}

// ---- lock file ---------------------------------------------------------------

TEST(RunControlFault, LockFileCreation) {
    static const struct {
        const char* what;
        FaultCall call;
        int error;
        LockFileResult result;
        bool file_left;  // whether a file of that name is there afterwards
    } cases[] = {
        {"the name is taken", FaultCall::OPEN, EEXIST, LOCK_FILE_EXISTS, false},
        {"read-only file system", FaultCall::OPEN, EROFS, LOCK_FILE_FAILED, false},
        {"no permission", FaultCall::OPEN, EACCES, LOCK_FILE_FAILED, false},
        {"no descriptor left", FaultCall::OPEN, EMFILE, LOCK_FILE_FAILED, false},
        {"the new file cannot be examined", FaultCall::FSTAT, EIO, LOCK_FILE_FAILED, false},
        // The record lock: held by another program that opened the new
        // file at once (its file now), or not to be had on this file system.
        {"record lock held by another", FaultCall::LOCK, EAGAIN, LOCK_FILE_EXISTS, true},
        {"record lock held by another (EACCES)", FaultCall::LOCK, EACCES, LOCK_FILE_EXISTS, true},
        {"no record locks here", FaultCall::LOCK, ENOLCK, LOCK_FILE_FAILED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string lock = t / "run.lck";
        LockFileResult result;
        int error;
        {
            FaultPlan plan;
            plan.fail(c.call, 1, c.error);
            result = lock_file_create(lock.c_str());
            error = platform_last_error();
            lock_file_release();  // nothing to release unless it was held
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error) << strerror(error);
        EXPECT_EQ(file_exists(lock), c.file_left);
    }
}

TEST(RunControlFault, LockFileMessagesNameTheReason) {
    TempDir t;
    write_base(t / "echo", pair_base(3));
    const std::string lock = t / "run.lck";
    static const struct {
        FaultCall call;
        int error;
        const char* out_tail;
    } cases[] = {
        {FaultCall::OPEN, EROFS, "': Read-only file system\n"},
        {FaultCall::OPEN, EACCES, "': Permission denied\n"},
        {FaultCall::LOCK, ENOLCK, "': No locks available\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_tail);
        std::string printed;
        int code;
        {
            FaultPlan plan;
            ConsoleCapture out;
            plan.fail(c.call, 1, c.error);
            code = run_main({"-l", "-f" + lock, t / "echo"});
            printed = out.text;
        }
        EXPECT_EQ(code, 2);
        EXPECT_EQ(printed, "ERROR: Can't create lock file '" + lock + c.out_tail);
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), pair_base(3).sqd) << "no area was run";
        EXPECT_FALSE(file_exists(lock));
    }
}

// ---- directory search --------------------------------------------------------

struct SearchDir {
    TempDir t;
    SearchDir() {
        for (const char* name : {"a1", "a2", "a3", "a4", "a5"})
            write_base(t / name, pair_base(5));
    }
    bool untouched() const {
        for (const char* name : {"a1", "a2", "a3", "a4", "a5"})
            if (read_file_bytes(t / (std::string(name) + ".sqd")) != pair_base(5).sqd)
                return false;
        return true;
    }
};

// A directory that cannot be searched, in full or part way, is reported on
// its own line with the reason and counts as a failure; no area of a
// listing that broke off is run. A directory that does not exist is
// silent, as is a mask that matches nothing.
TEST(RunControlFault, DirectorySearchFailures) {
    static const struct {
        const char* what;
        FaultCall call;
        int nth;
        int error;
        const char* reason;  // null: no message
    } cases[] = {
        {"directory cannot be opened", FaultCall::OPEN_DIR, 1, EACCES, "Permission denied"},
        {"no descriptor left", FaultCall::OPEN_DIR, 1, EMFILE, "Too many open files"},
        {"listing breaks off after two entries", FaultCall::READ_DIR, 3, EIO, "Input/output error"},
        {"listing breaks off at once", FaultCall::READ_DIR, 1, EIO, "Input/output error"},
        {"no memory for the names", FaultCall::ALLOC, 3, ENOMEM, "Cannot allocate memory"},
        {"directory gone", FaultCall::OPEN_DIR, 1, ENOENT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SearchDir d;
        ::Run* run = fresh_run(OPT_LINK);
        const std::string mask = d.t / "a*";
        std::string printed;
        {
            FaultPlan plan;
            ConsoleCapture out;
            plan.fail(c.call, c.nth, c.error);
            process_mask(run, mask.c_str(), true);
            printed = out.text;
        }
        std::string expected = "Processing mask " + mask + "...\n";
        if (c.reason)
            expected += "ERROR: Can't search directory '" + d.t.path + "': " + c.reason + "\n";
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(run->failed_areas, c.reason ? 1u : 0u);
        EXPECT_TRUE(d.untouched());
    }
    // The same search without a fault runs all five.
    SearchDir d;
    ::Run* run = fresh_run(OPT_LINK);
    std::string printed;
    {
        ConsoleCapture out;
        process_mask(run, (d.t / "a*").c_str(), false);
        printed = out.text;
    }
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 5) << printed;
    EXPECT_EQ(run->failed_areas, 0u);
    EXPECT_EQ(read_file_bytes(d.t / "a5.sqd"), linked_pair(5));
}

// The directory named on the ERROR line shows its control bytes as "?".
TEST(RunControlFault, DirectoryThatCannotBeSearchedIsNamedSafely) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "d\x1b[1m").c_str(), 0755), 0);
    ::Run* run = fresh_run(OPT_LINK);
    std::string printed;
    {
        FaultPlan plan;
        ConsoleCapture out;
        plan.fail(FaultCall::OPEN_DIR, 1, EACCES);
        process_mask(run, (t / "d\x1b[1m/a*").c_str(), false);
        printed = out.text;
    }
    EXPECT_EQ(printed, "ERROR: Can't search directory '" + t.path + "/d?[1m': Permission denied\n");
    EXPECT_EQ(run->failed_areas, 1u);
}

// A directory of Squish bases a and c and JAM bases b and c (c has both
// kinds of files and runs once, as Squish), searched with every allocation
// of the mask step failing in turn: every area the mask selects either
// runs, or the search prints its ERROR line and counts as failed; none is
// left out without a word.
TEST(RunControlFault, NoAreaOfASearchIsDroppedWhenMemoryRunsOut) {
    std::vector<JamTestMessage> jam_pair(2);
    jam_pair[0].msgid = "2:5020/1 00000001";
    jam_pair[1].msgid = "2:5020/2 00000002";
    jam_pair[1].reply = "2:5020/1 00000001";
    const std::string all_ran = "    0001: a: 1/2 OK\n    0002: b: 1/2 OK\n    0003: c: 1/2 OK\n";
    bool failed_once = false;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        TempDir t;
        write_base(t / "a", pair_base(3));
        write_jam_base(t / "b", build_jam_base(jam_pair, 1, 3));
        write_base(t / "c", pair_base(4));
        write_jam_base(t / "c", build_jam_base(jam_pair, 1, 4));
        ::Run* run = fresh_run(OPT_LINK);
        std::string printed;
        int allocations;
        {
            FaultPlan plan;
            ConsoleCapture out;
            plan.fail(FaultCall::ALLOC, n, ENOMEM);
            process_mask(run, (t / "*").c_str(), false);
            printed = out.text;
            allocations = plan.calls(FaultCall::ALLOC);
        }
        if (allocations < n) {
            EXPECT_EQ(printed, all_ran);
            EXPECT_EQ(run->failed_areas, 0u);
            EXPECT_TRUE(failed_once);
            break;
        }
        const std::string search_failed =
            "ERROR: Can't search directory '" + t.path + "': Cannot allocate memory\n";
        if (printed == search_failed) {
            failed_once = true;
            EXPECT_EQ(run->failed_areas, 1u);
            continue;
        }
        // A failure inside an area's pass shows on the area's line.
        for (const char* area : {"a", "b", "c"}) {
            EXPECT_NE(printed.find(std::string(": ") + area + ": "), std::string::npos) << printed;
        }
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;
        if (printed != all_ran) {
            EXPECT_GT(run->failed_areas, 0u) << printed;
        }
    }
}

// ---- console output ----------------------------------------------------------

// Console output that cannot be written (a full disk, a closed pipe) never
// stops a run or changes its exit code.
TEST(RunControlFault, FailingConsoleWritesChangeNothing) {
    TempDir t;
    write_text_file(t / "held.lck", "");
    const std::vector<std::pair<std::vector<std::string>, int>> runs = {
        {{"-l", "-f" + t / "run.lck", t / "echo", t / "nothing*"}, 0},
        {{"-lk", "@" + t / "import.log"}, 0},
        {{"-h"}, 0},
        {{"-x"}, 1},
        {{"-l"}, 1},
        {{"-l", "-f" + t / "held.lck", t / "echo"}, 2},
    };
    for (int error : {EIO, ENOSPC, EPIPE, EBADF}) {
        for (const auto& r : runs) {
            SCOPED_TRACE(std::string(strerror(error)) + ": " + r.first[0] + " ... (" +
                         std::to_string(r.first.size()) + ")");
            write_base(t / "echo", pair_base(9));
            write_text_file(t / "import.log", t / "echo\n");
            int code;
            int writes;
            {
                FaultPlan plan;
                plan.fail(FaultCall::CONSOLE_WRITE, 1, error, true);
                code = run_main(r.first);
                writes = plan.calls(FaultCall::CONSOLE_WRITE);
            }
            EXPECT_EQ(code, r.second);
            EXPECT_GT(writes, 0);
            bool ran = r.second == 0 && r.first[0] != "-h";
            EXPECT_EQ(read_file_bytes(t / "echo.sqd"), ran ? linked_pair(9) : pair_base(9).sqd);
            EXPECT_FALSE(file_exists(t / "run.lck"));
            EXPECT_EQ(file_exists(t / "import.log"), r.first[0] != "-lk");
        }
    }
}

// ---- import logs under -k ---------------------------------------------------

// A log that cannot be opened or deleted: the message on standard output,
// then one line on standard error that names the log and the reason. The
// log stays where it is.
TEST(RunControlFault, FailuresOfTheLogNameTheirCause) {
    static const struct {
        const char* what;
        FaultCall call;
        int error;
        const char* out;  // after the "Processing file" line
    } cases[] = {
        {"open refused", FaultCall::OPEN, EACCES, "ERROR: Can't open import log\n"},
        {"no descriptor left", FaultCall::OPEN, EMFILE, "ERROR: Can't open import log\n"},
        {"deletion refused", FaultCall::UNLINK, EPERM, "    0001: echo: 1/2 OK\n"},
        {"deletion on a read-only file system", FaultCall::UNLINK, EROFS,
         "    0001: echo: 1/2 OK\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_base(t / "echo", pair_base(11));
        const std::string log = t / "import.log";
        write_text_file(log, t / "echo\n");
        ::Run* run = fresh_run(OPT_LINK | OPT_KILL_LOG);
        const std::string argument = "@" + log;
        std::string printed, errors;
        {
            FaultPlan plan;
            ConsoleCapture out;
            ErrorCapture err;
            plan.fail(c.call, 1, c.error);
            process_argument(run, argument.c_str());
            printed = out.text;
            errors = err.text;
        }
        EXPECT_EQ(printed, "Processing file " + log + "...\n" + c.out);
        EXPECT_EQ(errors, "quentor: " + log + ": " + strerror(c.error) + "\n");
        EXPECT_TRUE(file_exists(log));
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"),
                  c.call == FaultCall::OPEN ? pair_base(11).sqd : linked_pair(11));
    }
}

// A log of Squish area a and JAM area b (b's line twice) under -k, with
// every allocation failing in turn, once or from then on: the log is deleted
// only when both areas were linked; otherwise it stays, with a line that
// says why.
TEST(RunControlFault, LogIsDeletedOnlyWhenEveryAreaRanWhenMemoryRunsOut) {
    std::vector<JamTestMessage> jam_pair(2);
    jam_pair[0].msgid = "2:5020/1 00000001";
    jam_pair[1].msgid = "2:5020/2 00000002";
    jam_pair[1].reply = "2:5020/1 00000001";
    const JamTestBase jam = build_jam_base(jam_pair, 1, 3);
    for (bool persistent : {false, true}) {
        bool kept_once = false;
        for (int n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) +
                         (persistent ? " and every later" : ""));
            TempDir t;
            write_base(t / "a", pair_base(3));
            write_jam_base(t / "b", jam);
            const std::string log = t / "import.log";
            write_text_file(log, t / "a\n" + t / "b\n" + t / "b\n");
            ::Run* run = fresh_run(OPT_LINK | OPT_KILL_LOG);
            const std::string argument = "@" + log;
            std::string printed;
            int allocations;
            {
                FaultPlan plan;
                ConsoleCapture out;
                ErrorCapture err;
                plan.fail(FaultCall::ALLOC, n, ENOMEM, persistent);
                process_argument(run, argument.c_str());
                printed = out.text;
                allocations = plan.calls(FaultCall::ALLOC);
            }
            const bool a_linked = read_file_bytes(t / "a.sqd") == linked_pair(3);
            const bool b_linked = read_file_bytes(t / "b.jhr") != jam.jhr;
            if (file_exists(log)) {
                kept_once = true;
                EXPECT_TRUE(printed.find("ERROR: ") != std::string::npos ||
                            printed.find("WARNING: Import log kept: ") != std::string::npos)
                    << printed;
            } else {
                EXPECT_TRUE(a_linked && b_linked) << printed;
            }
            if (allocations < n) {
                EXPECT_FALSE(file_exists(log)) << printed;
                EXPECT_TRUE(kept_once);
                break;
            }
        }
    }
}

// What a tosser may do to its log while quentor works through it.
std::string g_log_path;
void (*g_change)(const std::string& log) = nullptr;
int (*g_real_open)(const char*, int, unsigned) = nullptr;

// Changes the log once, when the first index file is opened: while the
// log's first area is being run.
int open_and_change_log(const char* path, int flags, unsigned mode) {
    size_t n = strlen(path);
    if (g_change != nullptr && n > 4 && strcmp(path + n - 4, ".sqi") == 0) {
        g_change(g_log_path);
        g_change = nullptr;
    }
    return g_real_open(path, flags, mode);
}

void append_line(const std::string& log) {
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "NEW.AREA\n", 9), 9);
    close(fd);
}
void replace_by_rename(const std::string& log) {
    std::vector<uint8_t> same = read_file_bytes(log);
    write_file_bytes(log + ".new", same);
    ASSERT_EQ(rename((log + ".new").c_str(), log.c_str()), 0);
}
void rewrite_in_place(const std::string& log) {
    // Same size, same inode: only the modification time tells.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
}
void remove_it(const std::string& log) {
    ASSERT_EQ(unlink(log.c_str()), 0);
}

TEST(RunControlFault, LogChangedDuringTheRunIsKept) {
    static const struct {
        const char* what;
        void (*change)(const std::string&);
    } cases[] = {
        {"a line appended", append_line},
        {"replaced by a renamed copy", replace_by_rename},
        {"rewritten in place", rewrite_in_place},
        {"removed", remove_it},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_base(t / "echo", pair_base(13));
        const std::string log = t / "import.log";
        write_text_file(log, t / "echo\n");
        ::Run* run = fresh_run(OPT_LINK | OPT_KILL_LOG);
        const std::string argument = "@" + log;
        std::string printed;
        {
            FaultPlan plan;
            ConsoleCapture out;
            g_log_path = log;
            g_change = c.change;
            g_real_open = platform_calls.open;
            platform_calls.open = open_and_change_log;
            process_argument(run, argument.c_str());
            printed = out.text;
        }
        EXPECT_EQ(g_change, nullptr) << "the log was not changed during the run";
        EXPECT_EQ(printed, "Processing file " + log +
                               "...\n    0001: echo: 1/2 OK\n"
                               "WARNING: Import log kept: it changed during the run\n");
        EXPECT_EQ(file_exists(log), c.change != remove_it);
        if (c.change == append_line) {
            std::vector<uint8_t> kept = read_file_bytes(log);
            std::string text(kept.begin(), kept.end());
            EXPECT_EQ(text, t / "echo\nNEW.AREA\n");
        }
    }
}

// Fails the look at the log's name (not at the file a link leads to) that
// comes just before the deletion.
int open_failing_for_names(const char* path, int flags, unsigned mode) {
    if (flags & O_PATH) {
        errno = EIO;
        return -1;
    }
    return g_real_open(path, flags, mode);
}

// A log that cannot be examined before the deletion is kept as well.
TEST(RunControlFault, LogThatCannotBeExaminedAgainIsKept) {
    TempDir t;
    write_base(t / "echo", pair_base(15));
    const std::string log = t / "import.log";
    write_text_file(log, t / "echo\n");
    ::Run* run = fresh_run(OPT_LINK | OPT_KILL_LOG);
    const std::string argument = "@" + log;
    std::string printed;
    {
        FaultPlan plan;
        ConsoleCapture out;
        g_real_open = platform_calls.open;
        platform_calls.open = open_failing_for_names;
        process_argument(run, argument.c_str());
        printed = out.text;
    }
    EXPECT_EQ(printed, "Processing file " + log +
                           "...\n    0001: echo: 1/2 OK\n"
                           "WARNING: Import log kept: it changed during the run\n");
    EXPECT_TRUE(file_exists(log));
}

// ---- the reason behind a status text ---------------------------------------

int g_fail_sqd_error = 0;
int open_failing_sqd(const char* path, int flags, unsigned mode) {
    size_t n = strlen(path);
    if (n > 4 && strcmp(path + n - 4, ".sqd") == 0) {
        errno = g_fail_sqd_error;
        return -1;
    }
    return g_real_open(path, flags, mode);
}

// "ERROR: Can't open data file" stands for a base lock held by another
// program as well as for a data file that may not be opened; the platform
// layer keeps which one it was.
TEST(RunControlFault, ReasonOfAFailureIsKept) {
    TempDir t;
    write_base(t / "echo", pair_base(17));
    const std::string prefix = t.path + "/";

    // Another program holds the base lock (an open file description lock
    // conflicts with every other open of the file, in this process too).
    int fd = open((t / "echo.sqd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    std::string printed;
    bool ok;
    int error;
    {
        FaultPlan plan;
        ConsoleCapture out;
        ok = run_area_pass(prefix.c_str(), "echo", PASS_LINK);
        error = platform_last_error();
        printed = out.text;
    }
    close(fd);
    EXPECT_FALSE(ok);
    EXPECT_EQ(printed, "ERROR: Can't open data file");
    EXPECT_EQ(error, EAGAIN) << strerror(error);

    // The data file may not be opened.
    for (int open_error : {EACCES, EROFS}) {
        {
            FaultPlan plan;
            ConsoleCapture out;
            g_fail_sqd_error = open_error;
            g_real_open = platform_calls.open;
            platform_calls.open = open_failing_sqd;
            ok = run_area_pass(prefix.c_str(), "echo", PASS_LINK);
            error = platform_last_error();
            printed = out.text;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(printed, "ERROR: Can't open data file");
        EXPECT_EQ(error, open_error) << strerror(error);
    }
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), pair_base(17).sqd);

    // And the pass's own answer follows its status text.
    {
        ConsoleCapture out;
        EXPECT_TRUE(run_area_pass(prefix.c_str(), "echo", PASS_LINK));
        EXPECT_EQ(out.text, "1/2 OK");
    }
}

}  // namespace
