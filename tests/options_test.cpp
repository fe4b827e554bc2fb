// parse_options: option letters, values, the end of the options and every
// way an argument is refused.
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault_plan.h"

namespace {

struct Parsed {
    int first_area;
    RunOptions options;
    std::string printed;
};

Parsed parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"quentor"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    Parsed p{};
    ConsoleCapture out;
    p.first_area = parse_options(static_cast<int>(argv.size()), argv.data(), &p.options);
    p.printed = out.text;
    return p;
}

std::string trace_of(const std::vector<std::string>& args) {
    std::string t = "args:";
    for (const std::string& a : args)
        t += " [" + a.substr(0, 30) + "]";
    return t;
}

TEST(ParseOptions, AcceptedCommandLines) {
    static const struct {
        std::vector<std::string> args;
        OptionFlags flags;
        int first_area;  // argv index
        const char* config_path;
        const char* lock_path;
        const char* base_path;
    } cases[] = {
        {{}, 0, 1, "", "", ""},
        {{"-l"}, OPT_LINK, 2, "", "", ""},
        {{"-l", "echo"}, OPT_LINK, 2, "", "", ""},
        {{"-r", "a", "b"}, OPT_RESET, 2, "", "", ""},
        {{"-h"}, OPT_HELP, 2, "", "", ""},
        {{"-?"}, OPT_HELP, 2, "", "", ""},
        {{"-H", "-l", "x"}, OPT_HELP | OPT_LINK, 3, "", "", ""},
        {{"-lr"}, OPT_LINK | OPT_RESET, 2, "", "", ""},
        {{"-Lr"}, OPT_LINK | OPT_RESET, 2, "", "", ""},
        // Only "-" introduces options: an argument that begins with "/" is
        // an absolute path, and so the first area argument.
        {{"/h"}, 0, 1, "", "", ""},
        {{"/"}, 0, 1, "", "", ""},
        {{"-l", "/l", "/R"}, OPT_LINK, 2, "", "", ""},
        {{"-l", "/var/spool/fido/msgbase/*"}, OPT_LINK, 2, "", "", ""},
        {{"-a", "-K", "x"}, OPT_FIX_ALL | OPT_KILL_LOG, 3, "", "", ""},
        {{"-lrakh?"}, OPT_LINK | OPT_RESET | OPT_FIX_ALL | OPT_KILL_LOG | OPT_HELP, 2, "", "", ""},
        {{"-lcareas.cfg", "x"}, OPT_LINK | OPT_CONFIG, 2, "areas.cfg", "", ""},
        {{"-careas.cfgl", "x"}, OPT_CONFIG, 2, "areas.cfgl", "", ""},
        {{"-Careas.cfg"}, OPT_CONFIG, 2, "areas.cfg", "", ""},
        {{"-cfirst.cfg", "-csecond.cfg"}, OPT_CONFIG, 3, "second.cfg", "", ""},
        {{"-fLOCK.FLG", "-l"}, OPT_LOCK_FILE | OPT_LINK, 3, "", "LOCK.FLG", ""},
        {{"-Fa", "-fb"}, OPT_LOCK_FILE, 3, "", "b", ""},
        // A value letter with nothing after it takes the next argument,
        // whatever it holds; a later letter of the same option still wins.
        {{"-c", "/etc/fido/config", "x"}, OPT_CONFIG, 3, "/etc/fido/config", "", ""},
        {{"-lc", "areas.cfg", "x"}, OPT_LINK | OPT_CONFIG, 3, "areas.cfg", "", ""},
        {{"-f", "-l", "x"}, OPT_LOCK_FILE, 3, "", "-l", ""},
        {{"-p", "/var/spool/fido"}, OPT_BASE_PATH, 3, "", "", "/var/spool/fido\\"},
        {{"-f", "a.lck", "-fb.lck", "-l"}, OPT_LOCK_FILE | OPT_LINK, 5, "", "b.lck", ""},
        {{"-c", "@import.log", "-r", "x"}, OPT_CONFIG | OPT_RESET, 4, "@import.log", "", ""},
        {{"-cx", "y"}, OPT_CONFIG, 2, "x", "", ""},
        // Values are taken as they stand: letters keep their case, and "-"
        // or option letters inside a value are part of it.
        {{"-lf-x-h"}, OPT_LINK | OPT_LOCK_FILE, 2, "", "-x-h", ""},
        {{"-pC:\\msg"}, OPT_BASE_PATH, 2, "", "", "C:\\msg\\"},
        {{"-pC:\\msg\\"}, OPT_BASE_PATH, 2, "", "", "C:\\msg\\"},
        {{"-pC:/msg/"}, OPT_BASE_PATH, 2, "", "", "C:/msg/\\"},
        {{"-pbase", "-pother\\"}, OPT_BASE_PATH, 3, "", "", "other\\"},
        {{"-P\\"}, OPT_BASE_PATH, 2, "", "", "\\"},
        // Option parsing stops at the first argument that is no option.
        {{"-l", "area", "-r"}, OPT_LINK, 2, "", "", ""},
        {{"-l", "@log", "-x"}, OPT_LINK, 2, "", "", ""},
        {{"-l", "", "-r"}, OPT_LINK, 2, "", "", ""},
        {{"area", "-l"}, 0, 1, "", "", ""},
        // Two whole-word options; as a value or after the options they are
        // text like any other.
        {{"--help"}, OPT_HELP, 2, "", "", ""},
        {{"--version"}, OPT_VERSION, 2, "", "", ""},
        {{"-l", "--version", "echo"}, OPT_LINK | OPT_VERSION, 3, "", "", ""},
        {{"--version", "--help", "-r"}, OPT_VERSION | OPT_HELP | OPT_RESET, 4, "", "", ""},
        {{"-f", "--help", "x"}, OPT_LOCK_FILE, 3, "", "--help", ""},
        {{"-c--version"}, OPT_CONFIG, 2, "--version", "", ""},
        {{"-l", "echo", "--version"}, OPT_LINK, 2, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.first_area, c.first_area);
        EXPECT_EQ(p.options.flags, c.flags);
        EXPECT_STREQ(p.options.config_path, c.config_path);
        EXPECT_STREQ(p.options.lock_path, c.lock_path);
        EXPECT_STREQ(p.options.base_path, c.base_path);
        EXPECT_EQ(p.printed, "");
    }
}

TEST(ParseOptions, RefusedArgumentIsNamedWhole) {
    static const struct {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"-x"}, "-x"},
        {{"-x", "-h"}, "-x"},
        {{"-h", "-x"}, "-x"},
        {{"-l", "-"}, "-"},
        {{"-lx", "echo"}, "-lx"},
        {{"-xl"}, "-xl"},
        {{"-l-"}, "-l-"},
        {{"-l/r"}, "-l/r"},  // inside an option "/" is no letter
        // A value letter at the very end of the command line, or followed
        // by an empty argument, has no value.
        {{"-c"}, "-c"},
        {{"-l", "-c"}, "-c"},
        {{"-lf"}, "-lf"},
        {{"-P"}, "-P"},
        {{"-c", "", "echo"}, "-c"},
        {{"-f", "x", "-p"}, "-p"},
        {{"-l", "-q", "-z"}, "-q"},  // later arguments are not looked at
        {{"-l", "-q", "-"}, "-q"},
        // Only the two words as they stand: anything else after "--" is
        // read letter by letter, and "-" is no letter.
        {{"--"}, "--"},
        {{"--HELP"}, "--HELP"},
        {{"--Version"}, "--Version"},
        {{"--helpx"}, "--helpx"},
        {{"--versio", "echo"}, "--versio"},
        {{"-l--version"}, "-l--version"},
        {{"--version="}, "--version="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.first_area, -1);
        EXPECT_EQ(p.printed, std::string("ERROR: Invalid option '") + c.named + "'\n");
    }
}

// Values live in 260-byte buffers: 259 characters fit, 260 are refused as an
// invalid option. For -p the appended backslash counts.
TEST(ParseOptions, ValueLengthLimits) {
    const std::string v259(259, 'v');
    const std::string v260(260, 'v');
    const std::string p258(258, 'p');
    static const struct {
        std::string arg;
        bool accepted;
        const char* what;
    } cases[] = {
        {"-c" + v259, true, "config 259"},
        {"-c" + v260, false, "config 260"},
        {"-f" + v259, true, "lock 259"},
        {"-lf" + v260, false, "lock 260"},
        {"-p" + p258, true, "base 258 + backslash"},
        {"-p" + p258 + "\\", true, "base 259 ending in backslash"},
        {"-p" + p258 + "/", false, "base 259 ending in slash + backslash"},
        {"-p" + std::string(259, 'p'), false, "base 259 + backslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = parse({c.arg, "echo"});
        if (c.accepted) {
            EXPECT_EQ(p.first_area, 2);
            EXPECT_EQ(p.printed, "");
        } else {
            EXPECT_EQ(p.first_area, -1);
            EXPECT_EQ(p.printed, "ERROR: Invalid option '" + c.arg + "'\n");
        }
    }
    // A value taken from the next argument has the same limits; the
    // refusal names the option's own argument.
    Parsed p = parse({"-c", v260, "echo"});
    EXPECT_EQ(p.first_area, -1);
    EXPECT_EQ(p.printed, "ERROR: Invalid option '-c'\n");
    p = parse({"-p", p258, "echo"});
    EXPECT_EQ(p.first_area, 3);
    EXPECT_STREQ(p.options.base_path, (p258 + "\\").c_str());
    EXPECT_STREQ(parse({"-c" + v259}).options.config_path, v259.c_str());
    EXPECT_STREQ(parse({"-f" + v259}).options.lock_path, v259.c_str());
    EXPECT_STREQ(parse({"-p" + p258}).options.base_path, (p258 + "\\").c_str());
}

}  // namespace
