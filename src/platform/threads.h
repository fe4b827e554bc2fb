// Threads of this process.
#ifndef QUENTOR_PLATFORM_THREADS_H
#define QUENTOR_PLATFORM_THREADS_H

#include <stddef.h>
#include <stdint.h>

// A thread of this process, for work that is split into parts which share
// nothing while they run.
struct ThreadHandle {
    uint64_t id;
    bool started;
};
constexpr ThreadHandle NO_THREAD = {0, false};

// Starts a thread that runs run(arg) on a small stack. False when it
// cannot be had (the caller then does the work itself).
bool thread_start(ThreadHandle* thread, void (*run)(void*), void* arg);

// Waits for a started thread to end; NO_THREAD afterwards.
void thread_join(ThreadHandle* thread);

// The processors this process may run on, at least 1.
unsigned processor_count();

// The first position of part t of `parts` equal stretches of n positions
// (t == parts: n, the end of the last).
inline uint32_t part_start(uint32_t n, unsigned t, unsigned parts) {
    return static_cast<uint32_t>(uint64_t{n} * t / parts);
}

// The most parts threads_run runs at the same time.
constexpr unsigned THREADS_RUN_MAX = 8;

// Runs run(args[t]) for every t below `count` (at most THREADS_RUN_MAX):
// part 0 on this thread, the others on threads of their own, and a part
// whose thread cannot be had on this thread too, after part 0; returns once
// all are done.
void threads_run(void (*run)(void*), void* const* args, unsigned count);

#endif
