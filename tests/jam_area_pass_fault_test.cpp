// The JAM pass in-process, with platform calls failing one at a time, and
// with a .jhr that another program cuts shorter while the pass runs. Every
// outcome is a status text of the pass; a pass that fails before its
// write-back writes nothing, one that fails during it leaves only old, 0 or
// new values in reply fields and chains that end; a failed flush is a
// failed write; and a .jhr that shrank is never written to, nor grown again.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "jam/jam_area_pass.h"
#include "platform/platform.h"
#include "support/fault_plan.h"
#include "support/jam_model.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const char WRITE_DATA[] = "ERROR: Can't write data file";

struct Area {
    TempDir dir;
    JamTestBase base;
    std::string prefix;
    Area() {
        std::vector<JamTestMessage> m(5);
        m[0].msgid = "2:5020/1042.7 4f903477";
        m[0].reply_first = 9;  // stale
        m[1].msgid = "2:5020/2 00000002";
        m[1].extra = {{2002, std::string(1 << 20, 'p')}};  // larger than the read window
        m[2].msgid = "2:463/68 3a5debd0";
        m[2].reply = "2:5020/1042.7 4f903477";
        m[2].reply_next = 3;
        m[3].reply = "2:5020/1042.7 4f903477";
        m[3].relocated = true;
        m[4].msgid = "2:5030/830.57 0000abcd";
        m[4].reply = "2:463/68 3a5debd0";
        base = build_jam_base(m, 2, 17);
        prefix = dir.path + "/";
    }
    void rewrite() const { write_jam_base(prefix + "echo", base); }
    Bytes jhr() const { return read_file_bytes(prefix + "echo.jhr"); }
};

struct PassRun {
    std::string out;
    Bytes jhr;
    int made = 0;  // calls of the faulted kind
};

template <typename Setup>
PassRun run_pass(const Area& area, PassFlags flags, FaultCall call, Setup setup) {
    area.rewrite();
    PassRun r;
    {
        FaultPlan plan;
        setup(plan);
        ConsoleCapture out;
        run_jam_area_pass(area.prefix.c_str(), "echo", flags);
        r.out = out.text;
        r.made = plan.calls(call);
    }
    r.jhr = area.jhr();
    return r;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(JamAreaPassFault, EveryFailingCallGivesAStatusAndASafeBase) {
    Area area;
    static const struct {
        FaultCall call;
        int error;
    } faults[] = {{FaultCall::OPEN, EACCES},   {FaultCall::PREAD, EIO},
                  {FaultCall::PWRITE, ENOSPC}, {FaultCall::FSTAT, EIO},
                  {FaultCall::FDATASYNC, EIO}, {FaultCall::LOCK, EAGAIN},
                  {FaultCall::ALLOC, ENOMEM}};
    static const std::set<std::string> statuses = {
        "ERROR: Can't open index file",
        "ERROR: Can't gather information about index file",
        "ERROR: Insufficient memory available",
        "ERROR: Can't read index file",
        "ERROR: Can't open data file",
        "ERROR: Can't read data file",
        WRITE_DATA};
    for (PassFlags flags : {PASS_LINK, PASS_RESET, PASS_LINK | PASS_RESET}) {
        const PassRun clean = run_pass(area, flags, FaultCall::OPEN, [](FaultPlan&) {});
        ASSERT_TRUE(ends_with(clean.out, "OK")) << clean.out;
        ASSERT_EQ(check_jam_result(area.base.jdx, area.base.jhr, clean.jhr, true), "");
        for (const auto& f : faults) {
            for (int k = 1; k < 200; ++k) {
                SCOPED_TRACE("flags " + std::to_string(flags) + ", call " +
                             std::to_string(static_cast<int>(f.call)) + " number " +
                             std::to_string(k));
                PassRun r = run_pass(area, flags, f.call,
                                     [&](FaultPlan& plan) { plan.fail(f.call, k, f.error); });
                if (r.made < k) {
                    EXPECT_EQ(r.out, clean.out);
                    EXPECT_EQ(r.jhr, clean.jhr);
                    break;
                }
                // Counters come only before "OK" and the write failure.
                std::string status = r.out;
                size_t space = r.out.find(' ');
                bool counted = space != std::string::npos && r.out[0] >= '0' && r.out[0] <= '9';
                if (counted)
                    status = r.out.substr(space + 1);
                EXPECT_TRUE(statuses.count(status) == 1 || status == "OK") << r.out;
                if (f.call == FaultCall::FDATASYNC) {
                    EXPECT_EQ(status, WRITE_DATA) << "a failed flush is a failed write";
                }
                if (status == "OK") {
                    EXPECT_EQ(r.jhr, clean.jhr);
                } else if (status == WRITE_DATA) {
                    EXPECT_EQ(check_jam_result(area.base.jdx, area.base.jhr, r.jhr, false), "");
                } else {
                    EXPECT_EQ(r.jhr, area.base.jhr) << "written although loading failed";
                }
            }
        }
    }
}

// Another program cuts the .jhr short while the pass holds it: at each
// size query of the pass in turn the file loses half its length.
int g_fstat_calls = 0;
int g_cut_at = 0;
int (*g_real_fstat)(int, FileInfo*) = nullptr;

int cutting_fstat(int fd, FileInfo* info) {
    if (++g_fstat_calls == g_cut_at) {
        FileInfo now;
        if (g_real_fstat(fd, &now) == 0 && now.size > 100000) {
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(now.size / 2)), 0);
        }
    }
    return g_real_fstat(fd, info);
}

TEST(JamAreaPassFault, HeaderFileThatShrinksUnderThePass) {
    Area area;
    bool cut_before_writing = false;
    // The result of the pass without a cut: the names are checked once more
    // after the flush, and a cut at that query comes after the pass's work.
    area.rewrite();
    {
        ConsoleCapture capture;
        run_jam_area_pass(area.prefix.c_str(), "echo", PASS_LINK | PASS_RESET);
    }
    const Bytes done = area.jhr();
    for (g_cut_at = 1; g_cut_at < 50; ++g_cut_at) {
        SCOPED_TRACE("cut at size query " + std::to_string(g_cut_at));
        area.rewrite();
        std::string out;
        g_fstat_calls = 0;
        {
            ConsoleCapture capture;
            g_real_fstat = platform_calls.fstat;
            platform_calls.fstat = cutting_fstat;
            run_jam_area_pass(area.prefix.c_str(), "echo", PASS_LINK | PASS_RESET);
            platform_restore_defaults();
            out = capture.text;
        }
        if (g_fstat_calls < g_cut_at)
            break;
        Bytes jhr = area.jhr();
        if (jhr.size() == area.base.jhr.size())
            continue;  // the query was of the .jdx
        EXPECT_EQ(jhr.size(), area.base.jhr.size() / 2) << "the .jhr grew again: " << out;
        // A cut before the pass took the size is a shorter file from the
        // start; a later one fails the write-back.
        Bytes cut(area.base.jhr.begin(), area.base.jhr.begin() + jhr.size());
        if (ends_with(out, "OK")) {
            if (jhr != Bytes(done.begin(), done.begin() + jhr.size())) {
                EXPECT_EQ(check_jam_result(area.base.jdx, cut, jhr, true), "");
            }
        } else {
            EXPECT_TRUE(ends_with(out, WRITE_DATA)) << out;
        }
        if (ends_with(out, WRITE_DATA)) {
            // Cut before the first store: nothing written. Cut while storing:
            // only reply fields of messages and mod_counter changed.
            if (jhr == cut) {
                cut_before_writing = true;
            } else {
                JamModelArea model = read_jam_model(area.base.jdx, area.base.jhr);
                std::vector<bool> may(jhr.size(), false);
                for (size_t b = JAM_BASE_MOD_COUNTER; b < JAM_BASE_MOD_COUNTER + 4; ++b)
                    may[b] = true;
                for (const JamModelMessage& m : model.messages)
                    for (size_t b = 0; b < JAM_REPLY_FIELDS_SIZE; ++b)
                        if (m.header_offset + JAM_HEADER_REPLY_TO + b < may.size())
                            may[m.header_offset + JAM_HEADER_REPLY_TO + b] = true;
                for (size_t b = 0; b < jhr.size(); ++b) {
                    if (jhr[b] != cut[b]) {
                        ASSERT_TRUE(may[b]) << "byte " << b << " changed";
                    }
                }
            }
        }
    }
    EXPECT_TRUE(cut_before_writing) << "no cut came between loading and writing";
}

}  // namespace

namespace {

// A packer renames a new .jhr over the old one while the pass opens the
// base: the pass drops what it opened and starts again, and when the names
// keep changing it gives up with the open failure of the .jhr, writing
// nothing into either file.
int g_swaps_left = 0;
std::string g_swap_dir;
int (*g_real_open)(const char*, int, unsigned) = nullptr;

int swapping_open(const char* path, int flags, unsigned mode) {
    int fd = g_real_open(path, flags, mode);
    std::string p = path;
    if (fd >= 0 && g_swaps_left > 0 && p.size() > 4 && p.compare(p.size() - 4, 4, ".jdx") == 0) {
        --g_swaps_left;
        EXPECT_EQ(rename((g_swap_dir + "/new.jhr").c_str(), (g_swap_dir + "/echo.jhr").c_str()), 0);
        write_file_bytes(g_swap_dir + "/new.jhr", read_file_bytes(g_swap_dir + "/echo.jhr"));
    }
    return fd;
}

TEST(JamAreaPassFault, BaseSwappedWhileItIsOpened) {
    Area area;
    static const struct {
        int swaps;
        bool gets_through;
    } cases[] = {{1, true}, {3, true}, {100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.swaps) + " swaps");
        area.rewrite();
        g_swap_dir = area.dir.path;
        write_file_bytes(g_swap_dir + "/new.jhr", area.base.jhr);
        g_swaps_left = c.swaps;
        std::string out;
        {
            ConsoleCapture capture;
            g_real_open = platform_calls.open;
            platform_calls.open = swapping_open;
            run_jam_area_pass(area.prefix.c_str(), "echo", PASS_LINK);
            platform_restore_defaults();
            out = capture.text;
        }
        Bytes jhr = area.jhr();
        if (c.gets_through) {
            EXPECT_TRUE(ends_with(out, "OK")) << out;
            EXPECT_EQ(check_jam_result(area.base.jdx, area.base.jhr, jhr, true), "");
            EXPECT_NE(jhr, area.base.jhr);
        } else {
            EXPECT_EQ(out, "ERROR: Can't open data file");
            EXPECT_EQ(jhr, area.base.jhr);
            EXPECT_EQ(read_file_bytes(g_swap_dir + "/new.jhr"), area.base.jhr);
        }
    }
}

}  // namespace
