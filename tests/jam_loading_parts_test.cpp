// A large JAM area is loaded in several parts at once, one per processor:
// the bytes written and the line printed are those of a load in one part,
// whatever the processors and threads the system gives, also where records
// that name one header stand at the border of two parts and where the .jdx
// is out of header order; a failure in a later part is reported as the
// failure of the earliest part that failed, and nothing is written.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "jam/jam_area_pass.h"
#include "jam/jam_reader.h"
#include "platform/platform.h"
#include "support/fault_plan.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const char READ_DATA[] = "ERROR: Can't read data file";
constexpr uint32_t MESSAGES = 200000;  // three parts of at least 65,536

// Reads that touch one of the bytes in g_failing fail with its errno.
struct FailingByte {
    uint64_t offset;
    int error;
};
std::vector<FailingByte> g_failing;
long (*g_real_pread)(int, void*, size_t, uint64_t) = nullptr;
long failing_pread(int fd, void* buffer, size_t count, uint64_t offset) {
    for (const FailingByte& f : g_failing) {
        if (offset <= f.offset && f.offset < offset + count) {
            errno = f.error;
            return -1;
        }
    }
    return g_real_pread(fd, buffer, count, offset);
}

void set_u32(Bytes* b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        (*b)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
uint32_t get_u32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
uint32_t jdx_offset(const JamTestBase& base, uint32_t record) {
    return get_u32(base.jdx, size_t{record} * JAM_INDEX_RECORD_SIZE + JAM_INDEX_HEADER_OFFSET);
}
void set_jdx_offset(JamTestBase* base, uint32_t record, uint32_t offset) {
    set_u32(&base->jdx, size_t{record} * JAM_INDEX_RECORD_SIZE + JAM_INDEX_HEADER_OFFSET, offset);
}

// Replies to parents near and far (in other parts), links the area holds
// already, deleted and relocated messages, and subfields larger than the
// read window.
JamTestBase large_base(bool in_header_order) {
    std::vector<JamTestMessage> m(MESSAGES);
    char msgid[48], reply[48];
    for (uint32_t i = 0; i < MESSAGES; ++i) {
        snprintf(msgid, sizeof msgid, "2:%u/%u.%u %08x", 5000 + i % 50, i % 1000, i / 1000,
                 0x30000000u + i);
        uint32_t parent = i % 7 == 0 ? (i * 7919u) % MESSAGES : i / 2;
        snprintf(reply, sizeof reply, "2:%u/%u.%u %08x", 5000 + parent % 50, parent % 1000,
                 parent / 1000, 0x30000000u + parent);
        m[i].msgid = msgid;
        if (i % 5 != 0)
            m[i].reply = reply;
        m[i].from = "Author " + std::to_string(i % 89);
        m[i].to = i % 3 == 0 ? "All" : "Sysop";
        m[i].body.clear();
        if (i % 11 == 0)
            m[i].reply_to = 0xA0000000u + i;
        if (i % 13 == 0)
            m[i].reply_first = 1 + (i * 31u) % MESSAGES;
        if (i % 9973 == 0)
            m[i].deletion = JAM_SOFT_DELETED;
        if (i % 50021 == 0)
            m[i].relocated = true;
        if (i % 70001 == 0)
            m[i].extra = {{2002, std::string((1 << 20) + 100, 'p')}};
    }
    JamTestBase base = build_jam_base(m, 1, 29);
    // A run of records that name one header at the border of the first two
    // parts, and one at the border of the last two.
    for (uint32_t at : {MESSAGES / 3, 2 * MESSAGES / 3}) {
        uint32_t shared = jdx_offset(base, at);
        for (uint32_t r = at - 3; r <= at + 3; ++r)
            set_jdx_offset(&base, r, shared);
    }
    if (!in_header_order) {
        // Headers of the first part named far down the .jdx, and back.
        for (uint32_t r : {10u, 20000u}) {
            uint32_t a = jdx_offset(base, r), b = jdx_offset(base, MESSAGES - 1 - r);
            set_jdx_offset(&base, r, b);
            set_jdx_offset(&base, MESSAGES - 1 - r, a);
        }
    }
    return base;
}

struct Loaded {
    std::string out, err;
    Bytes jhr;
    int threads = 0;
    int joins = 0;
};

// One pass over the base with `cpus` processors; `fault` names a call that
// fails throughout (or FaultCall::OPEN for none).
Loaded run_pass(const std::string& prefix, const JamTestBase& base, PassFlags flags, long cpus,
                FaultCall fault = FaultCall::OPEN) {
    write_jam_base(prefix + "echo", base);
    Loaded r;
    {
        FaultPlan plan;
        if (fault != FaultCall::OPEN)
            plan.fail(fault, 1, EAGAIN, true);
        plan.processors(cpus);  // a failing processor count still fails
        g_real_pread = platform_calls.pread;
        platform_calls.pread = failing_pread;
        ConsoleCapture out;
        ErrorCapture err;
        run_jam_area_pass(prefix.c_str(), "echo", flags);
        r.out = out.text;
        r.err = err.text;
        r.threads = plan.calls(FaultCall::THREAD_START);
        r.joins = plan.calls(FaultCall::THREAD_JOIN);
    }
    r.jhr = read_file_bytes(prefix + "echo.jhr");
    return r;
}

TEST(JamLoadingInParts, GivesTheBytesOfOnePart) {
    TempDir t;
    const std::string prefix = t.path + "/";
    g_failing.clear();
    for (bool ordered : {true, false}) {
        SCOPED_TRACE(ordered ? "index in header order" : "index out of header order");
        const JamTestBase base = large_base(ordered);
        for (PassFlags flags : {PASS_LINK, PASS_RESET, PASS_LINK | PASS_RESET | PASS_FIX_ALL}) {
            SCOPED_TRACE(flags);
            Loaded one = run_pass(prefix, base, flags, 1);
            EXPECT_EQ(one.threads, 0);
            EXPECT_NE(one.out.find("OK"), std::string::npos) << one.out;
            EXPECT_FALSE(one.jhr == base.jhr) << "nothing was linked";
            Loaded parts = run_pass(prefix, base, flags, 4);
            EXPECT_EQ(parts.threads, 2) << "loaded in other parts than planned";
            EXPECT_EQ(parts.out, one.out);
            EXPECT_TRUE(parts.jhr == one.jhr) << "the .jhr differs from a load in one part";
        }
    }
}

// No thread to be had, or no processor count: the pass loads every part
// itself, with the bytes of one part.
TEST(JamLoadingInParts, PartWithoutAThreadIsLoadedByThePass) {
    TempDir t;
    const std::string prefix = t.path + "/";
    g_failing.clear();
    const JamTestBase base = large_base(false);
    const Loaded one = run_pass(prefix, base, PASS_LINK | PASS_RESET, 1);
    for (FaultCall call : {FaultCall::THREAD_START, FaultCall::CPU_COUNT}) {
        SCOPED_TRACE(call == FaultCall::THREAD_START ? "no thread" : "no processor count");
        Loaded r = run_pass(prefix, base, PASS_LINK | PASS_RESET, 4, call);
        EXPECT_EQ(r.out, one.out);
        EXPECT_TRUE(r.jhr == one.jhr) << "the .jhr differs from a load in one part";
        EXPECT_EQ(r.joins, 0);
    }
}

// Reads fail in the second and the third part, each with an error of its
// own: the pass reports the second part's, as a load in one part meets it
// first, and writes nothing; the reader names a header of the second part,
// the one whose read failed.
TEST(JamLoadingInParts, FailureOfTheEarliestPartIsReported) {
    TempDir t;
    const std::string prefix = t.path + "/";
    const JamTestBase base = large_base(true);
    const uint32_t in_second = base.header_offsets[MESSAGES / 2];
    const uint32_t in_third = base.header_offsets[MESSAGES - 10];
    struct Case {
        const char* name;
        std::vector<FailingByte> failing;
        int error;
    };
    const Case cases[] = {
        {"both parts", {{in_second, EIO}, {in_third, EACCES}}, EIO},
        {"third part only", {{in_third, EACCES}}, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_failing = c.failing;
        for (long cpus : {1L, 4L}) {
            SCOPED_TRACE(cpus);
            Loaded r = run_pass(prefix, base, PASS_LINK, cpus);
            EXPECT_EQ(r.out, READ_DATA);
            EXPECT_NE(r.err.find(strerror(c.error)), std::string::npos) << r.err;
            EXPECT_TRUE(r.jhr == base.jhr) << "written after a failed load";
        }
        // The reader itself: the record and offset of the failed header.
        write_jam_base(prefix + "echo", base);
        FaultPlan plan;
        plan.processors(4);
        g_real_pread = platform_calls.pread;
        platform_calls.pread = failing_pread;
        JamArea a;
        a.index = file_open((prefix + "echo.jdx").c_str(), FILE_READ);
        a.headers = file_open((prefix + "echo.jhr").c_str(), FILE_READ);
        ASSERT_EQ(jam_read_index(&a, base.jdx.size()), nullptr);
        ASSERT_EQ(jam_read_base_header(&a), nullptr);
        ASSERT_TRUE(jam_build_table(&a));
        EXPECT_STREQ(jam_load_messages(&a, PASS_LINK), READ_DATA);
        EXPECT_EQ(a.failed_error, c.error);
        ASSERT_LT(a.failed_record, MESSAGES);
        EXPECT_EQ(a.failed_offset, jdx_offset(base, a.failed_record));
        const uint32_t failing = c.failing.front().offset;
        EXPECT_LE(a.failed_offset, failing);
        EXPECT_GT(uint64_t{a.failed_offset} + (1 << 20), failing) << "not the read that failed";
        jam_free_area(&a);
        file_close(&a.index);
        file_close(&a.headers);
    }
    g_failing.clear();
}

}  // namespace
