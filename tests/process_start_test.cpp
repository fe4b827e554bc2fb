// How the process starts and ends: runs started with standard descriptors
// closed, runs started with signals ignored (nohup), every signal that would
// end a run while the lock file is held, handled signals that come in quick
// succession, and bus errors outside the guarded windows.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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

// The signals whose default action ends the process and that a handler can
// catch, as the lock file's handlers must cover them.
std::vector<int> ending_signals() {
    std::vector<int> v = {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGABRT,   SIGBUS,  SIGFPE,
                          SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ,
                          SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,  SIGSTKFLT, SIGPWR};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        v.push_back(sig);
    return v;
}

// A handler that a sanitizer installs for the faults it reports takes the
// place of the default action: the run then ends by the sanitizer's report.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENTOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENTOR_SANITIZED 1
#endif
#endif
bool sanitizer_reports(int sig) {
#ifdef QUENTOR_SANITIZED
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
#else
    (void)sig;
    return false;
#endif
}

// No core files from the signals that dump core, while a test sends them.
struct NoCoreFiles {
    struct rlimit saved;
    NoCoreFiles() {
        getrlimit(RLIMIT_CORE, &saved);
        struct rlimit none = saved;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &saved); }
};

// Each signal sent to a real run that holds its lock file: the file is gone
// and the run ended by that very signal. SIGPIPE, ignored by the run from
// its start, ends nothing: the run goes on and removes the file at its end.
TEST(ProcessStart, EveryEndingSignalRemovesTheLockFile) {
    NoCoreFiles no_cores;
    std::vector<int> signals = ending_signals();
    signals.push_back(SIGPIPE);
    // All runs at once: each waits on its own full output pipe.
    std::vector<std::unique_ptr<HeldRun>> runs;
    for (size_t i = 0; i < signals.size(); ++i)
        runs.push_back(std::make_unique<HeldRun>(std::vector<int>{}));
    for (size_t i = 0; i < signals.size(); ++i) {
        SCOPED_TRACE(strsignal(signals[i]));
        ASSERT_TRUE(runs[i]->wait_for_lock());
        kill(runs[i]->run.pid, signals[i]);
    }
    for (size_t i = 0; i < signals.size(); ++i) {
        int sig = signals[i];
        SCOPED_TRACE(std::to_string(sig) + " " + strsignal(sig));
        ProcessResult r = finish_quentor(&runs[i]->run);
        if (sig == SIGPIPE) {
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exit_code, 0);
        } else if (sanitizer_reports(sig)) {
            EXPECT_TRUE(r.signal == sig || r.exit_code != 0);
        } else {
            EXPECT_EQ(r.signal, sig);
        }
        EXPECT_FALSE(file_exists(runs[i]->dir / "run.lck"));
    }
}

// A second signal while the handler of a first one runs must wait until the
// file is gone: each handler runs with every other ending signal held back.
// Checked inside the process, where the handlers' blocked sets can be read.
TEST(ProcessStart, SecondSignalDuringTheHandlerWaitsForTheRemoval) {
    TempDir t;
    const std::string lock = t / "run.lck";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::vector<int> all = ending_signals();
        for (int s : all)
            signal(s, SIG_DFL);
        if (lock_file_create(lock.c_str()) != LOCK_FILE_HELD)
            _exit(20);
        for (int s : all) {
            struct sigaction now;
            if (sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_DFL)
                _exit(30 + s % 64);  // not caught
            for (int other : all)
                if (sigismember(&now.sa_mask, other) != 1)
                    _exit(100 + other % 64);  // could cut into the handler
        }
        lock_file_release();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(file_exists(lock));
}

int g_user_handler_runs = 0;

// A signal whose action before the lock was a handler of the program's host
// (not the default) gets that handler back, and the handler runs; errno is
// as the interrupted code left it, also when the handler's own calls fail
// (here the file was removed by someone else first). After the release,
// every signal has its old action.
TEST(ProcessStart, EndingSignalGetsTheActionItHadBefore) {
    TempDir t;
    const std::string lock = t / "run.lck";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGUSR1, [](int) { ++g_user_handler_runs; });
        signal(SIGTERM, SIG_DFL);
        if (lock_file_create(lock.c_str()) != LOCK_FILE_HELD)
            _exit(20);
        raise(SIGUSR1);
        if (g_user_handler_runs != 1)
            _exit(21);  // the host's handler did not run
        if (file_exists(lock))
            _exit(22);
        lock_file_release();
        if (lock_file_create(lock.c_str()) != LOCK_FILE_HELD)
            _exit(23);
        unlink(lock.c_str());
        errno = EDOM;
        raise(SIGUSR1);
        if (errno != EDOM)
            _exit(24);
        if (g_user_handler_runs != 2)
            _exit(25);
        lock_file_release();
        struct sigaction usr1, term;
        sigaction(SIGUSR1, nullptr, &usr1);
        sigaction(SIGTERM, nullptr, &term);
        if (usr1.sa_handler == SIG_DFL || usr1.sa_handler == SIG_IGN || term.sa_handler != SIG_DFL)
            _exit(26);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A bus error outside every window, while windows are guarded, reaches the
// handler that was in place before the guard (a sanitizer's, a host's): a
// real fault on a mapping of a file cut shorter, and a signal sent.
TEST(ProcessStart, BusErrorOutsideTheWindowsReachesTheHandlerBefore) {
    for (bool real_fault : {true, false}) {
        SCOPED_TRACE(real_fault ? "a fault" : "a signal sent");
        TempDir t;
        const std::string path = t / "data";
        write_text_file(path, std::string(8192, 'x'));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct sigaction host;
            memset(&host, 0, sizeof host);
            host.sa_handler = [](int) { _exit(42); };
            sigaction(SIGBUS, &host, nullptr);
            MapWindow w = NO_WINDOW;
            if (!window_reserve(&w, 4096))
                _exit(20);
            if (real_fault) {
                int fd = open(path.c_str(), O_RDWR);
                void* p = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
                if (p == MAP_FAILED || ftruncate(fd, 0) != 0)
                    _exit(21);
                volatile const char* c = static_cast<const char*>(p);
                (void)c[100];
            } else {
                raise(SIGBUS);
            }
            _exit(22);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 42);
    }
}

}  // namespace
