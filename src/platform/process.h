// The process: how it starts, the lock file and the signals that would end
// the run while it is held, the environment.
#ifndef QUENTOR_PLATFORM_PROCESS_H
#define QUENTOR_PLATFORM_PROCESS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/calls.h"

// Prepares the process: every one of the descriptors 0, 1 and 2 that is
// closed gets /dev/null, so that no file the program opens can take the place
// of standard output; and a console write to a closed pipe fails instead of
// ending the run. (Whatever happens at start, the files opened through this
// layer never get a descriptor below 3.)
void platform_init();

enum LockFileResult {
    LOCK_FILE_HELD,    // created, and held with its record lock
    LOCK_FILE_EXISTS,  // the name is taken: another program holds the lock
    LOCK_FILE_FAILED,  // cannot be created (platform_last_error says why)
};

// Creates the lock file only if no entry of that name exists yet, and holds
// it open with an exclusive record lock on byte 0 (as tossers that lock
// their lock file take it), so that such a program waits while the run
// goes on. Until lock_file_release, the file is also removed when a signal
// arrives whose default action ends the process (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// the real-time signals, SIGABRT, SIGSEGV, SIGBUS and the other faults; not
// SIGTRAP, and not SIGKILL, which no process can catch). The signal then
// does what it did before the lock was taken: as a rule the process ends by
// it. A signal that was ignored when the lock was taken stays ignored, and
// while one of these handlers runs the other signals wait. An entry that was
// already there is not touched. When the new file's record lock is held by
// another process (which opened it in the moment between), the file is that
// process's now: it is left, and the result is LOCK_FILE_EXISTS.
LockFileResult lock_file_create(const char* name);

// Removes and closes the lock file created by lock_file_create, if any.
void lock_file_release();

// The value of the environment variable `name` (case-sensitive), or null when
// it is not set.
const char* env_value(const char* name);

#endif
