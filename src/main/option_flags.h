// The run's option bits, set while the command line is parsed and only read
// afterwards.
#ifndef QUENTOR_MAIN_OPTION_FLAGS_H
#define QUENTOR_MAIN_OPTION_FLAGS_H

#include <stdint.h>

typedef uint32_t OptionFlags;

constexpr OptionFlags OPT_INVALID = 0x001;    // unknown option, lone "-", empty value
constexpr OptionFlags OPT_HELP = 0x002;       // -? -h --help
constexpr OptionFlags OPT_RESET = 0x004;      // -r  clear reply links
constexpr OptionFlags OPT_LINK = 0x008;       // -l  link replies
constexpr OptionFlags OPT_KILL_LOG = 0x010;   // -k  delete import logs once used
constexpr OptionFlags OPT_LOCK_FILE = 0x020;  // -f<name>
constexpr OptionFlags OPT_FIX_ALL = 0x040;    // -a  readdress replies to "All"
constexpr OptionFlags OPT_BASE_PATH = 0x080;  // -p<path>
constexpr OptionFlags OPT_CONFIG = 0x100;     // -c<cfg>
constexpr OptionFlags OPT_VERSION = 0x200;    // --version

#endif
