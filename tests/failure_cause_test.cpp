// The line on standard error that follows a failed area's status text:
// "quentor: <file>: <reason>", naming the file and the cause (the process
// holding the base lock, the system's error text, or what is wrong with the
// file), for every base format; and the check of the names after the flush,
// which makes a JAM header file replaced or removed during the write-back a
// write failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jam/jam_area_pass.h"
#include "support/fault_plan.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

struct Format {
    const char* name;
    const char* type;  // as a fidoconfig area line states it
    const char* index_ext;
    const char* data_ext;
    std::function<void(const std::string&)> write;
};

TestBase squish_area() {
    std::vector<TestMessage> m(2);
    m[0].number = 1;
    m[0].control = control_lines("2:5020/1 00000001");
    m[1].number = 2;
    m[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    return build_base(m, 4);
}

JamTestBase jam_area() {
    std::vector<JamTestMessage> m(2);
    m[0].msgid = "2:5020/1 00000001";
    m[1].msgid = "2:5020/2 00000002";
    m[1].reply = "2:5020/1 00000001";
    return build_jam_base(m, 1, 4);
}

const Format FORMATS[] = {
    {"Squish", "Squish", ".sqi", ".sqd",
     [](const std::string& b) { write_base(b, squish_area()); }},
    {"JAM", "Jam", ".jdx", ".jhr", [](const std::string& b) { write_jam_base(b, jam_area()); }},
};

// Holds a write lock on byte 0 of `path` while it lives: a lock of this
// process (which the child quentor sees as another process's), or of an open
// file description, which belongs to no one process.
struct HeldLock {
    int fd = -1;
    HeldLock(const std::string& path, bool of_process) {
        fd = open(path.c_str(), O_RDWR);
        struct flock lock;
        memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        EXPECT_EQ(fcntl(fd, of_process ? F_SETLK : F_OFD_SETLK, &lock), 0);
    }
    ~HeldLock() { close(fd); }
};

TEST(FailureCause, EveryFormatNamesTheFileAndTheCause) {
    const std::string pid = std::to_string(getpid());
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const Format&)> damage;
        std::function<std::string(const Format&)> cause;
        const char* status;
        bool locked_by_process;  // a lock held while quentor runs
        bool locked_by_description;
    };
    const Case cases[] = {
        {"a lock held by another process", [](const TempDir&, const Format&) {},
         [&pid](const Format& f) {
             return std::string("quentor: echo") + f.data_ext + ": locked by process " + pid;
         },
         "ERROR: Can't open data file", true, false},
        {"a lock that belongs to no one process", [](const TempDir&, const Format&) {},
         [](const Format& f) {
             return std::string("quentor: echo") + f.data_ext + ": locked by another program";
         },
         "ERROR: Can't open data file", false, true},
        {"no index file",
         [](const TempDir& t, const Format& f) {
             unlink((t / "echo").append(f.index_ext).c_str());
         },
         [](const Format& f) {
             return std::string("quentor: echo") + f.index_ext + ": No such file or directory";
         },
         "ERROR: Can't open index file", false, false},
        {"no data file",
         [](const TempDir& t, const Format& f) { unlink((t / "echo").append(f.data_ext).c_str()); },
         [](const Format& f) {
             return std::string("quentor: echo") + f.data_ext + ": No such file or directory";
         },
         "ERROR: Can't open data file", false, false},
        {"a data file that is a directory",
         [](const TempDir& t, const Format& f) {
             std::string data = (t / "echo").append(f.data_ext);
             unlink(data.c_str());
             mkdir(data.c_str(), 0755);
         },
         [](const Format& f) {
             return std::string("quentor: echo") + f.data_ext + ": Is a directory";
         },
         "ERROR: Can't open data file", false, false},
        {"an index of 5 bytes",
         [](const TempDir& t, const Format& f) {
             write_file_bytes((t / "echo").append(f.index_ext), {1, 2, 3, 4, 5});
         },
         [](const Format& f) {
             return std::string("quentor: echo") + f.index_ext +
                    ": the size is no whole number of index records";
         },
         "ERROR: Incorect index file size", false, false},
    };
    for (const Format& f : FORMATS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.what);
            TempDir t;
            f.write(t / "echo");
            // Configured with its type: a missing file does not hide the area.
            write_text_file(t / "areas.cfg", std::string("EchoArea ECHO echo -b ") + f.type + "\n");
            c.damage(t, f);
            ProcessResult r;
            {
                std::string data = (t / "echo").append(f.data_ext);
                std::unique_ptr<HeldLock> lock;
                if (c.locked_by_process || c.locked_by_description)
                    lock.reset(new HeldLock(data, c.locked_by_process));
                r = run_quentor_binary({"-l", "-careas.cfg", "ECHO"}, t.path);
            }
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out,
                      std::string("Processing mask ECHO...\n    0001: echo: ") + c.status + "\n");
            EXPECT_EQ(r.err, c.cause(f) + "\n");
        }
    }
}

TEST(FailureCause, FilesThatMayNotBeOpenedGiveTheSystemsReason) {
    for (const Format& f : FORMATS) {
        for (const char* ext : {f.index_ext, f.data_ext}) {
            SCOPED_TRACE(std::string(f.name) + ", " + ext + " without access");
            TempDir t;
            f.write(t / "echo");
            ASSERT_EQ(chmod(t.path.c_str(), 0777), 0);
            ASSERT_EQ(chmod((t / "echo").append(ext).c_str(), 0), 0);
            StartOptions as_user;
            as_user.drop_root = true;
            ProcessResult r = run_quentor_binary({"-l", "echo"}, t.path, as_user);
            if (r.exit_code == CHILD_CANNOT_DROP_ROOT)
                GTEST_SKIP() << "cannot run as uid 65534 here";
            EXPECT_EQ(r.err, std::string("quentor: echo") + ext + ": Permission denied\n");
        }
    }
}

// Control bytes in the name of a base show as "?" on standard error, so
// that a name cannot send escape sequences to the terminal.
TEST(FailureCause, ControlBytesOfTheFileNameShowAsQuestionMarks) {
    TempDir t;
    write_base(t / "e\x1b[2J\x7f", squish_area());
    write_file_bytes(t / "e\x1b[2J\x7f.sqi", {1, 2, 3});
    ProcessResult r = run_quentor_binary({"-l", "e*"}, t.path);
    EXPECT_EQ(r.err, "quentor: e?[2J?.sqi: the size is no whole number of index records\n");
}

// On a terminal or in a cron mail both outputs meet: each cause line follows
// the line of its area, never stands inside it.
TEST(FailureCause, CauseFollowsItsAreaLineWhenBothOutputsMeet) {
    TempDir t;
    write_base(t / "echo", squish_area());
    write_file_bytes(t / "echo.sqi", {1, 2, 3});
    write_base(t / "next", squish_area());
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (const std::string& word : quentor_command({"-r", "echo", "next"}))
        argv.push_back(word);
    ProcessResult r = run_program(argv, t.path);
    EXPECT_EQ(r.out,
              "Processing mask echo...\n"
              "    0001: echo: ERROR: Incorect index file size\n"
              "quentor: echo.sqi: the size is no whole number of index records\n"
              "Processing mask next...\n"
              "    0001: next: OK\n");
}

// The header file is renamed away or removed while the pass writes it back
// (just before its flush): what was written is no longer in the base, and the
// area fails as the Squish pass fails, so that -k keeps the import log.
TEST(FailureCause, JamHeaderFileReplacedOrRemovedDuringTheWriteBack) {
    const struct {
        const char* what;
        std::function<void(const TempDir&)> act;
    } cases[] = {
        {"replaced by a copy",
         [](const TempDir& t) {
             write_file_bytes(t / "copy.jhr", read_file_bytes(t / "echo.jhr"));
             ASSERT_EQ(rename((t / "copy.jhr").c_str(), (t / "echo.jhr").c_str()), 0);
         }},
        {"removed", [](const TempDir& t) { ASSERT_EQ(unlink((t / "echo.jhr").c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_jam_base(t / "echo", jam_area());
        std::string out;
        {
            FaultPlan plan;
            plan.before(FaultCall::FDATASYNC, 1, [&] { c.act(t); });
            ConsoleCapture capture;
            run_jam_area_pass((t.path + "/").c_str(), "echo", PASS_LINK);
            out = capture.text;
        }
        EXPECT_EQ(out, "1/2 ERROR: Can't write data file");
    }
    // Untouched, the same pass ends well.
    TempDir t;
    write_jam_base(t / "echo", jam_area());
    ConsoleCapture capture;
    run_jam_area_pass((t.path + "/").c_str(), "echo", PASS_LINK);
    EXPECT_EQ(capture.text, "1/2 OK");
}

}  // namespace
