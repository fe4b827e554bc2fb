// The operating-system layer. Every call quentor makes to the OS goes through
// this file: opening, reading, writing, flushing and locking files, the
// directory search, the lock file, memory, console output and the clock. No
// other source file includes an OS header.
//
// Path texts inside the program follow DOS/Windows conventions ("\" and "/"
// both separate directories, "C:" is a drive). Only here, when a name is handed
// to the OS, is every backslash replaced by "/"; a drive prefix is left as it
// stands.
//
// The primitive calls sit in one table of function pointers, `platform_calls`.
// Tests replace entries to fail the N-th call with a chosen errno and call
// `platform_restore_defaults` afterwards. The wrappers below add what the
// program relies on: retries on EINTR, loops over short reads and writes, and
// refusal of anything that is not a regular file.
#ifndef QUENTOR_PLATFORM_PLATFORM_H
#define QUENTOR_PLATFORM_PLATFORM_H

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

// The primitive calls. Each returns what its POSIX counterpart returns and
// leaves the reason in errno. Paths are already in OS form ("/" separators).
struct PlatformCalls {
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
    // Directory listing: opendir/readdir/closedir. read_dir returns the next
    // entry name or null at the end.
    void* (*open_dir)(const char* path);
    const char* (*read_dir)(void* dir);
    int (*close_dir)(void* dir);
    void* (*alloc)(size_t size);
    void (*release)(void* block);
    // Writes console text to standard output.
    long (*console_write)(const char* text, size_t length);

    // ---- Stores in place through mapped windows; the random source --------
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
    // Starts writing a range's dirty pages to the device without waiting.
    int (*start_writeout)(int fd, uint64_t offset, uint64_t length);
    // Fills the buffer from the system's random source; returns the bytes.
    long (*random_bytes)(void* buffer, size_t length);
    // Starts a thread running fn(arg) on a stack of `stack` bytes; its id in
    // *thread. Returns 0, or an error number.
    int (*thread_start)(uint64_t* thread, void* (*fn)(void*), void* arg, size_t stack);
    int (*thread_join)(uint64_t thread);
    // Processors this process may run on.
    long (*cpu_count)();

    // Writes text to standard error.
    long (*error_write)(const char* text, size_t length);
    // Asks (F_GETLK) whether another process holds a lock on byte 0 of the
    // file that a write lock there would conflict with. 0 with *holder = 0
    // when none does; with a holder, *holder is its process id, or -1 when
    // the lock belongs to no one process (an open-file-description lock).
    int (*query_first_byte_lock)(int fd, long* holder);

    // ---- Descriptors, signals and the terminal ----
    // fcntl(F_GETFD): not negative while `fd` is open; -1 with EBADF when
    // it is closed.
    int (*fd_flags)(int fd);
    // fcntl(F_DUPFD_CLOEXEC): a duplicate of `fd` numbered `minimum` or
    // higher.
    int (*dup_above)(int fd, int minimum);
    // sigaction: sets what `sig` does; a caught signal runs `handler` with
    // the signals of `blocked` blocked as well. The disposition it had
    // before goes to `previous` (when not null).
    int (*signal_action)(int sig, SignalDisposition disposition, void (*handler)(int),
                         SignalSet blocked, SignalDisposition* previous);
    // sigprocmask: adds `blocked` to the blocked signals (SIG_BLOCK), or
    // with `replace` makes it the whole set (SIG_SETMASK); the set before
    // goes to `previous` (when not null).
    int (*mask_signals)(SignalSet blocked, bool replace, SignalSet* previous);
    // raise.
    int (*raise_signal)(int sig);
    // The width of the terminal on standard output in columns, or -1 when
    // standard output is no terminal.
    int (*terminal_columns)();
    // sysconf(_SC_PAGESIZE).
    long (*page_size)();
    // The value of an environment variable (case-sensitive name), or null
    // when it is not set.
    const char* (*get_env)(const char* name);

    // ---- The clock ----
    // The monotonic clock (CLOCK_MONOTONIC) in nanoseconds.
    uint64_t (*monotonic_ns)();
};

extern PlatformCalls platform_calls;

// Puts the real OS calls back into `platform_calls`.
void platform_restore_defaults();

// Prepares the process: every one of the descriptors 0, 1 and 2 that is
// closed gets /dev/null, so that no file the program opens can take the place
// of standard output; and a console write to a closed pipe fails instead of
// ending the run. (Whatever happens at start, the files opened through this
// layer never get a descriptor below 3.)
void platform_init();

// The errno value left by the last failed operation of this layer, in this
// thread. Every operation that fails records it, so the reason stays at hand
// after the program has turned the failure into a status text.
int platform_last_error();

// The system's text for an errno value ("No such file or directory").
const char* error_text(int error);

// ---- Files ---------------------------------------------------------------

// An open file; fd -1 when none is held.
struct FileHandle {
    int fd;
};
constexpr FileHandle NO_FILE = {-1};
inline bool file_is_open(FileHandle h) {
    return h.fd >= 0;
}

enum FileMode {
    FILE_READ,        // read only, existing file
    FILE_READ_WRITE,  // read and write, existing file
};

// Opens an existing regular file by its program-side name (backslashes become
// "/"). Anything that is not a regular file (a directory, a FIFO, a device) is
// refused. Returns NO_FILE on any failure.
FileHandle file_open(const char* name, FileMode mode);

// Like file_open, but when no entry of exactly that name exists, uses the one
// entry of the same directory whose name equals it in ASCII letters without
// regard to case. With several such entries, and none exact, the open fails.
FileHandle file_open_any_case(const char* name, FileMode mode);

// Whether an entry of that name exists (symlinks followed), or, when none
// has exactly that name, one entry of the same directory whose name equals it
// in ASCII letters without regard to case: the entry file_open_any_case
// would open.
bool file_exists_any_case(const char* name);

// Size of an open file. False when the query fails.
bool file_size(FileHandle h, uint64_t* size);

// What fstat says of an open file. False when the query fails.
bool file_info(FileHandle h, FileInfo* info);

// What stat says of a file by its program-side name (symlinks followed).
// False when the query fails.
bool file_info_by_name(const char* name, FileInfo* info);

// True when both describe the same file (device and inode) with the same
// size and modification time.
bool same_file_stamp(const FileInfo& a, const FileInfo& b);

// Reads up to `count` bytes at `offset`, looping over short reads and EINTR
// until `count` bytes are in or the end of the file is reached. Returns the
// bytes read, or -1 on a read error.
long file_read_at(FileHandle h, void* buffer, size_t count, uint64_t offset);

// Reads from the current position until `count` bytes or the end of the file.
// Returns the bytes read, or -1 on a read error (bytes read before the error
// are lost to the caller only in the count; the buffer holds them).
long file_read(FileHandle h, void* buffer, size_t count);

// Writes all `count` bytes at `offset`, looping over short writes and EINTR.
// True only when every byte was written.
bool file_write_at(FileHandle h, const void* buffer, size_t count, uint64_t offset);

// Flushes the file's data to the storage device.
bool file_flush(FileHandle h);

// Starts writing the file's changed data in [offset, offset + length) to the
// device, without waiting for it; a later file_flush then has less to do.
// Only a hint: nothing depends on its outcome.
void file_start_writeout(FileHandle h, uint64_t offset, uint64_t length);

// Takes the Squish base lock: an exclusive record lock on byte 0, length 1,
// without waiting. It lasts until the handle is closed.
bool file_lock_base(FileHandle h);

// Whether a writer holds the Squish base lock (a write lock on byte 0) of
// the file, without taking any lock. True when the query worked; then
// *holder is 0 when no other process holds a lock there, else the holder's
// process id, or -1 when the lock names no process.
bool file_query_base_lock(FileHandle h, long* holder);

// Closes the handle if it is open and marks it closed.
void file_close(FileHandle* h);

// Whether `name` (program-side, found as file_open_any_case finds it) still
// refers to the very file held open by `h`: the same device and inode. False
// also when either cannot be queried.
bool file_still_named(FileHandle h, const char* name);

// The identity of an open file: two handles with equal device and inode
// numbers refer to one file, whatever names they were opened by. False when
// the query fails.
bool file_identity(FileHandle h, uint64_t* device, uint64_t* inode);

// Deletes a file by its program-side name. False on failure.
bool file_delete(const char* name);

// ---- Lock file -------------------------------------------------------------

enum LockFileResult {
    LOCK_FILE_HELD,    // created, and held with its record lock
    LOCK_FILE_EXISTS,  // the name is taken: another program holds the lock
    LOCK_FILE_FAILED,  // cannot be created (platform_last_error says why)
};

// Creates the lock file only if no entry of that name exists yet, and holds
// it open with an exclusive record lock on byte 0 (as tossers that lock
// their lock file take it), so that such a program waits while the run
// goes on. Until lock_file_release, the file is also removed when the
// process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT (the process then
// ends as that signal would end it); a signal that was ignored when the
// lock was taken stays ignored, and while one of these handlers runs the
// other three wait. An entry that was already there is not touched. When
// the new file's record lock is held by another process (which opened it
// in the moment between), the file is that process's now: it is left, and
// the result is LOCK_FILE_EXISTS.
LockFileResult lock_file_create(const char* name);

// Removes and closes the lock file created by lock_file_create, if any.
void lock_file_release();

// ---- Directory search -----------------------------------------------------

struct DirSearch;

// One entry delivered by the search: its name, without directory, and whether
// it is a directory (symlinks followed).
struct DirEntry {
    const char* name;
    bool is_directory;
};

enum DirSearchResult {
    DIR_SEARCH_FOUND,   // *search holds the search, `entry` the first match
    DIR_SEARCH_NONE,    // nothing matches, or the directory does not exist
    DIR_SEARCH_FAILED,  // the directory cannot be listed (platform_last_error)
};

// Starts a search for `pattern` (program-side path text): lists the pattern's
// directory ("." when it has none) and keeps every entry but "." and ".."
// whose whole name matches the pattern's last component, ASCII letters
// without regard to case, "*" any run, "?" one character, all else literal.
// Entries come in ascending byte order of their names. A listing that fails
// part way, or whose names do not fit in memory, fails as a whole: no entry
// of it is delivered.
DirSearchResult dir_search_first(const char* pattern, DirSearch** search, DirEntry* entry);

// The directory that a search for `pattern` lists, as handed to the system
// ("." when the pattern has none). False when it does not fit `size`.
bool dir_search_directory(const char* pattern, char* out, size_t size);

// Delivers the next match into `entry`. False at the end.
bool dir_search_next(DirSearch* search, DirEntry* entry);

// Ends the search and releases it.
void dir_search_close(DirSearch* search);

// ---- Memory ------------------------------------------------------------------

// A block of `size` bytes with undefined contents, or null.
void* mem_alloc(size_t size);

// A zero-filled block of count * size bytes, or null (also when the product
// overflows).
void* mem_alloc_zeroed(size_t count, size_t size);

// Releases a block from mem_alloc or mem_alloc_zeroed; null is allowed.
void mem_free(void* block);

// ---- Mapped windows --------------------------------------------------------
//
// A window shows a stretch of an open file through a shared mapping, for
// loads and stores in place. Its address range is reserved once, when the
// window is made, so that showing another stretch later never needs more
// address space (and so never fails for want of memory). From then until the
// window is released, a bus error raised by an access to the range (the file
// was cut shorter under the mapping, or a page of it could not be read) does
// not end the process: the page is replaced by a page of zeros that belongs
// to no file, the access completes there and so changes no file, and the
// window is marked faulted. Any other bus error ends the process as before.

struct MapWindow {
    uint8_t* base;    // the reserved range; null when none
    size_t capacity;  // its length in bytes, whole pages
    uint64_t start;   // file offset shown at `base`, a page multiple
    size_t length;    // bytes of the file shown from `start`; 0 when none
    int guard;        // the guard's record of the range; -1 when none
};
constexpr MapWindow NO_WINDOW = {nullptr, 0, 0, 0, -1};

// The size of a memory page.
size_t page_size();

// The span of a large page. A window's range begins on a multiple of it, so
// a window that shows the file from a multiple of it puts each file offset
// at an address congruent to it modulo this span: a large block of the
// file's cached pages that the window covers whole can then be mapped with
// one entry, rather than page by page.
constexpr size_t WINDOW_ALIGNMENT = size_t{2} << 20;

// Reserves a range of `capacity` bytes (rounded up to whole pages) that
// begins on a multiple of WINDOW_ALIGNMENT, and guards it. False, with
// nothing held, when it cannot be had.
bool window_reserve(MapWindow* w, size_t capacity);

// Shows `length` bytes of the file from `start` (a page multiple, and
// length at most the capacity) in the window, in place of what it showed.
// False, with nothing shown, when the mapping fails.
bool window_show(MapWindow* w, FileHandle h, uint64_t start, size_t length);

// Shows nothing any more; the range stays reserved.
void window_hide(MapWindow* w);

// Whether a bus error struck the window since it was reserved.
bool window_faulted(const MapWindow& w);

// Releases the range and its guard; NO_WINDOW afterwards.
void window_release(MapWindow* w);

// Stores a 32-bit number, little-endian, at `p` with a single store
// instruction, whatever the alignment of `p`: a process ended at any moment
// leaves all four bytes old or all four new, never some of each. (An x86
// processor never performs part of one store; other processors may, when the
// four bytes straddle two pages and the second one faults.)
inline void store_u32_single(uint8_t* p, uint32_t v) {
    typedef uint32_t __attribute__((aligned(1), may_alias)) UnalignedU32;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    *reinterpret_cast<volatile UnalignedU32*>(p) = v;
}

// ---- Threads -------------------------------------------------------------------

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

// ---- Random source ---------------------------------------------------------

// Fills `buffer` from the system's random source. False when it gives
// nothing.
bool random_fill(void* buffer, size_t length);

// ---- Environment -------------------------------------------------------------

// The value of the environment variable `name` (case-sensitive), or null when
// it is not set.
const char* env_value(const char* name);

// ---- Console -----------------------------------------------------------------

// Formatted printing to standard output.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the text as it stands.
void console_write_text(const char* text);

// Writes `length` bytes of text as they stand.
void console_write_bytes(const char* text, size_t length);

// Writes the text as it stands to standard error.
void console_error_text(const char* text);

// The width of the terminal on standard output in columns; 0 when standard
// output is no terminal.
size_t console_columns();

// ---- Clock -------------------------------------------------------------------

// Nanoseconds on a clock that only moves forward, from an arbitrary start:
// for timing the steps of a run, never for dates.
uint64_t clock_now_ns();

#endif
