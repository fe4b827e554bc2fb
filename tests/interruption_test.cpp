// Interrupted runs: quentor -lr is killed with SIGKILL at many moments of
// a pass over a large area, mostly while it writes the headers back, and
// ended by SIGINT, SIGTERM and SIGHUP while it holds a lock file. After every
// interruption each 4-byte number of every message header (reply_to and the
// nine slots) must be either its value before or its value after an
// uninterrupted run, never a mix of the two, nothing else in either file may
// have changed, and a second -lr run must leave the same bytes as an
// uninterrupted run. (Headers may well be left with some of their numbers
// new and others old: that is the guarantee, and what -lr repairs.) The
// signals that quentor handles must leave no lock file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t MESSAGES = 10000;

// A large area of threads whose headers all carry stale links, so that -lr
// rewrites every header: message i answers message i / 2 for most i.
const TestBase& large_area() {
    static const TestBase base = [] {
        std::vector<TestMessage> m(MESSAGES);
        char msgid[64], reply[64];
        for (uint32_t i = 0; i < MESSAGES; ++i) {
            m[i].number = i + 1;
            m[i].from = "Author " + std::to_string(i % 97);
            snprintf(msgid, sizeof msgid, "2:%u/%u.%u %08x", 5000 + i % 50, i % 1000, i / 1000,
                     0x10000000u + i);
            uint32_t parent = i / 2;
            snprintf(reply, sizeof reply, "2:%u/%u.%u %08x", 5000 + parent % 50, parent % 1000,
                     parent / 1000, 0x10000000u + parent);
            m[i].control = control_lines(msgid, i % 5 != 0 ? reply : "");
            m[i].reply_to = 0xA0000000u + i;
            m[i].replies[0] = 7;
            m[i].replies[8] = 0xB0000000u + i;
            m[i].body.clear();
        }
        return build_base(m, 17);
    }();
    return base;
}

// Writes a fresh copy of the large area whose data file has a modification
// time far in the past: the first header the run writes changes it.
void write_aged_area(const TempDir& t) {
    write_base(t / "echo", large_area());
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (t / "echo.sqd").c_str(), times, 0);
}

bool first_header_written(const TempDir& t) {
    struct stat st;
    return stat((t / "echo.sqd").c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000000000;
}

bool still_running(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Waits until the run has written its first header, or has ended.
void wait_for_first_write(const TempDir& t, pid_t pid) {
    while (!first_header_written(t) && still_running(pid)) {
    }
}

struct Expected {
    std::vector<uint8_t> sqd;  // after an uninterrupted run
    std::string out;
    double seconds = 0;  // how long that run took
    double writing = 0;  // from its first header write to its end
};

const Expected& uninterrupted() {
    static const Expected e = [] {
        Expected r;
        TempDir t;
        write_aged_area(t);
        double start = monotonic_seconds();
        StartedRun run = start_quentor({"-lr", "echo"}, t.path);
        wait_for_first_write(t, run.pid);
        double first_write = monotonic_seconds();
        ProcessResult p = finish_quentor(&run);
        double end = monotonic_seconds();
        r.seconds = end - start;
        r.writing = end - first_write;
        r.out = p.out;
        r.sqd = read_file_bytes(t / "echo.sqd");
        return r;
    }();
    return e;
}

enum class Outcome { UNTOUCHED, PARTIAL, COMPLETE, DAMAGED };

// The header-relative positions at which two files differ in the header at
// `at`, as ranges.
std::string differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t at) {
    std::string out;
    for (size_t k = 0; k < MESSAGE_HEADER_SIZE; ++k) {
        if (a[at + k] == b[at + k])
            continue;
        size_t end = k;
        while (end < MESSAGE_HEADER_SIZE && a[at + end] != b[at + end])
            ++end;
        out += (out.empty() ? "" : ",") + std::to_string(k) + "-" + std::to_string(end - 1);
        k = end;
    }
    return out;
}

// Compares the data file after an interruption with the file before and the
// file after an uninterrupted run: every number of every header must be one
// of the two, every other byte unchanged.
// A data file cut shorter (by another program) is checked up to where it
// ends now.
Outcome classify(const std::vector<uint8_t>& now, std::string* why, bool cut = false) {
    const TestBase& before = large_area();
    const std::vector<uint8_t>& after = uninterrupted().sqd;
    if (cut ? now.size() > before.sqd.size() : now.size() != before.sqd.size()) {
        *why = "the data file changed its length";
        return Outcome::DAMAGED;
    }
    std::vector<bool> in_number(before.sqd.size(), false);
    size_t old_numbers = 0, new_numbers = 0;
    for (size_t i = 0; i < before.frame_offsets.size(); ++i) {
        size_t header = before.frame_offsets[i] + FRAME_HEADER_SIZE;
        for (int k = 0; k <= REPLY_SLOTS; ++k) {
            size_t at = header + (k == 0 ? HEADER_REPLY_TO : HEADER_REPLIES + 4 * (k - 1));
            std::fill(in_number.begin() + at, in_number.begin() + at + 4, true);
            if (at + 4 > now.size())
                continue;  // cut off, in part or whole
            bool is_old = memcmp(&now[at], &before.sqd[at], 4) == 0;
            bool is_new = memcmp(&now[at], &after[at], 4) == 0;
            if (!is_old && !is_new) {
                *why = "header " + std::to_string(i) + " (at byte " + std::to_string(header) +
                       "): its number at header byte " + std::to_string(at - header) +
                       " is neither its old nor its new value; bytes differing from the old: " +
                       differing(now, before.sqd, header) +
                       "; from the new: " + differing(now, after, header);
                return Outcome::DAMAGED;
            }
            // Numbers the run leaves as they were count as both.
            if (is_old && !is_new)
                ++old_numbers;
            if (is_new && !is_old)
                ++new_numbers;
        }
    }
    for (size_t k = 0; k < now.size(); ++k) {
        if (!in_number[k] && now[k] != before.sqd[k]) {
            *why = "byte " + std::to_string(k) + ", in no number of a header, changed";
            return Outcome::DAMAGED;
        }
    }
    if (new_numbers == 0)
        return Outcome::UNTOUCHED;
    return old_numbers == 0 ? Outcome::COMPLETE : Outcome::PARTIAL;
}

// Starts quentor on a fresh copy of the large area, delivers `sig` `delay`
// seconds after the start (or, with `after_first_write`, after the first
// header was written), and checks what the interruption left. Returns the
// outcome.
Outcome interrupt_run(int sig, double delay, bool after_first_write,
                      const std::vector<std::string>& args) {
    TempDir t;
    write_aged_area(t);
    StartedRun run = start_quentor(args, t.path);
    if (after_first_write)
        wait_for_first_write(t, run.pid);
    sleep_seconds(delay);
    kill(run.pid, sig);
    ProcessResult r = finish_quentor(&run);
    EXPECT_EQ(r.err, "");
    // Either the signal ended it, or the run was over before the signal.
    if (r.signal == 0) {
        EXPECT_EQ(r.exit_code, 0);
    } else {
        EXPECT_EQ(r.signal, sig);
    }
    EXPECT_EQ(read_file_bytes(t / "echo.sqi"), large_area().sqi);
    std::string why;
    Outcome outcome = classify(read_file_bytes(t / "echo.sqd"), &why);
    EXPECT_NE(outcome, Outcome::DAMAGED) << why;
    if (std::find(args.begin(), args.end(), "-frun.lck") != args.end()) {
        EXPECT_FALSE(file_exists(t / "run.lck")) << "lock file left behind";
    }

    // A second run finishes the work: the same bytes as an uninterrupted run.
    // A base left untouched is the original, and one left complete is the
    // result of an uninterrupted run, on which a run changes nothing (checked
    // once, by the first such outcome); only a half-written base needs the
    // second run every time.
    static bool complete_rerun_seen = false;
    if (outcome == Outcome::PARTIAL || (outcome == Outcome::COMPLETE && !complete_rerun_seen)) {
        complete_rerun_seen = complete_rerun_seen || outcome == Outcome::COMPLETE;
        ProcessResult again = run_quentor_binary({"-lr", "echo"}, t.path);
        EXPECT_EQ(again.out, uninterrupted().out);
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), uninterrupted().sqd)
            << "second run after the kill";
    }
    return outcome;
}

TEST(Interruption, KilledDuringWriteBackLeavesEachNumberOldOrNew) {
    const Expected& e = uninterrupted();
    ASSERT_EQ(e.out, "Processing mask echo...\n    0001: echo: 8000/10000 OK\n");
    // One kill in five at any moment of the run; the others after the first
    // header was written, within a window that shrinks to the shortest delay
    // after which the base was found complete: there lies the write-back.
    std::mt19937 random(20240601);
    int tally[4] = {0, 0, 0, 0};
    double window = e.writing;
    for (int k = 0; k < 30 && !HasFailure(); ++k) {
        bool anywhere = k % 5 == 0;
        double delay =
            std::uniform_real_distribution<double>(0, anywhere ? e.seconds * 1.2 : window)(random);
        SCOPED_TRACE("SIGKILL " + std::to_string(delay) + " s after " +
                     (anywhere ? "the start" : "the first header write"));
        Outcome o = interrupt_run(SIGKILL, delay, !anywhere, {"-lr", "echo"});
        ++tally[static_cast<int>(o)];
        if (!anywhere && o == Outcome::COMPLETE)
            window = std::max(delay, 0.0005);
    }
    printf(
        "[ figures  ] run %.3f s, %.3f s of it writing and flushing; 30 kills: %d before the "
        "write-back, %d during it, %d after it\n",
        e.seconds, e.writing, tally[0], tally[1], tally[2]);
    EXPECT_GT(tally[static_cast<int>(Outcome::PARTIAL)], 0)
        << "no kill landed during the write-back";
}

TEST(Interruption, HandledSignalsLeaveNoLockFile) {
    const Expected& e = uninterrupted();
    std::mt19937 random(7);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (int k = 0; k < 4; ++k) {
            double delay =
                std::uniform_real_distribution<double>(0, k % 2 ? e.writing : e.seconds)(random);
            SCOPED_TRACE(std::string(strsignal(sig)) + " " + std::to_string(delay) + " s after " +
                         (k % 2 ? "the first header write" : "the start"));
            interrupt_run(sig, delay, k % 2 == 1, {"-lr", "-frun.lck", "echo"});
        }
    }
}

// Another program, one that ignores the base lock, cuts the data file
// shorter at a random moment of a run, to a random length down to nothing:
// the run ends with a status text (exit code 0, never a crash or a signal),
// the file keeps the length it was cut to (quentor never lengthens it), and
// what is left of it holds every number old or new and nothing else
// changed.
TEST(Interruption, DataFileCutShorterDuringTheRunEndsWithAStatus) {
    const Expected& e = uninterrupted();
    const size_t size = large_area().sqd.size();
    std::mt19937 random(99);
    int tally[3] = {0, 0, 0};  // OK, a read failure, a write failure
    for (int k = 0; k < 24 && !HasFailure(); ++k) {
        bool after_first_write = k % 2 == 1;
        double delay = std::uniform_real_distribution<double>(
            0, after_first_write ? e.writing : e.seconds)(random);
        size_t cut = k % 6 == 0 ? 0 : std::uniform_int_distribution<size_t>(0, size - 1)(random);
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes " + std::to_string(delay) +
                     " s after " + (after_first_write ? "the first header write" : "the start"));
        TempDir t;
        write_aged_area(t);
        StartedRun run = start_quentor({"-lr", "echo"}, t.path);
        if (after_first_write)
            wait_for_first_write(t, run.pid);
        sleep_seconds(delay);
        ASSERT_EQ(truncate((t / "echo.sqd").c_str(), static_cast<off_t>(cut)), 0);
        ProcessResult r = finish_quentor(&run);
        EXPECT_EQ(r.signal, 0) << "quentor was ended by a signal";
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(area_causes_problem(r.out, r.err), "");
        const std::string head = "Processing mask echo...\n    0001: echo: ";
        ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
        std::string status = r.out.substr(head.size());
        if (status.rfind("8000/10000 ", 0) == 0)
            status = status.substr(11);
        if (status == "OK\n")
            ++tally[0];
        else if (status == "ERROR: Can't read data file\n")
            ++tally[1];
        else if (status == "ERROR: Can't write data file\n")
            ++tally[2];
        else
            ADD_FAILURE() << "unexpected output: " << r.out;
        std::vector<uint8_t> now = read_file_bytes(t / "echo.sqd");
        EXPECT_EQ(now.size(), cut) << "the data file was lengthened again";
        std::string why;
        EXPECT_NE(classify(now, &why, true), Outcome::DAMAGED) << why;
    }
    printf("[ figures  ] 24 cuts: %d runs done before the cut, %d ended reading, %d writing\n",
           tally[0], tally[1], tally[2]);
}

}  // namespace
