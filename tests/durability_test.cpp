// Durability of a pass: "OK" is printed only after every changed header has
// been written and the data file flushed, and at that moment the data file
// already holds the result. The pass runs in-process with its platform
// calls recorded in the order they are made. (EINTR and a failed flush are in
// area_pass_fault_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/pass_options.h"
#include "platform/platform.h"
#include "squish/area_pass.h"
#include "support/fault_plan.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

struct Event {
    char kind;  // 'W' write call, 'M' a stretch of a file mapped, 'S' flush, 'P' console text
    int fd;
    std::string text;
    std::vector<uint8_t> on_disk;  // for 'P': the data file when the text was printed
};

struct Recorder {
    PlatformCalls inner;
    std::string data_file;
    std::vector<Event> events;
};
Recorder* g_recorder = nullptr;

long recording_pwrite(int fd, const void* buffer, size_t count, uint64_t offset) {
    g_recorder->events.push_back({'W', fd, "", {}});
    return g_recorder->inner.pwrite(fd, buffer, count, offset);
}
int recording_map_at(void* at, size_t length, int fd, uint64_t offset) {
    if (fd >= 0)
        g_recorder->events.push_back({'M', fd, "", {}});
    return g_recorder->inner.map_at(at, length, fd, offset);
}
int recording_fdatasync(int fd) {
    g_recorder->events.push_back({'S', fd, "", {}});
    return g_recorder->inner.fdatasync(fd);
}
long recording_console(const char* text, size_t length) {
    // Read with the C library, past the platform layer under test.
    g_recorder->events.push_back(
        {'P', -1, std::string(text, length), read_file_bytes(g_recorder->data_file)});
    return g_recorder->inner.console_write(text, length);
}

TEST(Durability, OkComesAfterTheWriteBackAndTheFlush) {
    std::vector<TestMessage> m(4);
    for (uint32_t i = 0; i < m.size(); ++i) {
        m[i].number = i + 1;
        m[i].reply_to = 90 + i;
        char msgid[32], reply[32];
        snprintf(msgid, sizeof msgid, "2:5020/%u 0000000%u", i + 1, i + 1);
        snprintf(reply, sizeof reply, "2:5020/%u 0000000%u", i, i);
        m[i].control = control_lines(msgid, i > 0 ? reply : "");
    }
    TestBase base = build_base(m, 53);
    std::vector<uint8_t> expected = base.sqd;
    for (uint32_t i = 0; i < m.size(); ++i) {
        uint8_t* h = expected.data() + base.frame_offsets[i] + FRAME_HEADER_SIZE;
        store_u32(h + HEADER_REPLY_TO, i);  // message i answers message i - 1 (number i)
        store_u32(h + HEADER_REPLIES, i + 1 < m.size() ? i + 2 : 0);
    }
    TempDir t;
    write_base(t / "echo", base);

    Recorder recorder;
    recorder.data_file = t / "echo.sqd";
    {
        FaultPlan plan;
        ConsoleCapture out;
        recorder.inner = platform_calls;
        g_recorder = &recorder;
        platform_calls.pwrite = recording_pwrite;
        platform_calls.map_at = recording_map_at;
        platform_calls.fdatasync = recording_fdatasync;
        platform_calls.console_write = recording_console;
        run_area_pass((t.path + "/").c_str(), "echo", PASS_RESET | PASS_LINK);
        g_recorder = nullptr;
        EXPECT_EQ(out.text, "3/4 OK");
    }
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);

    std::string order;
    int written_fd = -1;
    for (const Event& e : recorder.events) {
        order += e.kind;
        if (e.kind == 'W' || e.kind == 'M')
            written_fd = e.fd;
        if (e.kind == 'S') {
            EXPECT_EQ(e.fd, written_fd) << "the flush is not of the data file";
        }
        if (e.kind == 'P' && e.text == "OK") {
            EXPECT_EQ(e.on_disk, expected) << "\"OK\" printed before the data file held the result";
        }
    }
    // The counters, the data file mapped for the stores (no write calls), one
    // flush, then the status text.
    EXPECT_EQ(order, "PMSP");
}

}  // namespace
