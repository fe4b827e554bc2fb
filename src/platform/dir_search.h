// Searching a directory for the names that match a pattern.
#ifndef QUENTOR_PLATFORM_DIR_SEARCH_H
#define QUENTOR_PLATFORM_DIR_SEARCH_H

#include <stddef.h>
#include <stdint.h>

struct DirSearch;

// One entry delivered by the search: its name, without directory, and whether
// it is a directory (symlinks followed).
struct DirEntry {
    const char* name;
    bool is_directory;
};

enum DirSearchResult {
    DIR_SEARCH_FOUND,   // *search holds the search, `entry` the first match
    DIR_SEARCH_NONE,    // nothing matches, or the directory does not exist
    DIR_SEARCH_FAILED,  // the directory cannot be listed (platform_last_error)
};

// Starts a search for `pattern` (program-side path text): lists the pattern's
// directory ("." when it has none) and keeps every entry but "." and ".."
// whose whole name matches the pattern's last component, ASCII letters
// without regard to case, "*" any run, "?" one character, all else literal.
// Entries come in ascending byte order of their names. A listing that fails
// part way, or whose names do not fit in memory, fails as a whole: no entry
// of it is delivered.
DirSearchResult dir_search_first(const char* pattern, DirSearch** search, DirEntry* entry);

// The directory that a search for `pattern` lists, as handed to the system
// ("." when the pattern has none). False when it does not fit `size`.
bool dir_search_directory(const char* pattern, char* out, size_t size);

// Delivers the next match into `entry`. False at the end.
bool dir_search_next(DirSearch* search, DirEntry* entry);

// Ends the search and releases it.
void dir_search_close(DirSearch* search);

#endif
