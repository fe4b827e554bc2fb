// Test library: temporary directories and runs of the built quentor binary.
#ifndef QUENTOR_TESTS_SUPPORT_TEST_ENV_H
#define QUENTOR_TESTS_SUPPORT_TEST_ENV_H

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes out of scope, unless the current test has failed by
// then: the folder is then kept and its path printed, so the bases that
// made it fail can be looked at.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct ProcessResult {
    int exit_code = -1;  // -1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string out;     // standard output
    std::string err;     // standard error
};

// How a child is started.
struct StartOptions {
    // When not 0, the capacity of the standard output pipe (F_SETPIPE_SZ);
    // a child that prints more than that blocks until the test reads.
    int pipe_size = 0;
    // When not -1, the child waits before its exec until it can read one
    // byte from this descriptor (the read end of a pipe into which the test
    // writes one byte per waiting child), so that several runs can be let go
    // at the same moment.
    int gate_fd = -1;
    // When the tests run as root: the child drops to uid and gid 65534
    // (nobody) without supplementary groups before its exec, so that file
    // modes keep it out as they keep out any user. When it cannot, it ends
    // with CHILD_CANNOT_DROP_ROOT. Without root, the child runs as the test.
    // The program must be one that uid 65534 can reach:
    // run_quentor_binary then runs a copy of quentor (copy_for_dropped_user).
    bool drop_root = false;
    // Signals set to be ignored before the exec, as nohup and `trap '' HUP`
    // leave them for the programs they start.
    std::vector<int> ignored_signals;
    // Standard descriptors (0, 1, 2) closed before the exec. The child's
    // output then goes nowhere the test sees.
    std::vector<int> closed_fds;
};

// Exit code of a child that could not drop root (see StartOptions).
const int CHILD_CANNOT_DROP_ROOT = 126;

// A started child, its output not yet read.
struct StartedRun {
    pid_t pid = -1;
    int out_fd = -1;  // read end of the child's standard output
    int err_fd = -1;  // read end of its standard error
    double started = 0;
};

// The one way the tests start a child: `argv` (argv[0] is looked up in PATH
// when it has no "/") in directory `cwd` (the test's own when empty), with
// the signal mask cleared and default handling of the signals quentor
// handles, its standard output and error going to pipes.
StartedRun start_program(const std::vector<std::string>& argv, const std::string& cwd,
                         const StartOptions& options = StartOptions());

// Reads the rest of the child's output and waits for it to end. A child that
// is still running QUENTOR_TEST_TIMEOUT seconds (default 300) after its start
// is killed with SIGKILL, and a note saying so is added to `err`, so a hang
// fails its test instead of stopping the suite.
ProcessResult finish_program(StartedRun* run);

// start_program and finish_program in one.
ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          const StartOptions& options = StartOptions());

// The command line that runs quentor with `args`: the words of the
// environment variable QUENTOR_TEST_WRAPPER (split at blanks; e.g.
// "valgrind -q --error-exitcode=99" for the memcheck run), the binary, the
// arguments. Every run of quentor the tests make goes through it.
std::vector<std::string> quentor_command(const std::vector<std::string>& args);

// Runs the built quentor binary with `args` in directory `cwd`. With
// options.drop_root as root it runs the binary's copy_for_dropped_user, and
// when there is none it starts nothing and returns CHILD_CANNOT_DROP_ROOT
// with the reason in `err`.
ProcessResult run_quentor_binary(const std::vector<std::string>& args, const std::string& cwd,
                                 const StartOptions& options = StartOptions());

// A copy of the program `binary` that uid 65534 can start: the build folder
// may lie where only root may enter (a fresh clone under root's home or in a
// folder made by mktemp -d). The copy is made once per test process, in the
// first of $TMPDIR, /tmp, /var/tmp and /dev/shm where a child that dropped
// root can execute it, and removed when the process ends. Empty when there
// is no such place; `why` then says what each place lacked.
std::string copy_for_dropped_user(const std::string& binary, std::string* why);

// Path of the built binary and of the shared fixtures folder.
std::string quentor_binary();
std::string fixtures_dir();

// Seconds since an arbitrary fixed point, from the monotonic clock.
double monotonic_seconds();

// Sleeps for `seconds`.
void sleep_seconds(double seconds);

// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// The lines of `text`, without their line ends.
std::vector<std::string> text_lines(const std::string& text);

// Whether standard error holds exactly the lines that name the cause of each
// failed area, in the order of the areas: one "quentor: <file>: <reason>"
// line (no control bytes) for every area line of standard output whose
// status is an ERROR, and nothing else. Empty when it does, else what is
// wrong.
std::string area_causes_problem(const std::string& out, const std::string& err);

#endif
