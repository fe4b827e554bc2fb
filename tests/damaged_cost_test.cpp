// Damaged bases cost what a sound base of their size costs: crafted sparse
// bases whose frames and headers claim far more than they hold, or whose
// index names one frame or header many times, are read with at most the
// size of their files in bytes (counted at the platform's positioned reads)
// and without memory for what is not there; and what is read is what a
// sound base gives. Also: a JAM header that overlaps a deleted header is
// never written.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "jam/jam_area_pass.h"
#include "platform/platform.h"
#include "squish/area_pass.h"
#include "support/fault_plan.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint32_t MESSAGES = 100;

// What a pass read and took: bytes returned by positioned reads, the
// largest block asked for.
uint64_t g_read = 0;
size_t g_largest = 0;
long (*g_pread)(int, void*, size_t, uint64_t) = nullptr;
void* (*g_alloc)(size_t) = nullptr;

long counting_pread(int fd, void* buffer, size_t count, uint64_t offset) {
    long got = g_pread(fd, buffer, count, offset);
    if (got > 0)
        g_read += static_cast<uint64_t>(got);
    return got;
}

void* measuring_alloc(size_t size) {
    g_largest = std::max(g_largest, size);
    return g_alloc(size);
}

struct Measured {
    std::string out;
    uint64_t read;
    size_t largest;
};

Measured measure(bool (*pass)(const char*, const char*, PassFlags, PassTimings*),
                 const TempDir& t) {
    Measured m;
    FaultPlan plan;
    ConsoleCapture out;
    g_read = 0;
    g_largest = 0;
    g_pread = platform_calls.pread;
    g_alloc = platform_calls.alloc;
    platform_calls.pread = counting_pread;
    platform_calls.alloc = measuring_alloc;
    pass((t.path + "/").c_str(), "echo", PASS_LINK, nullptr);
    platform_calls.pread = g_pread;
    platform_calls.alloc = g_alloc;
    m.out = out.text;
    m.read = g_read;
    m.largest = g_largest;
    return m;
}

uint64_t size_of(const std::string& path) {
    return read_file_bytes(path).size();
}

std::string id(uint32_t n) {
    return "2:5020/1 " + std::to_string(10000000 + n);
}

// Message n answers message n - 1 for every even n.
std::vector<TestMessage> squish_messages() {
    std::vector<TestMessage> m(MESSAGES);
    for (uint32_t n = 0; n < MESSAGES; ++n) {
        m[n].number = n + 1;
        m[n].control = control_lines(id(n), n % 2 == 1 ? id(n - 1) : "") + std::string(1, '\0');
    }
    return m;
}

struct SquishCase {
    const char* what;
    std::function<void(TestBase*)> craft;  // on the sound base, before it is written
    uint64_t sparse_size;                  // the data file is extended to this, sparse; 0: not
    const char* status;
};

TEST(DamagedCost, SquishFramesThatClaimMoreThanTheyHold) {
    const SquishCase cases[] = {
        {"every frame's control information claims the rest of a 1 GiB file",
         [](TestBase* b) {
             for (uint32_t f : b->frame_offsets)
                 set_u32(&b->sqd, f + FRAME_CONTROL_LENGTH,
                         static_cast<uint32_t>(GIB - f - FRAME_READ_SIZE));
         },
         GIB, "50/100 OK"},
        {"100 index entries name a frame whose control information claims 1 GiB",
         [](TestBase* b) {
             uint32_t f = b->frame_offsets[0];
             set_u32(&b->sqd, f + FRAME_CONTROL_LENGTH, static_cast<uint32_t>(GIB));
             for (int k = 0; k < 100; ++k)
                 add_index_entry(b, f, 5000 + static_cast<uint32_t>(k));
         },
         GIB, "50/200 OK"},
        // The stale entry is no frame: the control text runs on past it to
        // the frame that follows, and its MSGID is read whole.
        {"a stale entry inside a control text that claims the next frame's bytes",
         [](TestBase* b) {
             uint32_t f = b->frame_offsets[0];
             set_u32(&b->sqd, f + FRAME_CONTROL_LENGTH, 1u << 20);
             add_index_entry(b, f + FRAME_READ_SIZE + 3, 4999);
         },
         0, "50/100 OK"},
    };
    for (const SquishCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestBase base = build_base(squish_messages(), 6);
        c.craft(&base);
        TempDir t;
        write_base(t / "echo", base);
        if (c.sparse_size != 0) {
            ASSERT_EQ(truncate((t / "echo.sqd").c_str(), static_cast<off_t>(c.sparse_size)), 0);
        }
        Measured m = measure(run_area_pass, t);
        EXPECT_EQ(m.out, c.status);
        uint64_t files = (c.sparse_size != 0 ? c.sparse_size : size_of(t / "echo.sqd")) +
                         size_of(t / "echo.sqi");
        EXPECT_LE(m.read, files);
        // A few windows and the table, not the claimed lengths.
        EXPECT_LE(m.largest, size_t{8} << 20);
    }
}

// The same bound holds for a sound area several read windows long, in
// index order and shuffled.
TEST(DamagedCost, SoundAreaIsReadWithinItsSize) {
    for (bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "index out of frame order" : "index in frame order");
        std::vector<TestMessage> m(20000);
        for (uint32_t n = 0; n < m.size(); ++n) {
            m[n].number = n + 1;
            m[n].control = control_lines(id(n), n % 3 != 0 ? id(n / 3) : "");
            m[n].body = std::string(100 + n % 700, 'b');
        }
        TestBase base = build_base(m, 12);
        if (shuffled) {
            // Entry k and entry count - 1 - k change places, for every other k.
            const size_t entries = base.sqi.size() / INDEX_ENTRY_SIZE;
            for (size_t k = 0; k < entries / 2; k += 2)
                std::swap_ranges(
                    base.sqi.begin() + static_cast<long>(k * INDEX_ENTRY_SIZE),
                    base.sqi.begin() + static_cast<long>((k + 1) * INDEX_ENTRY_SIZE),
                    base.sqi.begin() + static_cast<long>((entries - 1 - k) * INDEX_ENTRY_SIZE));
        }
        TempDir t;
        write_base(t / "echo", base);
        Measured r = measure(run_area_pass, t);
        EXPECT_NE(r.out.find(" OK"), std::string::npos) << r.out;
        EXPECT_LE(r.read, base.sqd.size() + base.sqi.size());
    }
}

TEST(DamagedCost, JamIndexThatNamesOneHeaderManyTimes) {
    std::vector<JamTestMessage> m(MESSAGES);
    for (uint32_t n = 0; n < MESSAGES; ++n) {
        m[n].msgid = id(n);
        m[n].reply = n % 2 == 1 ? id(n - 1) : "";
    }
    JamTestBase base = build_jam_base(m, 1, 8);
    // The last header claims subfields to the end of a 1 GiB .jhr, and 100
    // further .jdx records name it.
    uint32_t last = base.header_offsets.back();
    set_u32(&base.jhr, last + JAM_HEADER_SUBFIELD_LENGTH,
            static_cast<uint32_t>(GIB - last - JAM_HEADER_SIZE));
    for (int k = 0; k < 100; ++k) {
        Bytes record(JAM_INDEX_RECORD_SIZE, 0x5A);
        memcpy(record.data() + JAM_INDEX_HEADER_OFFSET, &last, 4);
        base.jdx.insert(base.jdx.end(), record.begin(), record.end());
    }
    TempDir t;
    write_jam_base(t / "echo", base);
    ASSERT_EQ(truncate((t / "echo.jhr").c_str(), static_cast<off_t>(GIB)), 0);
    Measured r = measure(run_jam_area_pass, t);
    // The records that share the header are no messages: it is written by none
    // of them, and the reply it is loses its parent's link.
    EXPECT_EQ(r.out, "49/99 OK");
    EXPECT_LE(r.read, GIB + size_of(t / "echo.jdx"));
}

// Subfields larger than the read window are walked one by one, and only the
// text that is there is kept: the last header's subfields claiming the rest
// of a 1 GiB .jhr cost neither a block of that size nor a read of it beyond
// the file, and an identifier behind a subfield of 2 MiB is still found.
TEST(DamagedCost, JamSubfieldsLargerThanTheWindow) {
    const struct {
        const char* what;
        bool claim_the_rest;  // the last header claims the rest of a 1 GiB .jhr
        const char* status;
    } cases[] = {
        {"the last header claims the rest of a 1 GiB file", true, "50/100 OK"},
        {"a REPLY kludge behind a subfield of 2 MiB", false, "50/100 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<JamTestMessage> m(MESSAGES);
        for (uint32_t n = 0; n < MESSAGES; ++n) {
            m[n].msgid = id(n);
            m[n].reply = n % 2 == 1 ? id(n - 1) : "";
        }
        if (!c.claim_the_rest) {
            JamTestMessage& last = m.back();
            last.extra = {{7, std::string(2u << 20, 'x')}, {2000, "REPLY: " + last.reply}};
            last.reply.clear();
        }
        JamTestBase base = build_jam_base(m, 1, 10);
        uint64_t jhr_size = base.jhr.size();
        if (c.claim_the_rest) {
            uint32_t last = base.header_offsets.back();
            set_u32(&base.jhr, last + JAM_HEADER_SUBFIELD_LENGTH,
                    static_cast<uint32_t>(GIB - last - JAM_HEADER_SIZE));
            jhr_size = GIB;
        }
        TempDir t;
        write_jam_base(t / "echo", base);
        if (c.claim_the_rest) {
            ASSERT_EQ(truncate((t / "echo.jhr").c_str(), static_cast<off_t>(GIB)), 0);
        }
        Measured r = measure(run_jam_area_pass, t);
        EXPECT_EQ(r.out, c.status);
        EXPECT_LE(r.read, jhr_size + base.jdx.size());
        EXPECT_LE(r.largest, size_t{8} << 20);
    }
}

// A header whose fixed bytes overlap those of a deleted header (a damaged
// index) is no message: writing its reply fields would change the deleted
// header's. Here a reply's header lies 8 bytes into a deleted one, so that
// its reply_to stands where the deleted header keeps its reply_next.
TEST(DamagedCost, JamHeaderOverlappingADeletedHeaderIsNotWritten) {
    std::vector<JamTestMessage> m(3);
    m[0].msgid = id(0);
    m[1].msgid = id(1);
    m[1].deletion = JAM_SOFT_DELETED;
    m[2].msgid = id(2);
    m[2].reply = id(0);
    JamTestBase base = build_jam_base(m, 1, 9);
    const uint32_t deleted = base.header_offsets[1], reply = base.header_offsets[2];
    const uint32_t moved = deleted + 8;
    // The reply's header and subfields, copied to where the .jdx now names it.
    size_t length =
        JAM_HEADER_SIZE + load_u32(base.jhr.data() + reply + JAM_HEADER_SUBFIELD_LENGTH);
    ASSERT_LE(moved + length, base.jhr.size());
    Bytes block(base.jhr.begin() + reply, base.jhr.begin() + reply + length);
    std::copy(block.begin(), block.end(), base.jhr.begin() + moved);
    base.jhr[deleted + JAM_HEADER_ATTRIBUTE + 3] |= 0x80;  // still deleted
    set_u32(&base.jdx, 2 * JAM_INDEX_RECORD_SIZE + JAM_INDEX_HEADER_OFFSET, moved);
    TempDir t;
    write_jam_base(t / "echo", base);
    ConsoleCapture out;
    run_jam_area_pass((t.path + "/").c_str(), "echo", PASS_LINK);
    EXPECT_EQ(out.text, "0/1 OK");
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), base.jhr);
}

}  // namespace
