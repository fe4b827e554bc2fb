// Test library: quentor runs that the test controls while they work, for
// tests that stop, signal or kill a run at a chosen moment, or start several
// at once.
//
//   StartedRun run = start_quentor({"-l", "echo"}, dir.path);
//   kill(run.pid, SIGKILL);
//   ProcessResult r = finish_quentor(&run);
#ifndef QUENTOR_TESTS_SUPPORT_CHILD_PROCESS_H
#define QUENTOR_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_env.h"

struct StartedRun {
    pid_t pid = -1;
    int out_fd = -1;  // read end of the run's standard output
    int err_fd = -1;  // read end of its standard error
};

struct StartOptions {
    // When not 0, the capacity of the standard output pipe (F_SETPIPE_SZ);
    // a run that prints more than that blocks until the test reads.
    int pipe_size = 0;
    // When not -1, the run waits before it starts until it can read one
    // byte from this descriptor (the read end of a pipe into which the test
    // writes one byte per waiting run), so that several runs can be let go
    // at the same moment.
    int gate_fd = -1;
};

// Starts the quentor command (quentor_command: the wrapper, if any, the
// binary, `args`) in `cwd`, with default signal handling.
StartedRun start_quentor(const std::vector<std::string>& args, const std::string& cwd,
                         const StartOptions& options = StartOptions());

// Reads the rest of the run's output and waits for it to end.
ProcessResult finish_quentor(StartedRun* run);

// Seconds since an arbitrary fixed point, from the monotonic clock.
double monotonic_seconds();

// Sleeps for `seconds`.
void sleep_seconds(double seconds);

#endif
