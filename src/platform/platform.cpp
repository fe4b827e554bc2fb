// POSIX implementation of the OS layer (see platform.h).
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "platform/text.h"

namespace {

// Longest OS-side name the layer builds.
constexpr size_t OS_NAME_MAX = 4096;

// Reason for the last failure, one per thread: an error recorded on a worker thread is not seen by
// platform_last_error on another thread. Successful calls do not reset it, so it means something
// only right after a call that reported failure.
thread_local int g_last_error = 0;

int sys_open(const char* path, int flags, unsigned mode) {
    return ::open(path, flags, static_cast<mode_t>(mode));
}
int sys_close(int fd) {
    return ::close(fd);
}
long sys_read(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}
long sys_pread(int fd, void* buffer, size_t count, uint64_t offset) {
    return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}
long sys_pwrite(int fd, const void* buffer, size_t count, uint64_t offset) {
    return ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
}
// Shared by sys_fstat and sys_stat, so a held descriptor and a name yield records that can be
// compared field by field. The modification time is folded into one number: 2 s and 5 ns become
// 2000000005.
void fill_info(const struct stat& st, FileInfo* info) {
    info->size = static_cast<uint64_t>(st.st_size);
    info->is_directory = S_ISDIR(st.st_mode);
    info->is_regular = S_ISREG(st.st_mode);
    info->device = static_cast<uint64_t>(st.st_dev);
    info->inode = static_cast<uint64_t>(st.st_ino);
    info->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                        static_cast<int64_t>(st.st_mtim.tv_nsec);
}
int sys_fstat(int fd, FileInfo* info) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    fill_info(st, info);
    return 0;
}
int sys_stat(const char* path, FileInfo* info) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return -1;
    fill_info(st, info);
    return 0;
}
int sys_fdatasync(int fd) {
    return ::fdatasync(fd);
}
int sys_unlink(const char* path) {
    return ::unlink(path);
}
// Asks for a write lock on byte 0 without waiting: when another holder has it the call fails at
// once with EAGAIN or EACCES. A write lock needs a descriptor open for writing.
int sys_lock_first_byte(int fd) {
    struct flock lock;
    // Zeroing matters beyond tidiness: the open-file-description commands require l_pid to be 0
    // and refuse the request otherwise.
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
#ifdef F_OFD_SETLK
    // An open-file-description lock is not dropped when some other descriptor
    // of the same file is closed in this process.
    return ::fcntl(fd, F_OFD_SETLK, &lock);
#else
    return ::fcntl(fd, F_SETLK, &lock);
#endif
}
// The directory stream travels as an untyped pointer, so callers of the table need no knowledge of
// DIR. A non-null result has to go back through sys_close_dir.
void* sys_open_dir(const char* path) {
    return ::opendir(path);
}
const char* sys_read_dir(void* dir) {
    // readdir leaves errno alone at the end and sets it on an error.
    struct dirent* e = ::readdir(static_cast<DIR*>(dir));
    return e ? e->d_name : nullptr;
}
int sys_close_dir(void* dir) {
    return ::closedir(static_cast<DIR*>(dir));
}
// malloc(0) may return null without having failed. Asking for one byte instead keeps null as the
// sign of failure, which mem_alloc relies on.
void* sys_alloc(size_t size) {
    return ::malloc(size ? size : 1);
}
void sys_release(void* block) {
    ::free(block);
}
// Loops because write may take only part of the text. Returns the full length or -1; after -1 some
// of the text may already be out, and the caller is not told how much.
long write_all(int fd, const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}
long sys_console_write(const char* text, size_t length) {
    return write_all(1, text, length);
}
long sys_error_write(const char* text, size_t length) {
    return write_all(2, text, length);
}
// Asks who holds byte 0 without taking the lock. The answer comes through `holder`: 0 for nobody,
// a process id when the system names one, -1 when it is held but no process is named.
int sys_query_lock(int fd, long* holder) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    // A read lock conflicts with write locks only: readers do not count.
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    // F_GETLK overwrites the request: l_type becomes F_UNLCK when nothing conflicts, otherwise the
    // fields describe a conflicting lock. An open-file-description lock, the kind
    // sys_lock_first_byte prefers, is reported with l_pid -1, hence the third answer.
    if (::fcntl(fd, F_GETLK, &lock) != 0)
        return -1;
    *holder = lock.l_type == F_UNLCK ? 0 : (lock.l_pid > 0 ? static_cast<long>(lock.l_pid) : -1);
    return 0;
}

// ---- Stores in place through mapped windows; the random source ----------

void* sys_reserve(size_t length) {
    void* p =
        ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
// Replaces what is mapped at `at`: with a descriptor, by a shared writable view of the file; with
// a negative one, by an untouchable reservation, ignoring `offset`. MAP_FIXED discards whatever
// was there, so the range must lie inside one obtained from sys_reserve.
int sys_map_at(void* at, size_t length, int fd, uint64_t offset) {
    void* p = fd < 0 ? ::mmap(at, length, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0)
                     : ::mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                              static_cast<off_t>(offset));
    return p == MAP_FAILED ? -1 : 0;
}
int sys_unmap(void* at, size_t length) {
    return ::munmap(at, length);
}
int sys_guard_bus_errors(bool on);  // with the windows below
// Starts writing dirty pages of the range without waiting for them to finish. It gives no promise
// that data is on the device; that still takes sys_fdatasync.
int sys_start_writeout(int fd, uint64_t offset, uint64_t length) {
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                             SYNC_FILE_RANGE_WRITE);
}
long sys_random_bytes(void* buffer, size_t length) {
    return ::getrandom(buffer, length, 0);
}
// Returns 0 or an error number directly, as the pthread calls do, and not -1 with errno.
// thread_start therefore records the result itself. The attributes can be destroyed at once, since
// the new thread does not depend on them.
int sys_thread_start(uint64_t* thread, void* (*fn)(void*), void* arg, size_t stack) {
    pthread_attr_t attr;
    int r = ::pthread_attr_init(&attr);
    if (r != 0)
        return r;
    r = ::pthread_attr_setstacksize(&attr, stack);
    pthread_t id;
    if (r == 0)
        r = ::pthread_create(&id, &attr, fn, arg);
    ::pthread_attr_destroy(&attr);
    if (r == 0)
        *thread = static_cast<uint64_t>(id);
    return r;
}
int sys_thread_join(uint64_t thread) {
    return ::pthread_join(static_cast<pthread_t>(thread), nullptr);
}
// Counts the processors this process may run on, which can be fewer than the machine has. When the
// affinity cannot be read, for instance because the machine's mask is larger than cpu_set_t, the
// number online is used.
long sys_cpu_count() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return ::sysconf(_SC_NPROCESSORS_ONLN);
}

// ---- Descriptors, signals and the terminal ----
int sys_fd_flags(int fd) {
    return ::fcntl(fd, F_GETFD);
}
int sys_dup_above(int fd, int minimum) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, minimum);
}
void to_sigset(SignalSet set, sigset_t* out) {
    sigemptyset(out);
    for (int sig = 1; sig <= 64; ++sig)
        if (set & signal_bit(sig))
            sigaddset(out, sig);
}
// The test is for exactly 1 because sigismember returns -1 for a number it does not accept, and
// that would otherwise count as a member.
SignalSet from_sigset(const sigset_t& set) {
    SignalSet out = 0;
    for (int sig = 1; sig <= 64; ++sig)
        if (sigismember(&set, sig) == 1)
            out |= signal_bit(sig);
    return out;
}
// `handler` matters only for SIGNAL_CATCH. `previous`, when given, receives the disposition that
// was replaced; any earlier handler is reported merely as SIGNAL_CATCH, so its address cannot be
// restored from it.
int sys_signal_action(int sig, SignalDisposition disposition, void (*handler)(int),
                      SignalSet blocked, SignalDisposition* previous) {
    struct sigaction action, old;
    // Leaves sa_flags at 0, so without SA_RESTART a blocking call interrupted by a caught signal
    // can fail with EINTR.
    memset(&action, 0, sizeof action);
    action.sa_handler = disposition == SIGNAL_IGNORE  ? SIG_IGN
                        : disposition == SIGNAL_CATCH ? handler
                                                      : SIG_DFL;
    to_sigset(blocked, &action.sa_mask);
    if (::sigaction(sig, &action, &old) != 0)
        return -1;
    if (previous != nullptr)
        *previous = old.sa_handler == SIG_IGN   ? SIGNAL_IGNORE
                    : old.sa_handler == SIG_DFL ? SIGNAL_DEFAULT
                                                : SIGNAL_CATCH;
    return 0;
}
// With `replace` false the set is added to what is already blocked; with true it becomes the whole
// mask. Lock-file code uses the first to enter a protected stretch and the second, with the saved
// set, to leave it.
int sys_mask_signals(SignalSet blocked, bool replace, SignalSet* previous) {
    sigset_t set, old;
    to_sigset(blocked, &set);
    if (::sigprocmask(replace ? SIG_SETMASK : SIG_BLOCK, &set, &old) != 0)
        return -1;
    if (previous != nullptr)
        *previous = from_sigset(old);
    return 0;
}
int sys_raise_signal(int sig) {
    return ::raise(sig);
}
// Standard output has to be a terminal; otherwise the answer is -1. A terminal that does not know
// its width reports 0, and console_columns turns both into 0.
int sys_terminal_columns() {
    struct winsize size;
    if (::isatty(1) && ::ioctl(1, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return -1;
}
long sys_page_size() {
    return ::sysconf(_SC_PAGESIZE);
}

const char* sys_get_env(const char* name) {
    return ::getenv(name);
}

// ---- The clock ----
uint64_t sys_monotonic_ns() {
    struct timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Initialised by position: the entries must stand in the order in which PlatformCalls declares its
// members. Swapping two entries with the same signature would compile and call the wrong function.
const PlatformCalls DEFAULT_CALLS = {
    sys_open,
    sys_close,
    sys_read,
    sys_pread,
    sys_pwrite,
    sys_fstat,
    sys_stat,
    sys_fdatasync,
    sys_unlink,
    sys_lock_first_byte,
    sys_open_dir,
    sys_read_dir,
    sys_close_dir,
    sys_alloc,
    sys_release,
    sys_console_write,
    // stores in place, random source, threads
    sys_reserve,
    sys_map_at,
    sys_unmap,
    sys_guard_bus_errors,
    sys_start_writeout,
    sys_random_bytes,
    sys_thread_start,
    sys_thread_join,
    sys_cpu_count,
    // standard error, the base lock asked about
    sys_error_write,
    sys_query_lock,
    // descriptors, signals and the terminal
    sys_fd_flags,
    sys_dup_above,
    sys_signal_action,
    sys_mask_signals,
    sys_raise_signal,
    sys_terminal_columns,
    sys_page_size,
    sys_get_env,
    // clock
    sys_monotonic_ns,
};

// Records a failure found by this layer itself, in both places a caller may look. Returns -1 so
// that a function with an int result can fail in one statement.
int fail_with(int error) {
    g_last_error = error;
    errno = error;
    return -1;
}

// Program-side name to OS name: every backslash becomes "/".
bool to_os_name(const char* name, char* out, size_t size) {
    // The whole length is checked before copying, so a name is never cut short into the name of
    // another file. With a 4096-byte buffer the longest accepted name has 4095 characters.
    size_t length = strlen(name);
    if (length >= size) {
        fail_with(ENAMETOOLONG);
        return false;
    }
    // Runs up to and including `length` so that the terminator is copied too.
    for (size_t i = 0; i <= length; ++i)
        out[i] = name[i] == '\\' ? '/' : name[i];
    return true;
}

// Opens an OS-side name, retrying on EINTR, and never leaves the file on
// descriptor 0, 1 or 2: a write meant for standard output must not land in
// a message base. Returns the descriptor, or -1 (reason recorded).
int open_above_std(const char* os_name, int flags, unsigned mode) {
    int fd;
    do {
        fd = platform_calls.open(os_name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        g_last_error = errno;
        return -1;
    }
    if (fd > 2)
        return fd;
    // The descriptor landed on 0, 1 or 2, so a duplicate numbered 3 or higher takes its place and
    // the low one is closed. If descriptor 1 was closed, for example, open returns 1 and the
    // duplicate becomes 3 when that is free.
    int high = platform_calls.dup_above(fd, 3);
    // Saved before close, which may overwrite errno; a failed duplication would otherwise be
    // reported with the wrong reason.
    int error = errno;
    platform_calls.close(fd);
    if (high < 0)
        return fail_with(error);
    return high;
}

// Opens an OS-side name; refuses anything but a regular file.
FileHandle open_os_name(const char* os_name, FileMode mode) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no partner, so the check below gets
    // the chance to refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
    // Neither changes reads or writes of a regular file.
    int flags = (mode == FILE_READ_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open_above_std(os_name, flags, 0);
    if (fd < 0)
        return NO_FILE;
    FileInfo info;
    // The type is checked on the open descriptor rather than on the name, so the object examined
    // is the very one handed out even if the name is pointed elsewhere meanwhile.
    if (platform_calls.fstat(fd, &info) != 0) {
        int error = errno;
        platform_calls.close(fd);
        fail_with(error);
        return NO_FILE;
    }
    if (!info.is_regular) {
        platform_calls.close(fd);
        fail_with(info.is_directory ? EISDIR : EINVAL);
        return NO_FILE;
    }
    return FileHandle{fd};
}

// Splits an OS-side path into the directory to list ("." when it names none,
// "/" for the root) and, through `last`, its last component.
bool os_directory_of(const char* os_path, char* dir, size_t size, const char** last) {
    // For "a/b/c.txt" the directory is "a/b" and the last component "c.txt"; for "/c.txt" it is
    // "/" and "c.txt". `last` points into `os_path`, so it stays valid only as long as that
    // buffer, and it is empty when the path ends in a slash.
    const char* slash = strrchr(os_path, '/');
    if (last != nullptr)
        *last = slash ? slash + 1 : os_path;
    if (slash == nullptr)
        return text_copy(dir, size, ".");
    if (slash == os_path)
        return text_copy(dir, size, "/");
    size_t n = static_cast<size_t>(slash - os_path);
    if (n >= size) {
        fail_with(ENAMETOOLONG);
        return false;
    }
    memcpy(dir, os_path, n);
    dir[n] = '\0';
    return true;
}

}  // namespace

// The table through which the layer makes its system calls. It is writable, so single entries can
// be exchanged; platform_restore_defaults puts the whole set back.
PlatformCalls platform_calls = DEFAULT_CALLS;

void platform_restore_defaults() {
    platform_calls = DEFAULT_CALLS;
}

void platform_init() {
    // Descriptors 0 to 2 that the caller left closed get /dev/null, lowest
    // first, so each open lands on the one being filled. Should /dev/null be
    // missing, open_above_std still keeps every file above them.
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD fails with EBADF exactly when the descriptor is not open. Any other outcome
        // leaves it as the caller set it up.
        if (platform_calls.fd_flags(fd) >= 0 || errno != EBADF)
            continue;
        int null_fd = platform_calls.open("/dev/null", O_RDWR | O_NOCTTY, 0);
        if (null_fd >= 0 && null_fd != fd)
            platform_calls.close(null_fd);
    }
    // Output to a closed pipe must not end a run half way through an area.
    platform_calls.signal_action(SIGPIPE, SIGNAL_IGNORE, nullptr, 0, nullptr);
}

int platform_last_error() {
    return g_last_error;
}

const char* error_text(int error) {
    return ::strerror(error);
}

// ---- Files ---------------------------------------------------------------

FileHandle file_open(const char* name, FileMode mode) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return NO_FILE;
    return open_os_name(os_name, mode);
}

namespace {

// The one entry of the directory of `os_name` whose name equals the last
// component of `os_name` in ASCII letters without regard to case, as a full
// OS-side name in `found` (OS_NAME_MAX bytes). False, with ENOENT, when there
// is none or more than one: whatever goes wrong, the reason is that no file
// of that name was found.
bool find_any_case(const char* os_name, char* found) {
    const char* base = nullptr;
    char dir[OS_NAME_MAX];
    if (!os_directory_of(os_name, dir, sizeof dir, &base) || *base == '\0') {
        fail_with(ENOENT);
        return false;
    }
    void* listing = platform_calls.open_dir(dir);
    if (listing == nullptr) {
        fail_with(ENOENT);
        return false;
    }
    int matches = 0;
    for (;;) {
        // read_dir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because the end of the listing does not touch it.
        errno = 0;
        const char* entry = platform_calls.read_dir(listing);
        if (entry == nullptr) {
            if (errno != 0)
                matches = 0;  // an incomplete listing proves nothing
            break;
        }
        if (!text_equal_nocase(entry, base))
            continue;
        // A second match settles the answer, so the rest of the listing is not read. `found` then
        // still holds the first name, which is why it may be used only after a true result.
        if (++matches > 1)
            break;
        // The prefix is everything up to the last component, slash included: in "areas/GEN.DAT" it
        // is 6 bytes. It is kept as written, so the directory part must match the real names
        // exactly; case is ignored in the last component alone.
        size_t prefix = static_cast<size_t>(base - os_name);
        if (prefix + strlen(entry) >= OS_NAME_MAX) {
            matches = 2;  // cannot name it; treat as ambiguous
            break;
        }
        memcpy(found, os_name, prefix);
        strcpy(found + prefix, entry);
    }
    platform_calls.close_dir(listing);
    if (matches != 1) {
        fail_with(ENOENT);
        return false;
    }
    return true;
}

}  // namespace

FileHandle file_open_any_case(const char* name, FileMode mode) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return NO_FILE;
    FileHandle h = open_os_name(os_name, mode);
    // Only ENOENT leads to the search. A file that exists under the exact name but cannot be
    // opened, for lack of permission say, is reported as such and not replaced by a similarly
    // named one.
    if (file_is_open(h) || g_last_error != ENOENT)
        return h;
    // No entry of exactly that name: the one entry whose name equals it
    // without regard to ASCII case.
    char found[OS_NAME_MAX];
    if (!find_any_case(os_name, found))
        return NO_FILE;
    return open_os_name(found, mode);
}

// Tells whether the name still leads to the file held open. Another program may have renamed or
// replaced it since the open; reads and stores through the handle would then go to a file nobody
// finds by that name.
bool file_still_named(FileHandle h, const char* name) {
    FileInfo held;
    if (platform_calls.fstat(h.fd, &held) != 0) {
        g_last_error = errno;
        return false;
    }
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return false;
    FileInfo named;
    if (platform_calls.stat(os_name, &named) != 0) {
        g_last_error = errno;
        char found[OS_NAME_MAX];
        // Repeats the search of file_open_any_case, so that a file opened under a differently
        // cased name is not taken for a vanished one. find_any_case records its own reason.
        if (g_last_error != ENOENT || !find_any_case(os_name, found))
            return false;
        if (platform_calls.stat(found, &named) != 0) {
            g_last_error = errno;
            return false;
        }
    }
    // An inode number is unique only within its device, so both must agree. A mismatch is recorded
    // as ESTALE, which sets a replaced file apart from a missing one.
    if (named.device != held.device || named.inode != held.inode) {
        fail_with(ESTALE);
        return false;
    }
    return true;
}

bool file_exists_any_case(const char* name) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return false;
    FileInfo info;
    if (platform_calls.stat(os_name, &info) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    char found[OS_NAME_MAX];
    return find_any_case(os_name, found);
}

bool file_size(FileHandle h, uint64_t* size) {
    FileInfo info;
    if (!file_info(h, &info))
        return false;
    *size = info.size;
    return true;
}

bool file_info(FileHandle h, FileInfo* info) {
    if (platform_calls.fstat(h.fd, info) != 0) {
        g_last_error = errno;
        return false;
    }
    return true;
}

bool file_info_by_name(const char* name, FileInfo* info) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return false;
    if (platform_calls.stat(os_name, info) != 0) {
        g_last_error = errno;
        return false;
    }
    return true;
}

// Equal stamps mean the same file with the same length and modification time. A rewrite that keeps
// the length and falls within the file system's time granularity is not noticed.
bool same_file_stamp(const FileInfo& a, const FileInfo& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

// Reads until the request is filled, so a result below `count` means the end of the file was
// reached, and 0 that the offset was at or past it. After an error the result is -1 even if some
// bytes were already placed in the buffer. The handle's own position is neither used nor moved.
long file_read_at(FileHandle h, void* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        long n = platform_calls.pread(h.fd, p + done, count - done, offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            g_last_error = errno;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// Same rules as file_read_at, but it reads from the handle's current position and advances it, so
// the order of calls matters.
long file_read(FileHandle h, void* buffer, size_t count) {
    size_t done = 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        long n = platform_calls.read(h.fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            g_last_error = errno;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

bool file_write_at(FileHandle h, const void* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        long n = platform_calls.pwrite(h.fd, p + done, count - done, offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            g_last_error = errno;
            return false;
        }
        // A write that takes nothing and reports no error would repeat for ever; it is turned into
        // EIO.
        if (n == 0) {
            fail_with(EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool file_flush(FileHandle h) {
    int r;
    do {
        r = platform_calls.fdatasync(h.fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        g_last_error = errno;
    return r == 0;
}

// Only an early start for the writing, so a failure is recorded and not returned. The outcome that
// counts is that of file_flush.
void file_start_writeout(FileHandle h, uint64_t offset, uint64_t length) {
    if (platform_calls.start_writeout(h.fd, offset, length) != 0)
        g_last_error = errno;
}

// Does not wait: when another program holds the base it returns false, with EAGAIN or EACCES as
// the reason, and the caller decides whether to try again. The lock goes when the file is closed.
bool file_lock_base(FileHandle h) {
    int r;
    do {
        r = platform_calls.lock_first_byte(h.fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        g_last_error = errno;
    return r == 0;
}

bool file_query_base_lock(FileHandle h, long* holder) {
    int r;
    do {
        r = platform_calls.query_first_byte_lock(h.fd, holder);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        g_last_error = errno;
    return r == 0;
}

// Sets the descriptor to -1, so closing the same handle twice is harmless. Copies of the handle
// are not updated and must not be used afterwards, because the system may give their number to
// another file.
void file_close(FileHandle* h) {
    if (h->fd >= 0)
        platform_calls.close(h->fd);
    h->fd = -1;
}

bool file_identity(FileHandle h, uint64_t* device, uint64_t* inode) {
    FileInfo info;
    if (platform_calls.fstat(h.fd, &info) != 0) {
        g_last_error = errno;
        return false;
    }
    *device = info.device;
    *inode = info.inode;
    return true;
}

bool file_delete(const char* name) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return false;
    if (platform_calls.unlink(os_name) != 0) {
        g_last_error = errno;
        return false;
    }
    return true;
}

// ---- Lock file -------------------------------------------------------------

namespace {

// Signals that would end the run by default and leave the lock file behind. LOCK_SIGNAL_COUNT must
// match this list, and the entries of g_lock_caught go by its positions.
const int LOCK_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int LOCK_SIGNAL_COUNT = 4;

SignalSet lock_signal_set() {
    SignalSet set = 0;
    for (int sig : LOCK_SIGNALS)
        set |= signal_bit(sig);
    return set;
}

// State shared with on_fatal_signal. It lives in static storage because a handler may not
// allocate; the name, device and inode must be complete before g_lock_held becomes 1, and must not
// change while it is 1.
char g_lock_name[OS_NAME_MAX];
int g_lock_fd = -1;
uint64_t g_lock_dev;
uint64_t g_lock_ino;
volatile sig_atomic_t g_lock_held = 0;
// Which of LOCK_SIGNALS this layer caught (the others were ignored at start
// and stay so).
bool g_lock_caught[LOCK_SIGNAL_COUNT];

// Removes the lock file, but only while the name still refers to the file
// this run created (another program may have replaced it meanwhile).
// Async-signal-safe.
void remove_lock_file() {
    FileInfo info;
    if (platform_calls.stat(g_lock_name, &info) == 0 && info.device == g_lock_dev &&
        info.inode == g_lock_ino)
        platform_calls.unlink(g_lock_name);
}

// Runs with all four lock signals blocked (sa_mask), so a second one cannot
// end the process before the file is gone; it waits, and after the raise
// below the process ends by the first signal.
void on_fatal_signal(int sig) {
    if (g_lock_held) {
        g_lock_held = 0;
        remove_lock_file();
    }
    platform_calls.signal_action(sig, SIGNAL_DEFAULT, nullptr, 0, nullptr);
    platform_calls.raise_signal(sig);
}

// Takes the record lock on byte 0 of the new lock file. EAGAIN or EACCES
// means another process holds it.
int lock_new_file(int fd) {
    int r;
    do {
        r = platform_calls.lock_first_byte(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

}  // namespace

LockFileResult lock_file_create(const char* name) {
    // One lock file at a time. The check stands before the name is converted, because that writes
    // into g_lock_name, which the signal handler would use to remove the file held now.
    if (g_lock_held) {
        fail_with(EBUSY);
        return LOCK_FILE_FAILED;
    }
    if (!to_os_name(name, g_lock_name, sizeof g_lock_name))
        return LOCK_FILE_FAILED;

    // From the creation until the handlers are in place no handled signal
    // may end the process, or the new file would stay behind.
    SignalSet old_mask = 0;
    platform_calls.mask_signals(lock_signal_set(), false, &old_mask);

    LockFileResult result = LOCK_FILE_HELD;
    // O_EXCL makes the test for an existing file and the creation one step, so of two programs
    // starting together only one succeeds and the other gets EEXIST.
    int fd = open_above_std(g_lock_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    FileInfo info;
    if (fd < 0) {
        result = g_last_error == EEXIST ? LOCK_FILE_EXISTS : LOCK_FILE_FAILED;
    } else if (platform_calls.fstat(fd, &info) != 0) {
        g_last_error = errno;
        // Removed directly by name: without the file's device and inode remove_lock_file has
        // nothing to compare with.
        platform_calls.unlink(g_lock_name);
        platform_calls.close(fd);
        result = LOCK_FILE_FAILED;
    } else if (int error = lock_new_file(fd)) {
        g_last_error = error;
        if (error == EAGAIN || error == EACCES) {
            // Opened and locked by another program in the moment since the
            // creation: its file now.
            result = LOCK_FILE_EXISTS;
        } else {
            // The identity has to be set first, since remove_lock_file compares the name's file
            // with these two values before unlinking it.
            g_lock_dev = info.device;
            g_lock_ino = info.inode;
            remove_lock_file();
            result = LOCK_FILE_FAILED;
        }
        platform_calls.close(fd);
    } else {
        g_lock_dev = info.device;
        g_lock_ino = info.inode;
        g_lock_fd = fd;
        g_lock_held = 1;
        for (int i = 0; i < LOCK_SIGNAL_COUNT; ++i) {
            // A signal ignored at start (nohup, trap '' HUP) stays ignored.
            SignalDisposition before = SIGNAL_DEFAULT;
            // The earlier disposition is learned only by installing the handler, so an ignored
            // signal is caught for a moment and then set back to ignored. The signals are blocked
            // throughout, so the handler cannot run in between.
            platform_calls.signal_action(LOCK_SIGNALS[i], SIGNAL_CATCH, on_fatal_signal,
                                         lock_signal_set(), &before);
            g_lock_caught[i] = before != SIGNAL_IGNORE;
            if (!g_lock_caught[i])
                platform_calls.signal_action(LOCK_SIGNALS[i], SIGNAL_IGNORE, nullptr, 0, nullptr);
        }
    }
    // A signal that arrived during the creation has been waiting and is delivered here. If the
    // lock is held, the handler then finds complete state and removes the file before the process
    // ends.
    platform_calls.mask_signals(old_mask, true, nullptr);
    return result;
}

void lock_file_release() {
    if (!g_lock_held)
        return;
    SignalSet old_mask = 0;
    // Keeps the handler from running between the removal and the clearing of g_lock_held, when the
    // state is only half taken down.
    platform_calls.mask_signals(lock_signal_set(), false, &old_mask);
    // The name goes while the record lock is still held. Closing first would leave a moment in
    // which another program could open and lock a file that is about to be unlinked.
    remove_lock_file();
    platform_calls.close(g_lock_fd);
    g_lock_fd = -1;
    g_lock_held = 0;
    for (int i = 0; i < LOCK_SIGNAL_COUNT; ++i)
        if (g_lock_caught[i])
            platform_calls.signal_action(LOCK_SIGNALS[i], SIGNAL_DEFAULT, nullptr, 0, nullptr);
    platform_calls.mask_signals(old_mask, true, nullptr);
}

// ---- Directory search -----------------------------------------------------

struct DirSearch {
    char** names;
    bool* is_dir;
    size_t count;
    size_t next;
};

namespace {

// Whole-name match of a directory entry against one path component: ASCII
// letters without regard to case, "*" any run, "?" any one character.
bool name_matches(const char* name, const char* pattern) {
    // `star` is the latest "*" and `resume` the place in the name where its run currently ends. On
    // a mismatch the run grows by one character and matching restarts after the star. For "abcbd"
    // against "*bd" the run grows over "a", tries "b" and fails at "c", grows to "abc", and then
    // "bd" fits. Going back to the latest star is enough, because an earlier one could gain
    // nothing by a longer run.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' ||
                   (*pattern && fold_ascii(static_cast<unsigned char>(*pattern)) ==
                                    fold_ascii(static_cast<unsigned char>(*name)))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up; what remains of the pattern may only be stars, which match an empty
    // run. "*.*" therefore does not match "README", because its dot finds no partner.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

int compare_names(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// Accepts a search that is only partly built: the record starts zeroed and `count` grows only once
// a name is stored, so what is freed here was really allocated or is null.
void free_search(DirSearch* s) {
    if (s == nullptr)
        return;
    for (size_t i = 0; i < s->count; ++i)
        mem_free(s->names[i]);
    mem_free(s->names);
    mem_free(s->is_dir);
    mem_free(s);
}

}  // namespace

bool dir_search_directory(const char* pattern, char* out, size_t size) {
    char os_pattern[OS_NAME_MAX];
    if (!to_os_name(pattern, os_pattern, sizeof os_pattern))
        return false;
    return os_directory_of(os_pattern, out, size, nullptr);
}

DirSearchResult dir_search_first(const char* pattern, DirSearch** search, DirEntry* entry) {
    *search = nullptr;
    char os_pattern[OS_NAME_MAX];
    char dir[OS_NAME_MAX];
    const char* component = nullptr;
    if (!to_os_name(pattern, os_pattern, sizeof os_pattern) ||
        !os_directory_of(os_pattern, dir, sizeof dir, &component))
        return DIR_SEARCH_FAILED;

    void* listing = platform_calls.open_dir(dir);
    if (listing == nullptr) {
        g_last_error = errno;
        // A directory that does not exist counts as a search without matches, not as a failure.
        return errno == ENOENT ? DIR_SEARCH_NONE : DIR_SEARCH_FAILED;
    }
    // The listing is read to its end before the first entry is returned. Files created or deleted
    // while the caller walks the results therefore do not disturb the walk.
    DirSearch* s = static_cast<DirSearch*>(mem_alloc_zeroed(1, sizeof(DirSearch)));
    size_t capacity = 0;
    bool ok = s != nullptr;
    while (ok) {
        errno = 0;
        const char* name = platform_calls.read_dir(listing);
        if (name == nullptr) {
            if (errno != 0) {
                g_last_error = errno;
                ok = false;
            }
            break;
        }
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (!name_matches(name, component))
            continue;
        // Room grows from 16 to 32 to 64 names and so on. The new array is filled before the old
        // one is freed, so if the allocation fails the old array is intact for free_search.
        if (s->count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            char** names = static_cast<char**>(mem_alloc_zeroed(grown, sizeof(char*)));
            if (names == nullptr) {
                ok = false;
                break;
            }
            if (s->count)
                memcpy(names, s->names, s->count * sizeof(char*));
            mem_free(s->names);
            s->names = names;
            capacity = grown;
        }
        size_t length = strlen(name);
        // The entry's name belongs to the directory stream and may be overwritten by the next
        // read, hence the copy.
        char* copy = static_cast<char*>(mem_alloc(length + 1));
        if (copy == nullptr) {
            ok = false;
            break;
        }
        memcpy(copy, name, length + 1);
        s->names[s->count++] = copy;
    }
    platform_calls.close_dir(listing);
    if (ok && s->count > 0) {
        // Allocated once the number of matches is known. Zeroed, so an entry whose full path is
        // too long to examine, or whose stat fails, counts as not a directory.
        s->is_dir = static_cast<bool*>(mem_alloc_zeroed(s->count, sizeof(bool)));
        ok = s->is_dir != nullptr;
    }
    if (!ok || s->count == 0) {
        free_search(s);
        return ok ? DIR_SEARCH_NONE : DIR_SEARCH_FAILED;
    }
    // Sorted by byte value, so the order does not depend on how the file system lists its entries.
    // This must come before the flags are filled in, as they go by position.
    qsort(s->names, s->count, sizeof(char*), compare_names);
    size_t dir_length = strlen(dir);
    for (size_t i = 0; i < s->count; ++i) {
        char full[OS_NAME_MAX];
        if (dir_length + 1 + strlen(s->names[i]) >= sizeof full)
            continue;
        memcpy(full, dir, dir_length);
        full[dir_length] = '/';
        strcpy(full + dir_length + 1, s->names[i]);
        FileInfo info;
        s->is_dir[i] = platform_calls.stat(full, &info) == 0 && info.is_directory;
    }
    s->next = 0;
    // Cannot fail here, since at least one name was found. The entry's name points into the
    // search, so it is valid until dir_search_close.
    dir_search_next(s, entry);
    *search = s;
    return DIR_SEARCH_FOUND;
}

bool dir_search_next(DirSearch* search, DirEntry* entry) {
    if (search->next >= search->count)
        return false;
    entry->name = search->names[search->next];
    entry->is_directory = search->is_dir[search->next];
    ++search->next;
    return true;
}

void dir_search_close(DirSearch* search) {
    free_search(search);
}

// ---- Mapped windows --------------------------------------------------------

namespace {

// The ranges of the windows that are reserved now, for the bus-error
// handler. A window takes a free record when it is reserved and gives it
// back when it is released; the handler only reads them.
constexpr int GUARDED_MAX = 8;
// Read by the bus-error handler. `faulted` stays set when the window moves or is hidden and is
// cleared only when the record is taken again, so one lost store marks the window until its
// release.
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
// handler returns, lands there. Outside every window, the default action is
// put back, so the access made again ends the process as it would have.
// Async-signal-safe.
void on_bus_error(int sig, siginfo_t* info, void*) {
    uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardedRange& r : g_guarded) {
        if (r.end == 0 || at < r.begin || at >= r.end)
            continue;
        // Clears the low bits to reach the start of the page, which needs a page size that is a
        // power of two: with 4096, address 0x12345 gives 0x12000. g_page_size is already set,
        // because window_reserve calls page_size before the handler is installed.
        uintptr_t page = at & ~(static_cast<uintptr_t>(g_page_size) - 1);
        void* p = ::mmap(reinterpret_cast<void*>(page), g_page_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            // Stores into the substituted page never reach the file. This flag, read through
            // window_faulted, is what tells the program that they were lost.
            r.faulted = 1;
            return;
        }
        break;
    }
    platform_calls.signal_action(sig, SIGNAL_DEFAULT, nullptr, 0, nullptr);
}

int sys_guard_bus_errors(bool on) {
    if (!on)
        return ::sigaction(SIGBUS, &g_saved_bus_action, nullptr);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    // SA_SIGINFO selects the three-argument handler; without it the faulting address would not be
    // delivered.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_saved_bus_action);
}

}  // namespace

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
        g_last_error = errno;
        return false;
    }
    if (g_guard_users == 0 && platform_calls.guard_bus_errors(true) != 0) {
        g_last_error = errno;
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
    // mmap takes only offsets that are multiples of the page size. The length need not be one: it
    // is rounded up for the mapping, which still fits since the capacity is itself a whole number
    // of pages.
    if (w->base == nullptr || start % page != 0 || length == 0 || length > w->capacity) {
        fail_with(EINVAL);
        return false;
    }
    size_t mapped = (length + page - 1) / page * page;
    // The mapping may reach past the end of the file without an error here. Touching a page that
    // lies wholly beyond the end raises the bus error that the guard handles.
    if (platform_calls.map_at(w->base, mapped, h.fd, start) != 0) {
        g_last_error = errno;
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
        g_last_error = errno;
    w->start = 0;
    w->length = 0;
}

bool window_faulted(const MapWindow& w) {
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

// ---- Threads -------------------------------------------------------------------

namespace {

// Enough for the work the program hands to threads (no deep recursion, no
// large buffers on the stack); small, so that threads need little address
// space.
constexpr size_t THREAD_STACK = 256 * 1024;

// Carries the function and its argument to the new thread, whose entry point takes a single
// pointer. It is allocated so that it outlives thread_start, which may return before the thread
// has read it.
struct ThreadStart {
    void (*run)(void*);
    void* arg;
};

void* thread_main(void* start) {
    ThreadStart* s = static_cast<ThreadStart*>(start);
    s->run(s->arg);
    // Once the thread has started, the block belongs to it and is freed here; thread_start frees
    // it only when the start failed.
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
        g_last_error = r;
        mem_free(s);
        return false;
    }
    // Set only after a successful start, so thread_join does nothing for a thread that never ran.
    // `arg` itself is passed on uncopied and must stay valid while the thread uses it.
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
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// ---- Random source ---------------------------------------------------------

bool random_fill(void* buffer, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        // The source may deliver fewer bytes than asked for, so the request continues where the
        // last one stopped. After a failure the buffer may be partly filled and must not be used.
        long n = platform_calls.random_bytes(p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            g_last_error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- Memory ------------------------------------------------------------------

void* mem_alloc(size_t size) {
    void* block = platform_calls.alloc(size);
    if (block == nullptr)
        g_last_error = ENOMEM;
    return block;
}

void* mem_alloc_zeroed(size_t count, size_t size) {
    // Refuses a product that would wrap. With a 64-bit size_t, 2^61 elements of 16 bytes would
    // come out as 0 bytes, and a tiny block would be returned for a huge array.
    if (size != 0 && count > SIZE_MAX / size) {
        g_last_error = ENOMEM;
        return nullptr;
    }
    void* block = mem_alloc(count * size);
    if (block != nullptr)
        memset(block, 0, count * size);
    return block;
}

void mem_free(void* block) {
    if (block != nullptr)
        platform_calls.release(block);
}

// ---- Environment -------------------------------------------------------------

const char* env_value(const char* name) {
    return platform_calls.get_env(name);
}

// ---- Console -----------------------------------------------------------------

namespace {

// A console write that fails (a full disk, a closed pipe, a closed standard
// output) is recorded and otherwise passed over: the run goes on.
void console_write(const char* text, size_t length) {
    if (platform_calls.console_write(text, length) < 0)
        g_last_error = errno;
}

}  // namespace

void console_print(const char* format, ...) {
    char local[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    // A formatting error prints nothing at all.
    if (n < 0)
        return;
    // `n` does not count the terminator, so 1023 characters still fit in `local`; at 1024 the text
    // there has been cut and is formatted again in a block of the exact size.
    if (static_cast<size_t>(n) < sizeof local) {
        console_write(local, static_cast<size_t>(n));
        return;
    }
    char* big = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
    if (big == nullptr)
        return;
    // The first vsnprintf used up the argument list, so it has to be started afresh for the
    // second.
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    console_write(big, static_cast<size_t>(n));
    mem_free(big);
}

void console_write_text(const char* text) {
    console_write(text, strlen(text));
}

// Calls the table directly instead of console_write, so a failure is not recorded and
// platform_last_error keeps its earlier value.
void console_write_bytes(const char* text, size_t length) {
    platform_calls.console_write(text, length);
}

// Failure is ignored and not recorded, so reporting an error does not replace the reason of the
// error being reported.
void console_error_text(const char* text) {
    platform_calls.error_write(text, strlen(text));
}

size_t console_columns() {
    int columns = platform_calls.terminal_columns();
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

// ---- Clock -------------------------------------------------------------------

uint64_t clock_now_ns() {
    return platform_calls.monotonic_ns();
}
