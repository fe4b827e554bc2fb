// *.MSG areas through the built binary: chosen by their configured type in
// each of the three configuration formats (the node's own files among
// them), by a directory mask, and as unstated areas that are directories;
// an area of more message files than the process may open; and real runs
// killed at many moments, after which -l gives the uninterrupted bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/msg_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::map<std::string, std::vector<uint8_t>> Files;

std::string id(uint32_t n) {
    return "2:5020/1 " + std::to_string(10000000 + n);
}

// Message i answers message i / 2.
std::vector<TestMsg> thread_area(uint32_t n) {
    std::vector<TestMsg> m(n);
    for (uint32_t i = 1; i <= n; ++i) {
        m[i - 1].number = i;
        m[i - 1].text = msg_text(id(i), i > 1 ? id(i / 2) : "");
    }
    return m;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

ProcessResult quentor(const std::string& cwd, const std::vector<std::string>& args) {
    ProcessResult r = run_quentor_binary(args, cwd);
    EXPECT_EQ(area_causes_problem(r.out, r.err), "");
    EXPECT_EQ(r.exit_code, 0);
    return r;
}

// The node's fidoconfig (with its included files), the squish.cfg that
// fconf2squish made of it and the GoldED+ file that fconf2golded made of
// it, each with the node's root in a test folder: each selects the *.MSG
// area OLD.MSG by its tag and links its directory.
TEST(MsgE2E, TheNodesConfigurationsRunItsMsgAreaByTag) {
    const std::string configs = fixtures_dir() + "/configs";
    for (const char* file : {"config", "squish.cfg", "golded.cfg"}) {
        TempDir t;
        mkdir((t / "etc").c_str(), 0755);
        mkdir((t / "msg").c_str(), 0755);
        for (const char* name : {"config", "areas", "areas.jam", "squish.cfg", "golded.cfg"})
            write_text_file(t / ("etc/" + std::string(name)),
                            replaced(read_text(configs + "/" + name), "/var/spool/fido", t.path));
        write_msg_area(t / "msg/oldmsg", thread_area(3));
        ProcessResult r = quentor(t.path, {"-l", "-cetc/" + std::string(file), "OLD.MSG"});
        EXPECT_EQ(r.out, "Processing mask OLD.MSG...\n    0001: oldmsg: 2/3 OK\n") << file;
        EXPECT_EQ(msg_up_of(t / "msg/oldmsg/1.msg"), 2u) << file;
        EXPECT_EQ(msg_reply_of(t / "msg/oldmsg/3.msg"), 1u) << file;
    }
}

// A mask without wildcards that names a directory is a *.MSG area, and so is
// a configured area of unstated type whose path is a directory; a
// directory that a wildcard mask matches is none.
TEST(MsgE2E, DirectoriesRunAsMsgAreas) {
    TempDir t;
    write_msg_area(t / "netmail", thread_area(3));
    write_text_file(t / "areas.cfg", "EchoArea PLAIN netmail\n");
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-l", t / "netmail"},
         "Processing mask " + (t / "netmail") + "...\n    0001: netmail: 2/3 OK\n"},
        {{"-r", "netmail/"}, "Processing mask netmail/...\n    0001: netmail: OK\n"},
        {{"-l", "-careas.cfg", "PLAIN"}, "Processing mask PLAIN...\n    0001: netmail: 2/3 OK\n"},
        {{"-l", "netmai?"}, "Processing mask netmai?...\n"},
        {{"-l", "-p" + t.path, "netmail"},
         "Processing mask " + t.path + "\\netmail...\n    0001: netmail: 0/3 OK\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = quentor(t.path, c.args);
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
}

// hpt links only as many messages as it can keep open; quentor keeps at
// most a couple of files open, so an area of more files than the
// descriptor limit links whole.
TEST(MsgE2E, AnAreaOfMoreFilesThanTheDescriptorLimitLinksWhole) {
    TempDir t;
    write_msg_area(t / "big", thread_area(300));
    std::vector<std::string> command = quentor_command({"-l", "big"});
    std::string line = "ulimit -n 20 && exec";
    for (const std::string& word : command)
        line += " '" + word + "'";
    ProcessResult r = run_program({"/bin/sh", "-c", line}, t.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Processing mask big...\n    0001: big: 299/300 OK\n");
    EXPECT_EQ(msg_reply_of(t / "big/300.msg"), 150u);
    EXPECT_EQ(msg_up_of(t / "big/150.msg"), 300u);
}

bool still_running(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Real runs of -l and of -lr, killed with SIGKILL at moments spread over
// their stores (the ups, in number order, then the replies): the next run
// of the same options leaves the bytes of one uninterrupted run.
TEST(MsgE2E, KilledRunsAreCompletedByTheNextRun) {
    const uint32_t n = 800;
    const std::vector<TestMsg> area = thread_area(n);
    const int rounds = 6;
    for (const char* options : {"-l", "-lr"}) {
        TempDir whole;
        write_msg_area(whole / "a", area);
        quentor(whole.path, {options, "a"});
        const Files want = read_dir_files(whole / "a");
        int killed_while_writing = 0;
        for (int round = 0; round < rounds; ++round) {
            TempDir t;
            write_msg_area(t / "a", area);
            // Rounds 0-2 end the run once the up of a parent is stored, 3-5
            // once the reply of a later message is.
            const uint32_t k = round < 3 ? (round + 1) * n / 8 : (round - 2) * n / 4;
            const std::string watched = t / ("a/" + std::to_string(k) + ".msg");
            StartedRun run = start_program(quentor_command({options, "a"}), t.path);
            while ((round < 3 ? msg_up_of(watched) : msg_reply_of(watched)) == 0 &&
                   still_running(run.pid)) {
            }
            kill(run.pid, SIGKILL);
            ProcessResult ended = finish_program(&run);
            if (ended.signal == SIGKILL && read_dir_files(t / "a") != want)
                ++killed_while_writing;
            quentor(t.path, {options, "a"});
            EXPECT_EQ(read_dir_files(t / "a"), want) << options << " round " << round;
        }
        // Most kills must have struck while the stores were under way.
        EXPECT_GE(killed_while_writing, rounds / 2) << options;
    }
}

}  // namespace
