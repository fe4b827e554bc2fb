// Opening the files of a message base under its base lock, for the area
// passes of every base format.
//
// A base is a few files of one base name. One of them carries the base lock,
// an exclusive lock on its byte 0 (Squish: the data file .sqd; JAM: the
// header file .jhr), which every program that honours the lock takes before
// it changes any file of the base. Packers write a new set of files and
// rename them over the old ones, so a name can refer to another file from one
// moment to the next. A pass therefore takes the base lock first, opens the
// other files after it, and then checks, by device and inode, that every name
// still refers to the file held open under it: only then do the files belong
// together, and they stay as they are for as long as the lock is held.
//
//   BaseFile files[2] = {{"echo.sqd", FILE_READ_WRITE, NO_FILE},
//                        {"echo.sqi", FILE_READ, NO_FILE}};
//   base_open(files, 2);   // files[0] locked; handles NO_FILE where it failed
//   ...
//   base_close(files, 2);
#ifndef QUENTOR_MSGBASE_BASE_FILES_H
#define QUENTOR_MSGBASE_BASE_FILES_H

#include "platform/platform.h"

// How often base_open starts again when a name no longer refers to the file
// it opened.
constexpr int BASE_OPEN_ATTEMPTS = 4;

struct BaseFile {
    const char* name;   // program-side name, found as file_open_any_case finds it
    FileMode mode;      // how to open it; files[0] is always opened for writing
    FileHandle handle;  // NO_FILE while it is not open
    // Why base_open left it NO_FILE: the errno of the failed open or lock;
    // for a lock another process holds, lock_refused and that process's id
    // in holder when the system tells it (-1: no one process holds it).
    int error = 0;
    bool lock_refused = false;
    long holder = 0;
};

enum BaseOpenResult {
    BASE_OPENED,      // every file open, the lock held, every name checked
    BASE_INCOMPLETE,  // a file could not be opened, or the lock not had
    BASE_SWAPPED,     // the names kept referring to other files
};

// Opens files[0] for reading and writing and takes the base lock on its byte
// 0 without waiting, then opens files[1] to files[count - 1] with their
// modes, in order; then checks that every name still refers to the file held
// under it. When one does not, closes every file and starts again, at most
// BASE_OPEN_ATTEMPTS times in all.
//
// Failures leave the handle of that file NO_FILE and do not stop the others
// from being opened, so that a pass can report them in its own order: a
// files[0] that cannot be opened or locked is closed, and the other files are
// opened all the same (BASE_INCOMPLETE; no check of names is made). When the
// last attempt still finds a name referring to another file, files[0] is
// closed and the other files stay open as that attempt left them
// (BASE_SWAPPED), so a pass that reports "cannot open" for files[0] after
// its checks of the other files keeps its order of texts.
BaseOpenResult base_open(BaseFile* files, int count);

// Whether every open file of the base is still the file its name refers to.
bool base_names_hold(const BaseFile* files, int count);

// Closes every open file of the base (files[0], and with it the lock, last).
void base_close(BaseFile* files, int count);

#endif
