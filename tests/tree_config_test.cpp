// quentor-tree -c<config> <tag>: the area is found by its tag with quentor's
// own configuration reader and tag selection, so that it is the area that
// quentor -c<config> <tag> links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tree_support.h"

namespace {

// A temporary node whose configuration names three areas by absolute path, two with bases on disk.
// Each test builds its own, because linking changes the base files that later runs read.
struct ConfiguredNode {
    TempDir dir;
    std::string config;

    ConfiguredNode() {
        mkdir((dir / "msgbase").c_str(), 0755);
        TestMessage parent = message(1, "Ann", "All", 0);
        parent.control = control_lines("2:5020/1 00000001");
        TestMessage reply = message(2, "Bob", "Ann", 0);
        // The second identifier repeats the parent's own, which makes this the one reply that can
        // be linked: hence a linkable count of 1 before quentor -l and 1/2 after it.
        reply.control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
        write_base(dir / "msgbase/linux", tree_base({parent, reply}));
        write_base(dir / "msgbase/unix", tree_base({message(5, "Cid", "All", 0)}));
        config = dir / "config";
        // RU.GONE gets no base, so its tag resolves but opening its index fails. The order of the
        // lines matters too: the message for a tag that selects several areas lists them in this
        // order.
        write_text_file(config,
                        "# areas\n"
                        "EchoArea RU.LINUX " +
                            dir.path +
                            "/msgbase/linux -$ 2:5020/1\n"
                            "EchoArea RU.UNIX " +
                            dir.path +
                            "/msgbase/unix -$\n"
                            "EchoArea RU.GONE " +
                            dir.path + "/msgbase/gone -$\n");
    }
};

TEST(TreeConfig, AreaIsFoundByTagAsQuentorFindsIt) {
    ConfiguredNode node;
    const std::string path = node.dir.path + "/msgbase/linux";
    // The configuration is given attached to -c and as a separate argument, the tag in lower case
    // and as a pattern that only one area matches. The title must show the configured tag each
    // time, not the one typed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-w0", "-c" + node.config, "RU.LINUX"},
          std::vector<std::string>{"-w0", "-c", node.config, "ru.linux"},
          std::vector<std::string>{"-w0", "-c" + node.config, "*LINUX"}}) {
        SCOPED_TRACE(args[args.size() - 1]);
        ProcessResult r = run_tree(args, node.dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // at() throws when there is no output, so an empty report fails the test instead of
        // reading outside the vector.
        EXPECT_EQ(text_lines(r.out).at(0),
                  "RU.LINUX (" + path +
                      "): 2 messages, shown in CP437 where no CHRS line names a code page");
        // Still 1 on the third pass, so showing the tree links nothing itself.
        EXPECT_EQ(linkable_count(r.out), 1u) << r.out;
    }
    ProcessResult link = run_quentor_binary({"-l", "-c" + node.config, "RU.LINUX"}, node.dir.path);
    EXPECT_NE(link.out.find("    0001: linux: 1/2 OK\n"), std::string::npos) << link.out;
    // The tree sees the new link only if both programs resolved the tag to the same base.
    ProcessResult after = run_tree({"-w0", "-c" + node.config, "RU.LINUX"}, node.dir.path);
    EXPECT_NE(after.out.find("2 messages in 1 thread, 1 linked as replies.\n"), std::string::npos)
        << after.out;
}

TEST(TreeConfig, TagThatSelectsNoAreaOrSeveralEndsWithCodeTwo) {
    ConfiguredNode node;
    // The messages are std::string because they contain the temporary path, known only at run
    // time.
    const struct {
        const char* tag;
        std::string message;
    } cases[] = {
        {"RU.NONE", "quentor-tree: no area of " + node.config + " has the tag 'RU.NONE'\n"},
        {"RU.*", "quentor-tree: 'RU.*' selects 3 areas of " + node.config +
                     ": RU.LINUX RU.UNIX RU.GONE; give the tag of one\n"},
        // A configured area whose base is missing, as for a base given by name.
        {"RU.GONE", "quentor-tree: can't open index file " + node.dir.path +
                        "/msgbase/gone.sqi: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        ProcessResult r = run_tree({"-c" + node.config, c.tag}, node.dir.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }

    // The tag is a valid one, so only the configuration file can cause the failure.
    ProcessResult missing =
        run_tree({"-c" + node.dir.path + "/nothing", "RU.LINUX"}, node.dir.path);
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err, "quentor-tree: can't open configuration file " + node.dir.path +
                               "/nothing: No such file or directory\n");
    // Here the configuration is readable and only the tag is absent.
    ProcessResult no_tag = run_tree({"-c" + node.config}, node.dir.path);
    EXPECT_EQ(no_tag.exit_code, 2);
    EXPECT_EQ(no_tag.err, "quentor-tree: no tag given to look up in " + node.config + "\n");
}

}  // namespace
