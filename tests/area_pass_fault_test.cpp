// The area pass in-process, with platform calls failing one at a time: every
// failure row of the pass produces its status text, leaves the base as the
// row says, and a pass that does get through prints what a clean pass prints.
// The N-th call of a kind is failed for N = 1, 2, ... until a pass no longer
// makes N such calls, so no call count of the pass is built into the tests.
// Renames and truncations of the base are made between the pass's steps
// through the same call table.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "msgbase/pass_options.h"
#include "platform/platform.h"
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
const char WRITE_INDEX[] = "ERROR: Can't write index file";
const char STATUS_OK_TEXT[] = "OK";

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
        ConsoleCapture out;
        setup(plan);
        run_area_pass(area.prefix.c_str(), "echo", flags);
        r.out = out.text;
        for (int i = 0; i < static_cast<int>(FaultCall::COUNT_); ++i)
            r.calls[i] = plan.calls(static_cast<FaultCall>(i));
    }
    if (file_exists(area.prefix + "echo.sqd"))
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
        // Stores through a mapping of the data file, no write calls.
        EXPECT_EQ(r.made(FaultCall::PWRITE), 0);
        EXPECT_GE(r.made(FaultCall::MAP), 1);
        EXPECT_EQ(r.made(FaultCall::FDATASYNC), 1);
    }
}

// The data file is opened (and locked) first, the index after it; but the
// texts keep their order: with both files failing, the index's comes out.
TEST(AreaPassFault, FailedOpens) {
    Area area;
    std::vector<PassRun> runs = fail_each_call(area, PASS_LINK, FaultCall::OPEN, EACCES);
    EXPECT_EQ(distinct_in_order(runs), (std::vector<std::string>{OPEN_DATA, OPEN_INDEX}));
    PassRun both = run_pass(area, PASS_LINK,
                            [](FaultPlan& plan) { plan.fail(FaultCall::OPEN, 1, EACCES, true); });
    runs.push_back(both);
    EXPECT_EQ(both.out, OPEN_INDEX);
    for (const PassRun& r : runs) {
        EXPECT_EQ(r.sqd, area.base.sqd);
        EXPECT_EQ(r.made(FaultCall::MAP), 0);
        EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
    }
}

// Size and identity queries, in the order the pass makes them: the opens'
// checks that they opened a regular file (data file, then index), the check
// that the names still refer to the files opened (a failure there makes the
// pass start again, and it gets through), the index's size, the data file's
// size before loading, and the checks of the write-back, which fail it as a
// write, before the flush or after it.
TEST(AreaPassFault, FailedFileQueries) {
    Area area;
    std::vector<PassRun> runs = fail_each_call(area, PASS_LINK | PASS_RESET, FaultCall::FSTAT, EIO);
    const std::string counters = "2/5 ";
    EXPECT_EQ(distinct_in_order(runs),
              (std::vector<std::string>{OPEN_DATA, OPEN_INDEX, counters + STATUS_OK_TEXT, GATHER,
                                        READ_DATA, counters + WRITE_DATA}));
    const std::vector<uint8_t>& done = area.final_bytes(PASS_LINK | PASS_RESET);
    for (const PassRun& r : runs) {
        SCOPED_TRACE(r.out);
        if (r.out == counters + STATUS_OK_TEXT) {
            EXPECT_EQ(r.sqd, done);
        } else if (r.out == counters + WRITE_DATA) {
            // Failed before anything was stored, or after the stores.
            EXPECT_TRUE(r.sqd == area.base.sqd || r.sqd == done);
        } else {
            EXPECT_EQ(r.sqd, area.base.sqd);
            EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
        }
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

// The data file cannot be mapped for the stores (or its address space not
// had): nothing is written, nothing flushed.
TEST(AreaPassFault, FailedMappings) {
    Area area;
    for (PassFlags flags : {PASS_LINK, PASS_RESET, PASS_LINK | PASS_RESET}) {
        SCOPED_TRACE(flags);
        const std::string counters = (flags & PASS_LINK) ? "2/5 " : "";
        std::vector<PassRun> runs = fail_each_call(area, flags, FaultCall::MAP, ENOMEM);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].out, counters + WRITE_DATA);
        EXPECT_EQ(runs[0].sqd, area.base.sqd);
        EXPECT_EQ(runs[0].made(FaultCall::FDATASYNC), 0);
        runs = fail_each_call(area, flags, FaultCall::RESERVE, ENOMEM);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].out, NO_MEMORY);
        EXPECT_EQ(runs[0].sqd, area.base.sqd);
    }
    // Under -a the index is mapped after the data file, for the hashes of the
    // readdressed replies: the headers are written, the hashes not.
    std::vector<PassRun> runs =
        fail_each_call(area, PASS_LINK | PASS_FIX_ALL, FaultCall::MAP, ENOMEM);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].out, std::string("2/2/5 ") + WRITE_DATA);
    EXPECT_EQ(runs[0].sqd, area.base.sqd);
    EXPECT_EQ(runs[1].out, std::string("2/2/5 ") + WRITE_INDEX);
    EXPECT_EQ(runs[1].sqd, clean_pass(area, PASS_LINK | PASS_FIX_ALL).sqd);
    for (const PassRun& r : runs)
        EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
    run_pass(area, PASS_LINK | PASS_FIX_ALL,
             [](FaultPlan& plan) { plan.fail(FaultCall::MAP, 2, ENOMEM); });
    EXPECT_EQ(read_file_bytes(area.prefix + "echo.sqi"), area.base.sqi);
}

// A flush that fails is a failed write of its file: the stores are made, but
// the pass does not claim them on disk.
TEST(AreaPassFault, FailedFlushIsAWriteFailure) {
    Area area;
    for (int error : {EIO, ENOSPC, EDQUOT}) {
        SCOPED_TRACE(error);
        PassRun r = run_pass(area, PASS_LINK,
                             [&](FaultPlan& plan) { plan.fail(FaultCall::FDATASYNC, 1, error); });
        EXPECT_EQ(r.out, std::string("2/5 ") + WRITE_DATA);
        EXPECT_EQ(r.sqd, area.linked);
        // Under -a the index is flushed after the data file.
        r = run_pass(area, PASS_LINK | PASS_FIX_ALL,
                     [&](FaultPlan& plan) { plan.fail(FaultCall::FDATASYNC, 2, error); });
        EXPECT_EQ(r.out, std::string("2/2/5 ") + WRITE_INDEX);
        EXPECT_EQ(r.made(FaultCall::FDATASYNC), 2);
    }
}

// Interrupted and partial transfers are carried on, not reported.
TEST(AreaPassFault, InterruptedAndPartialTransfersAreRetried) {
    Area area;
    const PassFlags flags = PASS_LINK | PASS_RESET;
    PassRun clean = clean_pass(area, flags);
    for (FaultCall call : {FaultCall::PREAD, FaultCall::FDATASYNC}) {
        int calls = clean.made(call);
        ASSERT_GT(calls, 0);
        for (int k = 1; k <= calls; ++k) {
            for (bool partial : {false, true}) {
                if (partial && call != FaultCall::PREAD)
                    continue;
                SCOPED_TRACE(std::string(call == FaultCall::PREAD ? "pread " : "fdatasync ") +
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

TEST(AreaPassFault, EmptyIndexWritesNothing) {
    for (bool data_file : {false, true}) {
        SCOPED_TRACE(data_file ? "with a data file" : "without a data file");
        TempDir t;
        write_text_file(t / "echo.sqi", "");
        if (data_file)
            write_text_file(t / "echo.sqd", std::string(300, 'x'));
        FaultPlan plan;
        ConsoleCapture out;
        run_area_pass((t.path + "/").c_str(), "echo", PASS_LINK | PASS_RESET);
        EXPECT_EQ(out.text, "Nothing to do");
        EXPECT_EQ(plan.calls(FaultCall::MAP), 0);
        EXPECT_EQ(plan.calls(FaultCall::PWRITE), 0);
        EXPECT_EQ(plan.calls(FaultCall::FDATASYNC), 0);
    }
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
    EXPECT_EQ(plan.calls(FaultCall::MAP), 0);
    EXPECT_GE(plan.calls(FaultCall::FDATASYNC), 1);
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
}

}  // namespace

// ---- the base changed under the pass ----------------------------------------------

// A packer renames a new pair of files over the area between two steps of
// the opening: the pass starts again and links the new pair, and leaves the
// old one (still reachable through other names) as it was. When new pairs
// keep coming, the pass gives up with the data file's open failure, in its
// place after the index's texts, and writes nothing anywhere.
TEST(AreaPassFault, BaseSwappedUnderThePassIsOpenedAfresh) {
    Area area;
    // The new pair: the same messages laid out anew (other junk, so other
    // bytes), written aside.
    Area newer;
    const std::string old_sqd = area.dir / "old.sqd";
    const std::string old_sqi = area.dir / "old.sqi";
    static const struct {
        const char* between;
        FaultCall call;
        int nth;
    } cases[] = {
        {"data file opened, not yet locked", FaultCall::LOCK, 1},
        {"data file locked, index not yet opened", FaultCall::OPEN, 2},
        {"both open, names not yet checked", FaultCall::STAT, 1},
    };
    TestBase other = newer.base;
    for (size_t k = 0; k < other.sqd.size(); ++k)
        if (k < 256)
            other.sqd[k] ^= 0x5A;  // another base header, so the files differ
    auto swap_in = [&](const TestBase& b) {
        write_base(area.dir / "new", b);
        ASSERT_EQ(rename((area.dir / "new.sqi").c_str(), (area.prefix + "echo.sqi").c_str()), 0);
        ASSERT_EQ(rename((area.dir / "new.sqd").c_str(), (area.prefix + "echo.sqd").c_str()), 0);
    };
    std::vector<uint8_t> other_linked = newer.linked;
    for (size_t k = 0; k < 256; ++k)
        other_linked[k] ^= 0x5A;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.between);
        PassRun r = run_pass(area, PASS_LINK, [&](FaultPlan& plan) {
            // The old pair keeps second names, as it would while a reader has
            // it open.
            unlink(old_sqd.c_str());
            unlink(old_sqi.c_str());
            ASSERT_EQ(link((area.prefix + "echo.sqd").c_str(), old_sqd.c_str()), 0);
            ASSERT_EQ(link((area.prefix + "echo.sqi").c_str(), old_sqi.c_str()), 0);
            plan.before(c.call, c.nth, [&] { swap_in(other); });
        });
        EXPECT_EQ(r.out, "2/5 OK");
        EXPECT_EQ(r.sqd, other_linked);
        EXPECT_EQ(read_file_bytes(old_sqd), area.base.sqd);
        EXPECT_EQ(r.made(FaultCall::LOCK), 2);
    }

    // New pairs again and again: the last opened stays as it was written.
    PassRun r = run_pass(area, PASS_LINK, [&](FaultPlan& plan) {
        plan.before(
            FaultCall::LOCK, 1, [&] { swap_in(other); }, true);
    });
    EXPECT_EQ(r.out, OPEN_DATA);
    EXPECT_EQ(r.sqd, other.sqd);
    EXPECT_EQ(r.made(FaultCall::MAP), 0);
    // With an index of a wrong size among them, its text comes first.
    TestBase bad = other;
    bad.sqi.push_back(0);
    r = run_pass(area, PASS_LINK, [&](FaultPlan& plan) {
        plan.before(
            FaultCall::LOCK, 1, [&] { swap_in(bad); }, true);
    });
    EXPECT_EQ(r.out, "ERROR: Incorect index file size");
    EXPECT_EQ(r.sqd, bad.sqd);
}

std::string g_cut_path;
size_t g_cut_size = 0;
std::string* g_cut_out = nullptr;
// The console text, and the cut of the data file as soon as the link
// counters are out: between linking and the write-back.
long cut_after_counters(const char* text, size_t length) {
    g_cut_out->append(text, length);
    if (!g_cut_path.empty() && g_cut_out->find('/') != std::string::npos) {
        EXPECT_EQ(truncate(g_cut_path.c_str(), static_cast<off_t>(g_cut_size)), 0);
        g_cut_path.clear();
    }
    return static_cast<long>(length);
}

// The data file cut shorter by a program that ignores the base lock: just
// before the write-back, or while the stores are made (behind them, in their
// window, or to nothing at all). The pass ends with the write failure, never
// with a crash, stores nothing at or past the end it found, and leaves the
// file at the length it was cut to.
TEST(AreaPassFault, DataFileCutShorterUnderThePass) {
    Area area;
    const std::vector<uint32_t>& f = area.base.frame_offsets;
    const size_t size = area.base.sqd.size();
    static const struct {
        const char* what;
        bool before_write_back;  // else: once the first window is shown
        int cut;                 // bytes kept: >= 0 counted from the start, < 0 from the end
        int frame;               // when not -1: cut `cut` bytes into this frame
    } cases[] = {
        {"just before the write-back, behind the last header", true, -8, -1},
        {"just before the write-back, inside the first header", true, 100, 0},
        {"under the stores, behind the last header", false, -8, -1},
        {"under the stores, inside the third header", false, 100, 2},
        {"under the stores, inside the first header", false, 100, 0},
        {"under the stores, to nothing", false, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t cut = c.frame >= 0 ? f[c.frame] + static_cast<size_t>(c.cut)
                     : c.cut < 0  ? size - static_cast<size_t>(-c.cut)
                                  : static_cast<size_t>(c.cut);
        PassRun r = run_pass(area, PASS_LINK, [&](FaultPlan& plan) {
            if (c.before_write_back) {
                static std::string out;
                out.clear();
                g_cut_out = &out;
                g_cut_path = area.prefix + "echo.sqd";
                g_cut_size = cut;
                platform_calls.console_write = cut_after_counters;
            } else {
                plan.before(FaultCall::MAP, 1, [&] {
                    ASSERT_EQ(truncate((area.prefix + "echo.sqd").c_str(), static_cast<off_t>(cut)),
                              0);
                });
            }
        });
        if (c.before_write_back) {
            r.out = *g_cut_out;
            EXPECT_EQ(r.made(FaultCall::MAP), 0) << "the pass stored into a shorter file";
        }
        EXPECT_EQ(r.out, std::string("2/5 ") + WRITE_DATA);
        ASSERT_EQ(r.sqd.size(), cut) << "the data file changed its length";
        // Below the cut, the stores made before it or none.
        std::vector<uint8_t> linked_part(area.linked.begin(), area.linked.begin() + cut);
        std::vector<uint8_t> base_part(area.base.sqd.begin(), area.base.sqd.begin() + cut);
        if (c.before_write_back) {
            EXPECT_EQ(r.sqd, base_part);
        } else {
            EXPECT_EQ(r.sqd, linked_part);
        }
        EXPECT_EQ(r.made(FaultCall::FDATASYNC), 0);
    }
}

// The data file removed, or another file renamed over it, while the pass
// stores: what was stored went into a file that is no longer the base's, so
// the pass does not report it done; the file now under the name is not
// touched.
TEST(AreaPassFault, DataFileReplacedUnderTheStores) {
    Area area;
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        const std::string other = area.dir / "other.sqd";
        PassRun r = run_pass(area, PASS_LINK, [&](FaultPlan& plan) {
            plan.before(FaultCall::MAP, 1, [&] {
                const std::string name = area.prefix + "echo.sqd";
                if (replaced) {
                    write_file_bytes(other, area.base.sqd);
                    ASSERT_EQ(rename(other.c_str(), name.c_str()), 0);
                } else {
                    ASSERT_EQ(unlink(name.c_str()), 0);
                }
            });
        });
        EXPECT_EQ(r.out, std::string("2/5 ") + WRITE_DATA);
        if (replaced) {
            EXPECT_EQ(r.sqd, area.base.sqd);
        }
    }
}

// ---- loading in parts ---------------------------------------------------------------

// A large area is loaded in several parts at once, one per processor: the
// bytes written and the line printed are those of a load in one part, for
// every option, also with stale and duplicate entries, long control
// information and links across the parts; a part that fails fails the pass
// as a load in one part would, and nothing is written.
TEST(AreaPassFault, LoadingInPartsChangesNothing) {
    const uint32_t n = 200000;
    std::vector<TestMessage> m(n);
    char msgid[48], reply[48];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(msgid, sizeof msgid, "2:%u/%u.%u %08x", 5000 + i % 50, i % 1000, i / 1000,
                 0x30000000u + i);
        // Parents far away too, in another part.
        uint32_t parent = i % 7 == 0 ? (i * 7919u) % n : i / 2;
        snprintf(reply, sizeof reply, "2:%u/%u.%u %08x", 5000 + parent % 50, parent % 1000,
                 parent / 1000, 0x30000000u + parent);
        m[i].number = i + 1;
        m[i].from = "Author " + std::to_string(i % 89);
        m[i].to = i % 3 == 0 ? "All" : "Sysop";
        m[i].control = control_lines(msgid, i % 5 != 0 ? reply : "");
        if (i % 20011 == 0)
            m[i].control += "\x01X-PAD: " + std::string(1200000, 'p');
        if (i % 11 == 0)
            m[i].reply_to = 0xA0000000u + i;
        if (i % 13 == 0)
            m[i].replies[0] = 77;
        m[i].body.clear();
    }
    TestBase base = build_base(m, 23);
    // Stale entries and a duplicate.
    add_index_entry(&base, 100, 1);
    add_index_entry(&base, base.frame_offsets[n / 2] + 40, 2);
    add_index_entry(&base, base.frame_offsets[n - 3], 3);
    TempDir t;
    const std::string prefix = t.path + "/";
    auto pass = [&](PassFlags flags, long cpus, std::vector<uint8_t>* sqd,
                    std::vector<uint8_t>* sqi) {
        write_base(prefix + "echo", base);
        FaultPlan plan;
        ConsoleCapture out;
        plan.processors(cpus);
        run_area_pass(prefix.c_str(), "echo", flags);
        EXPECT_EQ(plan.calls(FaultCall::THREAD_START), cpus > 1 ? 2 : 0)
            << "loaded in other parts than planned";
        *sqd = read_file_bytes(prefix + "echo.sqd");
        *sqi = read_file_bytes(prefix + "echo.sqi");
        return out.text;
    };
    for (PassFlags flags : {PASS_LINK, PASS_RESET, PASS_LINK | PASS_RESET | PASS_FIX_ALL}) {
        SCOPED_TRACE(flags);
        std::vector<uint8_t> one_sqd, one_sqi, parts_sqd, parts_sqi;
        std::string one = pass(flags, 1, &one_sqd, &one_sqi);
        std::string parts = pass(flags, 4, &parts_sqd, &parts_sqi);
        EXPECT_EQ(parts, one);
        EXPECT_NE(one.find("OK"), std::string::npos) << one;
        EXPECT_TRUE(parts_sqd == one_sqd) << "the data files differ";
        EXPECT_TRUE(parts_sqi == one_sqi) << "the indexes differ";
    }
    // No thread to be had, or no processor count: the pass loads every part
    // itself, with the same result.
    for (FaultCall call : {FaultCall::THREAD_START, FaultCall::CPU_COUNT}) {
        SCOPED_TRACE(call == FaultCall::THREAD_START ? "no thread" : "no processor count");
        std::vector<uint8_t> one_sqd, one_sqi;
        std::string one = pass(PASS_LINK | PASS_RESET, 1, &one_sqd, &one_sqi);
        write_base(prefix + "echo", base);
        FaultPlan plan;
        plan.fail(call, 1, EAGAIN, true);
        ConsoleCapture out;
        run_area_pass(prefix.c_str(), "echo", PASS_LINK | PASS_RESET);
        EXPECT_EQ(out.text, one);
        EXPECT_TRUE(read_file_bytes(prefix + "echo.sqd") == one_sqd);
        EXPECT_EQ(plan.calls(FaultCall::THREAD_JOIN), 0);
    }
    // The last frame claims more control information than the file holds:
    // the last part fails, and with it the pass.
    set_u32(&base.sqd, base.frame_offsets[n - 1] + FRAME_CONTROL_LENGTH, 5000000);
    std::vector<uint8_t> sqd, sqi;
    EXPECT_EQ(pass(PASS_LINK | PASS_RESET, 4, &sqd, &sqi), READ_DATA);
    EXPECT_TRUE(sqd == base.sqd) << "written after a failed load";
}
