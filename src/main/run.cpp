#include "main/run.h"

#include <string.h>

#include <algorithm>

#include "config/config_loader.h"
#include "config/tag_selection.h"
#include "main/area_dispatch.h"
#include "main/import_log.h"
#include "msgbase/area_status.h"
#include "msgbase/pass_skeleton.h"
#include "platform/platform.h"
#include "platform/split_path.h"
#include "platform/text.h"

namespace {

// The four parts split_path gives of a mask or a configured path.
struct SplitParts {
    char drive[3];
    char dir[256];
    char name[256];
    char ext[256];
};

bool split_parts(const char* path, SplitParts* p) {
    return split_path(path, p->drive, sizeof p->drive, p->dir, sizeof p->dir, p->name,
                      sizeof p->name, p->ext, sizeof p->ext);
}

// Sets the area's directory prefix and name from a path: its drive and
// directory, and its file name with extension. False when a part does not
// fit the area's buffers.
bool area_from_path(CurrentArea* a, const char* path) {
    SplitParts p;
    return split_parts(path, &p) && text_copy(a->dir_prefix, sizeof a->dir_prefix, p.drive) &&
           text_append(a->dir_prefix, sizeof a->dir_prefix, p.dir) &&
           text_copy(a->name, sizeof a->name, p.name) &&
           text_append(a->name, sizeof a->name, p.ext);
}

// Sets the current area from a configured entry's path and runs it. A path
// whose parts do not fit the area's buffers is refused on its area line, so
// that no pass runs under a shortened name.
void run_configured_area(void* context, const AreaEntry* entry) {
    Run* run = static_cast<Run*>(context);
    CurrentArea* a = &run->area;
    if (!area_from_path(a, entry->path)) {
        process_area_refused(run, entry->path);
        return;
    }
    a->type = entry->type;
    process_area(run);
}

// The help screen stays laid out line by line.
// clang-format off
const char HELP_SCREEN[] =
    "quentor " QUENTOR_VERSION " - reply linker for Squish, JAM and *.MSG message bases, by the "
    "quentor developers\n"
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
// clang-format on

const char NO_LINK_OR_RESET[] = "ERROR: -L or -R options not found\n";
const char NO_AREA[] = "ERROR: No area was selected\n";
const char* const CONFIG_NOT_READ[] = {"ERROR: Can't open configuration file '", "'\n"};
const char* const CONFIG_NO_MEMORY_TEXT[] = {
    "ERROR: Insufficient memory to read configuration file '", "'\n"};
const char LOCK_EXISTS[] = "WARNING: Lock file already exist.\n";
// Messages that show a name: the text before it, the text after it.
const char* const LOCK_NOT_CREATED[] = {"ERROR: Can't create lock file '", "': "};
const char* const SEARCH_FAILED[] = {"ERROR: Can't search directory '", "': "};
const char* const PROCESSING_MASK[] = {"Processing mask ", "...\n"};
const char* const MASK_TOO_LONG[] = {"ERROR: Mask is too long '", "'\n"};
const char AREA_LINE_NUMBER[] = "    %04u: ";
const char AREA_LINE_NAME_END[] = ": ";
const char SEARCH_SUFFIX[] = ".sqd";

// Prints a message around a name, the name shown as console_write_name
// shows it.
void print_named(const char* const (&message)[2], const char* name) {
    console_write_text(message[0]);
    console_write_name(name);
    console_write_text(message[1]);
}

// The mask step for a line of an import log.
bool run_log_line(void* context, const char* mask, LogFailures* failures) {
    Run* run = static_cast<Run*>(context);
    run->log_failures = failures;
    bool selected = process_mask(run, mask, false);
    run->log_failures = nullptr;
    return selected;
}

// Counts a failed area of the run, and of the import log whose line runs.
void count_failed(Run* run, const char* dir_prefix, const char* name) {
    ++run->failed_areas;
    if (run->log_failures != nullptr)
        log_area_failed(run->log_failures, dir_prefix, name);
}

// The run-level message of a configuration that could not be read, then on
// standard error the file and the cause.
void report_config_failure(const ConfigError* e) {
    print_named(e->kind == CONFIG_NO_MEMORY ? CONFIG_NO_MEMORY_TEXT : CONFIG_NOT_READ, e->name);
    console_error_cause(e->name, config_failure_reason(e));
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
    if (flags & OPT_VERSION) {
        console_write_text("quentor " QUENTOR_VERSION "\n");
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
        static ConfigError failed;
        if (!load_area_config(run.options.config_path, &run.areas, &failed)) {
            report_config_failure(&failed);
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
            else {
                int error = platform_last_error();
                print_named(LOCK_NOT_CREATED, run.options.lock_path);
                console_write_text(error_text(error));
                console_write_text("\n");
            }
            free_area_list(run.areas);
            return 2;
        }
    }

    for (int i = first_area; i < argc; ++i)
        process_argument(&run, argv[i]);

    lock_file_release();
    free_area_list(run.areas);
    run.areas = nullptr;
    return 0;
}

void process_argument(Run* run, const char* argument) {
    if (argument[0] == '@')
        process_import_log(argument, (run->options.flags & OPT_KILL_LOG) != 0, run_log_line, run);
    else
        process_mask(run, argument, true);
}

namespace {

// A mask without wildcards that names a directory is a *.MSG area; one that
// ends in a separator ("netmail/") names the directory before it. True when
// the mask was such a directory and its area ran.
bool run_directory_mask(Run* run) {
    const MaskState& m = run->mask;
    FileInfo info;
    if (strpbrk(m.pattern, "*?[") != nullptr || !file_info_by_name(m.full_mask, &info) ||
        !info.is_directory)
        return false;
    CurrentArea* a = &run->area;
    a->type = AREA_TYPE_MSG;
    bool fits = text_copy(a->dir_prefix, sizeof a->dir_prefix, m.dir_prefix) &&
                text_copy(a->name, sizeof a->name, m.pattern);
    if (fits && a->name[0] == '\0') {
        // The directory is the last part of the prefix: split it off.
        char dir[PATH_BUFFER];
        size_t n = strlen(m.dir_prefix);
        while (n > 0 && (m.dir_prefix[n - 1] == '/' || m.dir_prefix[n - 1] == '\\'))
            --n;
        fits = n > 0 && n < sizeof dir;
        if (fits) {
            memcpy(dir, m.dir_prefix, n);
            dir[n] = '\0';
            fits = area_from_path(a, dir) && a->name[0] != '\0';
        }
    }
    if (!fits)
        return false;
    process_area(run);
    return true;
}

}  // namespace

bool process_mask(Run* run, const char* mask, bool announce) {
    MaskState& m = run->mask;
    // A part that does not fit makes every part empty; such a mask is
    // refused like any other that does not fit, never run as an empty one.
    SplitParts p;
    bool fits = split_parts(mask, &p);

    m.dir_prefix[0] = '\0';
    if (fits && (run->options.flags & OPT_BASE_PATH))
        fits = text_copy(m.dir_prefix, sizeof m.dir_prefix, run->options.base_path);
    fits = fits && text_append(m.dir_prefix, sizeof m.dir_prefix, p.drive) &&
           text_append(m.dir_prefix, sizeof m.dir_prefix, p.dir) &&
           text_copy(m.pattern, sizeof m.pattern, p.name) &&
           text_append(m.pattern, sizeof m.pattern, p.ext) &&
           text_copy(m.full_mask, sizeof m.full_mask, m.dir_prefix) &&
           text_append(m.full_mask, sizeof m.full_mask, m.pattern) &&
           strlen(m.full_mask) + strlen(SEARCH_SUFFIX) < PATH_BUFFER;
    if (!fits) {
        // Never resolve a shortened mask: it would name other areas.
        print_named(MASK_TOO_LONG, mask);
        return false;
    }

    if (announce)
        print_named(PROCESSING_MASK, m.full_mask);
    m.area_number = 0;

    if ((run->options.flags & OPT_CONFIG) && run->areas != nullptr &&
        select_areas_by_tag(run->areas, m.pattern, run_configured_area, run))
        return true;
    if (run_directory_mask(run))
        return true;
    search_area_files(run);
    return m.area_number > 0;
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
    if (found != DIR_SEARCH_FAILED && squish.count > 0 && jam.count > 0) {
        // Without the lookup no JAM base can be told apart from a Squish
        // base of the same name: then no area of the mask runs, and the
        // search is reported as one that failed.
        by_base.names = static_cast<const char**>(mem_alloc(squish.count * sizeof(char*)));
        if (by_base.names == nullptr)
            found = DIR_SEARCH_FAILED;
        else {
            by_base.count = squish.count;
            for (size_t i = 0; i < squish.count; ++i)
                by_base.names[i] = squish.names[i];
            std::sort(by_base.names, by_base.names + by_base.count,
                      [](const char* a, const char* b) { return compare_bases_nocase(a, b) < 0; });
        }
    }
    if (found == DIR_SEARCH_FAILED) {
        // Both searches list one directory: it is reported once.
        int error = platform_last_error();
        char dir[PATH_BUFFER * 2];
        if (!dir_search_directory(pattern, dir, sizeof dir))
            text_copy(dir, sizeof dir, m.dir_prefix);
        print_named(SEARCH_FAILED, dir);
        console_write_text(error_text(error));
        console_write_text("\n");
        count_failed(run, dir, "");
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
        CurrentArea& a = run->area;
        text_copy(a.dir_prefix, sizeof a.dir_prefix, m.dir_prefix);
        split_path(name, nullptr, 0, nullptr, 0, a.name, sizeof a.name, nullptr, 0);
        a.type = take_squish ? AREA_TYPE_UNSTATED : AREA_TYPE_JAM;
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
    const CurrentArea& a = run->area;
    console_print(AREA_LINE_NUMBER, ++run->mask.area_number);
    console_write_name(a.name);
    console_write_text(AREA_LINE_NAME_END);
    pass_defer_causes(true);
    if (!run_area_of_type(a.dir_prefix, a.name, a.type, pass_flags(run->options.flags)))
        count_failed(run, a.dir_prefix, a.name);
    console_write_text("\n");
    pass_write_deferred_cause();
    pass_defer_causes(false);
}

void process_area_refused(Run* run, const char* shown_name) {
    console_print(AREA_LINE_NUMBER, ++run->mask.area_number);
    console_write_name(shown_name);
    console_write_text(AREA_LINE_NAME_END);
    console_write_text(STATUS_BASE_NAME_TOO_LONG);
    console_write_text("\n");
    count_failed(run, "", shown_name);
}
