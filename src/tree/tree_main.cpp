// quentor-tree: prints the reply threads of a Squish area as a tree, built
// from the reply_to and replies fields that quentor writes, and marks the
// links that do not agree. Exit code 0 when the links are consistent, 1 when
// they are not, 2 when the base cannot be read or the command line is wrong.
#include <stdint.h>
#include <string.h>

#include <string>

#include "platform/platform.h"
#include "tree/terminal.h"
#include "tree/thread_tree.h"
#include "tree/tree_base.h"
#include "tree/tree_render.h"

namespace {

constexpr int EXIT_CONSISTENT = 0;
constexpr int EXIT_INCONSISTENT = 1;
constexpr int EXIT_UNREADABLE = 2;

const char USAGE[] =
    "quentor-tree 1.11 - reply threads of a Squish message base, by the quentor developers\n"
    "\n"
    "USAGE:\tquentor-tree [options] base\n"
    "\n"
    "OPTIONS:\n"
    "\t-w<n>\t    - fit lines to n columns, 0 for no limit (default: the terminal)\n"
    "\t-d<cs>\t    - charset of messages without a CHRS code page: CP437, CP850,\n"
    "\t\t      CP852, CP865, CP866, CP1125, LATIN-1 or UTF-8 (default: the\n"
    "\t\t      code page that the area's CHRS lines name most often)\n"
    "\t-t<n>\t    - show only the thread that holds message number n\n"
    "\t-h\t    - display this help screen\n"
    "\n"
    "EXIT CODES:\n"
    "\t0 links consistent, 1 links not consistent, 2 base not readable or usage\n";

struct TreeOptions {
    const char* base = nullptr;
    bool help = false;
    bool columns_given = false;
    size_t columns = 0;
    Charset charset = CHARSET_UNSET;
    bool thread_given = false;
    size_t thread_of = 0;  // a message number
};

// A decimal number of at most `max`.
bool parse_number(const char* text, uint64_t max, size_t* value) {
    if (*text == '\0')
        return false;
    uint64_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > max)
            return false;
    }
    *value = n;
    return true;
}

// Options "-w80" or "-w 80", "-dCP866" or "-d CP866", "-t12" or "-t 12",
// "-h"; then one base.
bool parse_tree_options(int argc, const char* const* argv, TreeOptions* options,
                        std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            if (options->base != nullptr) {
                *error = "only one base can be shown at a time";
                return false;
            }
            options->base = arg;
            continue;
        }
        char letter = arg[1];
        if (letter == 'h' || letter == '?' || strcmp(arg, "--help") == 0) {
            options->help = true;
            continue;
        }
        if (letter != 'w' && letter != 'd' && letter != 't') {
            *error = std::string("invalid option '") + arg + "'";
            return false;
        }
        const char* value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : "");
        if (letter == 'w') {
            if (!parse_number(value, 100000, &options->columns)) {
                *error = std::string("invalid width '") + value + "'";
                return false;
            }
            options->columns_given = true;
        } else if (letter == 't') {
            if (!parse_number(value, 0xFFFFFFFFu, &options->thread_of)) {
                *error = std::string("invalid message number '") + value + "'";
                return false;
            }
            options->thread_given = true;
        } else {
            options->charset = charset_by_name(value, strlen(value));
            if (options->charset == CHARSET_UNSET) {
                *error = std::string("unknown charset '") + value + "'";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    TreeOptions options;
    std::string error;
    if (!parse_tree_options(argc, argv, &options, &error)) {
        console_print("quentor-tree: %s\n", error.c_str());
        return EXIT_UNREADABLE;
    }
    if (options.help || options.base == nullptr) {
        console_write_text(USAGE);
        return options.help ? EXIT_CONSISTENT : EXIT_UNREADABLE;
    }

    TreeArea area;
    if (!load_tree_area(options.base, &area, &error)) {
        console_print("quentor-tree: %s\n", error.c_str());
        return EXIT_UNREADABLE;
    }
    ThreadTree tree;
    build_thread_tree(area, &tree);
    RenderOptions render;
    render.columns = options.columns_given ? options.columns : terminal_columns();
    render.default_charset = options.charset;
    if (options.thread_given) {
        for (uint32_t i = 0; i < area.messages.size() && render.thread_of == NO_PARENT; ++i)
            if (area.messages[i].number == options.thread_of)
                render.thread_of = i;
        if (render.thread_of == NO_PARENT) {
            console_print("quentor-tree: message %zu is not in the area\n", options.thread_of);
            return EXIT_UNREADABLE;
        }
    }
    console_write_text(render_tree_report(area, tree, render).c_str());
    return tree.problems() == 0 ? EXIT_CONSISTENT : EXIT_INCONSISTENT;
}
