// Test library: temporary directories and runs of the built quentor binary.
#ifndef QUENTOR_TESTS_SUPPORT_TEST_ENV_H
#define QUENTOR_TESTS_SUPPORT_TEST_ENV_H

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes out of scope.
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

// Runs the built quentor binary with `args` in directory `cwd`. When the
// environment variable QUENTOR_TEST_WRAPPER is set, its words (split at
// blanks) are put in front of the binary, e.g. "valgrind -q --error-exitcode=99"
// for the memcheck run.
ProcessResult run_quentor_binary(const std::vector<std::string>& args, const std::string& cwd);

// The command line that runs quentor with `args`: the wrapper's words, the
// binary, the arguments.
std::vector<std::string> quentor_command(const std::vector<std::string>& args);

// Runs any program (argv[0] is looked up in PATH when it has no "/"). A
// program that is still running after QUENTOR_TEST_TIMEOUT seconds (default
// 300) is killed with SIGKILL, and a note saying so is added to `err`, so a
// hang fails its test instead of stopping the suite.
ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd);

// Path of the built binary and of the shared fixtures folder.
std::string quentor_binary();
std::string fixtures_dir();

// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

#endif
