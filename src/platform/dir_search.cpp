// Searching a directory (see dir_search.h), and the real listing calls of
// the table.
#include "platform/dir_search.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/internal.h"
#include "platform/memory.h"
#include "platform/text.h"

using namespace platform_detail;

namespace sys {

void* open_dir(const char* path) {
    return ::opendir(path);
}
const char* read_dir(void* dir) {
    // readdir leaves errno alone at the end and sets it on an error.
    struct dirent* e = ::readdir(static_cast<DIR*>(dir));
    return e ? e->d_name : nullptr;
}
int close_dir(void* dir) {
    return ::closedir(static_cast<DIR*>(dir));
}

}  // namespace sys

// names and is_dir run in parallel: index i of both describes one entry. The search owns the name
// copies, and next is the index of the entry to deliver next.
struct DirSearch {
    char** names;
    bool* is_dir;
    size_t count;
    size_t next;
};

namespace {

// Whole-name match of a directory entry against one path component: ASCII
// letters without regard to case, "*" any run, "?" any one character.
bool name_matches(const char* name, const char* pattern) {
    // A "*" first takes an empty run; a later mismatch returns here and lets it take one more
    // character. With "*ab" against "aab", "b" fails on the second "a", so matching resumes there
    // with "ab" and succeeds. Remembering the latest "*" is enough.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' ||
                   (*pattern && fold_ascii(static_cast<unsigned char>(*pattern)) ==
                                    fold_ascii(static_cast<unsigned char>(*name)))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which can match an empty run, may remain: "abc*" matches
    // "abc", "abc?" does not.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// qsort passes pointers to the array's elements, hence the extra level of indirection. Case counts
// here, unlike in matching: "B" sorts before "a".
int compare_names(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// Also takes a partly built search: count rises only once a copy is stored, so each slot below it
// holds a name.
void free_search(DirSearch* s) {
    if (s == nullptr)
        return;
    for (size_t i = 0; i < s->count; ++i)
        mem_free(s->names[i]);
    mem_free(s->names);
    mem_free(s->is_dir);
    mem_free(s);
}

}  // namespace

bool dir_search_directory(const char* pattern, char* out, size_t size) {
    char os_pattern[OS_NAME_MAX];
    if (!to_os_name(pattern, os_pattern, sizeof os_pattern))
        return false;
    return os_directory_of(os_pattern, out, size, nullptr);
}

DirSearchResult dir_search_first(const char* pattern, DirSearch** search, DirEntry* entry) {
    *search = nullptr;
    char os_pattern[OS_NAME_MAX];
    char dir[OS_NAME_MAX];
    const char* component = nullptr;
    if (!to_os_name(pattern, os_pattern, sizeof os_pattern) ||
        !os_directory_of(os_pattern, dir, sizeof dir, &component))
        return DIR_SEARCH_FAILED;

    void* listing = platform_calls.open_dir(dir);
    if (listing == nullptr) {
        record_errno();
        return errno == ENOENT ? DIR_SEARCH_NONE : DIR_SEARCH_FAILED;
    }
    DirSearch* s = static_cast<DirSearch*>(mem_alloc_zeroed(1, sizeof(DirSearch)));
    size_t capacity = 0;
    bool ok = s != nullptr;
    while (ok) {
        // A null name means either the end or an error, and only errno tells them apart, so it is
        // cleared before each read.
        errno = 0;
        const char* name = platform_calls.read_dir(listing);
        if (name == nullptr) {
            if (errno != 0) {
                record_errno();
                ok = false;
            }
            break;
        }
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // A pattern ending in a slash has an empty last component, which matches no entry; the
        // result is then DIR_SEARCH_NONE.
        if (!name_matches(name, component))
            continue;
        if (s->count == capacity) {
            // Room grows 16, 32, 64 and so on. Only the pointers move to the new array; the name
            // copies stay where they are.
            size_t grown = capacity ? capacity * 2 : 16;
            char** names = static_cast<char**>(mem_alloc_zeroed(grown, sizeof(char*)));
            if (names == nullptr) {
                ok = false;
                break;
            }
            if (s->count)
                memcpy(names, s->names, s->count * sizeof(char*));
            mem_free(s->names);
            s->names = names;
            capacity = grown;
        }
        size_t length = strlen(name);
        // The listing may reuse its entry's storage on the next read, so the name must be copied
        // now.
        char* copy = static_cast<char*>(mem_alloc(length + 1));
        if (copy == nullptr) {
            ok = false;
            break;
        }
        memcpy(copy, name, length + 1);
        s->names[s->count++] = copy;
    }
    platform_calls.close_dir(listing);
    if (ok && s->count > 0) {
        s->is_dir = static_cast<bool*>(mem_alloc_zeroed(s->count, sizeof(bool)));
        ok = s->is_dir != nullptr;
    }
    if (!ok || s->count == 0) {
        free_search(s);
        return ok ? DIR_SEARCH_NONE : DIR_SEARCH_FAILED;
    }
    // Sorting must come before the directory flags are filled in: they go by index, and a later
    // sort would pair them with the wrong names.
    qsort(s->names, s->count, sizeof(char*), compare_names);
    size_t dir_length = strlen(dir);
    for (size_t i = 0; i < s->count; ++i) {
        char full[OS_NAME_MAX];
        // The slash and the final zero byte need room too: with a 4000-byte directory a 94-byte
        // name fits and a 95-byte one does not. A skipped entry is still delivered, its flag left
        // false by the zeroed allocation.
        if (dir_length + 1 + strlen(s->names[i]) >= sizeof full)
            continue;
        memcpy(full, dir, dir_length);
        full[dir_length] = '/';
        strcpy(full + dir_length + 1, s->names[i]);
        FileInfo info;
        s->is_dir[i] = platform_calls.stat(full, &info) == 0 && info.is_directory;
    }
    s->next = 0;
    // At least one name is held here, so this call succeeds and moves next to 1.
    dir_search_next(s, entry);
    *search = s;
    return DIR_SEARCH_FOUND;
}

bool dir_search_next(DirSearch* search, DirEntry* entry) {
    if (search->next >= search->count)
        return false;
    // The name is lent, not copied: it stays valid until dir_search_close.
    entry->name = search->names[search->next];
    entry->is_directory = search->is_dir[search->next];
    ++search->next;
    return true;
}

void dir_search_close(DirSearch* search) {
    free_search(search);
}
