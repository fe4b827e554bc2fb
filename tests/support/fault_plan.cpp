/*
 * Stands between the program and its platform layer by putting a wrapper into every entry of
 * platform_calls. A wrapper asks should_fail, which counts the call, runs an action that is due
 * and applies the rule for that call; if the call is not to fail, it goes on to the table kept in
 * g_state.real, a read or write perhaps cut by short_limit. FaultPlan fills and resets this one
 * shared state, so one plan can exist at a time, while its rules may be set at any point of its
 * life. The captures put an append to a string in place of console or error output.
 */
#include "support/fault_plan.h"

#include <errno.h>

#include <atomic>
#include <utility>

#include "platform/platform.h"

namespace {

// One slot per FaultCall, used either for a failure or for a short transfer: short_bytes of 0 or
// more makes it a short transfer, and should_fail then leaves the call alone. nth is an absolute
// call number since the plan began.
struct Rule {
    int nth = 0;  // 0 = none
    int error = 0;
    bool persistent = false;
    long short_bytes = -1;
};

// Kept apart from Rule, so that an action and a fault can be set for the same call.
struct Action {
    int nth = 0;  // 0 = none
    bool every = false;
    std::function<void()> run;
};

struct State {
    // Counted atomically: a pass may make calls from several threads.
    std::atomic<int> counts[static_cast<int>(FaultCall::COUNT_)] = {};
    Rule rules[static_cast<int>(FaultCall::COUNT_)];
    Action actions[static_cast<int>(FaultCall::COUNT_)];
    // Where a wrapper sends a call that is not to fail. It must hold no wrapper itself, or that
    // wrapper would call itself without end.
    PlatformCalls real;
    long processors = 0;  // 0: the real count
    bool active = false;
};

State g_state;

#define QUENTOR_COUNT_CALL(name) +1
// The macro turns each entry of the table into "+1", so the right side adds up to the number of
// entries. It checks the count alone: a new entry still needs its wrapper and its assignment in
// the constructor.
static_assert(static_cast<int>(FaultCall::COUNT_) ==
                  0 QUENTOR_PLATFORM_CALL_NAMES(QUENTOR_COUNT_CALL),
              "a FaultCall for every entry of PlatformCalls");
#undef QUENTOR_COUNT_CALL

// Counts the call and runs its action, if due; true when it must fail
// (errno set). The call's own number goes to *taken: under several threads
// the count may have moved on by the time the caller looks again.
bool should_fail(FaultCall call, int* taken = nullptr) {
    int i = static_cast<int>(call);
    // The increment gives this thread its own number in one atomic step. A separate read of the
    // counter could show two threads the same number, and the nth rule would then hit twice or not
    // at all.
    int n = ++g_state.counts[i];
    if (taken != nullptr)
        *taken = n;
    // The action runs before the rule is looked up and before errno is set, so whatever it does to
    // errno cannot hide the error of the rule.
    const Action& a = g_state.actions[i];
    if (a.nth != 0 && (n == a.nth || (a.every && n > a.nth)))
        a.run();
    const Rule& r = g_state.rules[i];
    // A short transfer is no failure: the call goes through and short_limit cuts its length.
    if (r.nth == 0 || r.short_bytes >= 0)
        return false;
    // With nth 3, call 3 fails and call 4 succeeds again; with persistent set, call 4 and those
    // after it fail as well.
    if (n == r.nth || (r.persistent && n > r.nth)) {
        errno = r.error;
        return true;
    }
    return false;
}

// The bytes call number `n` of `call` may transfer.
size_t short_limit(FaultCall call, int n, size_t count) {
    const Rule& r = g_state.rules[static_cast<int>(call)];
    // Cuts only when the limit is smaller than the request: with a limit of 10, a request for 4
    // bytes stays 4 and one for 100 becomes 10. The sign is tested first, because -1 as a size_t
    // would be a huge number.
    if (r.short_bytes >= 0 && n == r.nth && static_cast<size_t>(r.short_bytes) < count)
        return static_cast<size_t>(r.short_bytes);
    return count;
}

int f_open(const char* p, int f, unsigned m) {
    return should_fail(FaultCall::OPEN) ? -1 : g_state.real.open(p, f, m);
}
int f_close(int fd) {
    if (should_fail(FaultCall::CLOSE)) {
        // A failed close still releases the descriptor, as on Linux.
        g_state.real.close(fd);
        // The real close may have changed errno, so the error of the rule is set again after it.
        errno = g_state.rules[static_cast<int>(FaultCall::CLOSE)].error;
        return -1;
    }
    return g_state.real.close(fd);
}
long f_read(int fd, void* b, size_t n) {
    int nth;
    if (should_fail(FaultCall::READ, &nth))
        return -1;
    return g_state.real.read(fd, b, short_limit(FaultCall::READ, nth, n));
}
long f_pread(int fd, void* b, size_t n, uint64_t o) {
    int nth;
    if (should_fail(FaultCall::PREAD, &nth))
        return -1;
    return g_state.real.pread(fd, b, short_limit(FaultCall::PREAD, nth, n), o);
}
long f_pwrite(int fd, const void* b, size_t n, uint64_t o) {
    int nth;
    if (should_fail(FaultCall::PWRITE, &nth))
        return -1;
    return g_state.real.pwrite(fd, b, short_limit(FaultCall::PWRITE, nth, n), o);
}
int f_fstat(int fd, FileInfo* info) {
    return should_fail(FaultCall::FSTAT) ? -1 : g_state.real.fstat(fd, info);
}
int f_stat(const char* path, FileInfo* info) {
    return should_fail(FaultCall::STAT) ? -1 : g_state.real.stat(path, info);
}
int f_fdatasync(int fd) {
    return should_fail(FaultCall::FDATASYNC) ? -1 : g_state.real.fdatasync(fd);
}
int f_unlink(const char* path) {
    return should_fail(FaultCall::UNLINK) ? -1 : g_state.real.unlink(path);
}
int f_lock(int fd) {
    return should_fail(FaultCall::LOCK) ? -1 : g_state.real.lock_first_byte(fd);
}
void* f_open_dir(const char* path) {
    return should_fail(FaultCall::OPEN_DIR) ? nullptr : g_state.real.open_dir(path);
}
const char* f_read_dir(void* dir) {
    return should_fail(FaultCall::READ_DIR) ? nullptr : g_state.real.read_dir(dir);
}
int f_close_dir(void* dir) {
    if (should_fail(FaultCall::CLOSE_DIR)) {
        g_state.real.close_dir(dir);
        errno = g_state.rules[static_cast<int>(FaultCall::CLOSE_DIR)].error;
        return -1;
    }
    return g_state.real.close_dir(dir);
}
void* f_alloc(size_t n) {
    return should_fail(FaultCall::ALLOC) ? nullptr : g_state.real.alloc(n);
}
void f_release(void* block) {
    // The result is dropped on purpose: the block is released in either case, and the call is
    // there for the count and the action.
    should_fail(FaultCall::RELEASE);
    g_state.real.release(block);
}
long f_console_write(const char* text, size_t length) {
    int nth;
    if (should_fail(FaultCall::CONSOLE_WRITE, &nth))
        return -1;
    return g_state.real.console_write(text, short_limit(FaultCall::CONSOLE_WRITE, nth, length));
}
int f_fd_flags(int fd) {
    return should_fail(FaultCall::FD_FLAGS) ? -1 : g_state.real.fd_flags(fd);
}
int f_dup_above(int fd, int minimum) {
    return should_fail(FaultCall::DUP_ABOVE) ? -1 : g_state.real.dup_above(fd, minimum);
}
int f_signal_action(int sig, SignalDisposition disposition, void (*handler)(int), SignalSet blocked,
                    SignalDisposition* previous) {
    if (should_fail(FaultCall::SIGNAL_ACTION))
        return -1;
    return g_state.real.signal_action(sig, disposition, handler, blocked, previous);
}
int f_mask_signals(SignalSet blocked, bool replace, SignalSet* previous) {
    if (should_fail(FaultCall::MASK_SIGNALS))
        return -1;
    return g_state.real.mask_signals(blocked, replace, previous);
}
int f_catch_ending_signals(bool on) {
    if (should_fail(FaultCall::CATCH_SIGNALS))
        return -1;
    return g_state.real.catch_ending_signals(on);
}
int f_terminal_columns() {
    return should_fail(FaultCall::TERMINAL_COLUMNS) ? -1 : g_state.real.terminal_columns();
}
long f_page_size() {
    return should_fail(FaultCall::PAGE_SIZE) ? -1 : g_state.real.page_size();
}
void* f_reserve(size_t n) {
    return should_fail(FaultCall::RESERVE) ? nullptr : g_state.real.reserve(n);
}
int f_map_at(void* at, size_t n, int fd, uint64_t offset) {
    // A negative descriptor asks for the plain reservation back; such calls are neither counted
    // nor failed, so the nth MAP call is the nth mapping of a file.
    if (fd >= 0 && should_fail(FaultCall::MAP))
        return -1;
    return g_state.real.map_at(at, n, fd, offset);
}
int f_unmap(void* at, size_t n) {
    return should_fail(FaultCall::UNMAP) ? -1 : g_state.real.unmap(at, n);
}
int f_guard_bus_errors(bool on) {
    return should_fail(FaultCall::GUARD_BUS_ERRORS) ? -1 : g_state.real.guard_bus_errors(on);
}
int f_start_writeout(int fd, uint64_t offset, uint64_t length) {
    if (should_fail(FaultCall::START_WRITEOUT))
        return -1;
    return g_state.real.start_writeout(fd, offset, length);
}
long f_random_bytes(void* b, size_t n) {
    return should_fail(FaultCall::RANDOM) ? -1 : g_state.real.random_bytes(b, n);
}
int f_thread_start(uint64_t* thread, void* (*fn)(void*), void* arg, size_t stack) {
    // Thread start reports its error as the return value, not as -1 with errno, so the errno that
    // should_fail has just set is returned.
    if (should_fail(FaultCall::THREAD_START))
        return errno;
    return g_state.real.thread_start(thread, fn, arg, stack);
}
int f_thread_join(uint64_t thread) {
    should_fail(FaultCall::THREAD_JOIN);
    return g_state.real.thread_join(thread);
}
long f_cpu_count() {
    if (should_fail(FaultCall::CPU_COUNT))
        return -1;
    return g_state.processors > 0 ? g_state.processors : g_state.real.cpu_count();
}
long f_error_write(const char* text, size_t length) {
    return should_fail(FaultCall::ERROR_WRITE) ? -1 : g_state.real.error_write(text, length);
}
int f_query_lock(int fd, long* holder) {
    return should_fail(FaultCall::QUERY_LOCK) ? -1 : g_state.real.query_first_byte_lock(fd, holder);
}
const char* f_get_env(const char* name) {
    return should_fail(FaultCall::GET_ENV) ? nullptr : g_state.real.get_env(name);
}
uint64_t f_monotonic_ns() {
    return should_fail(FaultCall::MONOTONIC_NS) ? 0 : g_state.real.monotonic_ns();
}
int f_sync_filesystem(int fd) {
    return should_fail(FaultCall::SYNC_FILESYSTEM) ? -1 : g_state.real.sync_filesystem(fd);
}

// Points at the text of the live ConsoleCapture. There is one pointer, so one console capture can
// be alive at a time.
std::string* g_capture = nullptr;
long capture_write(const char* text, size_t length) {
    g_capture->append(text, length);
    return static_cast<long>(length);
}

// The real console write of the platform layer.
long (*default_console_write())(const char*, size_t) {
    // The default can be read only from a restored table, so the table is saved, restored, read
    // and put back. For that moment the wrappers are out of place: no other thread may be making
    // platform calls.
    PlatformCalls current = platform_calls;
    platform_restore_defaults();
    long (*write)(const char*, size_t) = platform_calls.console_write;
    platform_calls = current;
    return write;
}

}  // namespace

FaultPlan::FaultPlan() {
    // The defaults come back before the table is copied into g_state.real; otherwise wrappers left
    // in the table would be copied and call themselves.
    platform_restore_defaults();
    for (int i = 0; i < static_cast<int>(FaultCall::COUNT_); ++i) {
        g_state.counts[i] = 0;
        g_state.rules[i] = Rule();
        g_state.actions[i] = Action();
    }
    g_state.processors = 0;
    g_state.real = platform_calls;
    if (g_capture != nullptr)
        g_state.real.console_write = capture_write;  // a capture made before the plan
    g_state.active = true;
    platform_calls.open = f_open;
    platform_calls.close = f_close;
    platform_calls.read = f_read;
    platform_calls.pread = f_pread;
    platform_calls.pwrite = f_pwrite;
    platform_calls.fstat = f_fstat;
    platform_calls.stat = f_stat;
    platform_calls.fdatasync = f_fdatasync;
    platform_calls.unlink = f_unlink;
    platform_calls.lock_first_byte = f_lock;
    platform_calls.open_dir = f_open_dir;
    platform_calls.read_dir = f_read_dir;
    platform_calls.close_dir = f_close_dir;
    platform_calls.alloc = f_alloc;
    platform_calls.release = f_release;
    platform_calls.console_write = f_console_write;
    platform_calls.fd_flags = f_fd_flags;
    platform_calls.dup_above = f_dup_above;
    platform_calls.signal_action = f_signal_action;
    platform_calls.mask_signals = f_mask_signals;
    platform_calls.catch_ending_signals = f_catch_ending_signals;
    platform_calls.terminal_columns = f_terminal_columns;
    platform_calls.page_size = f_page_size;
    platform_calls.reserve = f_reserve;
    platform_calls.map_at = f_map_at;
    platform_calls.unmap = f_unmap;
    platform_calls.guard_bus_errors = f_guard_bus_errors;
    platform_calls.start_writeout = f_start_writeout;
    platform_calls.random_bytes = f_random_bytes;
    platform_calls.thread_start = f_thread_start;
    platform_calls.thread_join = f_thread_join;
    platform_calls.cpu_count = f_cpu_count;
    platform_calls.error_write = f_error_write;
    platform_calls.query_first_byte_lock = f_query_lock;
    platform_calls.get_env = f_get_env;
    platform_calls.monotonic_ns = f_monotonic_ns;
    platform_calls.sync_filesystem = f_sync_filesystem;
}

FaultPlan::~FaultPlan() {
    platform_restore_defaults();
    // Keep a console capture that outlives the plan.
    if (g_capture != nullptr)
        platform_calls.console_write = capture_write;
    // From here on a ConsoleCapture works on platform_calls directly again, not on the table
    // behind the wrappers.
    g_state.active = false;
}

void FaultPlan::fail(FaultCall call, int nth, int error, bool persistent) {
    // The slot is emptied first, so a new fail replaces an earlier fail or shorten for the same
    // call.
    Rule& r = g_state.rules[static_cast<int>(call)];
    r = Rule();
    // Turns "from now on" into an absolute number: after 5 calls, nth 3 becomes call 8.
    r.nth = g_state.counts[static_cast<int>(call)] + nth;
    r.error = error;
    r.persistent = persistent;
}

void FaultPlan::shorten(FaultCall call, int nth, long bytes) {
    Rule& r = g_state.rules[static_cast<int>(call)];
    r = Rule();
    r.nth = g_state.counts[static_cast<int>(call)] + nth;
    r.short_bytes = bytes;
}

void FaultPlan::before(FaultCall call, int nth, std::function<void()> action, bool every) {
    Action& a = g_state.actions[static_cast<int>(call)];
    // Counted from now on, as in fail: after 2 calls, nth 1 stands for call 3.
    a.nth = g_state.counts[static_cast<int>(call)] + nth;
    a.every = every;
    a.run = std::move(action);
}

int FaultPlan::calls(FaultCall call) const {
    // Includes the calls that were failed or cut short, since should_fail counts before it
    // decides.
    return g_state.counts[static_cast<int>(call)];
}

void FaultPlan::processors(long count) {
    // 0 gives the real count back.
    g_state.processors = count;
}

ConsoleCapture::ConsoleCapture() {
    // Set before the table points at capture_write, which writes through this pointer unchecked.
    g_capture = &text;
    if (g_state.active)
        g_state.real.console_write = capture_write;
    else
        platform_calls.console_write = capture_write;
}

ConsoleCapture::~ConsoleCapture() {
    // Takes the same branch as the constructor did if the plan outlives the capture; with a plan
    // still active, its wrapper must stay in platform_calls and only the call behind it changes.
    if (g_state.active)
        g_state.real.console_write = default_console_write();
    else
        platform_calls.console_write = default_console_write();
    g_capture = nullptr;
}

namespace {
std::string* g_error_capture = nullptr;
long capture_error_write(const char* text, size_t length) {
    g_error_capture->append(text, length);
    return static_cast<long>(length);
}
}  // namespace

// Replaces the table entry itself, plan or no plan, and keeps the previous one. Under a plan that
// is its wrapper, so the capture has to end before the plan does.
ErrorCapture::ErrorCapture() : saved(platform_calls.error_write) {
    g_error_capture = &text;
    platform_calls.error_write = capture_error_write;
}

ErrorCapture::~ErrorCapture() {
    platform_calls.error_write = saved;
    g_error_capture = nullptr;
}
