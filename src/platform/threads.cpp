// Threads (see threads.h), and the real thread calls of the table.
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/memory.h"

using namespace platform_detail;

namespace sys {

// Returns 0 or the pthread error number itself, not -1 with errno; *thread is written only on
// success.
int thread_start(uint64_t* thread, void* (*fn)(void*), void* arg, size_t stack) {
    pthread_attr_t attr;
    int r = ::pthread_attr_init(&attr);
    if (r != 0)
        return r;
    // A refused stack size skips the creation, but the attributes are still destroyed and the
    // error returned.
    r = ::pthread_attr_setstacksize(&attr, stack);
    pthread_t id;
    if (r == 0)
        r = ::pthread_create(&id, &attr, fn, arg);
    ::pthread_attr_destroy(&attr);
    if (r == 0)
        *thread = static_cast<uint64_t>(id);
    return r;
}
int thread_join(uint64_t thread) {
    return ::pthread_join(static_cast<pthread_t>(thread), nullptr);
}
long cpu_count() {
    cpu_set_t set;
    // Counts the processors in this thread's affinity mask, which can be fewer than those online;
    // the online count serves only when the mask cannot be read.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return ::sysconf(_SC_NPROCESSORS_ONLN);
}

}  // namespace sys

namespace {

// Enough for the work the program hands to threads (no deep recursion, no
// large buffers on the stack); small, so that threads need little address
// space.
constexpr size_t THREAD_STACK = 256 * 1024;

// Carries run and arg to thread_main on the heap, since the starter may have returned before the
// new thread reads them.
struct ThreadStart {
    void (*run)(void*);
    void* arg;
};

void* thread_main(void* start) {
    ThreadStart* s = static_cast<ThreadStart*>(start);
    s->run(s->arg);
    // Once started, the thread owns this block; thread_start frees it only when the creation
    // failed.
    mem_free(s);
    return nullptr;
}

}  // namespace

bool thread_start(ThreadHandle* thread, void (*run)(void*), void* arg) {
    *thread = NO_THREAD;
    ThreadStart* s = static_cast<ThreadStart*>(mem_alloc(sizeof(ThreadStart)));
    if (s == nullptr)
        return false;
    s->run = run;
    s->arg = arg;
    int r = platform_calls.thread_start(&thread->id, thread_main, s, THREAD_STACK);
    if (r != 0) {
        record_error(r);
        mem_free(s);
        return false;
    }
    thread->started = true;
    return true;
}

void thread_join(ThreadHandle* thread) {
    if (thread->started)
        platform_calls.thread_join(thread->id);
    *thread = NO_THREAD;
}

unsigned processor_count() {
    long n = platform_calls.cpu_count();
    // A count of 0 or a failed query (-1) becomes 1.
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

void threads_run(void (*run)(void*), void* const* args, unsigned count) {
    if (count > THREADS_RUN_MAX)
        count = THREADS_RUN_MAX;
    ThreadHandle threads[THREADS_RUN_MAX];
    for (unsigned t = 0; t < THREADS_RUN_MAX; ++t)
        threads[t] = NO_THREAD;
    for (unsigned t = 1; t < count; ++t)
        thread_start(&threads[t], run, args[t]);
    if (count > 0)
        run(args[0]);
    // With count 4 and no thread for part 2, this thread runs part 0, joins 1, runs 2, then joins
    // 3. The joins also keep args in use no longer than this call.
    for (unsigned t = 1; t < count; ++t) {
        if (threads[t].started)
            thread_join(&threads[t]);
        else
            run(args[t]);
    }
}
