// Files and names (see files.h), and the real file calls of the table.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/text.h"

using namespace platform_detail;

namespace {

// Both stat and fstat fill FileInfo through here, so a file queried by name and one queried by
// descriptor can be compared field by field.
void fill_info(const struct stat& st, FileInfo* info) {
    info->size = static_cast<uint64_t>(st.st_size);
    info->is_directory = S_ISDIR(st.st_mode);
    info->is_regular = S_ISREG(st.st_mode);
    info->device = static_cast<uint64_t>(st.st_dev);
    info->inode = static_cast<uint64_t>(st.st_ino);
    // Seconds are widened to 64 bits before the multiplication; 5 s and 20 ns give 5000000020.
    info->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                        static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// Describes byte 0 alone, counted from the start of the file. Clearing the structure also sets
// l_pid to 0, which the open-file-description lock calls require.
void first_byte(struct flock* lock, short type) {
    memset(lock, 0, sizeof *lock);
    lock->l_type = type;
    lock->l_whence = SEEK_SET;
    lock->l_start = 0;
    lock->l_len = 1;
}

}  // namespace

namespace sys {

int open(const char* path, int flags, unsigned mode) {
    return ::open(path, flags, static_cast<mode_t>(mode));
}
int close(int fd) {
    return ::close(fd);
}
long read(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}
long pread(int fd, void* buffer, size_t count, uint64_t offset) {
    return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}
long pwrite(int fd, const void* buffer, size_t count, uint64_t offset) {
    return ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
}
int fstat(int fd, FileInfo* info) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    fill_info(st, info);
    return 0;
}
int stat(const char* path, FileInfo* info) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return -1;
    fill_info(st, info);
    return 0;
}
int fdatasync(int fd) {
    return ::fdatasync(fd);
}
int sync_filesystem(int fd) {
    return ::syncfs(fd);
}
int unlink(const char* path) {
    return ::unlink(path);
}
int lock_first_byte(int fd) {
    struct flock lock;
    first_byte(&lock, F_WRLCK);
#ifdef F_OFD_SETLK
    // An open-file-description lock is not dropped when some other descriptor
    // of the same file is closed in this process.
    return ::fcntl(fd, F_OFD_SETLK, &lock);
#else
    // This lock belongs to the process: closing any descriptor of the same file in this process
    // drops it.
    return ::fcntl(fd, F_SETLK, &lock);
#endif
}
int query_first_byte_lock(int fd, long* holder) {
    struct flock lock;
    // A read lock conflicts with write locks only: readers do not count.
    first_byte(&lock, F_RDLCK);
    // The call overwrites lock with a conflicting lock, or sets its type to F_UNLCK when there is
    // none. An open-file-description lock reports process id -1, which is why a holder may have no
    // id.
    if (::fcntl(fd, F_GETLK, &lock) != 0)
        return -1;
    *holder = lock.l_type == F_UNLCK ? 0 : (lock.l_pid > 0 ? static_cast<long>(lock.l_pid) : -1);
    return 0;
}
int start_writeout(int fd, uint64_t offset, uint64_t length) {
    // With this flag alone the call starts the writing and does not wait for it to complete.
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                             SYNC_FILE_RANGE_WRITE);
}
int fd_flags(int fd) {
    return ::fcntl(fd, F_GETFD);
}
// Gives the lowest free descriptor not below minimum. A duplicate does not inherit close-on-exec,
// so the command sets it.
int dup_above(int fd, int minimum) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, minimum);
}

}  // namespace sys

namespace platform_detail {

bool to_os_name(const char* name, char* out, size_t size) {
    size_t length = strlen(name);
    // The final zero byte needs a place: with a size of 4096, a name of 4095 bytes fits and one of
    // 4096 does not.
    if (length >= size) {
        fail_with(ENAMETOOLONG);
        return false;
    }
    // The bound includes length itself, so the final zero byte is copied as well.
    for (size_t i = 0; i <= length; ++i)
        out[i] = name[i] == '\\' ? '/' : name[i];
    return true;
}

bool os_directory_of(const char* os_path, char* dir, size_t size, const char** last) {
    // "a/b/c" gives "a/b" and "c", "/c" gives "/" and "c", and a bare "c" gives "." and "c". The
    // last component points into os_path and lives only as long as that buffer.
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

int open_above_std(const char* os_name, int flags, unsigned mode) {
    int fd;
    do {
        fd = platform_calls.open(os_name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        record_errno();
        return -1;
    }
    if (fd > 2)
        return fd;
    // The low descriptor is closed whether or not the duplicate was made, so a failure leaves no
    // file open. errno is saved first because close may change it.
    int high = platform_calls.dup_above(fd, 3);
    int error = errno;
    platform_calls.close(fd);
    if (high < 0)
        return fail_with(error);
    return high;
}

}  // namespace platform_detail

namespace {

// Opens an OS-side name; refuses anything but a regular file.
FileHandle open_os_name(const char* os_name, FileMode mode) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the type check below
    // gets to refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = (mode == FILE_READ_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open_above_std(os_name, flags, 0);
    if (fd < 0)
        return NO_FILE;
    FileInfo info;
    // The type is asked of the open descriptor, not of the name: the name could lead to another
    // file by the time of a second lookup.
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

// The one entry of the directory of `os_name` whose name equals the last
// component of `os_name` in ASCII letters without regard to case, as a full
// OS-side name in `found` (OS_NAME_MAX bytes). False, with ENOENT, when there
// is none or more than one: whatever goes wrong, the reason is that no file
// of that name was found.
bool find_any_case(const char* os_name, char* found) {
    const char* base = nullptr;
    char dir[OS_NAME_MAX];
    // A name ending in a slash has an empty last component and so names no file to look for.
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
        // Cleared before each read, since a null entry with errno still 0 is the only sign of a
        // complete listing.
        errno = 0;
        const char* entry = platform_calls.read_dir(listing);
        if (entry == nullptr) {
            if (errno != 0)
                matches = 0;  // an incomplete listing proves nothing
            break;
        }
        if (!text_equal_nocase(entry, base))
            continue;
        // A second match already proves the name ambiguous, so the rest of the listing need not be
        // read.
        if (++matches > 1)
            break;
        // The directory part is kept as the caller wrote it, slash included: "mail/AREA" with the
        // entry "area" becomes "mail/area", and a bare "AREA" becomes "area", without "./".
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
    // Only a missing name leads to the search. An exact entry that exists but is refused, such as
    // a directory (EISDIR), ends the attempt with its own reason, even if another spelling would
    // open.
    if (file_is_open(h) || platform_last_error() != ENOENT)
        return h;
    // No entry of exactly that name: the one entry whose name equals it
    // without regard to ASCII case.
    char found[OS_NAME_MAX];
    if (!find_any_case(os_name, found))
        return NO_FILE;
    // The entry found goes through the same checks as an exact name, and may still fail, for
    // instance if it was deleted since the listing.
    return open_os_name(found, mode);
}

bool file_still_named(FileHandle h, const char* name) {
    FileInfo held;
    if (platform_calls.fstat(h.fd, &held) != 0) {
        record_errno();
        return false;
    }
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return false;
    FileInfo named;
    if (platform_calls.stat(os_name, &named) != 0) {
        record_errno();
        char found[OS_NAME_MAX];
        // The search by case runs only when the exact name is missing; any other stat failure says
        // nothing about which file the name means.
        if (platform_last_error() != ENOENT || !find_any_case(os_name, found))
            return false;
        if (platform_calls.stat(found, &named) != 0) {
            record_errno();
            return false;
        }
    }
    // A file replaced under the same name has another inode, and inode numbers are unique only
    // within one device, so both must agree. ESTALE sets this case apart from a name that is gone.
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
    // The spelling found is dropped; only whether exactly one entry matched counts.
    char found[OS_NAME_MAX];
    return find_any_case(os_name, found);
}

bool file_size(FileHandle h, uint64_t* size) {
    FileInfo info;
    // A failed query has its reason recorded by file_info, and size is left untouched.
    if (!file_info(h, &info))
        return false;
    *size = info.size;
    return true;
}

bool file_info(FileHandle h, FileInfo* info) {
    if (platform_calls.fstat(h.fd, info) != 0) {
        record_errno();
        return false;
    }
    return true;
}

bool file_info_by_name(const char* name, FileInfo* info) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return false;
    if (platform_calls.stat(os_name, info) != 0) {
        record_errno();
        return false;
    }
    return true;
}

// A rewrite in place keeps device and inode, so it is the size and modification time that reveal
// it.
bool same_file_stamp(const FileInfo& a, const FileInfo& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

long file_read_at(FileHandle h, void* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        // After a short read the rest is asked for: of 100 bytes, a first read of 60 leaves 40 to
        // fetch at offset + 60. pread leaves the descriptor's own position alone, so this does not
        // disturb file_read.
        long n = platform_calls.pread(h.fd, p + done, count - done, offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            record_errno();
            return -1;
        }
        // End of file is no error: the caller gets the smaller count and must compare it with what
        // was asked for.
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
        // Each read moves the descriptor's position, so the next call to file_read goes on where
        // this one stopped.
        long n = platform_calls.read(h.fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            record_errno();
            return -1;
        }
        // On a FIFO or pipe, 0 means that no writer has it open any more; until then a blocking
        // read waits for data.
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
        // Pieces already written stay in the file when a later one fails, so false can leave the
        // range partly changed.
        long n = platform_calls.pwrite(h.fd, p + done, count - done, offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            record_errno();
            return false;
        }
        // A write of nothing sets no errno and would repeat this loop without end, so it is turned
        // into an EIO failure.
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
        record_errno();
    return r == 0;
}

void file_start_writeout(FileHandle h, uint64_t offset, uint64_t length) {
    // The caller gets no result; the recorded reason is the only trace of a failure.
    if (platform_calls.start_writeout(h.fd, offset, length) != 0)
        record_errno();
}

bool file_lock_base(FileHandle h) {
    int r;
    do {
        // Only an interrupted call is repeated. A lock held elsewhere fails at once with another
        // error and returns false.
        r = platform_calls.lock_first_byte(h.fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        record_errno();
    return r == 0;
}

bool file_query_base_lock(FileHandle h, long* holder) {
    int r;
    do {
        r = platform_calls.query_first_byte_lock(h.fd, holder);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        record_errno();
    return r == 0;
}

void file_close(FileHandle* h) {
    // The call is not repeated on EINTR: Linux has released the descriptor by then, and its number
    // may already belong to another file. Storing -1 makes a second file_close on the same handle
    // do nothing.
    if (h->fd >= 0)
        platform_calls.close(h->fd);
    h->fd = -1;
}

bool file_identity(FileHandle h, uint64_t* device, uint64_t* inode) {
    FileInfo info;
    if (platform_calls.fstat(h.fd, &info) != 0) {
        record_errno();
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
    // Removes the entry of exactly this name, with no search by case. A symbolic link is removed
    // itself, not its target, and a file still open elsewhere keeps its data until it is closed.
    if (platform_calls.unlink(os_name) != 0) {
        record_errno();
        return false;
    }
    return true;
}

// ---- Import logs ----------------------------------------------------------------

FileHandle file_open_stream(const char* name) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return NO_FILE;
    // Unlike open_os_name this leaves out O_NONBLOCK, so opening a FIFO waits for a writer and
    // later reads wait for data.
    int fd = open_above_std(os_name, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0)
        return NO_FILE;
    FileInfo info;
    // One value covers three outcomes: the errno of a failed query, EISDIR for a directory, or 0
    // when the file is acceptable. It is taken before close can change errno.
    int error = platform_calls.fstat(fd, &info) != 0 ? errno : info.is_directory ? EISDIR : 0;
    if (error != 0) {
        platform_calls.close(fd);
        fail_with(error);
        return NO_FILE;
    }
    return FileHandle{fd};
}

bool file_info_no_follow(const char* name, FileInfo* info) {
    char os_name[OS_NAME_MAX];
    if (!to_os_name(name, os_name, sizeof os_name))
        return false;
    // A descriptor of the name itself, link or not, that opens nothing for
    // reading: a FIFO does not wait for a writer, a device is not touched.
    int fd = open_above_std(os_name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool known = platform_calls.fstat(fd, info) == 0;
    // Saved before close can overwrite it; the value has meaning only when the query failed.
    int error = errno;
    platform_calls.close(fd);
    if (!known)
        fail_with(error);
    return known;
}

// ---- Flushing a directory's files ----------------------------------------------

bool dir_flush_files(const char* dir) {
    char os_name[OS_NAME_MAX];
    // An empty directory name stands for the current directory, which an open of "" would not
    // find.
    if (!to_os_name(dir[0] != '\0' ? dir : ".", os_name, sizeof os_name))
        return false;
    // O_DIRECTORY makes the open fail for anything but a directory. The descriptor serves only to
    // tell the system which file system to flush.
    int fd = open_above_std(os_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int r;
    do {
        r = platform_calls.sync_filesystem(fd);
    } while (r != 0 && errno == EINTR);
    // The reason is recorded before the descriptor is closed, since close may change errno.
    if (r != 0)
        record_errno();
    platform_calls.close(fd);
    return r == 0;
}
