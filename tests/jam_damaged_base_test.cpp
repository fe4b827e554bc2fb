// Damaged JAM bases, end to end through the built binary: .jdx sizes that
// are no multiple of 8, base headers cut short or unsigned, headers out of
// the file, on top of each other or without signature, subfield lengths of
// every size, chains that loop, leave the area or run into each other, and
// area files that are no regular files or may not be read or written. Each
// gives its exact status text and exit code 0; a pass that fails while
// loading writes nothing (the .jhr keeps its bytes and its modification
// time); and a pass that gets through writes nothing but reply fields of
// messages and mod_counter, never a number that is no message, and leaves
// every chain it wrote to ending, with every reply it linked in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/jam_model.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const char READ_DATA[] = "ERROR: Can't read data file";
const char OPEN_INDEX[] = "ERROR: Can't open index file";
const char OPEN_DATA[] = "ERROR: Can't open data file";
const char INDEX_SIZE[] = "ERROR: Incorect index file size";

std::string echo_line(const std::string& status) {
    return "Processing mask echo...\n    0001: echo: " + status + "\n";
}

ProcessResult quentor(const TempDir& t, const std::vector<std::string>& args) {
    ProcessResult r = run_quentor_binary(args, t.path);
    EXPECT_EQ(area_causes_problem(r.out, r.err), "");
    EXPECT_EQ(r.signal, 0) << "quentor was ended by a signal";
    EXPECT_EQ(r.exit_code, 0);
    return r;
}

void age(const std::string& path) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool written_since_aged(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000000000;
}

// A small thread with links in its headers, so that -r has something to
// clear, and a reply for -l to link.
JamTestBase linked_area() {
    std::vector<JamTestMessage> m(3);
    m[0].msgid = "2:5020/1 00000001";
    m[0].reply_first = 50;
    m[1].msgid = "2:5020/2 00000002";
    m[1].reply = "2:5020/1 00000001";
    m[1].reply_next = 51;
    m[2].msgid = "2:5020/3 00000003";
    m[2].reply = "2:5020/2 00000002";
    m[2].reply_to = 52;
    return build_jam_base(m, 40, 31);
}

void write_area(const TempDir& t, const JamTestBase& b) {
    write_jam_base(t / "echo", b);
}

TEST(JamDamagedBase, FailedLoadsWriteNothing) {
    static const struct {
        const char* what;
        std::function<void(JamTestBase*)> damage;
        const char* status;
    } cases[] = {
        {".jdx of 1 byte", [](JamTestBase* b) { b->jdx.resize(1); }, INDEX_SIZE},
        {".jdx cut by one byte", [](JamTestBase* b) { b->jdx.pop_back(); }, INDEX_SIZE},
        {".jdx longer by 7 bytes", [](JamTestBase* b) { b->jdx.resize(b->jdx.size() + 7, 0); },
         INDEX_SIZE},
        {".jhr of 0 bytes", [](JamTestBase* b) { b->jhr.clear(); }, READ_DATA},
        {".jhr cut inside its base header", [](JamTestBase* b) { b->jhr.resize(1000); }, READ_DATA},
        {"base header signed \"JAM\" without its zero byte",
         [](JamTestBase* b) { b->jhr[3] = ' '; }, READ_DATA},
    };
    for (const auto& c : cases) {
        for (const char* flags : {"-r", "-l", "-lra"}) {
            SCOPED_TRACE(std::string(c.what) + " with " + flags);
            JamTestBase base = linked_area();
            c.damage(&base);
            TempDir t;
            write_area(t, base);
            if (base.jhr.empty())
                write_file_bytes(t / "echo.jhr", {});
            age(t / "echo.jhr");
            ProcessResult r = quentor(t, {flags, "echo"});
            EXPECT_EQ(r.out, echo_line(c.status));
            EXPECT_EQ(read_file_bytes(t / "echo.jhr"), base.jhr);
            EXPECT_EQ(read_file_bytes(t / "echo.jdx"), base.jdx);
            EXPECT_FALSE(written_since_aged(t / "echo.jhr")) << "the .jhr was written";
        }
    }
}

// Records whose headers lie out of the file, overlap or carry no signature,
// and subfield lengths of 0, of 0xFFFFFFFF, past the next header and past
// the 1 MiB read window: the pass gets through and writes only what it may.
TEST(JamDamagedBase, HeadersAndSubfieldsOfEveryShape) {
    static const struct {
        const char* what;
        std::function<void(std::vector<JamTestMessage>*)> messages;
        std::function<void(JamTestBase*)> damage;
        const char* out;  // after "-l"
    } cases[] = {
        {"offset 0xFFFFFFFE", nullptr,
         [](JamTestBase* b) { store_u32(b->jdx.data() + 20, 0xFFFFFFFEu); }, "1/2 OK"},
        {"offset at the end of the .jhr", nullptr,
         [](JamTestBase* b) { store_u32(b->jdx.data() + 20, b->jhr.size()); }, "1/2 OK"},
        {"two records on one header, out of order", nullptr,
         [](JamTestBase* b) { store_u32(b->jdx.data() + 4, b->header_offsets[2]); }, "0/1 OK"},
        {"a record inside another header's subfields",
         [](std::vector<JamTestMessage>* m) {
             (*m)[0].extra = {{2000,
                               "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
                               "XXXXXXXXXXXXXX"
                               "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"}};
         },
         [](JamTestBase* b) {
             // Record 2 points 90 bytes into message 0's subfields, where a
             // signed header is made; message 0's subfields end there.
             uint32_t at = b->header_offsets[0] + JAM_HEADER_SIZE + 90;
             memcpy(b->jhr.data() + at, JAM_SIGNATURE, 4);
             store_u32(b->jhr.data() + at + JAM_HEADER_ATTRIBUTE, 0);
             store_u32(b->jhr.data() + at + JAM_HEADER_SUBFIELD_LENGTH, 0);
             store_u32(b->jdx.data() + 20, at);
         },
         "1/3 OK"},
        {"subfield_length 0 everywhere", nullptr,
         [](JamTestBase* b) {
             for (uint32_t off : b->header_offsets)
                 store_u32(b->jhr.data() + off + JAM_HEADER_SUBFIELD_LENGTH, 0);
         },
         "0/3 OK"},
        {"subfield_length 0xFFFFFFFF in the last header", nullptr,
         [](JamTestBase* b) {
             store_u32(b->jhr.data() + b->header_offsets[2] + JAM_HEADER_SUBFIELD_LENGTH,
                       0xFFFFFFFFu);
         },
         "2/3 OK"},
        {"subfields of 3 MiB",
         [](std::vector<JamTestMessage>* m) {
             (*m)[0].extra = {{2002, std::string(3 << 20, 'p')}};
         },
         nullptr, "2/3 OK"},
        {"deleted, killed and soft-deleted parents",
         [](std::vector<JamTestMessage>* m) { (*m)[0].deletion = JAM_SOFT_DELETED; }, nullptr,
         "1/2 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<JamTestMessage> m(3);
        m[0].msgid = "2:5020/1 00000001";
        m[1].msgid = "2:5020/2 00000002";
        m[1].reply = "2:5020/1 00000001";
        m[2].msgid = "2:5020/3 00000003";
        m[2].reply = "2:5020/2 00000002";
        if (c.messages)
            c.messages(&m);
        JamTestBase base = build_jam_base(m, 7, 37);
        if (c.damage)
            c.damage(&base);
        for (const char* flags : {"-l", "-lr", "-r"}) {
            SCOPED_TRACE(flags);
            TempDir t;
            write_area(t, base);
            ProcessResult r = quentor(t, {flags, "echo"});
            if (strcmp(flags, "-l") == 0) {
                EXPECT_EQ(r.out, echo_line(c.out));
            } else {
                EXPECT_EQ(r.out.substr(r.out.size() - 3), "OK\n");
            }
            EXPECT_EQ(check_jam_result(base.jdx, base.jhr, read_file_bytes(t / "echo.jhr"), true),
                      "");
        }
    }
}

// Chains as damage and other programs leave them: random reply fields,
// loops, numbers out of the area, chains that run into each other, deleted
// siblings. After -l every chain the pass wrote to ends and holds every
// reply linked to its parent; a second -l links nothing.
TEST(JamDamagedBase, RandomChainsEndAfterLinking) {
    std::mt19937 random(99);
    for (int round = 0; round < 40 && !HasFailure(); ++round) {
        const uint32_t n = 5 + random() % 40;
        const uint32_t base_number = random() % 3 == 0 ? 0 : 1 + random() % 1000;
        std::vector<JamTestMessage> m(n);
        auto some_number = [&]() -> uint32_t {
            switch (random() % 4) {
                case 0:
                    return 0;
                case 1:
                    return base_number + n + random() % 5;  // out of the area
                default:
                    return base_number + random() % n;
            }
        };
        for (uint32_t i = 0; i < n; ++i) {
            char id[40];
            snprintf(id, sizeof id, "2:5020/%u %08x", i, i + 1);
            m[i].msgid = id;
            if (i > 0 && random() % 4 != 0) {
                uint32_t p = random() % n;
                snprintf(id, sizeof id, "2:5020/%u %08x", p, p + 1);
                m[i].reply = id;
            }
            m[i].reply_to = random() % 3 == 0 ? some_number() : 0;
            m[i].reply_first = some_number();
            m[i].reply_next = some_number();
            m[i].deletion = random() % 8 == 0   ? JAM_SOFT_DELETED
                            : random() % 8 == 0 ? JAM_KILLED
                                                : JAM_LIVE;
            m[i].relocated = random() % 6 == 0;
        }
        JamTestBase base = build_jam_base(m, base_number, round);
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir t;
        write_area(t, base);
        quentor(t, {"-l", "echo"});
        Bytes after = read_file_bytes(t / "echo.jhr");
        EXPECT_EQ(check_jam_result(base.jdx, base.jhr, after, true), "");
        if (getenv("JAM_DUMP") && HasFailure()) {
            JamModelArea a = read_jam_model(base.jdx, base.jhr);
            for (const JamModelMessage& mm : a.messages) {
                JamHeaderView b = jam_header_at(base.jhr, mm.header_offset);
                JamHeaderView v = jam_header_at(after, mm.header_offset);
                printf("%u: (%u %u %u) -> (%u %u %u) %s / %s\n", mm.number, b.reply_to,
                       b.reply_first, b.reply_next, v.reply_to, v.reply_first, v.reply_next,
                       m[mm.record].msgid.c_str(), m[mm.record].reply.c_str());
            }
        }
        ProcessResult again = quentor(t, {"-l", "echo"});
        EXPECT_NE(again.out.find("echo: 0/"), std::string::npos) << again.out;
        EXPECT_EQ(read_file_bytes(t / "echo.jhr"), after) << "a second -l wrote";
    }
}

TEST(JamDamagedBase, AreaFilesThatAreNoRegularFiles) {
    const JamTestBase base = linked_area();
    static const struct {
        const char* what;
        const char* name;
        int kind;  // 0 FIFO, 1 directory, 2 dangling symlink
        const char* status;
    } cases[] = {
        {".jdx a FIFO", "echo.jdx", 0, OPEN_INDEX},
        {".jdx a dangling symlink", "echo.jdx", 2, OPEN_INDEX},
        {".jhr a FIFO", "echo.jhr", 0, OPEN_DATA},
        {".jhr a directory: no hit of the search", "echo.jhr", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_area(t, base);
        std::string path = t / c.name;
        ASSERT_EQ(unlink(path.c_str()), 0);
        int made = c.kind == 0   ? mkfifo(path.c_str(), 0644)
                   : c.kind == 1 ? mkdir(path.c_str(), 0755)
                                 : symlink("nowhere.jxx", path.c_str());
        ASSERT_EQ(made, 0);
        for (const char* flags : {"-r", "-l"}) {
            ProcessResult r = quentor(t, {flags, "echo"});
            EXPECT_EQ(r.out, c.status ? echo_line(c.status) : "Processing mask echo...\n");
        }
        const char* other = strcmp(c.name, "echo.jdx") == 0 ? "echo.jhr" : "echo.jdx";
        EXPECT_EQ(read_file_bytes(t / other), strcmp(other, "echo.jhr") == 0 ? base.jhr : base.jdx);
    }
}

TEST(JamDamagedBase, AreaFilesThatMayNotBeReadOrWritten) {
    bool as_root = geteuid() == 0;
    StartOptions as_user;
    as_user.drop_root = true;
    const JamTestBase base = linked_area();
    static const struct {
        mode_t jdx_mode, jhr_mode;
        const char* status;
    } cases[] = {
        {0000, 0644, OPEN_INDEX}, {0200, 0644, OPEN_INDEX}, {0444, 0444, OPEN_DATA},
        {0444, 0200, OPEN_DATA},  {0444, 0000, OPEN_DATA},  {0444, 0644, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("index mode " + std::to_string(c.jdx_mode) + ", header file mode " +
                     std::to_string(c.jhr_mode));
        TempDir t;
        write_area(t, base);
        ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
        for (const char* name : {"echo.jdx", "echo.jhr", "echo.jdt", "echo.jlr"}) {
            if (as_root) {
                ASSERT_EQ(chown((t / name).c_str(), 65534, 65534), 0);
            }
        }
        ASSERT_EQ(chmod((t / "echo.jdx").c_str(), c.jdx_mode), 0);
        ASSERT_EQ(chmod((t / "echo.jhr").c_str(), c.jhr_mode), 0);
        ProcessResult r = run_quentor_binary({"-r", "echo"}, t.path, as_user);
        if (r.exit_code == CHILD_CANNOT_DROP_ROOT)
            GTEST_SKIP() << "cannot run as uid 65534 here: " << r.err;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, echo_line(c.status));
        chmod((t / "echo.jhr").c_str(), 0644);
        Bytes jhr = read_file_bytes(t / "echo.jhr");
        if (strcmp(c.status, "OK") == 0) {
            EXPECT_EQ(check_jam_result(base.jdx, base.jhr, jhr, true), "");
            EXPECT_NE(jhr, base.jhr);
        } else {
            EXPECT_EQ(jhr, base.jhr);
        }
    }
}

}  // namespace
