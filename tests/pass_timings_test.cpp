// The timing record of the area pass: a timed pass notes its moments in the
// order of its steps and writes the same bytes as an untimed one; an untimed
// pass never reads the clock.
#include "msgbase/pass_timings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/pass_options.h"
#include "platform/platform.h"
#include "squish/area_pass.h"
#include "support/fault_plan.h"  // ConsoleCapture
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// A clock that moves by 1000 at every reading, and a count of the reads
// that brought bytes.
uint64_t g_ticks = 0;
int g_readings = 0;
int g_reads = 0;
long (*g_real_pread)(int, void*, size_t, uint64_t) = nullptr;
uint64_t ticking_clock() {
    ++g_readings;
    return g_ticks += 1000;
}
long counting_pread(int fd, void* buffer, size_t count, uint64_t offset) {
    long got = g_real_pread(fd, buffer, count, offset);
    if (got > 0)
        ++g_reads;
    return got;
}

struct TickingClock {
    TickingClock() {
        g_ticks = 0;
        g_readings = 0;
        g_reads = 0;
        saved_clock = platform_calls.monotonic_ns;
        g_real_pread = platform_calls.pread;
        platform_calls.monotonic_ns = ticking_clock;
        platform_calls.pread = counting_pread;
    }
    ~TickingClock() {
        platform_calls.monotonic_ns = saved_clock;
        platform_calls.pread = g_real_pread;
    }
    uint64_t (*saved_clock)();
};

// Four messages: 1 answers 0, 3 answers 1; 2 carries control information
// longer than the 1 MiB read window, which is read on its own.
TestBase make_base() {
    std::vector<TestMessage> m(4);
    for (size_t i = 0; i < m.size(); ++i) {
        m[i].number = static_cast<uint32_t>(i + 1);
        m[i].from = "Author " + std::to_string(i);
    }
    m[0].control = control_lines("2:5020/1 00000001");
    m[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    m[2].control = control_lines("2:5020/3 00000003") + "\x01X-PAD: " + std::string(1200000, 'p');
    m[3].control = control_lines("2:5020/4 00000004", "2:5020/2 00000002");
    return build_base(m, 5);
}

struct Pass {
    std::string out;
    std::vector<uint8_t> sqd;
};

Pass run(const TempDir& dir, const TestBase& base, PassFlags flags, PassTimings* timings) {
    write_base(dir / "echo", base);
    Pass p;
    {
        ConsoleCapture out;
        run_area_pass((dir.path + "/").c_str(), "echo", flags, timings);
        p.out = out.text;
    }
    p.sqd = read_file_bytes(dir / "echo.sqd");
    return p;
}

TEST(PassTimings, MomentsFollowTheStepsAndChangeNothing) {
    TempDir dir;
    TestBase base = make_base();
    for (PassFlags flags :
         {PassFlags{0}, PASS_LINK, PASS_RESET | PASS_LINK, PASS_LINK | PASS_FIX_ALL, PASS_RESET}) {
        SCOPED_TRACE(flags);
        Pass untimed = run(dir, base, flags, nullptr);
        PassTimings t = {};
        Pass timed;
        {
            TickingClock clock;
            timed = run(dir, base, flags, &t);
        }
        EXPECT_EQ(timed.out, untimed.out);
        EXPECT_EQ(timed.sqd, untimed.sqd);
        const uint64_t moments[] = {t.started, t.locked,  t.indexed, t.parsed,
                                    t.linked,  t.written, t.flushed, t.released};
        for (size_t k = 1; k < sizeof moments / sizeof moments[0]; ++k)
            EXPECT_LT(moments[k - 1], moments[k]) << "moment " << k;
        EXPECT_GT(t.started, 0u);
        EXPECT_GT(t.reading, 0u);
        EXPECT_LT(t.reading, t.parsed - t.indexed);
    }
}

// Every read of the data file while loading is timed, the read of a long
// control text included, and nothing else is: with a clock that moves by
// 1000 at each reading, each read adds exactly 1000. (The index is read once;
// under -l the write-back reads nothing.)
TEST(PassTimings, ReadingCountsEveryReadOfTheDataFile) {
    TempDir dir;
    TestBase base = make_base();
    write_base(dir / "echo", base);
    PassTimings t = {};
    int reads = 0;
    {
        TickingClock clock;
        ConsoleCapture out;
        run_area_pass((dir.path + "/").c_str(), "echo", PASS_LINK, &t);
        EXPECT_EQ(out.text, "2/4 OK");
        reads = g_reads;
    }
    // The index, a window, the long control text and a window again at least.
    EXPECT_GE(reads, 4);
    EXPECT_EQ(t.reading, 1000u * static_cast<uint64_t>(reads - 1));
}

TEST(PassTimings, UntimedPassReadsNoClock) {
    TempDir dir;
    TestBase base = make_base();
    TickingClock clock;
    Pass p = run(dir, base, PASS_RESET | PASS_LINK | PASS_FIX_ALL, nullptr);
    EXPECT_EQ(p.out, "2/2/4 OK");
    EXPECT_EQ(g_readings, 0);
}

}  // namespace
