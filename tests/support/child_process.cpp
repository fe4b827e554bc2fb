#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

StartedRun start_quentor(const std::vector<std::string>& args, const std::string& cwd,
                         const StartOptions& options) {
    // Everything the child needs is made before fork.
    std::vector<std::string> command = quentor_command(args);
    std::vector<char*> argv;
    for (const std::string& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.pipe_size > 0)
        fcntl(out[1], F_SETPIPE_SZ, options.pipe_size);
    StartedRun run;
    run.pid = fork();
    if (run.pid < 0)
        throw std::runtime_error("fork failed");
    if (run.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            signal(s, SIG_DFL);
        if (options.gate_fd >= 0) {
            char c;
            while (read(options.gate_fd, &c, 1) < 0 && errno == EINTR) {
            }
        }
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    run.out_fd = out[0];
    run.err_fd = err[0];
    return run;
}

ProcessResult finish_quentor(StartedRun* run) {
    ProcessResult result;
    pollfd fds[2] = {{run->out_fd, POLLIN, 0}, {run->err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[65536];
            ssize_t n = read(p.fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open_count;
                continue;
            }
            (p.fd == run->out_fd ? result.out : result.err).append(chunk, static_cast<size_t>(n));
        }
    }
    int status = 0;
    while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    run->pid = -1;
    run->out_fd = run->err_fd = -1;
    return result;
}

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double seconds) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
