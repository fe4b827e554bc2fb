// The timing record of the JAM pass: a timed pass notes its moments in the
// order of its steps and writes the same bytes as an untimed one; an untimed
// pass never reads the clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jam/jam_area_pass.h"
#include "platform/platform.h"
#include "support/fault_plan.h"  // ConsoleCapture
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

uint64_t g_ticks = 0;
int g_readings = 0;
// Every reading moves the time on by 1000, so the first one returns 1000 and no two are equal.
// That lets the test demand strictly rising moments and a start above 0.
uint64_t ticking_clock() {
    ++g_readings;
    return g_ticks += 1000;
}

// Puts the ticking clock into the platform's call table for its own lifetime and zeroes both
// counters, so g_readings counts from construction. The destructor puts the saved pointer back;
// otherwise later tests would run on the made-up time.
struct TickingClock {
    TickingClock() {
        g_ticks = 0;
        g_readings = 0;
        saved = platform_calls.monotonic_ns;
        platform_calls.monotonic_ns = ticking_clock;
    }
    ~TickingClock() { platform_calls.monotonic_ns = saved; }
    uint64_t (*saved)();
};

// A thread, one header with subfields longer than the 1 MiB read window.
JamTestBase make_base() {
    std::vector<JamTestMessage> m(4);
    m[0].msgid = "2:5020/1 00000001";
    m[1].msgid = "2:5020/2 00000002";
    m[1].reply = "2:5020/1 00000001";
    m[2].msgid = "2:5020/3 00000003";
    m[2].extra = {{2002, std::string(1200000, 'p')}};
    m[3].reply = "2:5020/2 00000002";
    m[3].reply_first = 77;
    return build_jam_base(m, 1, 5);
}

struct Pass {
    std::string out;
    std::vector<uint8_t> jhr;
};

Pass run(const TempDir& dir, const JamTestBase& base, PassFlags flags, PassTimings* timings) {
    // The area is written anew before each pass, so a timed and an untimed run start from the same
    // bytes and their results can be compared.
    write_jam_base(dir / "echo", base);
    Pass p;
    {
        ConsoleCapture out;
        run_jam_area_pass((dir.path + "/").c_str(), "echo", flags, timings);
        p.out = out.text;
    }
    p.jhr = read_file_bytes(dir / "echo.jhr");
    return p;
}

TEST(JamPassTimings, MomentsFollowTheStepsAndChangeNothing) {
    TempDir dir;
    JamTestBase base = make_base();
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
        EXPECT_EQ(timed.jhr, untimed.jhr);
        const uint64_t moments[] = {t.started, t.locked,  t.indexed, t.parsed,
                                    t.linked,  t.written, t.flushed, t.released};
        for (size_t k = 1; k < sizeof moments / sizeof moments[0]; ++k)
            EXPECT_LT(moments[k - 1], moments[k]) << "moment " << k;
        EXPECT_GT(t.started, 0u);
        EXPECT_GT(t.reading, 0u);
        // Reading is only a share of the span from indexed to parsed, so it has to stay below the
        // whole span.
        EXPECT_LT(t.reading, t.parsed - t.indexed);
    }
}

TEST(JamPassTimings, UntimedPassReadsNoClock) {
    TempDir dir;
    JamTestBase base = make_base();
    TickingClock clock;
    Pass p = run(dir, base, PASS_RESET | PASS_LINK | PASS_FIX_ALL, nullptr);
    // The second message answers the first and the fourth answers the second, which makes 2 links
    // among 4 messages.
    EXPECT_EQ(p.out, "0/2/4 OK");
    EXPECT_EQ(g_readings, 0);
}

}  // namespace
