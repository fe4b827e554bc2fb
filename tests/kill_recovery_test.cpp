// A link pass cut short, then the next plain -l: the base must end as an
// uninterrupted -l leaves it, byte for byte, in every format. A pass is cut
// short by failing the n-th time its stores move their window on (its
// headers lie more than a window apart, so each header's stores stand
// alone), for every n up to a pass that completes; and by SIGKILL at random
// moments of real runs. The parents of the areas lie both before and after
// their replies in the files, some of them with nearly every slot taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jam/jam_area_pass.h"
#include "msgbase/in_place.h"
#include "squish/area_pass.h"
#include "support/child_process.h"
#include "support/fault_plan.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// More than the window of the stores: no two headers share one. Zero bytes,
// so that the files can be written with holes there (write_sparse) and cost
// no disk.
const std::string SPACER(IN_PLACE_WINDOW | 4096, '\0');

// A file's bytes as the stretches between its runs of 4 KiB or more of
// zero bytes, which write_sparse leaves as holes.
struct SparseFile {
    size_t size = 0;
    std::vector<std::pair<size_t, Bytes>> pieces;  // offset, bytes
};

SparseFile sparse(const Bytes& bytes) {
    SparseFile f;
    f.size = bytes.size();
    for (size_t i = 0; i < f.size;) {
        if (bytes[i] == 0) {
            ++i;
            continue;
        }
        size_t end = i;
        for (size_t zeros = 0; end < f.size && zeros < 4096; ++end)
            zeros = bytes[end] == 0 ? zeros + 1 : 0;
        f.pieces.emplace_back(i, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(end)));
        i = end;
    }
    return f;
}

void write_sparse(const std::string& path, const SparseFile& f) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(f.size)), 0);
    for (const auto& piece : f.pieces)
        ASSERT_EQ(
            pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)),
            static_cast<ssize_t>(piece.second.size()));
    close(fd);
}

std::string id(uint32_t n) {
    char text[32];
    snprintf(text, sizeof text, "2:5020/%u %08x", n % 7, 0xA000u + n);
    return text;
}

// Who answers whom, by position: -1 none. Replies before and after their
// parents; message 1 has seven slots taken and gets two new replies.
const int PARENT[] = {-1, -1, 0, 6, 1, 1, -1, 0, 6, 2};
constexpr uint32_t COUNT = sizeof PARENT / sizeof PARENT[0];

TestBase squish_area() {
    std::vector<TestMessage> m(COUNT);
    for (uint32_t i = 0; i < COUNT; ++i) {
        m[i].number = 100 + i;
        m[i].control =
            control_lines(id(i), PARENT[i] < 0 ? "" : id(static_cast<uint32_t>(PARENT[i])));
        m[i].body = SPACER;
    }
    for (int k = 0; k < 7; ++k)
        m[1].replies[k] = 9000 + static_cast<uint32_t>(k);
    return build_base(m, 3);
}

JamTestBase jam_area() {
    std::vector<JamTestMessage> m(COUNT);
    for (uint32_t i = 0; i < COUNT; ++i) {
        m[i].msgid = id(i);
        m[i].reply = PARENT[i] < 0 ? "" : id(static_cast<uint32_t>(PARENT[i]));
        m[i].extra = {{2002, SPACER}};
    }
    return build_jam_base(m, 1, 5);
}

struct Format {
    const char* name;
    const char* data_ext;
    std::function<void(const std::string&)> write;  // a fresh copy of the area
    bool (*pass)(const char*, const char*, PassFlags, PassTimings*);
};

const Format FORMATS[] = {
    {"Squish", ".sqd",
     [](const std::string& b) {
         static const TestBase base = squish_area();
         static const SparseFile sqi = sparse(base.sqi), sqd = sparse(base.sqd);
         write_sparse(b + ".sqi", sqi);
         write_sparse(b + ".sqd", sqd);
     },
     run_area_pass},
    {"JAM", ".jhr",
     [](const std::string& b) {
         static const JamTestBase base = jam_area();
         static const SparseFile jdx = sparse(base.jdx), jhr = sparse(base.jhr),
                                 jdt = sparse(base.jdt), jlr;
         write_sparse(b + ".jdx", jdx);
         write_sparse(b + ".jhr", jhr);
         write_sparse(b + ".jdt", jdt);
         write_sparse(b + ".jlr", jlr);
     },
     run_jam_area_pass},
};

Bytes without_counter(Bytes jhr) {
    store_u32(jhr.data() + JAM_BASE_MOD_COUNTER, 0);
    return jhr;
}

// "" when the bytes after the second pass are those of an uninterrupted
// pass (`whole`), given what the pass cut short left (`left`). JAM's update
// counter is stored after every header: a pass ended just before it leaves
// the headers done and the counter as it was, and the next pass, with
// nothing to change, does not count.
std::string recovery_problem(const std::string& ext, const Bytes& left, const Bytes& now,
                             const Bytes& whole) {
    if (now == whole)
        return "";
    if (ext == ".jhr" && without_counter(left) == without_counter(whole) &&
        without_counter(now) == without_counter(whole) &&
        jam_mod_counter(now) + 1 == jam_mod_counter(whole))
        return "";
    return "the bytes differ from those of an uninterrupted pass";
}

std::string run_in_process(const Format& f, const TempDir& t) {
    ConsoleCapture out;
    f.pass((t.path + "/").c_str(), "echo", PASS_LINK, nullptr);
    return out.text;
}

TEST(KillRecovery, PassStoppedAfterAnyStoreThenLinkedAgainGivesTheUninterruptedBytes) {
    for (const Format& f : FORMATS) {
        SCOPED_TRACE(f.name);
        Bytes whole;
        {
            TempDir t;
            f.write(t / "echo");
            ASSERT_EQ(run_in_process(f, t).substr(0, 5), "7/10 ");
            whole = read_file_bytes(t / ("echo" + std::string(f.data_ext)));
        }
        int stopped = 0;
        for (int n = 1; n < 100; ++n) {
            SCOPED_TRACE("window " + std::to_string(n) + " refused");
            TempDir t;
            f.write(t / "echo");
            std::string cut;
            {
                FaultPlan plan;
                plan.fail(FaultCall::MAP, n, EIO, true);
                ConsoleCapture out;
                f.pass((t.path + "/").c_str(), "echo", PASS_LINK, nullptr);
                cut = out.text;
            }
            if (cut.find("OK") != std::string::npos)
                break;
            ASSERT_NE(cut.find("ERROR: Can't write data file"), std::string::npos) << cut;
            ++stopped;
            const std::string data = t / ("echo" + std::string(f.data_ext));
            Bytes left = read_file_bytes(data);
            EXPECT_NE(run_in_process(f, t).find("OK"), std::string::npos);
            EXPECT_EQ(recovery_problem(f.data_ext, left, read_file_bytes(data), whole), "");
        }
        // Every header the pass changes is a stop of its own.
        EXPECT_GE(stopped, 10);
    }
}

// What a kill between a parent's slot and its reply's reply_to leaves, and
// more: a reply that its parent's slots list while its own reply_to is 0 is
// linked into that slot, never into a second one, also when the parent has
// no free slot left; a slot kept for an open reply that links elsewhere is
// given to the parent's next reply.
TEST(KillRecovery, ReplyListedByItsParentKeepsThatSlot) {
    const uint32_t S[9] = {9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008, 9009};
    struct Case {
        const char* what;
        std::vector<uint32_t> parent_slots;  // message 1's slots before
        const char* reply_of_2;              // the REPLY of message 2 (number 2)
        const char* status;
        std::vector<uint32_t> parent_after;
        uint32_t reply_to_2, reply_to_3;
    };
    const Case cases[] = {
        {"listed in a free parent",
         {0, 2, 0, 0, 0, 0, 0, 0, 0},
         "2:5020/1 00000001",
         "2/3 OK",
         {3, 2, 0, 0, 0, 0, 0, 0, 0},
         1,
         1},
        {"listed in a parent with no free slot",
         {S[0], S[1], S[2], S[3], S[4], S[5], S[6], 2, 0},
         "2:5020/1 00000001",
         "2/3 OK",
         {S[0], S[1], S[2], S[3], S[4], S[5], S[6], 2, 3},
         1,
         1},
        {"listed, but answering another message",
         {S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], 2},
         "2:5020/9 00000009",
         "1/3 OK",
         {S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], 3},
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TestMessage> m(3);
        for (uint32_t i = 0; i < 3; ++i)
            m[i].number = i + 1;
        m[0].control = control_lines("2:5020/1 00000001");
        for (int k = 0; k < 9; ++k)
            m[0].replies[k] = c.parent_slots[static_cast<size_t>(k)];
        m[1].control = control_lines("2:5020/2 00000002", c.reply_of_2);
        m[2].control = control_lines("2:5020/3 00000003", "2:5020/1 00000001");
        TestBase base = build_base(m, 7);
        TempDir t;
        write_base(t / "echo", base);
        ConsoleCapture out;
        run_area_pass((t.path + "/").c_str(), "echo", PASS_LINK);
        EXPECT_EQ(out.text, c.status);
        HeaderView parent = read_header(t / "echo", 0);
        for (int k = 0; k < 9; ++k)
            EXPECT_EQ(parent.reply(k), c.parent_after[static_cast<size_t>(k)]) << "slot " << k;
        EXPECT_EQ(read_header(t / "echo", 1).reply_to(), c.reply_to_2);
        EXPECT_EQ(read_header(t / "echo", 2).reply_to(), c.reply_to_3);
    }
}

// ---- real kills ------------------------------------------------------------------

constexpr uint32_t LARGE = 40000;

// Message i answers message i / 3 for most i, with no link made yet.
const TestBase& large_squish() {
    static const TestBase base = [] {
        std::vector<TestMessage> m(LARGE);
        for (uint32_t i = 0; i < LARGE; ++i) {
            m[i].number = i + 1;
            m[i].control = control_lines(id(i), i % 5 == 0 ? "" : id(i / 3));
            m[i].body.clear();
        }
        return build_base(m, 11);
    }();
    return base;
}

const JamTestBase& large_jam() {
    static const JamTestBase base = [] {
        std::vector<JamTestMessage> m(LARGE);
        for (uint32_t i = 0; i < LARGE; ++i) {
            m[i].msgid = id(i);
            m[i].reply = i % 5 == 0 ? "" : id(i / 3);
            m[i].body.clear();
        }
        return build_jam_base(m, 1, 13);
    }();
    return base;
}

struct LargeFormat {
    const char* name;
    const char* data_ext;
    std::function<void(const std::string&)> write;
};

TEST(KillRecovery, KilledLinkRunThenLinkGivesTheUninterruptedBytes) {
    const LargeFormat formats[] = {
        {"Squish", ".sqd", [](const std::string& b) { write_base(b, large_squish()); }},
        {"JAM", ".jhr", [](const std::string& b) { write_jam_base(b, large_jam()); }},
    };
    std::mt19937 random(20270102);
    for (const LargeFormat& f : formats) {
        SCOPED_TRACE(f.name);
        const std::string data = std::string("echo") + f.data_ext;
        Bytes whole, before;
        double seconds = 0;
        {
            TempDir t;
            f.write(t / "echo");
            before = read_file_bytes(t / data);
            double start = monotonic_seconds();
            ProcessResult r = run_quentor_binary({"-l", "echo"}, t.path);
            seconds = monotonic_seconds() - start;
            ASSERT_NE(r.out.find("OK\n"), std::string::npos) << r.out;
            whole = read_file_bytes(t / data);
        }
        int changed = 0, complete = 0;
        for (int k = 0; k < 16 && !HasFailure(); ++k) {
            double delay = std::uniform_real_distribution<double>(0, seconds * 1.1)(random);
            SCOPED_TRACE("SIGKILL " + std::to_string(delay) + " s after the start");
            TempDir t;
            f.write(t / "echo");
            StartedRun run = start_quentor({"-l", "echo"}, t.path);
            sleep_seconds(delay);
            kill(run.pid, SIGKILL);
            finish_quentor(&run);
            Bytes left = read_file_bytes(t / data);
            changed += left != before && left != whole;
            complete += left == whole;
            ProcessResult again = run_quentor_binary({"-l", "echo"}, t.path);
            EXPECT_NE(again.out.find("OK\n"), std::string::npos) << again.out;
            EXPECT_EQ(recovery_problem(f.data_ext, left, read_file_bytes(t / data), whole), "")
                << "the -l after the kill";
        }
        printf("[ figures  ] %s: -l %.3f s; 16 kills, %d left the base part written, %d done\n",
               f.name, seconds, changed, complete);
    }
}

}  // namespace
