/*
 * Turns a directory into an array of message files in ascending number order without sorting: the
 * names the search finds go into a table indexed by message number, which is then walked upwards
 * and copied out. The table only borrows its names from the open search, so the search is closed
 * after the copying. The caller releases the array with msg_listing_free.
 */
#include "msg/msg_listing.h"

#include <string.h>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

// Marks a number that two names give.
const char* const TWO_NAMES = "";

}  // namespace

bool msg_file_path(const char* dir, const char* name, char* out, size_t size) {
    size_t n = strlen(dir);
    // An empty directory counts as separated, so "5.msg" stays relative instead of becoming
    // "/5.msg".
    bool separated = n == 0 || dir[n - 1] == '/' || dir[n - 1] == '\\';
    return text_copy(out, size, dir) && (separated || text_append(out, size, "/")) &&
           text_append(out, size, name);
}

MsgListResult msg_list_area(const char* dir, MsgListing* listing) {
    *listing = EMPTY_LISTING;
    // The search does not tell a missing directory from an empty one.
    FileInfo info;
    const char* listed = dir[0] != '\0' ? dir : ".";
    if (!file_info_by_name(listed, &info))
        return MSG_LIST_FAILED;
    if (!info.is_directory)
        return MSG_LIST_NOT_DIRECTORY;
    char pattern[MSG_PATH_BUFFER];
    if (!msg_file_path(listed, "*.msg", pattern, sizeof pattern))
        return MSG_LIST_FAILED;

    DirSearch* search = nullptr;
    DirEntry entry;
    DirSearchResult found = dir_search_first(pattern, &search, &entry);
    if (found == DIR_SEARCH_NONE)
        return MSG_LISTED;
    if (found == DIR_SEARCH_FAILED)
        return MSG_LIST_FAILED;

    // The names by number; the search keeps the texts until it is closed.
    const char** by_number =
        static_cast<const char**>(mem_alloc_zeroed(MSG_NUMBER_MAX + 1, sizeof(const char*)));
    if (by_number == nullptr) {
        dir_search_close(search);
        return MSG_LIST_NO_MEMORY;
    }
    // Numbers held by exactly one name so far; it sizes the array below. 5.msg, 5.MSG and 5.Msg
    // take it to 1, back to 0, and leave it there.
    uint32_t count = 0;
    do {
        uint32_t number = msg_number_of_name(entry.name);
        if (number == 0 || entry.is_directory)
            continue;
        if (by_number[number] == nullptr) {
            by_number[number] = entry.name;
            ++count;
        } else if (by_number[number] != TWO_NAMES) {
            // The mark is recognised by its address, not its text, and stays, so a third name
            // cannot bring the number back.
            by_number[number] = TWO_NAMES;
            --count;
        }
    } while (dir_search_next(search, &entry));

    MsgListResult result = MSG_LISTED;
    if (count > 0) {
        listing->files = static_cast<MsgFile*>(mem_alloc_zeroed(count, sizeof(MsgFile)));
        if (listing->files == nullptr) {
            result = MSG_LIST_NO_MEMORY;
        } else {
            // Skips the same entries that count left out, so the array is filled exactly.
            for (uint32_t number = 1; number <= MSG_NUMBER_MAX; ++number) {
                const char* name = by_number[number];
                if (name == nullptr || name == TWO_NAMES)
                    continue;
                MsgFile& f = listing->files[listing->count++];
                f.number = static_cast<uint16_t>(number);
                text_copy(f.name, sizeof f.name, name);
            }
        }
    }
    mem_free(by_number);
    dir_search_close(search);
    return result;
}

void msg_listing_free(MsgListing* listing) {
    mem_free(listing->files);
    *listing = EMPTY_LISTING;
}
