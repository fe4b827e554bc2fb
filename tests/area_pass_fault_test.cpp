// The area pass in-process, with platform calls failing one at a time: every
// failure row of the pass produces its status text, leaves the base as the
// row says, and a pass that does get through prints what a clean pass prints.
// The N-th call of a kind is failed for N = 1, 2, ... until a pass no longer
// makes N such calls, so no call count of the pass is built into the tests.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/pass_options.h"
#include "squish/area_pass.h"
#include "support/fault_plan.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

const char OPEN_INDEX[] = "ERROR: Can't open index file";
const char GATHER[] = "ERROR: Can't gather information about index file";
const char NO_MEMORY[] = "ERROR: Insufficient memory available";
const char READ_INDEX[] = "ERROR: Can't read index file";
const char OPEN_DATA[] = "ERROR: Can't open data file";
const char READ_DATA[] = "ERROR: Can't read data file";
const char WRITE_DATA[] = "ERROR: Can't write data file";

size_t header_at_frame(uint32_t frame) {
    return frame + FRAME_HEADER_SIZE;
}

// Five messages: 0 is answered by 2, which is answered by 4; 1 carries control
// information longer than any fixed buffer; 3 has none. Under -l headers 0, 2
// and 4 change; under -r all five.
struct Area {
    TempDir dir;
    TestBase base;
    std::string prefix;
    std::vector<uint8_t> linked;    // the data file after a clean -l pass
    std::vector<uint8_t> reset;     // ... after a clean -r pass
    std::vector<uint8_t> relinked;  // ... after a clean -l -r pass

    Area() {
        std::vector<TestMessage> m(5);
        for (size_t i = 0; i < m.size(); ++i)
            m[i].number = static_cast<uint32_t>(i + 1);
        m[0].control = control_lines("2:5020/1042.7 4f903477");
        m[0].replies[5] = 99;
        m[1].control = control_lines("2:5020/2 00000002") + "\x01X-PAD: " + std::string(12000, 'p');
        m[1].reply_to = 42;
        m[2].control = control_lines("2:463/68 3a5debd0", "2:5020/1042.7 4f903477");
        m[4].control = control_lines("2:5030/830.57 0000abcd", "2:463/68 3a5debd0");
        m[4].replies[0] = 7;
        base = build_base(m, 17);
        prefix = dir.path + "/";
        const std::vector<uint32_t>& f = base.frame_offsets;
        linked = base.sqd;
        set_u32(&linked, header_at_frame(f[0]) + HEADER_REPLIES, 3);
        set_u32(&linked, header_at_frame(f[2]) + HEADER_REPLY_TO, 1);
        set_u32(&linked, header_at_frame(f[2]) + HEADER_REPLIES, 5);
        set_u32(&linked, header_at_frame(f[4]) + HEADER_REPLY_TO, 3);
        reset = base.sqd;
        for (uint32_t off : f)
            for (size_t i = HEADER_REPLY_TO; i < HEADER_REPLIES + 4 * REPLY_SLOTS; ++i)
                reset[header_at_frame(off) + i] = 0;
        relinked = reset;
        set_u32(&relinked, header_at_frame(f[0]) + HEADER_REPLIES, 3);
        set_u32(&relinked, header_at_frame(f[2]) + HEADER_REPLY_TO, 1);
        set_u32(&relinked, header_at_frame(f[2]) + HEADER_REPLIES, 5);
        set_u32(&relinked, header_at_frame(f[4]) + HEADER_REPLY_TO, 3);
        rewrite();
    }
    void rewrite() const { write_base(prefix + "echo", base); }
    std::vector<uint8_t> sqd() const { return read_file_bytes(prefix + "echo.sqd"); }

    // The data file after a clean pass with `flags`, and which messages'
    // headers that pass writes, in index order.
    const std::vector<uint8_t>& final_bytes(PassFlags flags) const {
        if ((flags & PASS_RESET) && (flags & PASS_LINK))
            return relinked;
        return (flags & PASS_RESET) ? reset : linked;
    }
    std::vector<size_t> changed(PassFlags flags) const {
        if (flags & PASS_RESET)
            return {0, 1, 2, 3, 4};
        return {0, 2, 4};
    }
    // The data file when only the first `written` changed headers are written.
    std::vector<uint8_t> partly_written(PassFlags flags, size_t written) const {
        std::vector<uint8_t> bytes = base.sqd;
        const std::vector<uint8_t>& done = final_bytes(flags);
        std::vector<size_t> order = changed(flags);
        for (size_t j = 0; j < written && j < order.size(); ++j) {
            size_t at = header_at_frame(base.frame_offsets[order[j]]);
            std::copy(done.begin() + at, done.begin() + at + MESSAGE_HEADER_SIZE,
                      bytes.begin() + at);
        }
        return bytes;
    }
};

struct PassRun {
    std::string out;
    std::vector<uint8_t> sqd;
    int calls[static_cast<int>(FaultCall::COUNT_)] = {};
    int made(FaultCall call) const { return calls[static_cast<int>(call)]; }
};

// One pass with `setup` arming the plan first.
template <typename Setup>
PassRun run_pass(const Area& area, PassFlags flags, Setup setup) {
    area.rewrite();
    PassRun r;
    {
        FaultPlan plan;
        setup(plan);
        ConsoleCapture out;
        run_area_pass(area.prefix.c_str(), "echo", flags);
        r.out = out.text;
        for (int i = 0; i < static_cast<int>(FaultCall::COUNT_); ++i)
            r.calls[i] = plan.calls(static_cast<FaultCall>(i));
    }
    r.sqd = area.sqd();
    return r;
}

PassRun clean_pass(const Area& area, PassFlags flags) {
    return run_pass(area, flags, [](FaultPlan&) {});
}

// Fails the k-th call of `call` for k = 1, 2, ... (or makes it meet the end of
// the file, with `at_eof`), until a pass makes fewer than k such calls. Gives
// the passes in which the fault struck, in order of k.
std::vector<PassRun> fail_each_call(const Area& area, PassFlags flags, FaultCall call, int error,
                                    bool at_eof = false) {
    const PassRun clean = clean_pass(area, flags);
    std::vector<PassRun> struck;
    for (int k = 1; k < 1000; ++k) {
        PassRun r = run_pass(area, flags, [&](FaultPlan& plan) {
            if (at_eof)
                plan.shorten(call, k, 0);
            else
                plan.fail(call, k, error);
        });
        if (r.made(call) < k) {
            // The fault never struck: this pass must be a clean one.
            EXPECT_EQ(r.out, clean.out) << "k = " << k;
            EXPECT_EQ(r.sqd, clean.sqd) << "k = " << k;
            return struck;
        }
        struck.push_back(r);
    }
    ADD_FAILURE() << "the pass never completed";
    return struck;
}

// The status texts of the passes, each run of equal texts taken once.
std::vector<std::string> distinct_in_order(const std::vector<PassRun>& runs) {
    std::vector<std::string> texts;
    for (const PassRun& r : runs) {
        if (texts.empty() || texts.back() != r.out)
            texts.push_back(r.out);
    }
    return texts;
}

// A fault the pass gets over without harm: a failed optional allocation with
// a way around it, or a read meeting the end of the file where the pass reads
// ahead and expects that end anyway. Such a pass must equal a clean one.
std::vector<PassRun> not_absorbed(const std::vector<PassRun>& runs, const PassRun& clean) {
    std::vector<PassRun> kept;
    for (const PassRun& r : runs) {
        if (r.out != clean.out || r.sqd != clean.sqd)
            kept.push_back(r);
    }
    return kept;
}

TEST(AreaPassFault, CleanPassesWriteWhatTheyShould) {
    Area area;
    static const struct {
        PassFlags flags;
        const char* out;
    } cases[] = {{PASS_LINK, "2/5 OK"}, {PASS_RESET, "OK"}, {PASS_LINK | PASS_RESET, "2/5 OK"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        PassRun r = clean_pass(area, c.flags);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.sqd, area.final_bytes(c.flags));
        EXPECT_EQ(r.made(FaultCall::PWRITE), static_cast<int>(area.changed(c.flags).size()));
        EXPECT_GE(r.made(FaultCall::FDATASYNC), 1);
    }
}

TEST(AreaPassFault, FailedOpens) {
    Area area;
    std::vector<PassRun> runs = fail_each_call(area, PASS_LINK, FaultCall::OPEN, EACCES);
    EXPECT_EQ(distinct_in_order(runs), (std::vector<std::string>{OPEN_INDEX, OPEN_DATA}));
    for (const PassRun& r : runs) {
        EXPECT_EQ(r.sqd, area.base.sqd);
        EXPECT_EQ(r.made(FaultCall::PWRITE), 0);
        EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
    }
}

// The index's size query sits between the two opens, whose own checks that
// they opened a regular file fail with their open's text. A size query of the
// data file, if the pass makes one, fails as a read of the data file.
TEST(AreaPassFault, FailedFileQueries) {
    Area area;
    std::vector<PassRun> runs = fail_each_call(area, PASS_LINK | PASS_RESET, FaultCall::FSTAT, EIO);
    std::vector<std::string> texts = distinct_in_order(runs);
    if (texts.size() == 4) {
        EXPECT_EQ(texts.back(), READ_DATA);
        texts.pop_back();
    }
    EXPECT_EQ(texts, (std::vector<std::string>{OPEN_INDEX, GATHER, OPEN_DATA}));
    for (const PassRun& r : runs) {
        EXPECT_EQ(r.sqd, area.base.sqd);
        EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
    }
}

TEST(AreaPassFault, BaseLockNotHad) {
    Area area;
    for (int error : {EAGAIN, EACCES, ENOLCK}) {
        SCOPED_TRACE(error);
        std::vector<PassRun> runs = fail_each_call(area, PASS_RESET, FaultCall::LOCK, error);
        EXPECT_EQ(distinct_in_order(runs), std::vector<std::string>{OPEN_DATA});
        for (const PassRun& r : runs)
            EXPECT_EQ(r.sqd, area.base.sqd);
    }
}

TEST(AreaPassFault, MemoryNotHad) {
    Area area;
    for (PassFlags flags : {PASS_RESET, PASS_LINK | PASS_RESET}) {
        SCOPED_TRACE(flags);
        PassRun clean = clean_pass(area, flags);
        std::vector<PassRun> runs =
            not_absorbed(fail_each_call(area, flags, FaultCall::ALLOC, ENOMEM), clean);
        // The index table and the record table at least.
        EXPECT_GE(runs.size(), 2u);
        for (const PassRun& r : runs) {
            EXPECT_EQ(r.out, NO_MEMORY);
            EXPECT_EQ(r.sqd, area.base.sqd);
            EXPECT_EQ(r.made(FaultCall::PWRITE), 0);
            EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
        }
    }
}

// A failed or early-ended read of the index or of any frame ends the pass with
// nothing written, also under -r. A read while the headers are written back
// (when the pass reads a header again before writing it) counts as a failed
// write: what was written before stays.
TEST(AreaPassFault, FailedAndShortReads) {
    Area area;
    for (bool at_eof : {false, true}) {
        for (PassFlags flags : {PASS_LINK, PASS_RESET, PASS_LINK | PASS_RESET}) {
            SCOPED_TRACE(std::string(at_eof ? "end of file" : "EIO") + " flags " +
                         std::to_string(flags));
            PassRun clean = clean_pass(area, flags);
            std::vector<PassRun> runs = fail_each_call(area, flags, FaultCall::PREAD, EIO, at_eof);
            // Only a read that meets the end of the file may be got over.
            if (at_eof)
                runs = not_absorbed(runs, clean);
            const std::string counters = (flags & PASS_LINK) ? "2/5 " : "";
            std::vector<std::string> texts = distinct_in_order(runs);
            ASSERT_GE(texts.size(), 2u);
            EXPECT_EQ(texts[0], READ_INDEX);
            EXPECT_EQ(texts[1], READ_DATA);
            if (texts.size() > 2) {
                EXPECT_EQ(texts.size(), 3u);
                EXPECT_EQ(texts[2], counters + WRITE_DATA);
            }
            for (const PassRun& r : runs) {
                EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
                if (r.out == counters + WRITE_DATA) {
                    EXPECT_LT(r.made(FaultCall::PWRITE),
                              static_cast<int>(area.changed(flags).size()));
                    EXPECT_EQ(r.sqd, area.partly_written(
                                         flags, static_cast<size_t>(r.made(FaultCall::PWRITE))));
                } else {
                    EXPECT_EQ(r.made(FaultCall::PWRITE), 0);
                    EXPECT_EQ(r.sqd, area.base.sqd);
                }
            }
        }
    }
}

// The k-th header write fails: the first k-1 changed headers are written, in
// index order, the others are not, and the data file is not flushed.
TEST(AreaPassFault, FailedWrites) {
    Area area;
    for (int error : {EIO, ENOSPC}) {
        for (PassFlags flags : {PASS_LINK, PASS_RESET, PASS_LINK | PASS_RESET}) {
            SCOPED_TRACE("errno " + std::to_string(error) + " flags " + std::to_string(flags));
            const std::string counters = (flags & PASS_LINK) ? "2/5 " : "";
            std::vector<PassRun> runs = fail_each_call(area, flags, FaultCall::PWRITE, error);
            EXPECT_EQ(runs.size(), area.changed(flags).size());
            for (size_t k = 1; k <= runs.size(); ++k) {
                SCOPED_TRACE("write " + std::to_string(k));
                const PassRun& r = runs[k - 1];
                EXPECT_EQ(r.out, counters + WRITE_DATA);
                EXPECT_EQ(r.made(FaultCall::PWRITE), static_cast<int>(k));
                EXPECT_EQ(r.sqd, area.partly_written(flags, k - 1));
                EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
            }
        }
    }
}

TEST(AreaPassFault, FailedFlushIsNotExamined) {
    Area area;
    PassRun r = run_pass(area, PASS_LINK,
                         [](FaultPlan& plan) { plan.fail(FaultCall::FDATASYNC, 1, EIO, true); });
    EXPECT_EQ(r.out, "2/5 OK");
    EXPECT_EQ(r.sqd, area.linked);
    EXPECT_GE(r.made(FaultCall::FDATASYNC), 1);
}

// Interrupted and partial transfers are carried on, not reported.
TEST(AreaPassFault, InterruptedAndPartialTransfersAreRetried) {
    Area area;
    const PassFlags flags = PASS_LINK | PASS_RESET;
    PassRun clean = clean_pass(area, flags);
    for (FaultCall call : {FaultCall::PREAD, FaultCall::PWRITE}) {
        int calls =
            call == FaultCall::PREAD ? clean.made(FaultCall::PREAD) : clean.made(FaultCall::PWRITE);
        ASSERT_GT(calls, 0);
        for (int k = 1; k <= calls; ++k) {
            for (bool partial : {false, true}) {
                SCOPED_TRACE(std::string(call == FaultCall::PREAD ? "pread " : "pwrite ") +
                             std::to_string(k) + (partial ? " partial" : " EINTR"));
                PassRun r = run_pass(area, flags, [&](FaultPlan& plan) {
                    if (partial)
                        plan.shorten(call, k, 1);
                    else
                        plan.fail(call, k, EINTR);
                });
                EXPECT_EQ(r.out, clean.out);
                EXPECT_EQ(r.sqd, clean.sqd);
            }
        }
    }
}

TEST(AreaPassFault, EmptyIndexOpensNoDataFile) {
    TempDir t;
    write_text_file(t / "echo.sqi", "");
    FaultPlan plan;
    ConsoleCapture out;
    run_area_pass((t.path + "/").c_str(), "echo", PASS_LINK | PASS_RESET);
    EXPECT_EQ(out.text, "Nothing to do");
    EXPECT_EQ(plan.calls(FaultCall::OPEN), 1);
    EXPECT_EQ(plan.calls(FaultCall::PWRITE), 0);
    EXPECT_EQ(plan.calls(FaultCall::FDATASYNC), 0);
}

TEST(AreaPassFault, LinkWithNothingToLinkWritesNothingButFlushes) {
    TempDir t;
    std::vector<TestMessage> m(3);
    for (size_t i = 0; i < m.size(); ++i) {
        m[i].number = static_cast<uint32_t>(i + 1);
        m[i].control =
            control_lines("2:5020/" + std::to_string(i + 1) + " 0000000" + std::to_string(i + 1));
    }
    m[1].reply_to = 1;
    TestBase base = build_base(m, 2);
    write_base(t / "echo", base);
    FaultPlan plan;
    ConsoleCapture out;
    run_area_pass((t.path + "/").c_str(), "echo", PASS_LINK);
    EXPECT_EQ(out.text, "0/3 OK");
    EXPECT_EQ(plan.calls(FaultCall::PWRITE), 0);
    EXPECT_GE(plan.calls(FaultCall::FDATASYNC), 1);
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
}

}  // namespace
