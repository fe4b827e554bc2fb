// POSIX implementation of the OS layer (see platform.h).
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/text.h"

namespace {

// Longest OS-side name the layer builds.
constexpr size_t OS_NAME_MAX = 4096;

int g_last_error = 0;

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
void fill_info(const struct stat& st, FileInfo* info) {
    info->size = static_cast<uint64_t>(st.st_size);
    info->is_directory = S_ISDIR(st.st_mode);
    info->is_regular = S_ISREG(st.st_mode);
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
int sys_lock_first_byte(int fd) {
    struct flock lock;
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
void* sys_open_dir(const char* path) {
    return ::opendir(path);
}
const char* sys_read_dir(void* dir) {
    struct dirent* e = ::readdir(static_cast<DIR*>(dir));
    return e ? e->d_name : nullptr;
}
int sys_close_dir(void* dir) {
    return ::closedir(static_cast<DIR*>(dir));
}
void* sys_alloc(size_t size) {
    return ::malloc(size ? size : 1);
}
void sys_release(void* block) {
    ::free(block);
}
long sys_console_write(const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(1, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

const PlatformCalls DEFAULT_CALLS = {
    sys_open,      sys_close,     sys_read,    sys_pread,           sys_pwrite,   sys_fstat,
    sys_stat,      sys_fdatasync, sys_unlink,  sys_lock_first_byte, sys_open_dir, sys_read_dir,
    sys_close_dir, sys_alloc,     sys_release, sys_console_write,
};

int fail_with(int error) {
    g_last_error = error;
    errno = error;
    return -1;
}

// Program-side name to OS name: every backslash becomes "/".
bool to_os_name(const char* name, char* out, size_t size) {
    size_t length = strlen(name);
    if (length >= size) {
        fail_with(ENAMETOOLONG);
        return false;
    }
    for (size_t i = 0; i <= length; ++i)
        out[i] = name[i] == '\\' ? '/' : name[i];
    return true;
}

// Opens an OS-side name; refuses anything but a regular file.
FileHandle open_os_name(const char* os_name, FileMode mode) {
    int flags = (mode == FILE_READ_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd;
    do {
        fd = platform_calls.open(os_name, flags, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        g_last_error = errno;
        return NO_FILE;
    }
    FileInfo info;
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

}  // namespace

PlatformCalls platform_calls = DEFAULT_CALLS;

void platform_restore_defaults() {
    platform_calls = DEFAULT_CALLS;
}

void platform_init() {
    // Output to a closed pipe must not end a run half way through an area.
    ::signal(SIGPIPE, SIG_IGN);
}

int platform_last_error() {
    return g_last_error;
}

// ---- Files ---------------------------------------------------------------

FileHandle file_open(const char* name, FileMode mode) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return NO_FILE;
    return open_os_name(os_name, mode);
}

FileHandle file_open_any_case(const char* name, FileMode mode) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return NO_FILE;
    FileHandle h = open_os_name(os_name, mode);
    if (file_is_open(h) || g_last_error != ENOENT)
        return h;

    // No entry of exactly that name: look for the one entry whose name equals
    // it without regard to ASCII case.
    char* slash = strrchr(os_name, '/');
    const char* base = slash ? slash + 1 : os_name;
    char dir[OS_NAME_MAX];
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else if (slash == os_name) {
        strcpy(dir, "/");
    } else {
        size_t n = static_cast<size_t>(slash - os_name);
        memcpy(dir, os_name, n);
        dir[n] = '\0';
    }
    if (*base == '\0')
        return NO_FILE;
    void* listing = platform_calls.open_dir(dir);
    if (listing == nullptr) {
        fail_with(ENOENT);
        return NO_FILE;
    }
    char found[OS_NAME_MAX];
    int matches = 0;
    while (const char* entry = platform_calls.read_dir(listing)) {
        if (!text_equal_nocase(entry, base))
            continue;
        if (++matches > 1)
            break;
        size_t prefix = static_cast<size_t>(base - os_name);
        if (prefix + strlen(entry) >= sizeof found) {
            matches = 2;  // cannot name it; treat as ambiguous
            break;
        }
        memcpy(found, os_name, prefix);
        strcpy(found + prefix, entry);
    }
    platform_calls.close_dir(listing);
    if (matches != 1) {
        fail_with(ENOENT);
        return NO_FILE;
    }
    return open_os_name(found, mode);
}

bool file_size(FileHandle h, uint64_t* size) {
    FileInfo info;
    if (platform_calls.fstat(h.fd, &info) != 0) {
        g_last_error = errno;
        return false;
    }
    *size = info.size;
    return true;
}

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

bool file_lock_base(FileHandle h) {
    int r;
    do {
        r = platform_calls.lock_first_byte(h.fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        g_last_error = errno;
    return r == 0;
}

void file_close(FileHandle* h) {
    if (h->fd >= 0)
        platform_calls.close(h->fd);
    h->fd = -1;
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

const int LOCK_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

char g_lock_name[OS_NAME_MAX];
int g_lock_fd = -1;
dev_t g_lock_dev;
ino_t g_lock_ino;
volatile sig_atomic_t g_lock_held = 0;
struct sigaction g_saved_actions[4];

// Removes the lock file, but only while the name still refers to the file
// this run created (another program may have replaced it meanwhile).
// Async-signal-safe.
void remove_lock_file() {
    struct stat st;
    if (::stat(g_lock_name, &st) == 0 && st.st_dev == g_lock_dev && st.st_ino == g_lock_ino)
        ::unlink(g_lock_name);
}

void on_fatal_signal(int sig) {
    if (g_lock_held) {
        g_lock_held = 0;
        remove_lock_file();
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

bool lock_file_create(const char* name) {
    if (g_lock_held)
        return false;
    if (!to_os_name(name, g_lock_name, sizeof g_lock_name))
        return false;

    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : LOCK_SIGNALS)
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);

    int fd;
    do {
        fd = platform_calls.open(g_lock_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                                 0644);
    } while (fd < 0 && errno == EINTR);
    bool ok = fd >= 0;
    if (ok) {
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            g_lock_dev = st.st_dev;
            g_lock_ino = st.st_ino;
            g_lock_fd = fd;
            g_lock_held = 1;
            struct sigaction action;
            memset(&action, 0, sizeof action);
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            for (int i = 0; i < 4; ++i)
                sigaction(LOCK_SIGNALS[i], &action, &g_saved_actions[i]);
        } else {
            g_last_error = errno;
            ::unlink(g_lock_name);
            platform_calls.close(fd);
            ok = false;
        }
    } else {
        g_last_error = errno;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void lock_file_release() {
    if (!g_lock_held)
        return;
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : LOCK_SIGNALS)
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    remove_lock_file();
    platform_calls.close(g_lock_fd);
    g_lock_fd = -1;
    g_lock_held = 0;
    for (int i = 0; i < 4; ++i)
        sigaction(LOCK_SIGNALS[i], &g_saved_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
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
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

int compare_names(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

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

DirSearch* dir_search_first(const char* pattern, DirEntry* entry) {
    char os_pattern[OS_NAME_MAX];
    if (!to_os_name(pattern, os_pattern, sizeof os_pattern))
        return nullptr;
    char* slash = strrchr(os_pattern, '/');
    const char* component = slash ? slash + 1 : os_pattern;
    char dir[OS_NAME_MAX];
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else if (slash == os_pattern) {
        strcpy(dir, "/");
    } else {
        size_t n = static_cast<size_t>(slash - os_pattern);
        memcpy(dir, os_pattern, n);
        dir[n] = '\0';
    }

    void* listing = platform_calls.open_dir(dir);
    if (listing == nullptr)
        return nullptr;
    DirSearch* s = static_cast<DirSearch*>(mem_alloc_zeroed(1, sizeof(DirSearch)));
    size_t capacity = 0;
    bool ok = s != nullptr;
    while (ok) {
        const char* name = platform_calls.read_dir(listing);
        if (name == nullptr)
            break;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (!name_matches(name, component))
            continue;
        if (s->count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            char** names = static_cast<char**>(mem_alloc(grown * sizeof(char*)));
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
        s->is_dir = static_cast<bool*>(mem_alloc_zeroed(s->count, sizeof(bool)));
        ok = s->is_dir != nullptr;
    }
    if (!ok || s->count == 0) {
        free_search(s);
        return nullptr;
    }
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
    if (!dir_search_next(s, entry)) {
        free_search(s);
        return nullptr;
    }
    return s;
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

// ---- Memory ------------------------------------------------------------------

void* mem_alloc(size_t size) {
    return platform_calls.alloc(size);
}

void* mem_alloc_zeroed(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void* block = platform_calls.alloc(count * size);
    if (block != nullptr)
        memset(block, 0, count * size);
    return block;
}

void mem_free(void* block) {
    if (block != nullptr)
        platform_calls.release(block);
}

// ---- Console -----------------------------------------------------------------

void console_print(const char* format, ...) {
    char local[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof local) {
        platform_calls.console_write(local, static_cast<size_t>(n));
        return;
    }
    char* big = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
    if (big == nullptr)
        return;
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    platform_calls.console_write(big, static_cast<size_t>(n));
    mem_free(big);
}

void console_write_text(const char* text) {
    platform_calls.console_write(text, strlen(text));
}

size_t console_columns() {
    struct winsize size;
    if (::isatty(1) && ::ioctl(1, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}
