// The one skeleton of an area pass, shared by every base format: the order
// of its steps, the base lock and the check of the names, the flush, the
// check of the names after it, the moments of PassTimings, the status text
// and the line on standard error that says why an area failed.
//
// How a format plugs in. It keeps its records, its reading and its writing
// in a state of its own and hands run_pass_skeleton a PassFormat: the
// extensions of its two files and a function for each step, all given the
// state and the PassBase that the skeleton keeps. The skeleton runs:
//
//   the base name checked (at most 255 characters) and the file names built
//   open     null: base_open (msgbase/base_files.h) takes the data file
//            read-write with the base lock on its byte 0, then the index
//            file (mode index_mode), and checks both names; a format
//            without a base lock (a directory of message files) opens what
//            it needs itself, or nothing here           -> timings.locked
//   index    reads the index and sets up the records; reports, in its own
//            order, what is wrong with the index and then whether the data
//            file is open (pass_index_size, pass_data_open help) -> indexed
//   load     reads every message                         -> parsed
//   link     under PASS_LINK only: link_records (src/link) and the format's
//            own application of the links to its headers, and the counters
//                                                        -> linked
//   write    stores the changed fields                   -> written
//   write_index   (optional) the index's own stores
//   flush    null: flushes the data file, and the index when the format set
//            base->index_written                         -> flushed
//   the names of the data file (and of a written index) checked again: what
//   was written must still be in the base, not in a file that a packer's
//   rename took out of it ("Can't write data file" / "index file")
//   release  frees the format's memory; then the files are closed (the lock
//            with the data file, last)                   -> released
//
// A format without a base lock and without an index file of its own (a
// directory of message files, one message each, where the directory plays
// the index's part) gives index_ext "" (the index name is then the base name
// itself: the directory), data_ext null, its own open step (it may open
// nothing there and list the directory in its index step, returning "Can't
// open index file" when it cannot), and its own flush step, which flushes
// and checks the files it wrote; the skeleton then flushes and checks no
// file of its own, and closes nothing the format opened (its release step
// does). The status texts keep their meaning: the directory is the index
// file, the message files the data file; a step that fails on one message
// file names it with pass_cause or pass_system_cause.
//
// A step ends the pass by returning a status text (area_status.h); null goes
// on. The status text is printed with no line end; when it is an error, one
// line follows on standard error: "quentor: <file>: <reason>", the file the
// failure belongs to (control bytes shown as "?") and the cause: the process
// that holds the base lock when the system tells it, else the system's error
// text, else what the format noted with pass_cause. A step that fails for a
// reason of the file's contents (a short read, a bad signature, a file cut
// shorter) notes it; a failed system call needs no note.
#ifndef QUENTOR_MSGBASE_PASS_SKELETON_H
#define QUENTOR_MSGBASE_PASS_SKELETON_H

#include <stdint.h>

#include "msgbase/base_files.h"
#include "msgbase/pass_options.h"
#include "msgbase/pass_timings.h"
#include "platform/platform.h"

constexpr size_t PASS_BASE_NAME_MAX = 255;
constexpr size_t PASS_FILE_NAME_BUFFER = 260;

// The positions of a base's files in PassBase::files.
enum PassFileRole { PASS_DATA = 0, PASS_INDEX = 1, PASS_FILE_COUNT = 2 };

// Why an area failed, as far as the pass knows it.
struct PassCause {
    const char* file;    // program-side name; null: the file of the status text
    const char* reason;  // a text of the program's own; null: the error below
    int error;           // errno of the failed call; 0: none known
};

struct PassBase {
    char data_name[PASS_FILE_NAME_BUFFER];
    char index_name[PASS_FILE_NAME_BUFFER];
    BaseFile files[PASS_FILE_COUNT];
    PassFlags flags;
    PassTimings* timings;  // null unless the steps are timed
    bool index_written;    // a step stored into the index: flush and check it
    bool cause_noted;
    bool swapped;      // base_open found the names kept referring to other files
    bool base_opened;  // the skeleton opened the files (the format has no open step)
    PassCause cause;

    FileHandle data() const { return files[PASS_DATA].handle; }
    FileHandle index() const { return files[PASS_INDEX].handle; }
};

typedef const char* (*PassStep)(void* state, PassBase* base);

struct PassFormat {
    const char* index_ext;  // ".sqi"; "" when the base name itself is the index
    const char* data_ext;   // ".sqd"; null when the format has no data file name
    // The mode of the index file under the pass's flags; null: FILE_READ.
    FileMode (*index_mode)(PassFlags flags);
    PassStep open;  // null: base_open of the data and index file
    PassStep index;
    PassStep load;
    PassStep link;
    PassStep write;
    PassStep write_index;  // may be null
    PassStep flush;        // null: base_flush of the data file (and a written index)
    void (*release)(void* state);
};

// Runs the pass over the area whose base name is dir_prefix + area_name.
// Prints the counters (from the link step) and the status text with no line
// end, and the cause of a failure on standard error. True when the status
// is "OK" or "Nothing to do".
bool run_pass_skeleton(const PassFormat& format, void* state, const char* dir_prefix,
                       const char* area_name, PassFlags flags, PassTimings* timings);

// For the index step: the size of the open index file, checked as every
// format's index is: a whole number of `record_size` records, below 4 GiB.
// Null with the size in *size, else the status text ("Nothing to do" for an
// empty index).
const char* pass_index_size(PassBase* base, uint32_t record_size, uint64_t* size);

// For the index step: null when the data file is open, else "Can't open
// data file".
const char* pass_data_open(const PassBase* base);

// Notes why the step fails for a reason the system does not know (the file
// `file`, or the status text's file when null), and returns `status`.
const char* pass_cause(PassBase* base, const char* status, const char* reason,
                       const char* file = nullptr);

// Notes `error` (an errno; 0: none known, then `reason`) as the cause of
// the failure of `file` (or the status text's file when null), and returns
// `status`.
const char* pass_error_cause(PassBase* base, const char* status, int error, const char* reason,
                             const char* file = nullptr);

// Notes the failed system call just made (platform_last_error) on `file`
// (or the status text's file when null), and returns `status`.
const char* pass_system_cause(PassBase* base, const char* status, const char* file = nullptr);

// Loading in parts. A large area is loaded in up to PASS_PARTS_MAX parts at
// the same time, one per processor, each a stretch of its load order: the
// number of parts for an area of `records` records, each part of `part_min`
// records at least (by default PASS_PART_RECORDS_MIN, below which more parts
// would gain less than starting them costs), at most `parts_max`.
constexpr unsigned PASS_PARTS_MAX = 8;
constexpr uint32_t PASS_PART_RECORDS_MIN = 65536;
unsigned pass_part_count(uint32_t records, uint32_t part_min = PASS_PART_RECORDS_MIN,
                         unsigned parts_max = PASS_PARTS_MAX);

// Runs run(parts[t]) for every t below `count`: part 0 on this thread, the
// others on threads of their own, and a part whose thread cannot be had on
// this thread too, after part 0; returns once all are done.
void pass_run_parts(void (*run)(void*), void* const* parts, unsigned count);

// A caller that ends each area's line after the pass (the run control)
// defers the cause: the line on standard error then waits for
// pass_write_deferred_cause, so that on a terminal or in a mail that shows
// both outputs it follows the area's line instead of standing inside it.
void pass_defer_causes(bool on);

// Writes the cause the last pass deferred, if any, and forgets it.
void pass_write_deferred_cause();

#endif
