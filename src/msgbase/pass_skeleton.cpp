/*
 * Runs one area pass for any base format: it builds the file names, opens the files and calls the
 * format's steps in a fixed order, and the first status text a step returns ends the pass. The
 * steps share one PassBase, which holds the files, the flags and the cause noted for a failure.
 * Whatever the outcome, the format's state is released, the files are closed and the status is
 * written to the console. The cause of a failure is then printed, or kept in file-wide buffers
 * until pass_write_deferred_cause.
 */
#include "msgbase/pass_skeleton.h"

#include <string.h>

#include "msgbase/area_status.h"
#include "msgbase/in_place.h"
#include "platform/text.h"

namespace {

// Status texts are compared by their text: every file that includes
// area_status.h has copies of its own.
bool is(const char* status, const char* text) {
    return strcmp(status, text) == 0;
}

bool is_index_status(const char* status) {
    return is(status, STATUS_OPEN_INDEX) || is(status, STATUS_INDEX_INFO) ||
           is(status, STATUS_INDEX_TOO_BIG) || is(status, STATUS_INDEX_SIZE) ||
           is(status, STATUS_READ_INDEX) || is(status, STATUS_WRITE_INDEX);
}

// The statuses for a long base name and for lack of memory are in neither group, so print_cause
// names the area itself for them when no file was noted.
bool is_data_status(const char* status) {
    return is(status, STATUS_OPEN_DATA) || is(status, STATUS_READ_DATA) ||
           is(status, STATUS_WRITE_DATA);
}

// A later note replaces an earlier one. Only the pointers are kept, so file and reason must stay
// valid until print_cause has used them.
void note(PassBase* base, const char* file, const char* reason, int error) {
    base->cause_noted = true;
    base->cause = PassCause{file, reason, error};
}

// The cause of a file that base_open could not open or lock; `text` holds
// at least 64 bytes.
void note_open_failure(PassBase* base, const BaseFile& f, char* text) {
    if (f.lock_refused && f.holder > 0) {
        char digits[24];
        size_t n = 0;
        // The digits come out lowest first and are copied back in reverse: 1234 is collected as 4,
        // 3, 2, 1. A 64-bit id has at most 20 digits, which fits digits, and with the 18
        // characters before it and the zero also fits text.
        for (unsigned long v = static_cast<unsigned long>(f.holder); v != 0; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        char* out = text + strlen(strcpy(text, "locked by process "));
        while (n > 0)
            *out++ = digits[--n];
        *out = '\0';
        note(base, f.name, text, 0);
    } else if (f.lock_refused && f.holder < 0) {
        note(base, f.name, "locked by another program", 0);
    } else {
        note(base, f.name, nullptr, f.error);
    }
}

// Everything between the start and the release. Returns the status text.
const char* pass_steps(const PassFormat& format, void* state, PassBase* base,
                       const char* dir_prefix, const char* area_name) {
    if (strlen(dir_prefix) + strlen(area_name) > PASS_BASE_NAME_MAX)
        return pass_cause(base, STATUS_BASE_NAME_TOO_LONG, "the base name is too long");
    auto build = [&](char* out, const char* ext) {
        return text_copy(out, PASS_FILE_NAME_BUFFER, dir_prefix) &&
               text_append(out, PASS_FILE_NAME_BUFFER, area_name) &&
               text_append(out, PASS_FILE_NAME_BUFFER, ext);
    };
    if (!build(base->index_name, format.index_ext) ||
        (format.data_ext != nullptr && !build(base->data_name, format.data_ext)))
        return pass_cause(base, STATUS_BASE_NAME_TOO_LONG, "the base name is too long");
    // The mode must be set before the files are opened below.
    base->files[PASS_INDEX].mode =
        format.index_mode != nullptr ? format.index_mode(base->flags) : FILE_READ;

    if (format.open != nullptr) {
        if (const char* failed = format.open(state, base))
            return failed;
    } else {
        // Only the swapped result is kept here. A file left closed is found later by the steps,
        // through pass_index_size and pass_data_open, so each format reports such failures in its
        // own order.
        base->swapped = base_open(base->files, PASS_FILE_COUNT) == BASE_SWAPPED;
        base->base_opened = true;
    }
    pass_stamp(base->timings, &PassTimings::locked);

    // A null from a step means go on. Any text ends the pass, STATUS_NOTHING_TO_DO included, and
    // then nothing is written or flushed.
    if (const char* failed = format.index(state, base))
        return failed;
    pass_stamp(base->timings, &PassTimings::indexed);
    if (const char* failed = format.load(state, base))
        return failed;
    pass_stamp(base->timings, &PassTimings::parsed);
    // Without PASS_LINK the write step still runs, since a reset alone also changes links.
    if (base->flags & PASS_LINK) {
        if (const char* failed = format.link(state, base))
            return failed;
    }
    pass_stamp(base->timings, &PassTimings::linked);
    if (const char* failed = format.write(state, base))
        return failed;
    pass_stamp(base->timings, &PassTimings::written);
    if (format.write_index != nullptr) {
        if (const char* failed = format.write_index(state, base))
            return failed;
    }
    if (format.flush != nullptr) {
        if (const char* failed = format.flush(state, base))
            return failed;
    } else {
        // The data file is flushed first; if that fails, the index is not flushed here. An index
        // that was not written needs no flush.
        if (!base_flush(base->data()))
            return pass_system_cause(base, STATUS_WRITE_DATA);
        if (base->index_written && !base_flush(base->index()))
            return pass_system_cause(base, STATUS_WRITE_INDEX);
    }
    pass_stamp(base->timings, &PassTimings::flushed);
    // The names still refer to the files written: what was written is in
    // the base, not in files that a rename took out of it meanwhile.
    const char* moved = "replaced or removed while the area was written";
    if (file_is_open(base->data()) && !base_names_hold(&base->files[PASS_DATA], 1))
        return pass_cause(base, STATUS_WRITE_DATA, moved);
    if (base->index_written && !base_names_hold(&base->files[PASS_INDEX], 1))
        return pass_cause(base, STATUS_WRITE_INDEX, moved);
    return STATUS_OK;
}

bool g_defer_causes = false;
// The cause a pass deferred: its file (empty: none) and its reason.
char g_deferred_file[2 * PASS_FILE_NAME_BUFFER];
char g_deferred_reason[256];

// "quentor: <file>: <reason>" on standard error (console_error_cause), now
// or, when causes are deferred, at pass_write_deferred_cause.
void print_cause(PassBase* base, const char* status, int last_error, const char* dir_prefix,
                 const char* area_name) {
    // Declared at this level because the noted cause may point into it until the reason is printed
    // or copied below.
    char lock_text[64];
    // The files base_open left closed, where the steps report them.
    if (!base->cause_noted && base->base_opened && is(status, STATUS_OPEN_INDEX))
        note_open_failure(base, base->files[PASS_INDEX], lock_text);
    if (!base->cause_noted && base->base_opened && is(status, STATUS_OPEN_DATA)) {
        if (base->swapped)
            note(base, base->data_name, "replaced by another file while it was opened", 0);
        else
            note_open_failure(base, base->files[PASS_DATA], lock_text);
    }
    if (!base->cause_noted && is(status, STATUS_NO_MEMORY))
        note(base, nullptr, "not enough memory", 0);
    // last_error serves only when nothing was noted, neither by the steps nor just above.
    PassCause c = base->cause_noted ? base->cause : PassCause{nullptr, nullptr, last_error};
    char file[sizeof g_deferred_file];
    if (c.file != nullptr)
        text_copy(file, sizeof file, c.file);
    else if (is_index_status(status))
        text_copy(file, sizeof file, base->index_name);
    else if (is_data_status(status) && base->data_name[0] != '\0')
        text_copy(file, sizeof file, base->data_name);
    else if (text_copy(file, sizeof file, dir_prefix))
        text_append(file, sizeof file, area_name);
    const char* reason = c.reason != nullptr ? c.reason
                         : c.error != 0      ? error_text(c.error)
                                             : "the cause is not known";
    if (!g_defer_causes) {
        console_error_cause(file, reason);
        return;
    }
    // Copies are needed because the names lie in the PassBase of run_pass_skeleton, which is gone
    // when the deferred cause is written. There is room for one cause; a later one replaces it.
    text_copy(g_deferred_file, sizeof g_deferred_file, file);
    text_copy(g_deferred_reason, sizeof g_deferred_reason, reason);
}

}  // namespace

bool run_pass_skeleton(const PassFormat& format, void* state, const char* dir_prefix,
                       const char* area_name, PassFlags flags, PassTimings* timings) {
    PassBase base;
    base.data_name[0] = '\0';
    base.index_name[0] = '\0';
    // The entries point at the name buffers inside base, which are still empty here; pass_steps
    // fills them before the files are opened.
    base.files[PASS_DATA] = {base.data_name, FILE_READ_WRITE, NO_FILE};
    base.files[PASS_INDEX] = {base.index_name, FILE_READ, NO_FILE};
    base.flags = flags;
    base.timings = timings;
    base.index_written = false;
    base.cause_noted = false;
    base.swapped = false;
    base.base_opened = false;
    base.cause = PassCause{nullptr, nullptr, 0};
    pass_stamp(timings, &PassTimings::started);
    const char* status = pass_steps(format, state, &base, dir_prefix, area_name);
    // Taken before the release and the closing of the files, which could replace the error.
    int last_error = platform_last_error();
    format.release(state);
    base_close(base.files, PASS_FILE_COUNT);
    pass_stamp(timings, &PassTimings::released);
    console_write_text(status);
    bool ok = is(status, STATUS_OK) || is(status, STATUS_NOTHING_TO_DO);
    if (!ok)
        print_cause(&base, status, last_error, dir_prefix, area_name);
    return ok;
}

// Returns null when the index can be read, with its size in *size. For a closed index no cause is
// noted, because print_cause gets it from what base_open recorded.
const char* pass_index_size(PassBase* base, uint32_t record_size, uint64_t* size) {
    if (!file_is_open(base->index()))
        return STATUS_OPEN_INDEX;
    if (!file_size(base->index(), size))
        return pass_system_cause(base, STATUS_INDEX_INFO);
    if (*size >= (uint64_t{1} << 32))
        return pass_cause(base, STATUS_INDEX_TOO_BIG, "the index holds 4 GiB or more");
    if (*size == 0)
        return STATUS_NOTHING_TO_DO;
    // With records of 12 bytes, a size of 36 passes as three records, while 30 leaves 6 bytes over
    // and is refused.
    if (*size % record_size != 0)
        return pass_cause(base, STATUS_INDEX_SIZE, "the size is no whole number of index records");
    return nullptr;
}

const char* pass_data_open(const PassBase* base) {
    return file_is_open(base->data()) ? nullptr : STATUS_OPEN_DATA;
}

const char* pass_cause(PassBase* base, const char* status, const char* reason, const char* file) {
    note(base, file, reason, 0);
    return status;
}

// The reason counts only when error is 0; otherwise print_cause makes the text from the error
// number.
const char* pass_error_cause(PassBase* base, const char* status, int error, const char* reason,
                             const char* file) {
    note(base, file, error != 0 ? nullptr : reason, error);
    return status;
}

// Call this straight after the failed call, before another one can replace the last error.
const char* pass_system_cause(PassBase* base, const char* status, const char* file) {
    note(base, file, nullptr, platform_last_error());
    return status;
}

// Switching either way drops a cause still waiting, so write it out first.
void pass_defer_causes(bool on) {
    g_defer_causes = on;
    g_deferred_file[0] = '\0';
}

void pass_write_deferred_cause() {
    if (g_deferred_file[0] != '\0')
        console_error_cause(g_deferred_file, g_deferred_reason);
    // Emptying the name makes a second call write nothing.
    g_deferred_file[0] = '\0';
}

unsigned pass_part_count(uint32_t records, uint32_t part_min, unsigned parts_max) {
    unsigned parts = processor_count();
    if (parts_max > PASS_PARTS_MAX)
        parts_max = PASS_PARTS_MAX;
    if (parts > parts_max)
        parts = parts_max;
    // Each part gets at least part_min records, which must not be 0. With 1000 records and a
    // part_min of 300 there are at most 3 parts; with 250 the division gives 0, and the last line
    // makes it 1.
    if (records / part_min < parts)
        parts = records / part_min;
    return parts < 1 ? 1 : parts;
}

static_assert(PASS_PARTS_MAX <= THREADS_RUN_MAX, "every part runs at the same time");

// Each of the count entries of parts is the argument of one run; a count from pass_part_count
// stays within THREADS_RUN_MAX by the assertion above.
void pass_run_parts(void (*run)(void*), void* const* parts, unsigned count) {
    threads_run(run, parts, count);
}
