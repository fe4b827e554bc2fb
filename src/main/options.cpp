/*
 * Reads arguments from the left and stops at the first one that does not begin with "-", so
 * anything after an area mask is no longer an option. Flags are added to what the caller passes
 * in, so the caller must zero the options first. Within an argument, letters are taken one by one
 * until a value letter hands the rest to store_value. Errors only set OPT_INVALID, which is tested
 * once per argument.
 */
#include "main/options.h"

#include <string.h>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

const char INVALID_OPTION[] = "ERROR: Invalid option '%s'\n";

// Stores an option value; false when it is empty or does not fit.
bool store_value(char* buffer, const char* value, bool trailing_backslash) {
    if (*value == '\0')
        return false;
    if (!text_copy(buffer, PATH_BUFFER, value))
        return false;
    size_t length = strlen(buffer);
    // The empty value was refused above, so length is at least 1 and the index is valid.
    if (trailing_backslash && buffer[length - 1] != '\\')
        return text_append(buffer, PATH_BUFFER, "\\");
    return true;
}

}  // namespace

int parse_options(int argc, const char* const* argv, RunOptions* options) {
    int index = 1;
    for (; index < argc; ++index) {
        const char* arg = argv[index];
        // On this system a path may begin with "/": only "-" introduces
        // options, and "/l" is a mask.
        if (arg[0] != '-')
            break;
        // Must come before the letter loop, which would reject the second "-".
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "--version") == 0) {
            options->flags |= arg[2] == 'h' ? OPT_HELP : OPT_VERSION;
            continue;
        }
        // The loop below would run zero times for a lone "-" and let it pass.
        if (arg[1] == '\0')
            options->flags |= OPT_INVALID;
        // "-lrcmy.cfg" sets OPT_LINK, then OPT_RESET, then stores "my.cfg" as the configuration
        // path.
        for (const char* p = arg + 1; *p != '\0'; ++p) {
            unsigned char c = upper_ascii(static_cast<unsigned char>(*p));
            bool takes_rest = false;
            switch (c) {
                case '?':
                case 'H':
                    options->flags |= OPT_HELP;
                    break;
                case 'R':
                    options->flags |= OPT_RESET;
                    break;
                case 'L':
                    options->flags |= OPT_LINK;
                    break;
                case 'K':
                    options->flags |= OPT_KILL_LOG;
                    break;
                case 'A':
                    options->flags |= OPT_FIX_ALL;
                    break;
                case 'C':
                case 'F':
                case 'P': {
                    takes_rest = true;
                    OptionFlags flag = c == 'C'   ? OPT_CONFIG
                                       : c == 'F' ? OPT_LOCK_FILE
                                                  : OPT_BASE_PATH;
                    char* buffer = c == 'C'   ? options->config_path
                                   : c == 'F' ? options->lock_path
                                              : options->base_path;
                    options->flags |= flag;
                    // With nothing after the letter, the value is the next
                    // argument, whatever it looks like ("-c /etc/fido/config").
                    const char* value = p + 1;
                    // Advancing index keeps the outer loop from reading the value as an option or
                    // mask.
                    if (*value == '\0' && index + 1 < argc)
                        value = argv[++index];
                    if (!store_value(buffer, value, c == 'P'))
                        options->flags |= OPT_INVALID;
                    break;
                }
                default:
                    options->flags |= OPT_INVALID;
                    break;
            }
            // The break inside the switch leaves only the switch; without this one the value's
            // characters would be parsed as letters.
            if (takes_rest)
                break;
        }
        // arg still points to the argument with the letter, even when index has moved on to its
        // value.
        if (options->flags & OPT_INVALID) {
            console_print(INVALID_OPTION, arg);
            return -1;
        }
    }
    return index;
}
