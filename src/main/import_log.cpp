// Import logs: an "@name" argument names a text file that lists one mask per
// line, as a tosser writes the areas it has imported into.
//
// The log is read whole with one read into one block that ends with an added
// zero byte, and its lines are cut out of the block in place. Every line is a
// mask of its own, run through the mask step without its "Processing mask"
// line; a line that begins with "@" is a mask too, so logs do not nest. The
// log stays open, shared for reading only, until its last line is used; it
// is closed and its block freed before the next argument.
//
// Under -k the log is then deleted, but only when nothing of it can be lost:
// every one of its bytes was read and used (a zero byte before its end hides
// the lines behind it), every area its lines selected ended with "OK" or
// "Nothing to do" (the next run after the next toss retries the others), and
// the file under its name is still the one read, with the size and
// modification time it had (a tosser appends to the log while quentor runs).
// The check by name comes just before the deletion. A log that is a symbolic
// link is deleted as a link: the file it points to stays.
#include "main/import_log.h"

#include <stdint.h>
#include <string.h>

#include "main/run.h"
#include "platform/platform.h"

namespace {

const char* const MSG_PROCESSING_FILE = "Processing file %s...\n";
const char* const MSG_CANT_OPEN = "ERROR: Can't open import log\n";
const char* const MSG_CANT_READ = "ERROR: Can't read import log\n";
const char* const MSG_KEPT_FAILED = "WARNING: Import log kept: %u areas failed\n";
const char* const MSG_KEPT_CHANGED = "WARNING: Import log kept: it changed during the run\n";

// The size is a 32-bit count: a log of 4 GiB or more is not read.
constexpr uint64_t MAX_LOG_SIZE = 0xFFFFFFFFull;

// Reads the whole log of `size` bytes into a new zero-terminated block; null
// when the size is too large, the block cannot be had, or the read fails or
// brings fewer bytes than the size.
char* read_log(FileHandle log, uint64_t size) {
    if (size > MAX_LOG_SIZE)
        return nullptr;
    char* block = static_cast<char*>(mem_alloc(static_cast<size_t>(size) + 1));
    if (block == nullptr)
        return nullptr;
    long got = file_read(log, block, static_cast<size_t>(size));
    if (got < 0 || static_cast<uint64_t>(got) != size) {
        mem_free(block);
        return nullptr;
    }
    block[size] = '\0';
    return block;
}

// True when the name still refers to the file that was read, unchanged.
bool log_unchanged(const char* name, const FileInfo& read) {
    FileInfo now;
    return file_info_by_name(name, &now) && same_file_stamp(now, read);
}

}  // namespace

void process_import_log(Run* run, const char* argument) {
    const char* name = argument + 1;
    console_print(MSG_PROCESSING_FILE, name);
    FileHandle log = file_open(name, FILE_READ);
    if (!file_is_open(log)) {
        console_write_text(MSG_CANT_OPEN);
        return;
    }
    FileInfo read_stamp;
    char* block = file_info(log, &read_stamp) ? read_log(log, read_stamp.size) : nullptr;
    if (block == nullptr) {
        console_write_text(MSG_CANT_READ);
        file_close(&log);
        return;
    }
    bool zero_inside = strlen(block) != read_stamp.size;
    uint32_t failed_before = run->failed_areas;
    char* cursor = block;
    while (*cursor != '\0') {
        const char* line = next_line(&cursor);
        process_mask(run, line, false);
    }
    file_close(&log);
    mem_free(block);
    if ((run->options.flags & OPT_KILL_LOG) == 0)
        return;
    uint32_t failed = run->failed_areas - failed_before;
    if (failed > 0)
        console_print(MSG_KEPT_FAILED, failed);
    else if (zero_inside || !log_unchanged(name, read_stamp))
        console_write_text(MSG_KEPT_CHANGED);
    else
        file_delete(name);  // a failure leaves the log where it is, unreported
}
