// The primitive OS calls of the layer, in one table of function pointers,
// `platform_calls`. Tests replace entries to fail the N-th call with a
// chosen errno and call `platform_restore_defaults` afterwards. Each entry
// returns what its POSIX counterpart returns and leaves the reason in errno.
// Paths are already in OS form ("/" separators).
//
// The entries are filled by name from QUENTOR_PLATFORM_CALL_NAMES: entry
// `close` gets the real call `sys::close`, and so on, so no entry can get
// another entry's call even where two have the same type.
#ifndef QUENTOR_PLATFORM_CALLS_H
#define QUENTOR_PLATFORM_CALLS_H

#include <stddef.h>
#include <stdint.h>

// Result of a stat-like query.
struct FileInfo {
    uint64_t size;
    bool is_directory;
    bool is_regular;
    uint64_t device;  // device and inode together tell which file it is
    uint64_t inode;
    // When its data last changed, in nanoseconds since the epoch: with the
    // size, device and inode, the stamp by which a file is known again.
    int64_t modified_ns;
};

// What a signal does when it arrives (PlatformCalls::signal_action).
enum SignalDisposition {
    SIGNAL_DEFAULT,  // the system's default action
    SIGNAL_IGNORE,
    SIGNAL_CATCH,  // the handler given
};

// A set of signals: bit (n - 1) stands for signal n.
typedef uint64_t SignalSet;
inline SignalSet signal_bit(int sig) {
    return SignalSet{1} << (sig - 1);
}

struct PlatformCalls {
    // ---- Files ----
    int (*open)(const char* path, int flags, unsigned mode);
    int (*close)(int fd);
    long (*read)(int fd, void* buffer, size_t count);
    long (*pread)(int fd, void* buffer, size_t count, uint64_t offset);
    long (*pwrite)(int fd, const void* buffer, size_t count, uint64_t offset);
    int (*fstat)(int fd, FileInfo* info);
    int (*stat)(const char* path, FileInfo* info);  // follows symlinks
    int (*fdatasync)(int fd);
    int (*unlink)(const char* path);
    // Exclusive record lock on byte 0, length 1, taken without waiting.
    int (*lock_first_byte)(int fd);
    // Asks (F_GETLK) whether another process holds a lock on byte 0 of the
    // file that a write lock there would conflict with. 0 with *holder = 0
    // when none does; with a holder, *holder is its process id, or -1 when
    // the lock belongs to no one process (an open-file-description lock).
    int (*query_first_byte_lock)(int fd, long* holder);
    // Starts writing a range's dirty pages to the device without waiting.
    int (*start_writeout)(int fd, uint64_t offset, uint64_t length);
    // fcntl(F_GETFD): not negative while `fd` is open; -1 with EBADF when
    // it is closed.
    int (*fd_flags)(int fd);
    // fcntl(F_DUPFD_CLOEXEC): a duplicate of `fd` numbered `minimum` or
    // higher.
    int (*dup_above)(int fd, int minimum);

    // ---- Directory listing: opendir/readdir/closedir ----
    void* (*open_dir)(const char* path);
    // The next entry name, or null at the end.
    const char* (*read_dir)(void* dir);
    int (*close_dir)(void* dir);

    // ---- Memory ----
    void* (*alloc)(size_t size);
    void (*release)(void* block);

    // ---- Console ----
    // Writes console text to standard output.
    long (*console_write)(const char* text, size_t length);
    // Writes text to standard error.
    long (*error_write)(const char* text, size_t length);
    // The width of the terminal on standard output in columns, or -1 when
    // standard output is no terminal.
    int (*terminal_columns)();

    // ---- Mapped windows ----
    // Reserves `length` bytes of address space that no access may touch
    // (private, anonymous, no access). Null on failure.
    void* (*reserve)(size_t length);
    // Maps `length` bytes of file `fd` from `offset` (a page multiple)
    // shared, readable and writable at `at`, in place of what is mapped
    // there; with fd -1, puts an untouchable reservation there instead.
    int (*map_at)(void* at, size_t length, int fd, uint64_t offset);
    int (*unmap)(void* at, size_t length);
    // Installs (on) or removes (off) the handler for bus errors in windows.
    int (*guard_bus_errors)(bool on);
    // sysconf(_SC_PAGESIZE).
    long (*page_size)();

    // ---- Threads ----
    // Starts a thread running fn(arg) on a stack of `stack` bytes; its id in
    // *thread. Returns 0, or an error number.
    int (*thread_start)(uint64_t* thread, void* (*fn)(void*), void* arg, size_t stack);
    int (*thread_join)(uint64_t thread);
    // Processors this process may run on.
    long (*cpu_count)();

    // ---- Process: signals and the environment ----
    // sigaction: sets what `sig` does; a caught signal runs `handler` with
    // the signals of `blocked` blocked as well. The disposition it had
    // before goes to `previous` (when not null).
    int (*signal_action)(int sig, SignalDisposition disposition, void (*handler)(int),
                         SignalSet blocked, SignalDisposition* previous);
    // sigprocmask: adds `blocked` to the blocked signals (SIG_BLOCK), or
    // with `replace` makes it the whole set (SIG_SETMASK); the set before
    // goes to `previous` (when not null).
    int (*mask_signals)(SignalSet blocked, bool replace, SignalSet* previous);
    // With `on`, every signal that would end the process and is not ignored
    // now removes the lock file first (see lock_file_create); with `off`,
    // each of them gets back the action it had before.
    int (*catch_ending_signals)(bool on);
    // The value of an environment variable (case-sensitive name), or null
    // when it is not set.
    const char* (*get_env)(const char* name);

    // ---- Clock and random source ----
    // The monotonic clock (CLOCK_MONOTONIC) in nanoseconds.
    uint64_t (*monotonic_ns)();
    // Fills the buffer from the system's random source; returns the bytes.
    long (*random_bytes)(void* buffer, size_t length);

    // ---- Flushing a whole file system ----
    // syncfs: writes every changed file of the file system that holds `fd`
    // to its device.
    int (*sync_filesystem)(int fd);
};

// Every entry of PlatformCalls by name, for code that fills or visits them
// all: X(open) X(close) ...
// clang-format off
#define QUENTOR_PLATFORM_CALL_NAMES(X)                                                            \
    X(open) X(close) X(read) X(pread) X(pwrite) X(fstat) X(stat) X(fdatasync) X(unlink)           \
    X(lock_first_byte) X(query_first_byte_lock) X(start_writeout) X(fd_flags) X(dup_above)        \
    X(open_dir) X(read_dir) X(close_dir) X(alloc) X(release) X(console_write) X(error_write)      \
    X(terminal_columns) X(reserve) X(map_at) X(unmap) X(guard_bus_errors) X(page_size)            \
    X(thread_start) X(thread_join) X(cpu_count) X(signal_action) X(mask_signals)                  \
    X(catch_ending_signals) X(get_env) X(monotonic_ns) X(random_bytes) X(sync_filesystem)
// clang-format on

extern PlatformCalls platform_calls;

// Puts the real OS calls back into `platform_calls`.
void platform_restore_defaults();

// The errno value left by the last failed operation of this layer, in this
// thread. Every operation that fails records it, so the reason stays at hand
// after the program has turned the failure into a status text.
int platform_last_error();

// The system's text for an errno value ("No such file or directory").
const char* error_text(int error);

#endif
