// How the process starts and ends: runs started with standard descriptors
// closed, runs started with signals ignored (nohup), and handled signals
// that come in quick succession while the lock file is held.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// A thread of four messages with stale links: -l links 2 to 1 and 4 to 3, -a
// readdresses the replies written to "All", -r clears the links.
TestBase thread_base() {
    std::vector<TestMessage> m(4);
    for (uint32_t i = 0; i < m.size(); ++i) {
        m[i].number = i + 1;
        m[i].from = "Author " + std::to_string(i + 1);
    }
    m[0].control = control_lines("2:5020/1 00000001");
    m[0].replies[4] = 77;
    m[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    m[2].control = control_lines("2:5020/3 00000003");
    m[2].reply_to = 55;
    m[3].control = control_lines("2:5020/4 00000004", "2:5020/3 00000003");
    m[3].to = "all";
    return build_base(m, 31);
}

struct Outcome {
    std::vector<uint8_t> sqi, sqd;
    std::string out;
    int exit_code = -1;
    int signal = 0;
    bool lock_left = false;
};

// Runs quentor in a fresh directory holding the base, a configuration and an
// import log, with the given standard descriptors closed.
Outcome run_in_fresh_dir(const std::vector<std::string>& args, const std::vector<int>& closed) {
    TempDir t;
    write_base(t / "echo", thread_base());
    write_text_file(t / "areas.cfg", "EchoArea ECHO echo\n");
    write_text_file(t / "import.log", "ECHO\n");
    StartOptions options;
    options.closed_fds = closed;
    // A wrapper such as valgrind does not start without its standard
    // descriptors: runs with some of them closed are made without it.
    std::vector<std::string> argv = quentor_command(args);
    if (!closed.empty()) {
        argv = args;
        argv.insert(argv.begin(), quentor_binary());
    }
    StartedRun run = start_program(argv, t.path, options);
    ProcessResult r = finish_program(&run);
    Outcome o;
    o.sqi = read_file_bytes(t / "echo.sqi");
    o.sqd = read_file_bytes(t / "echo.sqd");
    o.out = r.out;
    o.exit_code = r.exit_code;
    o.signal = r.signal;
    o.lock_left = file_exists(t / "run.lck");
    return o;
}

// With descriptor 0, 1 or 2 closed at start, the index, the data file, the
// lock file, the configuration or the import log would get it, and the area
// line would be written into the base. Each run must leave exactly the
// bytes of a normal run.
TEST(ProcessStart, ClosedStandardDescriptorsChangeNothingInTheBase) {
    static const std::vector<std::string> runs[] = {
        {"-l", "echo"},
        {"-la", "echo"},
        {"-r", "echo"},
        {"-lr", "-frun.lck", "echo"},
        {"-la", "-frun.lck", "-careas.cfg", "@import.log"},
    };
    static const std::vector<int> closed_sets[] = {{0}, {1}, {2}, {0, 1}, {0, 1, 2}};
    for (const auto& args : runs) {
        Outcome normal = run_in_fresh_dir(args, {});
        ASSERT_EQ(normal.exit_code, 0);
        ASSERT_NE(normal.sqd, thread_base().sqd) << "the run must change the base";
        for (const auto& closed : closed_sets) {
            std::string trace = "closed:";
            for (int fd : closed)
                trace += " " + std::to_string(fd);
            for (const std::string& a : args)
                trace += " " + a;
            SCOPED_TRACE(trace);
            Outcome o = run_in_fresh_dir(args, closed);
            EXPECT_EQ(o.signal, 0);
            EXPECT_EQ(o.exit_code, 0);
            EXPECT_EQ(o.sqd, normal.sqd);
            EXPECT_EQ(o.sqi, normal.sqi);
            EXPECT_FALSE(o.lock_left);
            bool stdout_closed = false;
            for (int fd : closed)
                stdout_closed = stdout_closed || fd == 1;
            EXPECT_EQ(o.out, stdout_closed ? "" : normal.out);
        }
    }
}

// Inside the process: files opened through the platform layer never get a
// descriptor below 3, even when /dev/null cannot be had at start; console
// text then goes nowhere, never into a file. Run in a child, which closes
// its own descriptors.
TEST(ProcessStart, FilesStayAboveTheStandardDescriptorsWithoutDevNull) {
    TempDir t;
    const std::string path = t / "data";
    write_text_file(path, "0123456789");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        // platform_init as if /dev/null were missing.
        PlatformCalls real = platform_calls;
        platform_calls.open = [](const char* p, int f, unsigned m) {
            if (strcmp(p, "/dev/null") == 0) {
                errno = ENOENT;
                return -1;
            }
            return ::open(p, f, static_cast<mode_t>(m));
        };
        platform_init();
        int code = 0;
        if (fcntl(0, F_GETFD) >= 0 || fcntl(1, F_GETFD) >= 0)
            code = 10;  // nothing may have taken them
        FileHandle a = file_open(path.c_str(), FILE_READ_WRITE);
        FileHandle b = file_open(path.c_str(), FILE_READ);
        if (a.fd < 3 || b.fd < 3)
            code = 11;
        if (fcntl(0, F_GETFD) >= 0 || fcntl(1, F_GETFD) >= 0)
            code = 12;  // the low descriptor of the open is closed again
        console_write_text("area line");
        file_close(&a);
        file_close(&b);
        platform_calls = real;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file_bytes(path),
              std::vector<uint8_t>({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
}

bool still_running(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// A run that waits on its full output pipe while it holds run.lck: a few
// hundred areas, each with an area line.
struct HeldRun {
    TempDir dir;
    StartedRun run;
    HeldRun(const std::vector<int>& ignored) {
        for (int i = 0; i < 300; ++i) {
            std::string name = dir / ("a" + std::to_string(1000 + i) + std::string(100, 'x'));
            write_text_file(name + ".sqi", "");
            write_text_file(name + ".sqd", "");
        }
        StartOptions options;
        options.pipe_size = 4096;
        options.ignored_signals = ignored;
        run = start_quentor({"-l", "-frun.lck", "*"}, dir.path, options);
    }
    bool wait_for_lock() {
        for (int i = 0; i < 1000 && !file_exists(dir / "run.lck"); ++i)
            sleep_seconds(0.01);
        sleep_seconds(0.05);  // into the argument loop, waiting on its output
        return file_exists(dir / "run.lck") && still_running(run.pid);
    }
};

// A signal that was ignored when the run started stays ignored: under nohup
// or `trap '' HUP` (which set SIGHUP to be ignored and then start the
// program, as the test does here) a hang-up does not end the run, and the run still ends
// normally and removes its lock file. A handled signal that was not ignored
// still removes the lock file and ends the run by that signal.
TEST(ProcessStart, SignalsIgnoredAtStartStayIgnored) {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        HeldRun held({sig});
        ASSERT_TRUE(held.wait_for_lock());
        kill(held.run.pid, sig);
        sleep_seconds(0.1);
        EXPECT_TRUE(still_running(held.run.pid)) << "an ignored signal ended the run";
        EXPECT_TRUE(file_exists(held.dir / "run.lck"));
        // The other handled signals are still caught.
        int other = sig == SIGTERM ? SIGINT : SIGTERM;
        if (sig == SIGHUP) {
            ProcessResult r = finish_quentor(&held.run);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 301);
        } else {
            kill(held.run.pid, other);
            ProcessResult r = finish_quentor(&held.run);
            EXPECT_EQ(r.signal, other);
        }
        EXPECT_FALSE(file_exists(held.dir / "run.lck"));
    }
}

// Two handled signals in quick succession: the second waits until the
// handler of the first has removed the lock file.
TEST(ProcessStart, TwoSignalsInQuickSuccessionLeaveNoLockFile) {
    const int pairs[][2] = {
        {SIGINT, SIGTERM}, {SIGTERM, SIGHUP}, {SIGHUP, SIGQUIT}, {SIGQUIT, SIGINT}};
    for (int round = 0; round < 5; ++round) {
        for (const auto& pair : pairs) {
            SCOPED_TRACE(std::string(strsignal(pair[0])) + " then " + strsignal(pair[1]));
            HeldRun held({});
            ASSERT_TRUE(held.wait_for_lock());
            kill(held.run.pid, pair[0]);
            kill(held.run.pid, pair[1]);
            ProcessResult r = finish_quentor(&held.run);
            EXPECT_TRUE(r.signal == pair[0] || r.signal == pair[1]) << "signal " << r.signal;
            EXPECT_FALSE(file_exists(held.dir / "run.lck"));
        }
    }
}

// The same, made certain inside the process: the second signal is raised
// in the middle of the first one's handler, just before it removes the
// file. Without the handled signals blocked in the handler, the second
// would end the process there and leave the lock file behind.
TEST(ProcessStart, SecondSignalDuringTheHandlerWaitsForTheRemoval) {
    for (int first : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        int second = first == SIGTERM ? SIGHUP : SIGTERM;
        SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
        TempDir t;
        const std::string lock = t / "run.lck";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            static int second_signal;
            static int (*real_unlink)(const char*);
            second_signal = second;
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                signal(s, SIG_DFL);
            real_unlink = platform_calls.unlink;
            platform_calls.unlink = [](const char* path) {
                raise(second_signal);
                return real_unlink(path);
            };
            if (lock_file_create(lock.c_str()) != LOCK_FILE_HELD)
                _exit(20);
            raise(first);
            _exit(21);  // the signal must end the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_TRUE(WTERMSIG(status) == first || WTERMSIG(status) == second);
        EXPECT_FALSE(file_exists(lock));
    }
}

}  // namespace
