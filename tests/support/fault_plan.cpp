#include "support/fault_plan.h"

#include <errno.h>

#include "platform/platform.h"

namespace {

struct Rule {
    int nth = 0;  // 0 = none
    int error = 0;
    bool persistent = false;
    long short_bytes = -1;
};

struct Action {
    int nth = 0;  // 0 = none
    bool every = false;
    std::function<void()> run;
};

struct State {
    int counts[static_cast<int>(FaultCall::COUNT_)] = {};
    Rule rules[static_cast<int>(FaultCall::COUNT_)];
    Action actions[static_cast<int>(FaultCall::COUNT_)];
    PlatformCalls real;
    bool active = false;
};

State g_state;

// Counts the call and runs its action, if due; true when it must fail
// (errno set).
bool should_fail(FaultCall call) {
    int i = static_cast<int>(call);
    int n = ++g_state.counts[i];
    const Action& a = g_state.actions[i];
    if (a.nth != 0 && (n == a.nth || (a.every && n > a.nth)))
        a.run();
    const Rule& r = g_state.rules[i];
    if (r.nth == 0 || r.short_bytes >= 0)
        return false;
    if (n == r.nth || (r.persistent && n > r.nth)) {
        errno = r.error;
        return true;
    }
    return false;
}

long short_limit(FaultCall call, size_t count) {
    int i = static_cast<int>(call);
    const Rule& r = g_state.rules[i];
    if (r.short_bytes >= 0 && g_state.counts[i] == r.nth &&
        static_cast<size_t>(r.short_bytes) < count)
        return r.short_bytes;
    return static_cast<long>(count);
}

int f_open(const char* p, int f, unsigned m) {
    return should_fail(FaultCall::OPEN) ? -1 : g_state.real.open(p, f, m);
}
long f_read(int fd, void* b, size_t n) {
    if (should_fail(FaultCall::READ))
        return -1;
    return g_state.real.read(fd, b, static_cast<size_t>(short_limit(FaultCall::READ, n)));
}
long f_pread(int fd, void* b, size_t n, uint64_t o) {
    if (should_fail(FaultCall::PREAD))
        return -1;
    return g_state.real.pread(fd, b, static_cast<size_t>(short_limit(FaultCall::PREAD, n)), o);
}
long f_pwrite(int fd, const void* b, size_t n, uint64_t o) {
    if (should_fail(FaultCall::PWRITE))
        return -1;
    return g_state.real.pwrite(fd, b, static_cast<size_t>(short_limit(FaultCall::PWRITE, n)), o);
}
int f_fstat(int fd, FileInfo* info) {
    return should_fail(FaultCall::FSTAT) ? -1 : g_state.real.fstat(fd, info);
}
int f_fdatasync(int fd) {
    return should_fail(FaultCall::FDATASYNC) ? -1 : g_state.real.fdatasync(fd);
}
int f_lock(int fd) {
    return should_fail(FaultCall::LOCK) ? -1 : g_state.real.lock_first_byte(fd);
}
void* f_alloc(size_t n) {
    return should_fail(FaultCall::ALLOC) ? nullptr : g_state.real.alloc(n);
}
int f_stat(const char* p, FileInfo* info) {
    return should_fail(FaultCall::STAT) ? -1 : g_state.real.stat(p, info);
}
void* f_reserve(size_t n) {
    return should_fail(FaultCall::RESERVE) ? nullptr : g_state.real.reserve(n);
}
int f_map_at(void* at, size_t n, int fd, uint64_t offset) {
    if (fd >= 0 && should_fail(FaultCall::MAP))
        return -1;
    return g_state.real.map_at(at, n, fd, offset);
}
long f_random_bytes(void* b, size_t n) {
    return should_fail(FaultCall::RANDOM) ? -1 : g_state.real.random_bytes(b, n);
}

std::string* g_capture = nullptr;
long capture_write(const char* text, size_t length) {
    g_capture->append(text, length);
    return static_cast<long>(length);
}

}  // namespace

FaultPlan::FaultPlan() {
    platform_restore_defaults();
    g_state = State();
    g_state.real = platform_calls;
    g_state.active = true;
    platform_calls.open = f_open;
    platform_calls.read = f_read;
    platform_calls.pread = f_pread;
    platform_calls.pwrite = f_pwrite;
    platform_calls.fstat = f_fstat;
    platform_calls.fdatasync = f_fdatasync;
    platform_calls.lock_first_byte = f_lock;
    platform_calls.alloc = f_alloc;
    platform_calls.stat = f_stat;
    platform_calls.reserve = f_reserve;
    platform_calls.map_at = f_map_at;
    platform_calls.random_bytes = f_random_bytes;
}

FaultPlan::~FaultPlan() {
    PlatformCalls keep = platform_calls;
    platform_restore_defaults();
    // Keep a console capture that outlives the plan.
    platform_calls.console_write = keep.console_write;
    g_state.active = false;
}

void FaultPlan::fail(FaultCall call, int nth, int error, bool persistent) {
    Rule& r = g_state.rules[static_cast<int>(call)];
    r = Rule();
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
    a.nth = g_state.counts[static_cast<int>(call)] + nth;
    a.every = every;
    a.run = std::move(action);
}

int FaultPlan::calls(FaultCall call) const {
    return g_state.counts[static_cast<int>(call)];
}

ConsoleCapture::ConsoleCapture() {
    g_capture = &text;
    platform_calls.console_write = capture_write;
}

ConsoleCapture::~ConsoleCapture() {
    PlatformCalls defaults_saved = platform_calls;
    platform_restore_defaults();
    PlatformCalls real = platform_calls;
    platform_calls = defaults_saved;
    platform_calls.console_write = real.console_write;
    g_capture = nullptr;
}
