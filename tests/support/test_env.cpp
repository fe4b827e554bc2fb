/*
 * Runs programs in child processes for tests, collecting their output and exit state, and offers
 * temporary folders and checks on the text they print. start_program forks a child with two pipes
 * and finish_program drains them and reaps the child; run_program does both in turn.
 * run_quentor_binary adds the optional wrapper command and, when root is to be dropped, runs a
 * copy that uid 65534 can reach. Those copies are kept in one process-wide record and removed at
 * exit. Every StartedRun needs one finish_program call, which closes the pipes and collects the
 * child.
 */
#include "support/test_env.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

// mkdtemp replaces the X's in place, so it gets a writable, zero-terminated buffer rather than the
// string. An empty TMPDIR counts as unset.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quentor-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

// The folder is kept when the current test has already failed by the time this runs. Outside a
// test, current_test_info is null and the folder is removed.
TempDir::~TempDir() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test != nullptr && test->result() != nullptr && test->result()->Failed()) {
        fprintf(stderr, "[test_env] %s.%s failed: its folder %s is kept\n", test->test_suite_name(),
                test->name(), path.c_str());
        return;
    }
    std::error_code ec;
    // Give back permissions that a test took away, so removal works.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Changing permissions follows symbolic links, so a link is skipped to leave its target
        // alone. A folder gets its permissions back before the iterator steps on into it.
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
}

std::string quentor_binary() {
    return QUENTOR_BINARY;
}
std::string fixtures_dir() {
    return QUENTOR_FIXTURES;
}

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
bool drop_root_in_child() {
    if (geteuid() != 0)
        return true;
    // The user id must go last: once it is given up, the process may no longer change its groups
    // or group id.
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// In the child: a note on its standard error, which the test shows.
void child_note(const char* text, size_t length) {
    ssize_t ignored = write(2, text, length);
    (void)ignored;
}

// Whether uid 65534 can execute `path`: a child that dropped root asks the
// system, which also refuses execution from a noexec mount. Empty when it
// can, otherwise the reason.
std::string dropped_user_cannot_execute(const std::string& path) {
    const char* name = path.c_str();
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        if (!drop_root_in_child())
            _exit(2);
        // Exit codes carry the answer: 0 can execute, 1 cannot, 2 could not drop root. access
        // tests the real user id, which setuid also changes when called as root. _exit skips the
        // parent's exit handlers and buffered output, which the fork duplicated.
        _exit(access(name, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        return "cannot drop to uid 65534";
    return "uid 65534 cannot execute a file there";
}

// The copies made by copy_for_dropped_user, removed when the process that
// made them ends (a forked child that exits leaves them alone).
struct DroppedUserCopies {
    // An empty path means that no folder worked, and `why` then holds the reasons.
    struct Copy {
        std::string path;
        std::string why;
    };
    std::map<std::string, Copy> of_binary;
    std::vector<std::string> folders;
    pid_t owner = getpid();

    ~DroppedUserCopies() {
        if (getpid() != owner)
            return;
        std::error_code ec;
        for (const std::string& folder : folders)
            fs::remove_all(folder, ec);
    }
};

// Built on first use, so the owner is the process that first asks for a copy.
DroppedUserCopies& dropped_user_copies() {
    static DroppedUserCopies copies;
    return copies;
}

// Copies `binary` into a new folder under `base` that everyone may enter.
// Empty on success, otherwise the reason.
std::string copy_into(const std::string& binary, const std::string& base, std::string* copy) {
    std::string pattern = base + "/quentor-test-bin-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return std::string("cannot make a folder: ") + strerror(errno);
    const std::string folder = buf.data();
    dropped_user_copies().folders.push_back(folder);
    const std::string path = folder + "/" + fs::path(binary).filename().string();
    std::error_code ec;
    // mkdtemp makes the folder with mode 0700, which would keep uid 65534 out.
    fs::permissions(folder, fs::perms(0755), ec);
    if (!ec)
        fs::copy_file(binary, path, ec);
    if (!ec)
        fs::permissions(path, fs::perms(0755), ec);
    std::string why =
        ec ? "cannot copy " + binary + ": " + ec.message() : dropped_user_cannot_execute(path);
    if (why.empty()) {
        *copy = path;
    } else {
        // The failed folder is still the last one recorded, since nothing was added after it, so
        // pop_back removes the right entry.
        fs::remove_all(folder, ec);
        dropped_user_copies().folders.pop_back();
    }
    return why;
}

}  // namespace

// Tries TMPDIR first, then the fixed folders, and stops at the first one where uid 65534 can
// execute the copy. The result is remembered per binary, failures included, so a later call does
// not try again. Reasons are joined as "/tmp: reason; /var/tmp: reason".
std::string copy_for_dropped_user(const std::string& binary, std::string* why) {
    auto& known = dropped_user_copies().of_binary;
    auto found = known.find(binary);
    if (found == known.end()) {
        DroppedUserCopies::Copy made;
        std::vector<std::string> bases;
        const char* tmpdir = getenv("TMPDIR");
        if (tmpdir != nullptr && *tmpdir != '\0')
            bases.push_back(tmpdir);
        for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"})
            if (std::find(bases.begin(), bases.end(), base) == bases.end())
                bases.push_back(base);
        for (const std::string& base : bases) {
            std::string reason = copy_into(binary, base, &made.path);
            if (reason.empty())
                break;
            made.why += (made.why.empty() ? "" : "; ") + base + ": " + reason;
        }
        // Reasons from folders tried before the one that worked are dropped.
        if (!made.path.empty())
            made.why.clear();
        found = known.emplace(binary, made).first;
    }
    *why = found->second.why;
    return found->second.path;
}

StartedRun start_program(const std::vector<std::string>& argv, const std::string& cwd,
                         const StartOptions& options) {
    // Everything the child needs is made before fork.
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay in place until exec in the child's
    // copy of memory.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An empty argv throws here, before a pipe is opened or a child made.
    const std::string exec_failed = "[test_env: cannot start " + argv.at(0) + "]";
    const std::string chdir_failed = "[test_env: cannot enter " + cwd + "]";
    int out[2], err[2];
    // Close-on-exec removes the original pipe ends from the child at exec, while the dup2 copies
    // on 1 and 2 remain. It also keeps other programs started meanwhile from holding a write end
    // open and delaying end of file.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    if (options.pipe_size > 0)
        fcntl(out[1], F_SETPIPE_SZ, options.pipe_size);
    StartedRun run;
    // Taken before fork, so the time limit of finish_program also covers a wait at the gate.
    run.started = monotonic_seconds();
    run.pid = fork();
    if (run.pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        throw std::runtime_error("fork failed");
    }
    if (run.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A blocked signal mask and ignored signals survive exec, so both are reset here. The
        // requested ignores come after the defaults, or the defaults would undo them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            signal(s, SIG_DFL);
        for (int s : options.ignored_signals)
            signal(s, SIG_IGN);
        // The child waits here until a byte arrives or the read ends with end of file or an error
        // other than EINTR.
        if (options.gate_fd >= 0) {
            char c;
            while (read(options.gate_fd, &c, 1) < 0 && errno == EINTR) {
            }
        }
        // The folder is entered before root is dropped, so the parent's rights decide whether that
        // works, not those of uid 65534.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            child_note(chdir_failed.data(), chdir_failed.size());
            _exit(127);
        }
        if (options.drop_root && !drop_root_in_child()) {
            static const char note[] = "[test_env: cannot drop to uid 65534]";
            child_note(note, sizeof note - 1);
            _exit(CHILD_CANNOT_DROP_ROOT);
        }
        // Closing comes after the other steps so that their notes can still reach standard error.
        // If 2 is in the list, a failed exec leaves just its exit code.
        for (int fd : options.closed_fds)
            close(fd);
        // Returns only on failure. A name without a slash is looked up in PATH.
        execvp(args[0], args.data());
        child_note(exec_failed.data(), exec_failed.size());
        _exit(127);
    }
    // The parent must give up its write ends, or its reads would never see end of file and
    // finish_program would not leave its loop.
    close(out[1]);
    close(err[1]);
    run.out_fd = out[0];
    run.err_fd = err[0];
    return run;
}

namespace {

// In sanitizer builds, the leak checker stops every thread of the process
// when it exits, and may meet a loading thread that was joined but whose
// task the kernel has not reaped yet: it then notes "==<pid>==Unable to get
// registers from thread <tid>." on standard error and goes on. That note is
// the checker's own race, not output of quentor's: it is dropped.
void drop_leak_checker_thread_notes(std::string* err) {
    static const char NOTE[] = "Unable to get registers from thread ";
    std::string kept;
    size_t at = 0;
    while (at < err->size()) {
        // The line keeps its newline, so the kept lines join up to the original text, and a last
        // line without one is handled too.
        size_t end = err->find('\n', at);
        end = end == std::string::npos ? err->size() : end + 1;
        std::string line = err->substr(at, end - at);
        // In "==12==Unable to get..." the second "==" is at 4 and the note at 6, so the line goes.
        // Without a second "==" the search gives npos, which is not below the note's position, and
        // the line stays.
        bool note = line.size() > 4 && line.compare(0, 2, "==") == 0 &&
                    line.find(NOTE) != std::string::npos && line.find("==", 2) < line.find(NOTE);
        if (!note)
            kept += line;
        at = end;
    }
    *err = kept;
}

}  // namespace

// Reads both pipes in one loop, because a child blocked on one full pipe would never finish if the
// other were drained first. The loop ends when both reach end of file, which also waits for
// descendants that still hold a write end. The child is reaped after that.
ProcessResult finish_program(StartedRun* run) {
    ProcessResult result;
    const char* limit_text = getenv("QUENTOR_TEST_TIMEOUT");
    // Text that is not a number, zero and negative values fall back to 300 seconds.
    long limit = limit_text && atol(limit_text) > 0 ? atol(limit_text) : 300;
    bool killed = false;
    pollfd fds[2] = {{run->out_fd, POLLIN, 0}, {run->err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        // Checked on each pass, and poll returns after a second at the latest, so the limit is
        // noticed even when the child is silent. SIGKILL is sent once, and output already in the
        // pipes is still read.
        if (!killed && monotonic_seconds() - run->started >= static_cast<double>(limit)) {
            kill(run->pid, SIGKILL);
            killed = true;
        }
        // Covers both a timeout and a poll interrupted by a signal.
        if (poll(fds, 2, 1000) <= 0)
            continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[65536];
            ssize_t n = read(p.fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(p.fd);
                // poll ignores negative descriptors, so the closed pipe drops out while the other
                // is still read.
                p.fd = -1;
                --open_count;
                continue;
            }
            (p.fd == run->out_fd ? result.out : result.err).append(chunk, static_cast<size_t>(n));
        }
    }
    // Runs on the complete text, since a note may be split between two reads.
    drop_leak_checker_thread_notes(&result.err);
    int status = 0;
    while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (killed)
        result.err += "[test_env: killed after " + std::to_string(limit) + " s]";
    // The process id may be reused once the child is reaped, so the run must not keep it.
    run->pid = -1;
    run->out_fd = run->err_fd = -1;
    return result;
}

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          const StartOptions& options) {
    StartedRun run = start_program(argv, cwd, options);
    return finish_program(&run);
}

namespace {

// The wrapper is split at spaces, with no quoting, and runs of spaces give no empty words: "a  -b"
// becomes "a" and "-b". The binary and its arguments follow, so the wrapper's first word is the
// program that gets started.
std::vector<std::string> command_with_wrapper(const std::string& binary,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (const char* wrapper = getenv("QUENTOR_TEST_WRAPPER")) {
        std::string word;
        for (const char* p = wrapper;; ++p) {
            if (*p == ' ' || *p == '\0') {
                if (!word.empty())
                    argv.push_back(word);
                word.clear();
                if (*p == '\0')
                    break;
            } else {
                word += *p;
            }
        }
    }
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

std::vector<std::string> quentor_command(const std::vector<std::string>& args) {
    return command_with_wrapper(quentor_binary(), args);
}

// Without root there is nothing to drop, so the binary runs from where it is. When no copy can be
// made, the result carries the exit code a child uses when it cannot drop root, so callers meet
// one code for both cases.
ProcessResult run_quentor_binary(const std::vector<std::string>& args, const std::string& cwd,
                                 const StartOptions& options) {
    if (!options.drop_root || geteuid() != 0)
        return run_program(quentor_command(args), cwd, options);
    std::string why;
    std::string copy = copy_for_dropped_user(quentor_binary(), &why);
    if (copy.empty()) {
        ProcessResult refused;
        refused.exit_code = CHILD_CANNOT_DROP_ROOT;
        refused.err = "[test_env: no copy of quentor that uid 65534 can run: " + why + "]";
        return refused;
    }
    return run_program(command_with_wrapper(copy, args), cwd, options);
}

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// nanosleep writes the remaining time back into ts, so an interrupted sleep goes on for the rest
// alone. For 1.5 the parts are 1 second and 500000000 nanoseconds.
void sleep_seconds(double seconds) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Directory order is unspecified, hence the sort. Subfolders are listed too, and a folder that
// cannot be opened throws.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// "    0001: name: [counters ]status"
bool is_failed_area_line(const std::string& line) {
    // The length test comes first because the fixed positions below need it: digits at 4 to 7 and
    // the colon at 8.
    if (line.size() < 10 || line.compare(0, 4, "    ") != 0 || line[8] != ':')
        return false;
    for (size_t k = 4; k < 8; ++k)
        if (line[k] < '0' || line[k] > '9')
            return false;
    return line.find("ERROR: ", 9) != std::string::npos;
}

}  // namespace

// Returns an empty string when standard error holds exactly one well-formed cause line per failed
// area in `out`, otherwise a description of the mismatch. Two failed areas with one cause line
// give "2 failed areas, ...". The last cause must end in a newline.
std::string area_causes_problem(const std::string& out, const std::string& err) {
    size_t failed = 0;
    for (const std::string& line : text_lines(out))
        failed += is_failed_area_line(line);
    std::vector<std::string> causes = text_lines(err);
    if (causes.size() != failed || (!err.empty() && err.back() != '\n'))
        return std::to_string(failed) + " failed areas, standard error: \"" + err + "\"";
    for (const std::string& c : causes) {
        // The search starts after the 9 characters of "quentor: ". For "quentor: a: b" it finds
        // 10, and 12 is still inside the 13 characters, so the line passes. "quentor: a: " has
        // just 12 and is refused for its empty cause; a colon at 9 would mean an empty subject.
        size_t colon = c.find(": ", 9);
        bool control = false;
        for (char ch : c)
            control = control || static_cast<unsigned char>(ch) < 32 || ch == 127;
        if (c.compare(0, 9, "quentor: ") != 0 || colon == std::string::npos || colon == 9 ||
            colon + 2 >= c.size() || control)
            return "no cause line: \"" + c + "\"";
    }
    return std::string();
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
