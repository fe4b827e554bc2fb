// Runs of the built binary with the configurations of real nodes: a husky
// fidoconfig tree with an ImportLog as hpt appends it, a squish.cfg with
// Include and flags, a GoldED+ configuration with AREADEF lines, and
// configurations that cannot be read. Standard output is compared byte for
// byte, and the bases that must not be touched keep every byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/msg_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// ASSERT_EQ returns from this helper only, so the calling test runs on after a failure. mkdir
// makes one level, so callers create "etc" before "etc/fido".
void make_dir(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// Two messages, the second a reply to the first and not linked yet: -l links
// it ("1/2 OK"), and a second run finds it linked ("0/2 OK").
void make_linkable_base(const std::string& base_name, uint32_t seed) {
    // The second message names the first one's id, "2:5020/1 0000abcd", as the message it answers.
    // The two strings must stay equal, or the linker has no pair to find.
    std::vector<TestMessage> m(2);
    m[0].number = 1;
    m[0].control = control_lines("2:5020/1 0000abcd");
    m[1].number = 2;
    m[1].control = control_lines("2:5020/2 00001234", "2:5020/1 0000abcd");
    write_base(base_name, build_base(m, seed));
}

// The same two messages as a *.MSG area.
void make_linkable_msg_area(const std::string& dir) {
    std::vector<TestMsg> m(2);
    m[0].number = 1;
    m[0].text = msg_text("2:5020/1 0000abcd");
    m[1].number = 2;
    m[1].text = msg_text("2:5020/2 00001234", "2:5020/1 0000abcd");
    write_msg_area(dir, m);
}

// Runs the binary with the temporary directory as its current directory, so relative names in the
// arguments resolve there. The checks here use EXPECT, which lets the function still return a
// result; exit code and output are left to the caller.
ProcessResult quentor(const TempDir& dir, const std::vector<std::string>& args) {
    ProcessResult r = run_quentor_binary(args, dir.path);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.signal, 0);
    return r;
}

TEST(ConfigE2E, FidoconfigNodeLinksTheSquishAreasOfItsImportLog) {
    TempDir dir;
    make_dir(dir / "etc");
    make_dir(dir / "etc/fido");
    make_dir(dir / "msgbase");
    const std::string m = dir / "msgbase";
    for (const char* name : {"netmail", "fidotest", "r50sysop", "localtest"})
        make_linkable_base(m + "/" + name, 3);
    // Squish files beside a directory configured as a *.MSG area, and one in
    // the current directory named like a passthrough tag: none of them may be
    // touched; the *.MSG area is linked.
    make_linkable_base(m + "/fidoold", 4);
    make_linkable_msg_area(m + "/fidoold");
    make_linkable_base(dir / "FIDO.PASS", 5);
    const std::vector<uint8_t> untouched[] = {read_file_bytes(m + "/fidoold.sqd"),
                                              read_file_bytes(dir / "FIDO.PASS.sqd")};

    write_text_file(dir / "etc/fido/config",
                    "# fidoconfig of 2:5020/1\n"
                    "Address 2:5020/1\n"
                    "SysOp Test Sysop\n"
                    "set msgbase=" +
                        m +
                        "\n"
                        "LinkWithImportLog kill\n"
                        "ImportLog " +
                        (dir / "import.log") +
                        "\n"
                        "Link Uplink\n"
                        "AKA 2:5020/2\n"
                        "NetmailArea NETMAIL [msgbase]/netmail -b Squish\n"
                        "BadArea BAD [msgbase]/bad -b Squish\n"
                        "DupeArea DUPES [msgbase]/dupes -b Squish\n"
                        "include [configdir]areas\n");
    write_text_file(dir / "etc/fido/areas",
                    "EchoAreaDefaults -b Squish -dupeCheck move -dupeHistory 14\n"
                    "AreaGroup LOCAL my.*\n"
                    "AreaGroupDefaults LOCAL -b Msg\n"
                    "EchoArea FIDO.TEST [msgbase]/fidotest 2:5020/2\n"
                    "EchoArea FIDO.PASS passthrough 2:5020/2 2:5020/3\n"
                    "EchoArea FIDO.OLD [msgbase]/fidoold -b Msg\n"
                    "EchoArea MY.MSG [msgbase]/fidoold\n"
                    "ifdef QUENTOR_NO_SUCH_VARIABLE\n"
                    "EchoArea FIDO.HIDDEN [msgbase]/fidotest\n"
                    "endif\n"
                    "EchoArea R50.SYSOP [msgbase]/r50sysop -d \"Sysops of R50\" 2:5020/2\n"
                    "LocalArea LOCAL.TEST [msgbase]/localtest\n");
    // Two tosses appended: netmail, echo and local areas, in config order;
    // the second FIDO.TEST repeats a line and is passed over.
    write_text_file(dir / "import.log",
                    "FIDO.TEST\nLOCAL.TEST\nNETMAIL\nFIDO.TEST\nFIDO.OLD\nMY.MSG\nR50.SYSOP\n");

    ProcessResult r =
        quentor(dir, {"-l", "-cetc/fido/config", "@import.log", "FIDO.PASS", "fido.*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing file import.log...\n"
              "    0001: fidotest: 1/2 OK\n"
              "    0001: localtest: 1/2 OK\n"
              "    0001: netmail: 1/2 OK\n"
              "    0001: fidoold: 1/2 OK\n"
              "    0001: fidoold: 0/2 OK\n"
              "    0001: r50sysop: 1/2 OK\n"
              "Processing mask FIDO.PASS...\n"
              "Processing mask fido.*...\n"
              "    0001: fidotest: 0/2 OK\n"
              "    0002: fidoold: 0/2 OK\n");
    EXPECT_EQ(read_header(m + "/r50sysop", 1).reply_to(), 1u);
    EXPECT_EQ(msg_reply_of(m + "/fidoold/2.msg"), 1u);
    EXPECT_EQ(msg_up_of(m + "/fidoold/1.msg"), 2u);
    EXPECT_EQ(read_header(m + "/localtest", 1).reply_to(), 1u);
    EXPECT_EQ(read_file_bytes(m + "/fidoold.sqd"), untouched[0]);
    EXPECT_EQ(read_file_bytes(dir / "FIDO.PASS.sqd"), untouched[1]);
    EXPECT_TRUE(file_exists(dir / "import.log"));
}

TEST(ConfigE2E, SquishCfgRunsItsSquishAndMsgAreas) {
    TempDir dir;
    make_dir(dir / "squish");
    make_dir(dir / "squish/areas");
    make_dir(dir / "work");
    make_dir(dir / "msg");
    const std::string m = dir / "msg";
    make_linkable_base(m + "/netmail", 1);
    make_linkable_base(m + "/sqecho", 2);
    make_linkable_base(m + "/sqlocal", 3);
    make_linkable_base(m + "/plain", 5);  // no type flag: run as its files are
    // Configured as *.MSG: the directory is linked, the Squish files beside
    // it are not touched.
    make_linkable_base(m + "/msgecho", 4);
    make_linkable_msg_area(m + "/msgecho");
    make_dir(m + "/bad");
    const std::vector<uint8_t> msg_before = read_file_bytes(m + "/msgecho.sqd");
    write_text_file(dir / "squish/squish.cfg",
                    "; SQUISH.CFG\r\n"
                    "Address 2:5020/1\r\n"
                    "NetFile " +
                        (dir / "in") +
                        "\r\n"
                        "Compress compress.cfg\r\n"
                        "NetArea NETMAIL " +
                        m +
                        "/netmail -$\r\n"
                        "BadArea BAD_MSGS " +
                        m +
                        "/bad -f\r\n"
                        "EchoArea PLAIN " +
                        m +
                        "/plain\r\n"
                        "Include areas/echo.cfg\r\n");
    // Included by a relative name: from squish.cfg's own directory, and from
    // there on from the including file's directory.
    write_text_file(dir / "squish/areas/echo.cfg", "EchoArea SQ.ECHO " + m +
                                                       "/sqecho -$m500 -p2:5020/1.1 2:5020/2\r\n"
                                                       "EchoArea MSG.ECHO " +
                                                       m +
                                                       "/msgecho -f 2:5020/2\r\n"
                                                       "EchoArea PASS.ECHO " +
                                                       m +
                                                       "/passecho -0 2:5020/2 2:5020/3\r\n"
                                                       "include local.cfg\r\n");
    write_text_file(dir / "squish/areas/local.cfg",
                    "LocalArea SQ.LOCAL " + m + "/sqlocal -$n\"Local area\"\r\n");

    ProcessResult r = run_quentor_binary({"-l", "-c../squish/squish.cfg", "*"}, dir / "work");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask *...\n"
              "    0001: netmail: 1/2 OK\n"
              "    0002: bad: Nothing to do\n"
              "    0003: plain: 1/2 OK\n"
              "    0004: sqecho: 1/2 OK\n"
              "    0005: msgecho: 1/2 OK\n"
              "    0006: sqlocal: 1/2 OK\n");
    EXPECT_EQ(read_file_bytes(m + "/msgecho.sqd"), msg_before);
    EXPECT_EQ(msg_reply_of(m + "/msgecho/2.msg"), 1u);
}

TEST(ConfigE2E, GoldedAreadefLinesRunTheirSquishAndMsgAreas) {
    TempDir dir;
    make_dir(dir / "golded");
    make_dir(dir / "msg");
    const std::string m = dir / "msg";
    make_linkable_base(m + "/netmail", 1);
    make_linkable_base(m + "/gecho", 2);
    make_linkable_msg_area(m + "/opus");
    write_text_file(dir / "golded/golded.cfg",
                    "; GoldED+ configuration\n"
                    "USERNAME Test Sysop\n"
                    "ADDRESS 2:5020/1\n"
                    "INCLUDE goldarea.cfg   ; the areas\n");
    write_text_file(dir / "golded/goldarea.cfg",
                    "AREADEF NETMAIL \"Netmail\" N Net Squish " + m +
                        "/netmail . (Loc Pvt)\n"
                        "AREADEF G.ECHO \"Echo, Squish\" A Echo Squish " +
                        m +
                        "/gecho . (R/O) \"origin line\"\n"
                        "AREADEF G.OPUS \"Echo, *.MSG\" A Echo Opus " +
                        m +
                        "/opus/ . ()\n"
                        "AREADEF G.HUDSON \"Hudson board\" #12 Echo Hudson 12 . ()\n"
                        "AREASEP !LOCAL \"Local areas\" L Local\n");

    ProcessResult r = quentor(dir, {"-l", "-cgolded/golded.cfg", "*", "G.OPUS"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Processing mask *...\n"
              "    0001: netmail: 1/2 OK\n"
              "    0002: gecho: 1/2 OK\n"
              "    0003: : 1/2 OK\n"
              "Processing mask G.OPUS...\n"
              "    0001: : 0/2 OK\n");
    EXPECT_EQ(msg_up_of(m + "/opus/1.msg"), 2u);
}

TEST(ConfigE2E, ConfigurationsThatCannotBeReadEndTheRun) {
    TempDir dir;
    make_dir(dir / "adir");
    make_linkable_base(dir / "echo", 1);
    const std::vector<uint8_t> before = read_file_bytes(dir / "echo.sqd");
    write_text_file(dir / "missing.cfg", "# fidoconfig\nset x=1\ninclude areas.d/none\n");
    write_text_file(dir / "self.cfg", "EchoArea ECHO echo -$\nInclude self.cfg\n");
    write_text_file(dir / "dir.cfg", "EchoArea ECHO echo -$\ninclude adir\n");
    for (int i = 0; i <= 17; ++i)
        write_text_file(dir / ("deep" + std::to_string(i)), "EchoArea E" + std::to_string(i) +
                                                                " echo -$\ninclude deep" +
                                                                std::to_string(i + 1) + "\n");
    // Four includes of the next level in every file, ten levels deep: the
    // second include of a level ends the run at once.
    for (int i = 0; i < 10; ++i) {
        std::string next = "fan" + std::to_string(i + 1);
        write_text_file(dir / ("fan" + std::to_string(i)),
                        "EchoArea F" + std::to_string(i) + " echo -$\ninclude " + next +
                            "\ninclude " + next + "\ninclude " + next + "\ninclude " + next + "\n");
    }
    write_text_file(dir / "fan10", "EchoArea LAST echo -$\n");
    // A name with an escape sequence and a bell in it.
    write_text_file(dir / "escape.cfg", "EchoArea ECHO echo -$\ninclude x\x1b[2J\x07y\x7f\n");
    // Variables that double a line until it passes the bound of the text.
    std::string doubling = "set a=" + std::string(1024, 'x') + "\n";
    for (int i = 0; i < 16; ++i)
        doubling += "set a=[a][a]\n";
    write_text_file(dir / "doubling.cfg", doubling + "EchoArea ECHO echo -b Squish\n");
    const std::string twice = "included a second time";
    const struct {
        const char* config;
        std::string failed;
        std::string reason;
    } cases[] = {
        {"-cnone.cfg", "none.cfg", "No such file or directory"},
        {"-cadir", "adir", "Is a directory"},
        {"-cmissing.cfg", "areas.d/none", "No such file or directory"},
        {"-cself.cfg", "self.cfg", twice},
        {"-cdir.cfg", "adir", "Is a directory"},
        {"-cdeep0", "deep17", "included more than 16 levels deep"},
        {"-cfan0", "fan10", twice},
        {"-cescape.cfg", "x?[2J?y?", "No such file or directory"},
        {"-cdoubling.cfg", "doubling.cfg", "too large"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_quentor_binary({"-l", c.config, "-fquentor.lck", "*"}, dir.path);
        EXPECT_EQ(r.exit_code, 1) << c.config;
        EXPECT_EQ(r.out, "ERROR: Can't open configuration file '" + c.failed + "'\n") << c.config;
        EXPECT_EQ(r.err, "quentor: " + c.failed + ": " + c.reason + "\n") << c.config;
        EXPECT_FALSE(file_exists(dir / "quentor.lck"));
    }
    EXPECT_EQ(read_file_bytes(dir / "echo.sqd"), before);
}

// Under a limit of the address space too small for the configuration's text
// the run says that memory ran out, naming the file; with room enough it
// links. (The limits are swept in steps of 2 MiB from where the program
// first starts at all.)
TEST(ConfigE2E, ConfigurationWithoutMemoryEndsTheRunSayingSo) {
    TempDir dir;
    make_linkable_base(dir / "echo", 1);
    write_text_file(dir / "big.cfg",
                    "# " + std::string(size_t{24} << 20, 'x') + "\nEchoArea ECHO echo -$\n");
    int refused = 0, linked = 0;
    for (int mib = 4; mib <= 200 && linked == 0; mib += 2) {
        std::vector<std::string> argv = {
            "/bin/sh", "-c",
            "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$0\" -l -cbig.cfg ECHO",
            quentor_binary()};
        ProcessResult r = run_program(argv, dir.path);
        if (r.out.empty())
            continue;  // too little even to start
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        EXPECT_EQ(r.signal, 0);
        if (r.out.find("Processing mask") != std::string::npos) {
            EXPECT_EQ(r.out, "Processing mask ECHO...\n    0001: echo: 1/2 OK\n");
            ++linked;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "ERROR: Insufficient memory to read configuration file 'big.cfg'\n");
        EXPECT_EQ(r.err, "quentor: big.cfg: out of memory\n");
        ++refused;
    }
    if (refused + linked == 0)
        GTEST_SKIP() << "quentor does not start under any address-space limit up to 200 MiB "
                        "(a sanitizer build reserves far more)";
    EXPECT_GT(refused, 0);
    EXPECT_EQ(linked, 1);
}

TEST(ConfigE2E, BackquotedCommandsAreNeverRun) {
    TempDir dir;
    make_linkable_base(dir / "echo", 1);
    // A command stands in a value, a path, a condition and an include name. The include line must
    // be dropped rather than fail the run, so the exit code is 0 and exactly one area is run.
    write_text_file(dir / "config",
                    "# fidoconfig\n"
                    "set cmd=`touch pwned1`\n"
                    "EchoArea BQ `touch pwned2` -b Squish\n"
                    "if `touch pwned3`==x\n"
                    "EchoArea IF.TRUE echo -b Squish\n"
                    "else\n"
                    "EchoArea ECHO echo -b Squish\n"
                    "endif\n"
                    "include `touch pwned4`\n");
    ProcessResult r = quentor(dir, {"-l", "-cconfig", "*"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Processing mask *...\n    0001: echo: 1/2 OK\n");
    for (const char* name : {"pwned1", "pwned2", "pwned3", "pwned4"})
        EXPECT_FALSE(file_exists(dir / name)) << name;
}

}  // namespace
