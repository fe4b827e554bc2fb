// Test library: fault injection through the platform layer's call table, and
// capture of console output.
//
//   FaultPlan plan;                       // restores the defaults when it ends
//   plan.fail(FaultCall::PWRITE, 3, ENOSPC);  // the 3rd pwrite fails
//   plan.before(FaultCall::LOCK, 1, [] { rename(...); });  // something happens
//   ConsoleCapture out;                   // console text goes to out.text
//
// Make the plan first and the capture after it: the plan puts the default
// calls back when it begins. Console writes then pass through the plan (so
// they can be failed) into the capture.
#ifndef QUENTOR_TESTS_SUPPORT_FAULT_PLAN_H
#define QUENTOR_TESTS_SUPPORT_FAULT_PLAN_H

#include <functional>
#include <string>

// One for every entry of PlatformCalls.
enum class FaultCall {
    OPEN,
    CLOSE,
    READ,
    PREAD,
    PWRITE,
    FSTAT,
    STAT,
    FDATASYNC,
    UNLINK,
    LOCK,
    OPEN_DIR,
    READ_DIR,  // a failure is a null entry with errno set, as readdir reports one
    CLOSE_DIR,
    ALLOC,
    RELEASE,  // counted only: a release cannot fail
    CONSOLE_WRITE,
    FD_FLAGS,
    DUP_ABOVE,
    SIGNAL_ACTION,
    MASK_SIGNALS,
    CATCH_SIGNALS,  // catch_ending_signals
    TERMINAL_COLUMNS,
    PAGE_SIZE,
    // stores in place, the random source, threads
    RESERVE,
    MAP,  // map_at showing a file (not putting a reservation back)
    UNMAP,
    GUARD_BUS_ERRORS,
    START_WRITEOUT,
    RANDOM,
    THREAD_START,  // a failure: the thread is not started (EAGAIN and the like)
    THREAD_JOIN,   // counted only: joining a started thread cannot fail
    CPU_COUNT,     // a failure: -1
    // standard error, the base lock asked about
    ERROR_WRITE,
    QUERY_LOCK,
    // the environment and the clock
    GET_ENV,       // a failure: the variable is not set
    MONOTONIC_NS,  // a failure: the clock reads 0
    SYNC_FILESYSTEM,
    COUNT_,
};

struct FaultPlan {
    FaultPlan();
    ~FaultPlan();
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    // The nth call (counted from 1 from now on) of `call` fails with `error`;
    // with `persistent`, every later call fails too.
    void fail(FaultCall call, int nth, int error, bool persistent = false);
    // The nth pread/read/pwrite/console write handles only `bytes` bytes (a
    // short transfer), once. The nth is the nth call made, also when several
    // threads make them at once.
    void shorten(FaultCall call, int nth, long bytes);
    // Runs `action` just before the nth call of `call` (counted from 1 from
    // now on) is made; with `every`, before each call from the nth on.
    void before(FaultCall call, int nth, std::function<void()> action, bool every = false);
    // Calls of `call` made since the plan began.
    int calls(FaultCall call) const;
    // The processor count reads `count` (unless a rule fails it), so that a
    // pass loads in as many parts as that many processors give.
    void processors(long count);
};

struct ConsoleCapture {
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text;
};

// Standard error, as ConsoleCapture captures standard output (make it after
// the plan as well). Writes to standard error cannot be failed meanwhile.
struct ErrorCapture {
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
    std::string text;
    long (*saved)(const char*, size_t);
};

#endif
