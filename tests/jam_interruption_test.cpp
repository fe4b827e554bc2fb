// Interrupted JAM runs: quentor -lr is killed with SIGKILL at many moments
// of a pass over a large JAM area whose chains all have to be rebuilt in
// another order, mostly while it writes the headers back. In the headers as
// they stood before, each parent's replies are chained last first; the pass
// chains them first first, so a run that wrote some headers and not others
// could chain a reply back onto itself if it wrote the new numbers in the
// order of the headers. After every kill each reply field must hold its old
// value, 0 or its new value, no chain may loop or name a stranger, nothing
// else may have changed, and a second run must leave what an uninterrupted
// run leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/jam_model.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t MESSAGES = 10000;
constexpr uint32_t BASE_NUMBER = 1;
typedef std::vector<uint8_t> Bytes;

// Message i answers message (i - 1) / 2 for most i; every parent's two
// replies are chained in the opposite order to the one linking gives.
const JamTestBase& large_area() {
    static const JamTestBase base = [] {
        std::vector<JamTestMessage> m(MESSAGES);
        char id[64];
        for (uint32_t i = 0; i < MESSAGES; ++i) {
            snprintf(id, sizeof id, "2:%u/%u %08x", 5000 + i % 50, i % 1000, 0x10000000u + i);
            m[i].msgid = id;
            m[i].body.clear();
            if (i == 0 || i % 7 == 0)
                continue;
            uint32_t parent = (i - 1) / 2;
            snprintf(id, sizeof id, "2:%u/%u %08x", 5000 + parent % 50, parent % 1000,
                     0x10000000u + parent);
            m[i].reply = id;
        }
        for (uint32_t p = 0; 2 * p + 2 < MESSAGES; ++p) {
            uint32_t a = 2 * p + 1, b = 2 * p + 2;  // its replies, a first
            m[p].reply_first = BASE_NUMBER + b;
            m[b].reply_next = BASE_NUMBER + a;
            m[a].reply_to = m[b].reply_to = BASE_NUMBER + p;
        }
        return build_jam_base(m, BASE_NUMBER, 17);
    }();
    return base;
}

void write_aged_area(const TempDir& t) {
    write_jam_base(t / "echo", large_area());
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (t / "echo.jhr").c_str(), times, 0);
}

bool first_write_done(const TempDir& t) {
    struct stat st;
    return stat((t / "echo.jhr").c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000000000;
}

bool still_running(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

struct Expected {
    Bytes jhr;
    std::string out;
    double seconds = 0, writing = 0;
};

const Expected& uninterrupted() {
    static const Expected e = [] {
        Expected r;
        TempDir t;
        write_aged_area(t);
        double start = monotonic_seconds();
        StartedRun run = start_quentor({"-lr", "echo"}, t.path);
        while (!first_write_done(t) && still_running(run.pid)) {
        }
        double first = monotonic_seconds();
        ProcessResult p = finish_quentor(&run);
        double end = monotonic_seconds();
        r.seconds = end - start;
        r.writing = end - first;
        r.out = p.out;
        r.jhr = read_file_bytes(t / "echo.jhr");
        return r;
    }();
    return e;
}

// The .jhr without its mod_counter, which every run that writes moves on.
Bytes without_counter(Bytes b) {
    if (b.size() >= JAM_BASE_HEADER_SIZE)
        store_u32(b.data() + JAM_BASE_MOD_COUNTER, 0);
    return b;
}

enum class Outcome { UNTOUCHED, PARTIAL, COMPLETE, DAMAGED };

// Every reply field holds its old value, 0 or its new value; a field that
// straddles a 4 KiB page boundary may also hold new bytes up to the
// boundary and old ones behind it (a positioned write can be cut between
// two pages).
Outcome classify(const Bytes& now, std::string* why) {
    const Bytes& before = large_area().jhr;
    const Bytes& after = uninterrupted().jhr;
    *why = check_jam_result(large_area().jdx, before, now, false);
    if (!why->empty())
        return Outcome::DAMAGED;
    size_t old_fields = 0, new_fields = 0;
    for (uint32_t off : large_area().header_offsets) {
        for (int f = 0; f < 3; ++f) {
            size_t at = off + JAM_HEADER_REPLY_TO + 4 * f;
            uint32_t v = load_u32(now.data() + at), was = load_u32(before.data() + at),
                     will = load_u32(after.data() + at);
            if (was == will)
                continue;
            if (v == was)
                ++old_fields;
            else if (v == will)
                ++new_fields;
            else if (v != 0) {
                *why = "a field at byte " + std::to_string(at) + " holds " + std::to_string(v) +
                       ", neither " + std::to_string(was) + ", 0 nor " + std::to_string(will);
                return Outcome::DAMAGED;
            }
        }
    }
    if (new_fields == 0 && now == before)
        return Outcome::UNTOUCHED;
    return old_fields == 0 && without_counter(now) == without_counter(after) ? Outcome::COMPLETE
                                                                             : Outcome::PARTIAL;
}

Outcome interrupt_run(double delay, bool after_first_write) {
    TempDir t;
    write_aged_area(t);
    StartedRun run = start_quentor({"-lr", "echo"}, t.path);
    if (after_first_write)
        while (!first_write_done(t) && still_running(run.pid)) {
        }
    sleep_seconds(delay);
    kill(run.pid, SIGKILL);
    ProcessResult r = finish_quentor(&run);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file_bytes(t / "echo.jdx"), large_area().jdx);
    std::string why;
    Outcome outcome = classify(read_file_bytes(t / "echo.jhr"), &why);
    EXPECT_NE(outcome, Outcome::DAMAGED) << why;
    if (outcome == Outcome::PARTIAL) {
        ProcessResult again = run_quentor_binary({"-lr", "echo"}, t.path);
        EXPECT_EQ(again.out, uninterrupted().out);
        EXPECT_EQ(without_counter(read_file_bytes(t / "echo.jhr")),
                  without_counter(uninterrupted().jhr))
            << "second run after the kill";
    }
    return outcome;
}

TEST(JamInterruption, KilledDuringWriteBackLeavesChainsThatEnd) {
    const Expected& e = uninterrupted();
    ASSERT_NE(e.out.find("OK\n"), std::string::npos) << e.out;
    EXPECT_EQ(check_jam_result(large_area().jdx, large_area().jhr, e.jhr, true), "");
    std::mt19937 random(20240602);
    int tally[4] = {0, 0, 0, 0};
    double window = e.writing;
    for (int k = 0; k < 30 && !HasFailure(); ++k) {
        bool anywhere = k % 5 == 0;
        double delay =
            std::uniform_real_distribution<double>(0, anywhere ? e.seconds * 1.2 : window)(random);
        SCOPED_TRACE("SIGKILL " + std::to_string(delay) + " s after " +
                     (anywhere ? "the start" : "the first write"));
        Outcome o = interrupt_run(delay, !anywhere);
        ++tally[static_cast<int>(o)];
        if (!anywhere && o == Outcome::COMPLETE)
            window = std::max(delay, 0.0005);
    }
    printf(
        "[ figures  ] run %.3f s, %.3f s of it writing; 30 kills: %d before the write-back, %d "
        "during it, %d after it\n",
        e.seconds, e.writing, tally[0], tally[1], tally[2]);
    EXPECT_GT(tally[static_cast<int>(Outcome::PARTIAL)], 0)
        << "no kill landed during the write-back";
}

}  // namespace
