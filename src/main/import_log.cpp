// Import logs: an "@name" argument names a text file that lists one mask per
// line, as a tosser writes the areas it has imported into.
//
// The log is read whole with one read into one block that ends with an added
// zero byte, and its lines are cut out of the block in place. Every line is a
// mask of its own, run through the mask step without its "Processing mask"
// line; a line that begins with "@" is a mask too, so logs do not nest. The
// log stays open, shared for reading only, until its last line is used; it
// is closed and its block freed before the next argument. Under -k it is then
// deleted, but only when every one of its bytes was read: a log whose lines
// were not all used is never lost.
#include "main/import_log.h"

#include <stdint.h>

#include "main/run.h"
#include "platform/platform.h"

namespace {

const char* const MSG_PROCESSING_FILE = "Processing file %s...\n";
const char* const MSG_CANT_OPEN = "ERROR: Can't open import log\n";
const char* const MSG_CANT_READ = "ERROR: Can't read import log\n";

// The size is a 32-bit count: a log of 4 GiB or more is not read.
constexpr uint64_t MAX_LOG_SIZE = 0xFFFFFFFFull;

// Reads the whole log into a new zero-terminated block; null when the size
// cannot be taken or is too large, the block cannot be had, or the read fails
// or brings fewer bytes than the size.
char* read_log(FileHandle log) {
    uint64_t size = 0;
    if (!file_size(log, &size) || size > MAX_LOG_SIZE)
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

}  // namespace

void process_import_log(Run* run, const char* argument) {
    const char* name = argument + 1;
    console_print(MSG_PROCESSING_FILE, name);
    FileHandle log = file_open(name, FILE_READ);
    if (!file_is_open(log)) {
        console_write_text(MSG_CANT_OPEN);
        return;
    }
    char* block = read_log(log);
    if (block == nullptr) {
        console_write_text(MSG_CANT_READ);
        file_close(&log);
        return;
    }
    char* cursor = block;
    while (*cursor != '\0') {
        const char* line = next_line(&cursor);
        process_mask(run, line, false);
    }
    file_close(&log);
    mem_free(block);
    if ((run->options.flags & OPT_KILL_LOG) != 0)
        file_delete(name);
}
