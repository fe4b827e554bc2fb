// Mapped windows and their bus-error guard (see map_window.h), and the real
// mapping calls of the table.
//
// The guard's handler is the code here that runs inside a signal: it reads
// only the records of the guarded ranges and makes only real system calls
// (mmap, sigaction, raise), never the table's.
#include "platform/map_window.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/internal.h"

using namespace platform_detail;

namespace {

// The ranges of the windows that are reserved now, for the bus-error
// handler. A window takes a free record when it is reserved and gives it
// back when it is released; the handler only reads them. Windows are made
// and released by one thread at a time (the pass's own).
constexpr int GUARDED_MAX = 8;
struct GuardedRange {
    uintptr_t begin;
    uintptr_t end;  // 0: the record is free
    volatile sig_atomic_t faulted;
};
GuardedRange g_guarded[GUARDED_MAX];
int g_guard_users = 0;
struct sigaction g_saved_bus_action;
size_t g_page_size = 0;

// A bus error inside a guarded window: the page under the faulting address
// becomes a private page of zeros, and the access, made again when the
// handler returns, lands there. mmap is not on POSIX's list of calls safe in
// a handler; on Linux it is a bare system call that takes no lock of the C
// library, which makes it safe here. Any other bus error gets the action
// that was in place before the guard: a fault made again when the handler
// returns reaches it, and a signal sent by a process is raised again for it.
void on_bus_error(int sig, siginfo_t* info, void*) {
    int saved_errno = errno;
    // Only a fault the kernel raised has an address (si_code > 0).
    uintptr_t at =
        info != nullptr && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    for (GuardedRange& r : g_guarded) {
        if (at == 0 || r.end == 0 || at < r.begin || at >= r.end)
            continue;
        uintptr_t page = at & ~(static_cast<uintptr_t>(g_page_size) - 1);
        void* p = ::mmap(reinterpret_cast<void*>(page), g_page_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            r.faulted = 1;
            errno = saved_errno;
            return;
        }
        break;
    }
    ::sigaction(sig, &g_saved_bus_action, nullptr);
    if (at == 0)
        ::raise(sig);
    errno = saved_errno;
}

}  // namespace

namespace sys {

void* reserve(size_t length) {
    void* p =
        ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
int map_at(void* at, size_t length, int fd, uint64_t offset) {
    void* p = fd < 0 ? ::mmap(at, length, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0)
                     : ::mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                              static_cast<off_t>(offset));
    return p == MAP_FAILED ? -1 : 0;
}
int unmap(void* at, size_t length) {
    return ::munmap(at, length);
}
int guard_bus_errors(bool on) {
    if (!on)
        return ::sigaction(SIGBUS, &g_saved_bus_action, nullptr);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_saved_bus_action);
}
long page_size() {
    return ::sysconf(_SC_PAGESIZE);
}

}  // namespace sys

size_t page_size() {
    if (g_page_size == 0) {
        long n = platform_calls.page_size();
        g_page_size = n > 0 ? static_cast<size_t>(n) : 4096;
    }
    return g_page_size;
}

bool window_reserve(MapWindow* w, size_t capacity) {
    *w = NO_WINDOW;
    size_t page = page_size();
    if (capacity == 0 || capacity > SIZE_MAX - page) {
        fail_with(EINVAL);
        return false;
    }
    capacity = (capacity + page - 1) / page * page;
    // Room to move the window's start up to the next alignment boundary;
    // the guard covers the whole reservation, which is released whole.
    if (capacity > SIZE_MAX - WINDOW_ALIGNMENT) {
        fail_with(EINVAL);
        return false;
    }
    const size_t reserved = capacity + WINDOW_ALIGNMENT;
    int slot = 0;
    while (slot < GUARDED_MAX && g_guarded[slot].end != 0)
        ++slot;
    if (slot == GUARDED_MAX) {
        fail_with(ENOMEM);
        return false;
    }
    void* range = platform_calls.reserve(reserved);
    if (range == nullptr) {
        record_errno();
        return false;
    }
    if (g_guard_users == 0 && platform_calls.guard_bus_errors(true) != 0) {
        record_errno();
        platform_calls.unmap(range, reserved);
        return false;
    }
    ++g_guard_users;
    GuardedRange& r = g_guarded[slot];
    r.begin = reinterpret_cast<uintptr_t>(range);
    r.faulted = 0;
    r.end = r.begin + reserved;
    uintptr_t base = (r.begin + WINDOW_ALIGNMENT - 1) & ~uintptr_t{WINDOW_ALIGNMENT - 1};
    w->base = reinterpret_cast<uint8_t*>(base);
    w->capacity = capacity;
    w->guard = slot;
    return true;
}

bool window_show(MapWindow* w, FileHandle h, uint64_t start, size_t length) {
    size_t page = page_size();
    if (w->base == nullptr || start % page != 0 || length == 0 || length > w->capacity) {
        fail_with(EINVAL);
        return false;
    }
    size_t mapped = (length + page - 1) / page * page;
    if (platform_calls.map_at(w->base, mapped, h.fd, start) != 0) {
        record_errno();
        window_hide(w);
        return false;
    }
    w->start = start;
    w->length = length;
    return true;
}

void window_hide(MapWindow* w) {
    if (w->base == nullptr)
        return;
    // Back to an untouchable reservation. Should even that fail, the range
    // is left unmapped: nothing else is ever put there by this program.
    if (platform_calls.map_at(w->base, w->capacity, -1, 0) != 0)
        record_errno();
    w->start = 0;
    w->length = 0;
}

bool window_faulted(const MapWindow& w) {
    // A compiler barrier: no load from or store to the window that the
    // caller made before may be moved past the reading of the flag, or a
    // fault it raised could go unseen.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return w.guard >= 0 && g_guarded[w.guard].faulted != 0;
}

void window_release(MapWindow* w) {
    if (w->base == nullptr)
        return;
    GuardedRange& r = g_guarded[w->guard];
    platform_calls.unmap(reinterpret_cast<void*>(r.begin), r.end - r.begin);
    r.end = 0;
    r.begin = 0;
    if (--g_guard_users == 0)
        platform_calls.guard_bus_errors(false);
    *w = NO_WINDOW;
}
