// quentor beside other programs: the Squish base lock it holds on byte 0 of
// the data file for the whole pass, the lock file (-f) that keeps two runs
// apart, and a lock file that belongs to another program. Runs are stopped
// (SIGSTOP) or made to wait on a full output pipe to hold them at a known
// point; nothing here depends on timing.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

const char LOCKED[] = "WARNING: Lock file already exist.\n";

// An area large enough that a pass takes a while, and whose headers all
// change under -lr.
const TestBase& big_area() {
    static const TestBase base = [] {
        std::vector<TestMessage> m(10000);
        for (uint32_t i = 0; i < m.size(); ++i) {
            m[i].number = i + 1;
            m[i].reply_to = 0xC0000000u + i;
            char msgid[40], reply[40];
            snprintf(msgid, sizeof msgid, "2:5020/%u %08x", i, i + 1);
            snprintf(reply, sizeof reply, "2:5020/%u %08x", i / 2, i / 2 + 1);
            m[i].control = control_lines(msgid, i > 0 ? reply : "");
        }
        return build_base(m, 23);
    }();
    return base;
}

// A lock that the test process takes on the data file; false when another
// process holds a conflicting one.
bool try_lock(int fd, int command, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, command, &fl) == 0) {
        fl.l_type = F_UNLCK;
        fcntl(fd, command, &fl);
        return true;
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << strerror(errno);
    return false;
}

// Whether some other process holds a lock on byte 0 of the file.
bool byte0_locked(int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool still_running(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

struct FileState {
    std::vector<uint8_t> bytes;
    struct stat st;
};

FileState state_of(const std::string& path) {
    FileState s;
    EXPECT_EQ(lstat(path.c_str(), &s.st), 0) << path;
    if (S_ISREG(s.st.st_mode))
        s.bytes = read_file_bytes(path);
    return s;
}

void expect_same(const FileState& a, const FileState& b, const std::string& what) {
    EXPECT_EQ(a.bytes, b.bytes) << what;
    EXPECT_EQ(a.st.st_ino, b.st.st_ino) << what;
    EXPECT_EQ(a.st.st_mode, b.st.st_mode) << what;
    EXPECT_EQ(a.st.st_mtim.tv_sec, b.st.st_mtim.tv_sec) << what;
    EXPECT_EQ(a.st.st_mtim.tv_nsec, b.st.st_mtim.tv_nsec) << what;
}

// Sets a file's modification time far into the past, so that any write
// after it shows.
void age(const std::string& path) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Masks that match nothing: enough "Processing mask" lines to fill a small
// output pipe many times, so that a run waits on its output before it gets
// to the masks behind them.
std::vector<std::string> filler_masks() {
    std::vector<std::string> masks;
    for (int i = 0; i < 60; ++i)
        masks.push_back("nothing-" + std::to_string(i) + std::string(150, 'x'));
    return masks;
}

TEST(Concurrency, BaseLockIsHeldForTheWholePass) {
    TempDir t;
    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        write_base(t / "echo", big_area());
        int fd = open((t / "echo.sqd").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        StartedRun run = start_quentor({"-lr", "echo"}, t.path);
        // Catch the run while it holds the lock, and stop it there.
        while (still_running(run.pid) && !caught) {
            if (!byte0_locked(fd))
                continue;
            kill(run.pid, SIGSTOP);
            caught = byte0_locked(fd);
            if (!caught)
                kill(run.pid, SIGCONT);
        }
        if (caught) {
            SCOPED_TRACE("run stopped inside its pass");
            EXPECT_FALSE(try_lock(fd, F_SETLK, F_WRLCK)) << "record write lock";
            EXPECT_FALSE(try_lock(fd, F_SETLK, F_RDLCK)) << "record read lock";
            EXPECT_FALSE(try_lock(fd, F_OFD_SETLK, F_WRLCK)) << "OFD write lock";
            // A second quentor is another locker too: it writes nothing.
            FileState before = state_of(t / "echo.sqd");
            ProcessResult second = run_quentor_binary({"-lr", "echo"}, t.path);
            EXPECT_EQ(second.out,
                      "Processing mask echo...\n    0001: echo: ERROR: Can't open data file\n");
            EXPECT_EQ(second.exit_code, 0);
            expect_same(state_of(t / "echo.sqd"), before, "data file during the other pass");
            kill(run.pid, SIGCONT);
        }
        ProcessResult first = finish_quentor(&run);
        EXPECT_EQ(first.out, "Processing mask echo...\n    0001: echo: 9999/10000 OK\n");
        // Once the pass is over the lock is gone with it.
        EXPECT_TRUE(try_lock(fd, F_SETLK, F_WRLCK));
        close(fd);
    }
    ASSERT_TRUE(caught) << "never caught a run holding the base lock";
}

// Two runs let go at the same moment with the same lock file: the one that
// creates it works, waiting on its full output pipe before it reaches the
// area; the other ends at once with the warning and exit code 2, the area
// untouched. Repeated, so either side may win.
TEST(Concurrency, TwoRunsWithOneLockFile) {
    std::vector<uint8_t> expected;
    {
        TempDir t;
        write_base(t / "echo", big_area());
        ASSERT_EQ(run_quentor_binary({"-lr", "echo"}, t.path).exit_code, 0);
        expected = read_file_bytes(t / "echo.sqd");
    }
    std::vector<std::string> args{"-lr", "-frun.lck"};
    for (const std::string& m : filler_masks())
        args.push_back(m);
    args.push_back("echo");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir t;
        write_base(t / "echo", big_area());
        age(t / "echo.sqd");
        FileState untouched = state_of(t / "echo.sqd");
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        StartOptions options;
        options.pipe_size = 4096;
        options.gate_fd = gate[0];
        StartedRun runs[2] = {start_quentor(args, t.path, options),
                              start_quentor(args, t.path, options)};
        close(gate[0]);
        ASSERT_EQ(write(gate[1], "gg", 2), 2);
        close(gate[1]);

        // Exactly one ends by itself; the other waits on its output.
        int ended = -1;
        while (ended < 0)
            for (int k = 0; k < 2 && ended < 0; ++k)
                if (!still_running(runs[k].pid))
                    ended = k;
        sleep_seconds(0.2);
        ASSERT_TRUE(still_running(runs[1 - ended].pid)) << "both runs ended";
        ProcessResult loser = finish_quentor(&runs[ended]);
        EXPECT_EQ(loser.exit_code, 2);
        EXPECT_EQ(loser.out, LOCKED);
        EXPECT_EQ(loser.err, "");
        EXPECT_TRUE(file_exists(t / "run.lck"));
        expect_same(state_of(t / "echo.sqd"), untouched, "area while the lock is held");

        ProcessResult winner = finish_quentor(&runs[1 - ended]);
        EXPECT_EQ(winner.exit_code, 0);
        EXPECT_NE(winner.out.find("    0001: echo: 9999/10000 OK\n"), std::string::npos);
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
        EXPECT_FALSE(file_exists(t / "run.lck"));
    }
}

// A lock file that another program made, whatever it is, keeps every run
// off: nothing of the area or of an import log is touched, and the lock file
// stays exactly as it was.
TEST(Concurrency, LockFileOfAnotherProgramKeepsEveryRunOff) {
    static const struct {
        const char* what;
        void (*make)(const std::string& path);
    } locks[] = {
        {"file with text", [](const std::string& p) { write_text_file(p, "tosser at work\n"); }},
        {"read-only empty file",
         [](const std::string& p) {
             write_text_file(p, "");
             chmod(p.c_str(), 0444);
         }},
        {"directory", [](const std::string& p) { mkdir(p.c_str(), 0755); }},
        {"dangling symlink",
         [](const std::string& p) { EXPECT_EQ(symlink("gone", p.c_str()), 0); }},
    };
    static const std::vector<std::string> runs[] = {
        {"-lr", "-fbusy.flg", "echo"},
        {"-r", "-fbusy.flg", "-careas.cfg", "ECHO"},
        {"-lk", "-fbusy.flg", "@import.log"},
    };
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock.what);
        TempDir t;
        write_base(t / "echo", big_area());
        write_text_file(t / "areas.cfg", "EchoArea ECHO echo\n");
        write_text_file(t / "import.log", "echo\n");
        lock.make(t / "busy.flg");
        age(t / "echo.sqd");
        age(t / "busy.flg");
        FileState area = state_of(t / "echo.sqd");
        FileState held = state_of(t / "busy.flg");
        for (const auto& args : runs) {
            SCOPED_TRACE(args[0] + " " + args[2]);
            ProcessResult r = run_quentor_binary(args, t.path);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.out, LOCKED);
            EXPECT_EQ(r.err, "");
        }
        expect_same(state_of(t / "echo.sqd"), area, "area");
        expect_same(state_of(t / "busy.flg"), held, "lock file");
        EXPECT_TRUE(file_exists(t / "import.log")) << "the import log was deleted";
    }
}

// A lock file that another program removes and makes anew while a run holds
// its own is that program's: the run, when it ends, leaves it in place.
TEST(Concurrency, LockFileReplacedDuringTheRunIsLeftAlone) {
    TempDir t;
    write_base(t / "echo", big_area());
    std::vector<std::string> args{"-l", "-frun.lck"};
    for (const std::string& m : filler_masks())
        args.push_back(m);
    StartOptions options;
    options.pipe_size = 4096;
    StartedRun run = start_quentor(args, t.path, options);
    for (int i = 0; i < 500 && !file_exists(t / "run.lck"); ++i)
        sleep_seconds(0.01);
    ASSERT_TRUE(file_exists(t / "run.lck"));
    ASSERT_TRUE(still_running(run.pid));
    ASSERT_EQ(unlink((t / "run.lck").c_str()), 0);
    write_text_file(t / "run.lck", "mine now\n");
    FileState theirs = state_of(t / "run.lck");
    ProcessResult r = finish_quentor(&run);
    EXPECT_EQ(r.exit_code, 0);
    expect_same(state_of(t / "run.lck"), theirs, "the other program's lock file");
}

}  // namespace

namespace {

// While a run holds its lock file, the file carries a record write lock on
// byte 0: a tosser that locks its lock file (hpt with AdvisoryLock: open
// without O_EXCL, write a blank at offset 0, then a non-blocking write lock
// on byte 0) cannot take it and waits. Once the run is over the lock and the
// file are gone.
TEST(Concurrency, LockFileCarriesARecordLockWhileHeld) {
    TempDir t;
    write_base(t / "echo", big_area());
    std::vector<std::string> args{"-lr", "-frun.lck"};
    for (const std::string& m : filler_masks())
        args.push_back(m);
    args.push_back("echo");
    StartOptions options;
    options.pipe_size = 4096;
    StartedRun run = start_quentor(args, t.path, options);
    for (int i = 0; i < 500 && !file_exists(t / "run.lck"); ++i)
        sleep_seconds(0.01);
    ASSERT_TRUE(file_exists(t / "run.lck"));
    ASSERT_TRUE(still_running(run.pid));

    // As the tosser takes it.
    int fd = open((t / "run.lck").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, " ", 1, 0), 1);
    EXPECT_FALSE(try_lock(fd, F_SETLK, F_WRLCK)) << "the tosser got the lock file's lock";
    EXPECT_FALSE(try_lock(fd, F_OFD_SETLK, F_WRLCK));
    EXPECT_TRUE(byte0_locked(fd));
    close(fd);
    // The tosser's attempt changed nothing for the run, and a second run is
    // still refused by the file itself.
    ProcessResult second = run_quentor_binary({"-l", "-frun.lck", "echo"}, t.path);
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_EQ(second.out, LOCKED);

    ProcessResult r = finish_quentor(&run);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("    0001: echo: 9999/10000 OK\n"), std::string::npos);
    EXPECT_FALSE(file_exists(t / "run.lck"));
}

// A tosser that holds its lock file with the record lock keeps quentor off
// like any other lock file, and keeps its file.
TEST(Concurrency, LockFileHeldByALockingTosserKeepsTheRunOff) {
    TempDir t;
    write_base(t / "echo", big_area());
    const std::string lock = t / "run.lck";
    int fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, " ", 1, 0), 1);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    FileState area = state_of(t / "echo.sqd");
    ProcessResult r = run_quentor_binary({"-l", "-frun.lck", "echo"}, t.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, LOCKED);
    expect_same(state_of(t / "echo.sqd"), area, "area");
    EXPECT_EQ(read_file_bytes(lock), std::vector<uint8_t>{' '});
    close(fd);
}

}  // namespace
