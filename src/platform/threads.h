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

#endif
