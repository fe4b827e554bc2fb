/*
 * Opens the files of a base as one matching set: files[0] is opened and locked first, the others
 * follow, and then each open handle is checked against its name. A name that has moved on makes
 * the whole round start again with fresh handles. Both other results can leave files open, so the
 * caller ends with base_close in every case.
 */
#include "msgbase/base_files.h"

namespace {

void close_all(BaseFile* files, int count) {
    for (int k = count - 1; k >= 0; --k)
        file_close(&files[k].handle);
}

bool names_hold(const BaseFile* files, int count) {
    // A file that is not open is passed over and does not make the answer false.
    for (int k = 0; k < count; ++k)
        if (file_is_open(files[k].handle) && !file_still_named(files[k].handle, files[k].name))
            return false;
    return true;
}

}  // namespace

BaseOpenResult base_open(BaseFile* files, int count) {
    for (int k = 0; k < count; ++k)
        files[k].handle = NO_FILE;
    for (int attempt = 1;; ++attempt) {
        for (int k = 0; k < count; ++k) {
            files[k].error = 0;
            files[k].lock_refused = false;
            files[k].holder = 0;
        }
        files[0].handle = file_open_any_case(files[0].name, FILE_READ_WRITE);
        if (!file_is_open(files[0].handle)) {
            files[0].error = platform_last_error();
        } else if (!file_lock_base(files[0].handle)) {
            // The error is taken before the lock query and the close, either of which could
            // replace it.
            files[0].error = platform_last_error();
            files[0].lock_refused = true;
            long holder = 0;
            if (file_query_base_lock(files[0].handle, &holder))
                files[0].holder = holder;
            file_close(&files[0].handle);
        }
        bool complete = file_is_open(files[0].handle);
        for (int k = 1; k < count; ++k) {
            files[k].handle = file_open_any_case(files[k].name, files[k].mode);
            if (!file_is_open(files[k].handle))
                files[k].error = platform_last_error();
            complete = complete && file_is_open(files[k].handle);
        }
        if (!complete)
            return BASE_INCOMPLETE;
        if (names_hold(files, count))
            return BASE_OPENED;
        // With four attempts, the first three failed checks close everything and go round again;
        // the fourth returns here.
        if (attempt == BASE_OPEN_ATTEMPTS) {
            file_close(&files[0].handle);
            return BASE_SWAPPED;
        }
        close_all(files, count);
    }
}

bool base_names_hold(const BaseFile* files, int count) {
    return names_hold(files, count);
}

void base_close(BaseFile* files, int count) {
    close_all(files, count);
}
