// Test library: quentor runs that the test controls while they work, for
// tests that stop, signal or kill a run at a chosen moment, or start several
// at once. The child is started as every child of the tests is
// (start_program in support/test_env.h).
//
//   StartedRun run = start_quentor({"-l", "echo"}, dir.path);
//   kill(run.pid, SIGKILL);
//   ProcessResult r = finish_quentor(&run);
#ifndef QUENTOR_TESTS_SUPPORT_CHILD_PROCESS_H
#define QUENTOR_TESTS_SUPPORT_CHILD_PROCESS_H

#include <string>
#include <vector>

#include "support/test_env.h"

// Starts the quentor command (quentor_command: the wrapper, if any, the
// binary, `args`) in `cwd`.
StartedRun start_quentor(const std::vector<std::string>& args, const std::string& cwd,
                         const StartOptions& options = StartOptions());

// Reads the rest of the run's output and waits for it to end.
ProcessResult finish_quentor(StartedRun* run);

#endif
