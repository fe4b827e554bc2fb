// How the process starts, the lock file and the signals that end the run
// while it is held, the environment (see process.h); and the real signal and
// environment calls of the table.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "platform/files.h"
#include "platform/internal.h"

using namespace platform_detail;

namespace {

void to_sigset(SignalSet set, sigset_t* out) {
    sigemptyset(out);
    for (int sig = 1; sig <= 64; ++sig)
        if (set & signal_bit(sig))
            sigaddset(out, sig);
}

SignalSet from_sigset(const sigset_t& set) {
    SignalSet out = 0;
    for (int sig = 1; sig <= 64; ++sig)
        if (sigismember(&set, sig) == 1)
            out |= signal_bit(sig);
    return out;
}

// Every signal whose default action ends the process and that a handler can
// catch: the lock file must not outlive a run that one of them ends. SIGTRAP
// is left to debuggers. SIGPIPE is ignored from platform_init on, and so
// ends no run.
SignalSet ending_signals() {
    static const int FIXED[] = {
        SIGHUP,    SIGINT,    SIGQUIT, SIGILL,  SIGABRT, SIGBUS,  SIGFPE,
        SIGUSR1,   SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,
        SIGXFSZ,   SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
    };
    SignalSet set = 0;
    for (int sig : FIXED)
        set |= signal_bit(sig);
    // The real-time signals this process may use (those below SIGRTMIN
    // belong to the thread library).
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig <= 64; ++sig)
        set |= signal_bit(sig);
    return set;
}

// The lock file, as its handler needs it: the name, and the device and
// inode of the file this run created.
char g_lock_name[OS_NAME_MAX];
int g_lock_fd = -1;
uint64_t g_lock_dev;
uint64_t g_lock_ino;
volatile sig_atomic_t g_lock_held = 0;

// The action each ending signal had before catch_ending_signals caught it,
// by signal number; g_caught tells which were caught (the others were
// ignored when the lock was taken, and stay so).
struct sigaction g_saved_actions[65];
SignalSet g_caught = 0;

// Removes the lock file, but only while the name still refers to the file
// this run created (another program may have replaced it meanwhile), with
// the calls given: the table's in the run, the real ones in a handler.
void remove_lock_file(int (*stat_name)(const char*, FileInfo*), int (*unlink_name)(const char*)) {
    FileInfo info;
    if (stat_name(g_lock_name, &info) == 0 && info.device == g_lock_dev && info.inode == g_lock_ino)
        unlink_name(g_lock_name);
}

// Runs with every ending signal blocked (sa_mask), so a second one cannot
// end the process before the file is gone; it waits. Makes only real system
// calls that are safe in a handler (stat, unlink, sigaction, raise), never
// the table's, whatever a test has put there. The signal then does what it
// did before the lock was taken: the action saved is put back and the
// signal raised again, to be delivered when the handler returns.
void on_ending_signal(int sig) {
    int saved_errno = errno;
    if (g_lock_held) {
        g_lock_held = 0;
        remove_lock_file(sys::stat, sys::unlink);
    }
    if (sig > 0 && sig <= 64) {
        ::sigaction(sig, &g_saved_actions[sig], nullptr);
        ::raise(sig);
    }
    errno = saved_errno;
}

// Takes the record lock on byte 0 of the new lock file. EAGAIN or EACCES
// means another process holds it.
int lock_new_file(int fd) {
    int r;
    do {
        r = platform_calls.lock_first_byte(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

}  // namespace

namespace sys {

int signal_action(int sig, SignalDisposition disposition, void (*handler)(int), SignalSet blocked,
                  SignalDisposition* previous) {
    struct sigaction action, old;
    memset(&action, 0, sizeof action);
    action.sa_handler = disposition == SIGNAL_IGNORE  ? SIG_IGN
                        : disposition == SIGNAL_CATCH ? handler
                                                      : SIG_DFL;
    to_sigset(blocked, &action.sa_mask);
    if (::sigaction(sig, &action, &old) != 0)
        return -1;
    if (previous != nullptr)
        *previous = old.sa_handler == SIG_IGN   ? SIGNAL_IGNORE
                    : old.sa_handler == SIG_DFL ? SIGNAL_DEFAULT
                                                : SIGNAL_CATCH;
    return 0;
}

int mask_signals(SignalSet blocked, bool replace, SignalSet* previous) {
    sigset_t set, old;
    to_sigset(blocked, &set);
    if (::sigprocmask(replace ? SIG_SETMASK : SIG_BLOCK, &set, &old) != 0)
        return -1;
    if (previous != nullptr)
        *previous = from_sigset(old);
    return 0;
}

int catch_ending_signals(bool on) {
    // Whatever is still caught gets its action back first, so that a saved
    // action is never this layer's own handler.
    for (int sig = 1; sig <= 64; ++sig)
        if (g_caught & signal_bit(sig))
            ::sigaction(sig, &g_saved_actions[sig], nullptr);
    g_caught = 0;
    if (!on)
        return 0;
    SignalSet all = ending_signals();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_ending_signal;
    to_sigset(all, &action.sa_mask);
    for (int sig = 1; sig <= 64; ++sig) {
        if (!(all & signal_bit(sig)))
            continue;
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0)
            continue;  // not a signal this system lets a process catch
        // A signal ignored at start (nohup, trap '' HUP) stays ignored.
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            continue;
        g_saved_actions[sig] = old;
        if (::sigaction(sig, &action, nullptr) == 0)
            g_caught |= signal_bit(sig);
    }
    return 0;
}

const char* get_env(const char* name) {
    return ::getenv(name);
}

}  // namespace sys

void platform_init() {
    // Descriptors 0 to 2 that the caller left closed get /dev/null, lowest
    // first, so each open lands on the one being filled. Should /dev/null be
    // missing, open_above_std still keeps every file above them.
    for (int fd = 0; fd <= 2; ++fd) {
        if (platform_calls.fd_flags(fd) >= 0 || errno != EBADF)
            continue;
        int null_fd = platform_calls.open("/dev/null", O_RDWR | O_NOCTTY, 0);
        if (null_fd >= 0 && null_fd != fd)
            platform_calls.close(null_fd);
    }
    // Output to a closed pipe must not end a run half way through an area.
    platform_calls.signal_action(SIGPIPE, SIGNAL_IGNORE, nullptr, 0, nullptr);
}

LockFileResult lock_file_create(const char* name) {
    if (g_lock_fd >= 0) {
        fail_with(EBUSY);
        return LOCK_FILE_FAILED;
    }
    if (!to_os_name(name, g_lock_name, sizeof g_lock_name))
        return LOCK_FILE_FAILED;

    // From the creation until the handlers are in place no ending signal
    // may end the process, or the new file would stay behind.
    SignalSet old_mask = 0;
    platform_calls.mask_signals(ending_signals(), false, &old_mask);

    LockFileResult result = LOCK_FILE_HELD;
    int fd = open_above_std(g_lock_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    FileInfo info;
    if (fd < 0) {
        result = platform_last_error() == EEXIST ? LOCK_FILE_EXISTS : LOCK_FILE_FAILED;
    } else if (platform_calls.fstat(fd, &info) != 0) {
        record_errno();
        platform_calls.unlink(g_lock_name);
        platform_calls.close(fd);
        result = LOCK_FILE_FAILED;
    } else if (int error = lock_new_file(fd)) {
        record_error(error);
        if (error == EAGAIN || error == EACCES) {
            // Opened and locked by another program in the moment since the
            // creation: its file now.
            result = LOCK_FILE_EXISTS;
        } else {
            g_lock_dev = info.device;
            g_lock_ino = info.inode;
            remove_lock_file(platform_calls.stat, platform_calls.unlink);
            result = LOCK_FILE_FAILED;
        }
        platform_calls.close(fd);
    } else {
        g_lock_dev = info.device;
        g_lock_ino = info.inode;
        g_lock_fd = fd;
        g_lock_held = 1;
        // Should the handlers not be had, the run still holds its lock; only
        // a signal would leave the file behind.
        if (platform_calls.catch_ending_signals(true) != 0)
            record_errno();
    }
    platform_calls.mask_signals(old_mask, true, nullptr);
    return result;
}

void lock_file_release() {
    // A handler may have removed the file already (a signal whose saved
    // action did not end the process): the descriptor is still held.
    if (g_lock_fd < 0)
        return;
    SignalSet old_mask = 0;
    platform_calls.mask_signals(ending_signals(), false, &old_mask);
    if (g_lock_held)
        remove_lock_file(platform_calls.stat, platform_calls.unlink);
    platform_calls.close(g_lock_fd);
    g_lock_fd = -1;
    g_lock_held = 0;
    platform_calls.catch_ending_signals(false);
    platform_calls.mask_signals(old_mask, true, nullptr);
}

const char* env_value(const char* name) {
    return platform_calls.get_env(name);
}
