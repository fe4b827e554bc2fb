#include "main/run.h"

#include <string.h>

#include <algorithm>

#include "config/config_loader.h"
#include "config/tag_selection.h"
#include "main/area_dispatch.h"
#include "main/import_log.h"
#include "msgbase/area_status.h"
#include "platform/platform.h"
#include "platform/split_path.h"
#include "platform/text.h"

namespace {

// Sets the current area from a configured entry's path and runs it. A path
// whose parts do not fit the mask buffers is refused on its area line, so
// that no pass runs under a shortened name.
void run_configured_area(void* context, const AreaEntry* entry) {
    Run* run = static_cast<Run*>(context);
    MaskState* m = &run->mask;
    bool fits = split_path(entry->path, m->drive, sizeof m->drive, m->dir, sizeof m->dir, m->name,
                           sizeof m->name, m->ext, sizeof m->ext);
    fits = fits && text_copy(m->dir_prefix, sizeof m->dir_prefix, m->drive);
    fits = fits && text_append(m->dir_prefix, sizeof m->dir_prefix, m->dir);
    fits = fits && text_append(m->name, sizeof m->name, m->ext);
    if (!fits) {
        process_area_refused(run, entry->path);
        return;
    }
    m->area_type = entry->type;
    process_area(run);
}

const char HELP_SCREEN[] =
    "quentor 1.11 - reply linker for Squish, JAM and *.MSG message bases, by the quentor developers\n"
    "\n"
    "USAGE:\tquentor [options] [areamask|@import [...]]\n"
    "\n"
    "OPTIONS:\n"
    "\t-?, -h\t    - display this help screen\n"
    "\t-l\t    - link areas\n"
    "\t-r\t    - reset existing links\n"
    "\t-a\t    - fix to 'All' in reply message\n"
    "\t-k\t    - kill import log after using it\n"
    "\t-f<name>    - use file <name> for locking\n"
    "\t-p<path>    - path to message base\n"
    "\t-c<cfg>     - path to areadef or echoarea config\n"
    "\n"
    "EXAMPLES:\n"
    "\tquentor -l  *\t\t    - link only\n"
    "\tquentor -r  *\t\t    - reset reply links for all areas\n"
    "\tquentor -lr *\t\t    - reset existing links first and link\n"
    "\tquentor -l -fLOCK.FLG *\t    - don't link if LOCK.FLG exist\n"
    "\tquentor -lk @import.log\t    - link only areas from import.log\n";

const char NO_LINK_OR_RESET[] = "ERROR: -L or -R options not found\n";
const char NO_AREA[] = "ERROR: No area was selected\n";
const char CONFIG_NOT_READ[] = "ERROR: Can't open configuration file '%s'\n";
const char LOCK_EXISTS[] = "WARNING: Lock file already exist.\n";
const char LOCK_NOT_CREATED[] = "ERROR: Can't create lock file '%s': %s\n";
const char SEARCH_FAILED[] = "ERROR: Can't search directory '%s': %s\n";
const char PROCESSING_MASK[] = "Processing mask %s...\n";
const char MASK_TOO_LONG[] = "ERROR: Mask is too long '%s'\n";
const char AREA_LINE_HEAD[] = "    %04u: %s: ";
const char SEARCH_SUFFIX[] = ".sqd";

// Reads the configuration file and every file it includes into the area
// list. False when one of them could not be read: `failed` then names it.
bool load_config(Run* run, char* failed, size_t failed_size) {
    return load_area_config(run->options.config_path, &run->areas, failed, failed_size);
}

}  // namespace

int run_quentor(int argc, const char* const* argv) {
    static Run run;  // large text buffers; one run per process
    memset(&run, 0, sizeof run);
    int first_area = parse_options(argc, argv, &run.options);
    if (first_area < 0)
        return 1;
    OptionFlags flags = run.options.flags;

    if ((flags & OPT_HELP) || argc < 2) {
        console_write_text(HELP_SCREEN);
        return 0;
    }
    if (!(flags & (OPT_LINK | OPT_RESET))) {
        console_write_text(NO_LINK_OR_RESET);
        return 1;
    }
    if (first_area >= argc) {
        console_write_text(NO_AREA);
        return 1;
    }

    if (flags & OPT_CONFIG) {
        static char failed[CONFIG_NAME_MAX];
        if (!load_config(&run, failed, sizeof failed)) {
            console_print(CONFIG_NOT_READ, failed);
            free_area_list(run.areas);
            run.areas = nullptr;
            return 1;
        }
    }

    if (flags & OPT_LOCK_FILE) {
        LockFileResult lock = lock_file_create(run.options.lock_path);
        if (lock != LOCK_FILE_HELD) {
            // Only a name already taken means that someone holds the lock;
            // anything else is a fault the sysop has to see.
            if (lock == LOCK_FILE_EXISTS)
                console_write_text(LOCK_EXISTS);
            else
                console_print(LOCK_NOT_CREATED, run.options.lock_path,
                              error_text(platform_last_error()));
            free_area_list(run.areas);
            return 2;
        }
    }

    for (int i = first_area; i < argc; ++i) {
        if (argv[i][0] == '@')
            process_import_log(&run, argv[i]);
        else
            process_mask(&run, argv[i], true);
    }

    lock_file_release();
    free_area_list(run.areas);
    run.areas = nullptr;
    return 0;
}

void process_mask(Run* run, const char* mask, bool announce) {
    MaskState& m = run->mask;
    // A part that does not fit makes every part empty; such a mask is
    // refused like any other that does not fit, never run as an empty one.
    bool fits = split_path(mask, m.drive, sizeof m.drive, m.dir, sizeof m.dir, m.name,
                           sizeof m.name, m.ext, sizeof m.ext);

    m.dir_prefix[0] = '\0';
    if (fits && (run->options.flags & OPT_BASE_PATH))
        fits = text_copy(m.dir_prefix, sizeof m.dir_prefix, run->options.base_path);
    fits = fits && text_append(m.dir_prefix, sizeof m.dir_prefix, m.drive) &&
           text_append(m.dir_prefix, sizeof m.dir_prefix, m.dir) &&
           text_append(m.name, sizeof m.name, m.ext) &&
           text_copy(m.full_mask, sizeof m.full_mask, m.dir_prefix) &&
           text_append(m.full_mask, sizeof m.full_mask, m.name) &&
           strlen(m.full_mask) + strlen(SEARCH_SUFFIX) < PATH_BUFFER;
    if (!fits) {
        // Never resolve a shortened mask: it would name other areas.
        console_print(MASK_TOO_LONG, mask);
        return;
    }

    if (announce)
        console_print(PROCESSING_MASK, m.full_mask);
    m.area_number = 0;

    // The mask name is saved in full_mask, which is free once a tag is
    // selected: no directory search follows then.
    if ((run->options.flags & OPT_CONFIG) && run->areas != nullptr &&
        select_areas_by_tag(run->areas, m.name, m.full_mask, sizeof m.full_mask,
                            run_configured_area, run))
        return;
    // A mask without wildcards that names a directory is a *.MSG area.
    FileInfo info;
    if (strpbrk(m.name, "*?") == nullptr && file_info_by_name(m.full_mask, &info) &&
        info.is_directory) {
        m.area_type = AREA_TYPE_MSG;
        process_area(run);
        return;
    }
    search_area_files(run);
}

namespace {

const char JAM_SEARCH_SUFFIX[] = ".jhr";

// The names a directory search delivered, files only, in its order
// (ascending byte order). The texts belong to the search.
struct FoundNames {
    const char** names = nullptr;
    size_t count = 0;
};

bool collect_names(DirSearch* search, const DirEntry& first, FoundNames* out) {
    size_t capacity = 0;
    DirEntry entry = first;
    do {
        if (entry.is_directory)
            continue;
        if (out->count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            const char** names = static_cast<const char**>(mem_alloc(grown * sizeof(char*)));
            if (names == nullptr)
                return false;
            for (size_t i = 0; i < out->count; ++i)
                names[i] = out->names[i];
            mem_free(out->names);
            out->names = names;
            capacity = grown;
        }
        out->names[out->count++] = entry.name;
    } while (dir_search_next(search, &entry));
    return true;
}

// Compares the base names (the names without their 4-byte extension) of
// two found names without regard to ASCII case.
int compare_bases_nocase(const char* a, const char* b) {
    size_t la = strlen(a) - 4, lb = strlen(b) - 4;
    for (size_t i = 0; i < la && i < lb; ++i) {
        int d = fold_ascii(static_cast<unsigned char>(a[i])) -
                fold_ascii(static_cast<unsigned char>(b[i]));
        if (d != 0)
            return d;
    }
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// Whether `name` (a .jhr) shares its base name with one of the sorted
// Squish data files.
bool has_squish_files(const FoundNames& by_base, const char* name) {
    size_t low = 0, high = by_base.count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        int d = compare_bases_nocase(by_base.names[mid], name);
        if (d == 0)
            return true;
        if (d < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return false;
}

// Searches the mask's directory for names ending in `suffix` and collects
// them. DIR_SEARCH_FAILED when the directory cannot be listed or the names
// do not fit in memory; `*search` then holds nothing.
DirSearchResult start_search(const MaskState& m, const char* suffix, DirSearch** search,
                             FoundNames* found, char* pattern) {
    text_copy(pattern, PATH_BUFFER, m.full_mask);
    text_append(pattern, PATH_BUFFER, suffix);
    DirEntry entry;
    *search = nullptr;
    DirSearchResult result = dir_search_first(pattern, search, &entry);
    if (result == DIR_SEARCH_FOUND && !collect_names(*search, entry, found)) {
        dir_search_close(*search);
        *search = nullptr;
        mem_free(found->names);
        *found = FoundNames();
        return DIR_SEARCH_FAILED;
    }
    return result;
}

}  // namespace

void search_area_files(Run* run) {
    MaskState& m = run->mask;
    // process_mask has made sure that both patterns fit (their suffixes have
    // the same length).
    char pattern[PATH_BUFFER];
    FoundNames squish, jam, by_base;
    DirSearch* squish_search = nullptr;
    DirSearch* jam_search = nullptr;
    DirSearchResult found = start_search(m, SEARCH_SUFFIX, &squish_search, &squish, pattern);
    if (found != DIR_SEARCH_FAILED)
        found = start_search(m, JAM_SEARCH_SUFFIX, &jam_search, &jam, pattern);
    if (found == DIR_SEARCH_FAILED) {
        // Both searches list one directory: it is reported once.
        int error = platform_last_error();
        char dir[PATH_BUFFER * 2];
        if (!dir_search_directory(pattern, dir, sizeof dir))
            text_copy(dir, sizeof dir, m.dir_prefix);
        console_print(SEARCH_FAILED, dir, error_text(error));
        ++run->failed_areas;
    } else if (squish.count > 0 && jam.count > 0) {
        by_base.names = static_cast<const char**>(mem_alloc(squish.count * sizeof(char*)));
        if (by_base.names != nullptr) {
            by_base.count = squish.count;
            for (size_t i = 0; i < squish.count; ++i)
                by_base.names[i] = squish.names[i];
            std::sort(by_base.names, by_base.names + by_base.count,
                      [](const char* a, const char* b) { return compare_bases_nocase(a, b) < 0; });
        } else {
            jam.count = 0;  // without the lookup no JAM base can be told apart
        }
    }
    // Both lists are in ascending byte order; each base is run once, as a
    // Squish area when it has a Squish data file.
    size_t s = 0, j = 0;
    while (found != DIR_SEARCH_FAILED && (s < squish.count || j < jam.count)) {
        bool take_squish =
            j >= jam.count || (s < squish.count && strcmp(squish.names[s], jam.names[j]) <= 0);
        const char* name = take_squish ? squish.names[s++] : jam.names[j++];
        if (!take_squish && has_squish_files(by_base, name))
            continue;
        split_path(name, nullptr, 0, nullptr, 0, m.name, sizeof m.name, nullptr, 0);
        m.area_type = take_squish ? AREA_TYPE_UNSTATED : AREA_TYPE_JAM;
        process_area(run);
    }
    mem_free(squish.names);
    mem_free(jam.names);
    mem_free(by_base.names);
    if (squish_search != nullptr)
        dir_search_close(squish_search);
    if (jam_search != nullptr)
        dir_search_close(jam_search);
}

void process_area(Run* run) {
    MaskState& m = run->mask;
    ++m.area_number;
    console_print(AREA_LINE_HEAD, m.area_number, m.name);
    if (!run_area_of_type(m.dir_prefix, m.name, m.area_type, pass_flags(run->options.flags)))
        ++run->failed_areas;
    console_write_text("\n");
}

void process_area_refused(Run* run, const char* shown_name) {
    MaskState& m = run->mask;
    ++m.area_number;
    console_print(AREA_LINE_HEAD, m.area_number, shown_name);
    console_write_text(STATUS_BASE_NAME_TOO_LONG);
    console_write_text("\n");
    ++run->failed_areas;
}
