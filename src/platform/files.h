// Files by their program-side names: opening (regular files only, the name
// also found without regard to ASCII case), reading, flushing, the base
// lock, deleting.
#ifndef QUENTOR_PLATFORM_FILES_H
#define QUENTOR_PLATFORM_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "platform/calls.h"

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

// Takes the base lock of a message base (on the Squish .sqd, the JAM .jhr):
// an exclusive record lock on byte 0, length 1, without waiting. It lasts
// until the handle is closed.
bool file_lock_base(FileHandle h);

// Whether a writer holds the base lock (a write lock on byte 0) of the file,
// without taking any lock. True when the query worked; then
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

// Opens an existing file for reading as a stream of text, following symbolic
// links: a regular file, or a FIFO, a pipe or a device (not a directory).
// The open waits, as any reader of a FIFO does, until the FIFO has a writer.
// Returns NO_FILE on any failure.
FileHandle file_open_stream(const char* name);

// What lstat says of a name: of the name itself, not of the file that a
// symbolic link leads to (a link is neither regular nor a directory). False
// when the query fails.
bool file_info_no_follow(const char* name, FileInfo* info);

// Flushes the changed data of every file in directory `dir` (program-side
// name) to the device, with one flush of the file system that holds it: for
// areas of many small files, where a flush of each would cost a device flush
// apiece. False when the directory cannot be opened or the flush fails.
bool dir_flush_files(const char* dir);

#endif
