// Test library: fault injection through the platform layer's call table, and
// capture of console output.
//
//   FaultPlan plan;                       // restores the defaults when it ends
//   plan.fail(FaultCall::PWRITE, 3, ENOSPC);  // the 3rd pwrite fails
//   plan.before(FaultCall::LOCK, 1, [] { rename(...); });  // something happens
//   ConsoleCapture out;                   // console text goes to out.text
#ifndef QUENTOR_TESTS_SUPPORT_FAULT_PLAN_H
#define QUENTOR_TESTS_SUPPORT_FAULT_PLAN_H

#include <functional>
#include <string>

enum class FaultCall {
    OPEN,
    READ,
    PREAD,
    PWRITE,
    FSTAT,
    FDATASYNC,
    LOCK,
    ALLOC,
    // stores in place, the random source
    STAT,
    RESERVE,
    MAP,  // map_at showing a file (not putting a reservation back)
    RANDOM,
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
    // The nth pread/read returns only `bytes` bytes (a short read), once.
    void shorten(FaultCall call, int nth, long bytes);
    // Runs `action` just before the nth call of `call` (counted from 1 from
    // now on) is made; with `every`, before each call from the nth on.
    void before(FaultCall call, int nth, std::function<void()> action, bool every = false);
    // Calls of `call` made since the plan began.
    int calls(FaultCall call) const;
};

struct ConsoleCapture {
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text;
};

#endif
