// quentor-tree: prints the reply threads of a Squish, JAM or *.MSG area as a tree,
// built from the reply links that quentor writes (Squish: reply_to and the
// reply slots; JAM: ReplyTo and the chains of Reply1st and ReplyNext; *.MSG:
// reply and up), and
// marks the links that do not agree. Exit code 0 when the links are consistent, 1 when
// they are not, 2 when the base cannot be read, memory runs out or the
// command line is wrong. The report goes to standard output, every error
// message to standard error.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "platform/platform.h"
#include "tree/terminal.h"
#include "tree/thread_tree.h"
#include "tree/tree_area.h"
#include "tree/tree_base.h"
#include "tree/tree_config.h"
#include "tree/tree_render.h"

namespace {

constexpr int EXIT_CONSISTENT = 0;
constexpr int EXIT_INCONSISTENT = 1;
constexpr int EXIT_UNREADABLE = 2;

const char USAGE[] =
    "quentor-tree " QUENTOR_VERSION
    " - reply threads of Squish, JAM and *.MSG message bases, by the quentor developers\n"
    "\n"
    "USAGE:\tquentor-tree [options] base\n"
    "\tquentor-tree [options] -c<config> tag\n"
    "\n"
    "OPTIONS:\n"
    "\t-c<cfg>\t    - find the area by its tag in this configuration file, as\n"
    "\t\t      quentor -c does\n"
    "\t-w<n>\t    - fit lines to n columns, 0 for no limit (default: the terminal)\n"
    "\t-d<cs>\t    - charset of messages without a CHRS code page: CP437, CP850,\n"
    "\t\t      CP852, CP865, CP866, CP1125, LATIN-1 or UTF-8 (default: the\n"
    "\t\t      code page that the area's CHRS lines name most often)\n"
    "\t-t<n>\t    - show only the thread that holds message n\n"
    "\t-h, --help  - display this help screen\n"
    "\t--version   - display the version\n"
    "\n"
    "Message numbers are those of the reply links: in a Squish area the UMSGIDs\n"
    "of the index, in a JAM area the base number plus the position in the .jdx,\n"
    "in a *.MSG area the number of the file; not the positions 1, 2, 3... that\n"
    "message readers show.\n"
    "\n"
    "EXIT CODES:\n"
    "\t0 links consistent, 1 links not consistent, 2 base not readable,\n"
    "\t  locked by a writer, memory exhausted, or usage\n";

struct TreeOptions {
    const char* base = nullptr;    // the base, or with -c the tag
    const char* config = nullptr;  // -c
    bool help = false;
    bool version = false;
    bool columns_given = false;
    size_t columns = 0;
    Charset charset = CHARSET_UNSET;
    bool thread_given = false;
    size_t thread_of = 0;  // a message number
};

void print_error(const std::string& text) {
    console_error_text(("quentor-tree: " + text + "\n").c_str());
}

// When operator new finds no memory: a message and exit code 2 rather than
// an abort.
void out_of_memory() {
    console_error_text("quentor-tree: not enough memory\n");
    exit(EXIT_UNREADABLE);
}

void write_to_console(void*, const char* text, size_t length) {
    console_write_bytes(text, length);
}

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
// "-cFILE" or "-c FILE", "-h" or "--help", "--version"; then one base (with
// -c, one tag).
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
        if (strcmp(arg, "--version") == 0) {
            options->version = true;
            continue;
        }
        if (letter != 'w' && letter != 'd' && letter != 't' && letter != 'c') {
            *error = "invalid option '" + printable_argument(arg) + "'";
            return false;
        }
        const char* value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : "");
        if (letter == 'w') {
            if (!parse_number(value, 100000, &options->columns)) {
                *error = "invalid width '" + printable_argument(value) + "'";
                return false;
            }
            options->columns_given = true;
        } else if (letter == 't') {
            if (!parse_number(value, 0xFFFFFFFFu, &options->thread_of)) {
                *error = "invalid message number '" + printable_argument(value) + "'";
                return false;
            }
            options->thread_given = true;
        } else if (letter == 'c') {
            if (*value == '\0') {
                *error = "-c needs the name of a configuration file";
                return false;
            }
            options->config = value;
        } else {
            options->charset = charset_by_name(value, strlen(value));
            if (options->charset == CHARSET_UNSET) {
                *error = "unknown charset '" + printable_argument(value) + "'";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    TreeOptions options;
    std::string error;
    if (!parse_tree_options(argc, argv, &options, &error)) {
        print_error(error);
        return EXIT_UNREADABLE;
    }
    if (options.help) {
        console_write_text(USAGE);
        return EXIT_CONSISTENT;
    }
    if (options.version) {
        console_write_text("quentor-tree " QUENTOR_VERSION "\n");
        return EXIT_CONSISTENT;
    }
    if (options.base == nullptr) {
        if (options.config != nullptr)
            print_error("no tag given to look up in " + printable_argument(options.config));
        else
            console_error_text(USAGE);
        return EXIT_UNREADABLE;
    }

    TreeArea area;
    bool loaded;
    if (options.config != nullptr) {
        ConfiguredArea configured;
        if (!find_configured_area(options.config, options.base, &configured, &error)) {
            print_error(error);
            return EXIT_UNREADABLE;
        }
        loaded = load_tree_area(configured.path, configured.kind, &area, &error);
        area.name = configured.tag + " (" + configured.path + ")";
    } else {
        loaded = load_tree_area(options.base, TREE_BASE_BY_NAME, &area, &error);
    }
    if (!loaded) {
        print_error(error);
        return EXIT_UNREADABLE;
    }
    ThreadTree tree;
    if (!build_thread_tree(area, &tree)) {
        print_error("not enough memory");
        return EXIT_UNREADABLE;
    }
    RenderOptions render;
    render.columns = options.columns_given ? options.columns : terminal_columns();
    render.default_charset = options.charset;
    if (options.thread_given) {
        for (uint32_t i = 0; i < area.messages.size() && render.thread_of == NO_PARENT; ++i)
            if (area.messages[i].number == options.thread_of)
                render.thread_of = i;
        if (render.thread_of == NO_PARENT) {
            print_error("message " + std::to_string(options.thread_of) + " is not in the area");
            return EXIT_UNREADABLE;
        }
    }
    write_tree_report(area, tree, render, write_to_console, nullptr);
    return tree.problems() == 0 ? EXIT_CONSISTENT : EXIT_INCONSISTENT;
}
