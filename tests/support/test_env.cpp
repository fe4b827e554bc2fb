#include "support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quentor-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back permissions that a test took away, so removal works.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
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

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcessResult result;
    const char* limit_text = getenv("QUENTOR_TEST_TIMEOUT");
    long limit = limit_text && atol(limit_text) > 0 ? atol(limit_text) : 300;
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    bool killed = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!killed && now.tv_sec - started.tv_sec >= limit) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, 2, 1000) <= 0)
            continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            ssize_t n = read(p.fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open_count;
                continue;
            }
            (p.fd == out_pipe[0] ? result.out : result.err).append(chunk, static_cast<size_t>(n));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (killed)
        result.err += "[test_env: killed after " + std::to_string(limit) + " s]";
    return result;
}

std::vector<std::string> quentor_command(const std::vector<std::string>& args) {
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
    argv.push_back(quentor_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ProcessResult run_quentor_binary(const std::vector<std::string>& args, const std::string& cwd) {
    return run_program(quentor_command(args), cwd);
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
