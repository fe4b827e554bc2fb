// Damaged Squish bases, end to end through the built binary: broken index
// sizes and offsets, frames and control information cut short or of extreme
// length, texts without their zero bytes, full reply slots, and area files
// that are no regular files or may not be read or written. Each gives its
// exact status text and exit code 0, never a crash or a hang; a pass that
// fails while loading writes nothing (the data file keeps its bytes and its
// modification time); and a pass that gets through changes no byte but the
// link fields (and, under -a, the addressee) of the headers the index names.
// (Further damaged bases, such as indexes of 11 and 13 bytes, a 4 GiB index
// and a control_length past the end of the file, are in area_pass_e2e_test.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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

size_t header_of(uint32_t frame) {
    return size_t{frame} + FRAME_HEADER_SIZE;
}

ProcessResult quentor(const TempDir& t, const std::vector<std::string>& args) {
    ProcessResult r = run_quentor_binary(args, t.path);
    EXPECT_EQ(area_causes_problem(r.out, r.err), "");
    EXPECT_EQ(r.signal, 0) << "quentor was ended by a signal";
    EXPECT_EQ(r.exit_code, 0);
    return r;
}

// Sets the modification time of a file far into the past: a write after it
// shows even when it leaves the bytes as they were.
void age(const std::string& path) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool written_since_aged(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000000000;
}

// Messages with links in their headers, so that -r has something to clear,
// and a reply for -l to link.
TestBase linked_area() {
    std::vector<TestMessage> m(3);
    m[0].number = 1;
    m[0].control = control_lines("2:5020/1 00000001");
    m[0].replies[0] = 50;
    m[1].number = 2;
    m[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    m[1].replies[3] = 51;
    m[2].number = 3;
    m[2].reply_to = 52;
    m[2].control = control_lines("2:5020/3 00000003", "2:5020/2 00000002");
    return build_base(m, 31);
}

// The bytes a pass under -r alone must leave: every indexed header, as read
// before the pass, written back in index order with its links cleared.
Bytes reset_result(const Bytes& sqi, const Bytes& sqd) {
    Bytes out = sqd;
    for (size_t e = 0; e + INDEX_ENTRY_SIZE <= sqi.size(); e += INDEX_ENTRY_SIZE) {
        uint32_t off = load_u32(sqi.data() + e);
        if (off == 0)
            continue;
        uint8_t header[MESSAGE_HEADER_SIZE];
        memcpy(header, sqd.data() + header_of(off), MESSAGE_HEADER_SIZE);
        memset(header + HEADER_REPLY_TO, 0, 4 + 4 * REPLY_SLOTS);
        memcpy(out.data() + header_of(off), header, MESSAGE_HEADER_SIZE);
    }
    return out;
}

// Fails when any byte differs between the data files but the link fields
// (and, with `to_names`, the addressee) of the headers the index names.
void expect_only_link_fields_changed(const Bytes& sqi, const Bytes& before, const Bytes& after,
                                     bool to_names) {
    ASSERT_EQ(after.size(), before.size()) << "the data file changed its length";
    std::vector<bool> may(before.size(), false);
    for (size_t e = 0; e + INDEX_ENTRY_SIZE <= sqi.size(); e += INDEX_ENTRY_SIZE) {
        uint32_t off = load_u32(sqi.data() + e);
        if (off == 0)
            continue;
        size_t h = header_of(off);
        for (size_t i = HEADER_REPLY_TO; i < HEADER_REPLIES + 4 * REPLY_SLOTS; ++i)
            may[h + i] = true;
        if (to_names)
            for (size_t i = 0; i < HEADER_NAME_SIZE; ++i)
                may[h + HEADER_TO_NAME + i] = true;
    }
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) {
            ASSERT_TRUE(may[i]) << "byte " << i << " changed";
        }
}

// ---- loads that fail: exact status, nothing written ---------------------------

struct FailCase {
    const char* what;
    std::function<void(TestBase*)> damage;  // applied to a copy of linked_area()
    const char* status;
};

TEST(DamagedBase, FailedLoadsWriteNothing) {
    const uint32_t f2 = linked_area().frame_offsets[2];
    const std::vector<FailCase> cases = {
        {"index of 1 byte", [](TestBase* b) { b->sqi.resize(1); }, INDEX_SIZE},
        {"index cut by one byte", [](TestBase* b) { b->sqi.pop_back(); }, INDEX_SIZE},
        {"index cut inside its second entry",
         [](TestBase* b) { b->sqi.resize(INDEX_ENTRY_SIZE + 1); }, INDEX_SIZE},
        {"index longer by 7 bytes", [](TestBase* b) { b->sqi.resize(b->sqi.size() + 7, 0); },
         INDEX_SIZE},
        {"offset at the end of the data file",
         [](TestBase* b) {
             set_u32(&b->sqi, 2 * INDEX_ENTRY_SIZE, static_cast<uint32_t>(b->sqd.size()));
         },
         READ_DATA},
        {"offset 0xFFFFFFFF",
         [](TestBase* b) { set_u32(&b->sqi, 2 * INDEX_ENTRY_SIZE, 0xFFFFFFFFu); }, READ_DATA},
        {"a frame signature 265 bytes before the end",
         [](TestBase* b) {
             uint32_t at = static_cast<uint32_t>(b->sqd.size() - 265);
             set_u32(&b->sqi, 2 * INDEX_ENTRY_SIZE, at);
             set_u32(&b->sqd, at, FRAME_SIGNATURE);
         },
         READ_DATA},
        {"first frame cut inside its message header",
         [](TestBase* b) { b->sqd.resize(b->frame_offsets[0] + 100); }, READ_DATA},
        {"control_length of 10,244 with 10,243 bytes behind the header",
         [f2](TestBase* b) {
             set_u32(&b->sqd, f2 + FRAME_CONTROL_LENGTH, 10244);
             b->sqd.resize(f2 + FRAME_READ_SIZE + 10243, 'c');
         },
         READ_DATA},
        {"control_length of 1 MiB in a short file",
         [f2](TestBase* b) { set_u32(&b->sqd, f2 + FRAME_CONTROL_LENGTH, 1u << 20); }, READ_DATA},
        // No frame lies behind the last one to end its control text.
        {"control_length of 0xFFFFFFFF in the last frame",
         [](TestBase* b) {
             set_u32(&b->sqd, b->frame_offsets.back() + FRAME_CONTROL_LENGTH, 0xFFFFFFFFu);
         },
         READ_DATA},
    };
    for (const FailCase& c : cases) {
        for (const char* flags : {"-r", "-l", "-lra"}) {
            SCOPED_TRACE(std::string(c.what) + " with " + flags);
            TestBase base = linked_area();
            c.damage(&base);
            TempDir t;
            write_base(t / "echo", base);
            age(t / "echo.sqd");
            ProcessResult r = quentor(t, {flags, "echo"});
            EXPECT_EQ(r.out, echo_line(c.status));
            EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
            EXPECT_EQ(read_file_bytes(t / "echo.sqi"), base.sqi);
            EXPECT_FALSE(written_since_aged(t / "echo.sqd")) << "the data file was written";
        }
    }
}

// ---- area files that are no regular files -----------------------------------------

TEST(DamagedBase, AreaFilesThatAreNoRegularFiles) {
    const TestBase base = linked_area();
    static const struct {
        const char* what;
        const char* name;  // the file that is replaced
        int kind;          // 0 FIFO, 1 directory, 2 dangling symlink
        bool by_config;    // select the area by tag (a directory is no search hit)
        const char* out;
    } cases[] = {
        {"index a FIFO", "echo.sqi", 0, false, "ERROR: Can't open index file"},
        {"index a dangling symlink", "echo.sqi", 2, false, "ERROR: Can't open index file"},
        {"data file a directory, by tag", "echo.sqd", 1, true, "ERROR: Can't open data file"},
        {"data file a directory, by search", "echo.sqd", 1, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_base(t / "echo", base);
        std::string path = t / c.name;
        ASSERT_EQ(unlink(path.c_str()), 0);
        int made = c.kind == 0   ? mkfifo(path.c_str(), 0644)
                   : c.kind == 1 ? mkdir(path.c_str(), 0755)
                                 : symlink("nowhere.sqx", path.c_str());
        ASSERT_EQ(made, 0);
        write_text_file(t / "areas.cfg", "ECHOAREA ECHO echo\n");
        for (const char* flags : {"-r", "-l"}) {
            std::vector<std::string> args{flags};
            if (c.by_config)
                args.push_back("-careas.cfg");
            args.push_back("echo");
            ProcessResult r = quentor(t, args);
            EXPECT_EQ(r.out, c.out ? echo_line(c.out) : "Processing mask echo...\n");
        }
        // The other file of the pair was not written.
        const char* other = strcmp(c.name, "echo.sqi") == 0 ? "echo.sqd" : "echo.sqi";
        EXPECT_EQ(read_file_bytes(t / other), strcmp(other, "echo.sqd") == 0 ? base.sqd : base.sqi);
    }
}

// Files that may not be read or written. As root, file modes keep nobody
// out, so the runs are made as the user "nobody" (uid 65534).
TEST(DamagedBase, AreaFilesThatMayNotBeReadOrWritten) {
    bool as_root = geteuid() == 0;
    StartOptions as_user;
    as_user.drop_root = true;
    const TestBase base = linked_area();
    // Without -a the index is only read; under -a it is written too (the
    // hashes of readdressed replies), so it must be writable.
    static const struct {
        mode_t sqi_mode;
        mode_t sqd_mode;
        const char* flags;
        const char* status;
    } cases[] = {
        {0000, 0644, "-r", OPEN_INDEX},   {0200, 0644, "-r", OPEN_INDEX},
        {0444, 0444, "-r", OPEN_DATA},    {0444, 0200, "-r", OPEN_DATA},
        {0444, 0000, "-r", OPEN_DATA},    {0444, 0644, "-r", "OK"},
        {0444, 0644, "-lra", OPEN_INDEX}, {0644, 0644, "-lra", "2/2/3 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("index mode " + std::to_string(c.sqi_mode) + ", data file mode " +
                     std::to_string(c.sqd_mode) + ", " + c.flags);
        TempDir t;
        write_base(t / "echo", base);
        ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
        if (as_root) {
            ASSERT_EQ(chown((t / "echo.sqi").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((t / "echo.sqd").c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod((t / "echo.sqi").c_str(), c.sqi_mode), 0);
        ASSERT_EQ(chmod((t / "echo.sqd").c_str(), c.sqd_mode), 0);
        ProcessResult r = run_quentor_binary({c.flags, "echo"}, t.path, as_user);
        if (r.exit_code == CHILD_CANNOT_DROP_ROOT)
            GTEST_SKIP() << "cannot run as uid 65534 here: " << r.err;
        EXPECT_EQ(r.exit_code, 0);
        // A file that may not be opened is named with the system's reason.
        std::string file = c.status == std::string(OPEN_INDEX) ? "echo.sqi" : "echo.sqd";
        EXPECT_EQ(r.err, strstr(c.status, "OK") != nullptr
                             ? std::string()
                             : "quentor: " + file + ": Permission denied\n");
        EXPECT_EQ(r.out, echo_line(c.status));
        chmod((t / "echo.sqd").c_str(), 0644);
        chmod((t / "echo.sqi").c_str(), 0644);
        Bytes sqd = read_file_bytes(t / "echo.sqd");
        bool ok = strstr(c.status, "OK") != nullptr;
        if (!ok) {
            EXPECT_EQ(sqd, base.sqd);
            EXPECT_EQ(read_file_bytes(t / "echo.sqi"), base.sqi);
        } else if (strcmp(c.flags, "-r") == 0) {
            EXPECT_EQ(sqd, reset_result(base.sqi, base.sqd));
        } else {
            EXPECT_NE(read_file_bytes(t / "echo.sqi"), base.sqi);
        }
    }
}

// ---- stale index entries and frames on top of each other ------------------------

// An index entry whose offset lies inside the 256-byte base header, or whose
// frame does not begin with the frame signature, is a stale entry of a
// damaged index: it is no message, exactly like an unused entry (offset 0).
// So a base with such an entry ends up as the same base with that entry's
// offset set to 0: the same output (it is not counted), the same data file
// (its "header" is never written, nothing is linked to it), and the same
// index but for that entry.
TEST(DamagedBase, StaleIndexEntriesAreNoMessages) {
    const TestBase good = linked_area();
    const std::vector<uint32_t>& f = good.frame_offsets;
    static const struct {
        const char* what;
        int frame;       // the frame the entry points into; -1: the base header
        uint32_t delta;  // bytes into it
        bool first;      // the entry comes first in the index
    } cases[] = {
        {"at byte 1", -1, 1, false},
        {"at byte 40, indexed first", -1, 40, true},
        {"at byte 255", -1, 255, false},
        {"at byte 8, where the base header holds the frame signature", -1, 8, false},
        {"56 bytes into message 2's frame", 1, 56, false},
        {"on a frame's reply fields", 0, FRAME_HEADER_SIZE + HEADER_REPLY_TO, true},
        {"on a frame's control information", 0, FRAME_READ_SIZE + 2, false},
        {"265 bytes before the end of the file", 3, 0, false},
    };
    for (const auto& c : cases) {
        uint32_t at = c.frame < 0    ? c.delta
                      : c.frame == 3 ? static_cast<uint32_t>(good.sqd.size() - 265)
                                     : f[static_cast<size_t>(c.frame)] + c.delta;
        TestBase stale = good;
        if (c.frame < 0 && c.delta == 8)
            store_u32(stale.sqd.data() + 8, FRAME_SIGNATURE);
        stale.sqi.clear();
        TestBase unused = stale;
        const uint32_t number = 2;  // a number some header links to
        if (c.first) {
            add_index_entry(&stale, at, number);
            add_index_entry(&unused, 0, number);
        }
        for (size_t i = 0; i < f.size(); ++i) {
            add_index_entry(&stale, f[i], static_cast<uint32_t>(i + 1));
            add_index_entry(&unused, f[i], static_cast<uint32_t>(i + 1));
        }
        if (!c.first) {
            add_index_entry(&stale, at, number);
            add_index_entry(&unused, 0, number);
        }
        // The same junk in the last four bytes of the two entries.
        size_t e = c.first ? 0 : f.size();
        memcpy(&unused.sqi[e * INDEX_ENTRY_SIZE + 8], &stale.sqi[e * INDEX_ENTRY_SIZE + 8], 4);
        for (const char* flags : {"-r", "-l", "-lra"}) {
            SCOPED_TRACE(std::string(c.what) + " with " + flags);
            TempDir t;
            write_base(t / "a", stale);
            write_base(t / "b", unused);
            ProcessResult a = quentor(t, {flags, "a"});
            ProcessResult b = quentor(t, {flags, "b"});
            EXPECT_EQ(a.out.substr(a.out.find(": a: ") + 5), b.out.substr(b.out.find(": b: ") + 5));
            EXPECT_EQ(read_file_bytes(t / "a.sqd"), read_file_bytes(t / "b.sqd"));
            Bytes sqi_a = read_file_bytes(t / "a.sqi");
            Bytes sqi_b = read_file_bytes(t / "b.sqi");
            ASSERT_EQ(sqi_a.size(), sqi_b.size());
            store_u32(sqi_b.data() + e * INDEX_ENTRY_SIZE, at);
            EXPECT_EQ(sqi_a, sqi_b);
        }
    }
    // The case measured on a three-message base: -r printed OK but zeroed
    // message 2's MSGID line, after which -l linked none of the three.
    TestBase base = good;
    add_index_entry(&base, f[1] + 56, 9);
    TempDir t;
    write_base(t / "echo", base);
    EXPECT_EQ(quentor(t, {"-r", "echo"}).out, echo_line("OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), reset_result(good.sqi, good.sqd));
    EXPECT_EQ(quentor(t, {"-l", "echo"}).out, echo_line("2/3 OK"));
}

// Index entries on one frame twice, or on a frame inside another frame's
// header (which begins with the frame signature, so it is a frame): every
// header is loaded as it stood before the pass and written back in index
// order, so the later write is what remains where headers overlap.
TEST(DamagedBase, OverlappingFramesAreWrittenInIndexOrder) {
    const TestBase good = linked_area();
    const std::vector<uint32_t>& f = good.frame_offsets;
    static const struct {
        const char* what;
        uint32_t delta;  // bytes behind frame 1's start
        bool before;     // the extra entry comes first in the index
    } cases[] = {
        {"two entries on one frame", 0, false},
        {"two entries on one frame, the extra one first", 0, true},
        {"a frame inside another frame's header", 60, false},
        {"a frame inside another frame's header, indexed first", 60, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestBase base = good;
        uint32_t extra = f[1] + c.delta;
        if (c.delta != 0) {
            store_u32(base.sqd.data() + extra, FRAME_SIGNATURE);
            // A small control_length where the extra frame header lies, so
            // the extra message loads.
            set_u32(&base.sqd, extra + FRAME_CONTROL_LENGTH, 3);
        }
        base.sqi.clear();
        if (c.before)
            add_index_entry(&base, extra, 9);
        for (size_t i = 0; i < f.size(); ++i)
            add_index_entry(&base, f[i], static_cast<uint32_t>(i + 1));
        if (!c.before)
            add_index_entry(&base, extra, 9);

        TempDir t;
        write_base(t / "echo", base);
        ProcessResult r = quentor(t, {"-r", "echo"});
        EXPECT_EQ(r.out, echo_line("OK"));
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), reset_result(base.sqi, base.sqd));
        EXPECT_EQ(read_file_bytes(t / "echo.sqi"), base.sqi);

        write_base(t / "echo", base);
        r = quentor(t, {"-lra", "echo"});
        EXPECT_EQ(r.out.substr(r.out.size() - 3), "OK\n");
        Bytes sqd = read_file_bytes(t / "echo.sqd");
        expect_only_link_fields_changed(base.sqi, base.sqd, sqd, true);
        // The index changes in the hashes of readdressed replies only, each
        // now the hash of the addressee its header holds.
        Bytes sqi = read_file_bytes(t / "echo.sqi");
        ASSERT_EQ(sqi.size(), base.sqi.size());
        for (size_t e = 0; e < sqi.size(); e += INDEX_ENTRY_SIZE) {
            EXPECT_EQ(memcmp(&sqi[e], &base.sqi[e], INDEX_HASH), 0);
            if (memcmp(&sqi[e + INDEX_HASH], &base.sqi[e + INDEX_HASH], 4) == 0)
                continue;
            const uint8_t* to = &sqd[header_of(load_u32(&sqi[e])) + HEADER_TO_NAME];
            EXPECT_EQ(load_u32(&sqi[e + INDEX_HASH]),
                      squish_name_hash(to, HEADER_NAME_SIZE) |
                          (load_u32(&base.sqi[e + INDEX_HASH]) & INDEX_HASH_RECEIVED));
        }
    }
}

// ---- extreme control information and texts ---------------------------------------

// control_length 0, 10,244 (one byte more than a fixed 10,244-byte buffer
// holds with its zero) and 1 MiB, and control information without a single
// zero byte that ends the data file: all load, and their MSGID and REPLY
// lines link.
TEST(DamagedBase, ControlInformationOfExtremeLengths) {
    const std::string tail_msgid = "\x01MSGID: 2:5020/9 0badcafe";
    static const struct {
        const char* what;
        size_t length;  // of the control information of message 0 (0: none)
        bool at_end;    // message 0 is the last frame, without a byte behind it
    } cases[] = {
        {"control_length 0", 0, false},
        {"control_length 10,244", 10244, false},
        {"control_length 1 MiB", 1u << 20, false},
        {"no zero byte, ending the file", 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TestMessage> m(2);
        TestMessage& target = m[c.at_end ? 1 : 0];
        TestMessage& reply = m[c.at_end ? 0 : 1];
        target.number = 7;
        target.origin = {2, 5020, 77, 0};
        reply.number = 8;
        if (c.length == 0) {
            // No MSGID: the header's origin is the identifier, and a REPLY
            // that names that address without a serial finds it.
            reply.control = control_lines("", "2:5020/77");
        } else {
            target.control = std::string(c.length - tail_msgid.size(), 'p') + tail_msgid;
            target.control[0] = '\x01';
            reply.control = control_lines("", "2:5020/9 0badcafe");
        }
        if (c.at_end)
            target.body.clear();
        TestBase base = build_base(m, 41);
        if (c.at_end)
            base.sqd.resize(base.sqd.size() - 16);  // the writer's junk tail
        uint32_t tf = base.frame_offsets[c.at_end ? 1 : 0];
        uint32_t rf = base.frame_offsets[c.at_end ? 0 : 1];
        ASSERT_EQ(load_u32(base.sqd.data() + tf + FRAME_CONTROL_LENGTH), c.length);
        if (c.at_end) {
            ASSERT_EQ(base.sqd.size(), tf + FRAME_READ_SIZE + c.length);
        }
        Bytes expected = base.sqd;
        set_u32(&expected, header_of(tf) + HEADER_REPLIES, 8);
        set_u32(&expected, header_of(rf) + HEADER_REPLY_TO, 7);

        TempDir t;
        write_base(t / "echo", base);
        ProcessResult r = quentor(t, {"-l", "echo"});
        EXPECT_EQ(r.out, echo_line("1/2 OK"));
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
    }
}

// Names that fill their 36 bytes without a terminating zero: a to_name of
// "All" followed by other bytes is no "all", and a reply to "All" that
// answers an author whose name has no zero takes its 36 bytes and no more.
TEST(DamagedBase, NamesWithoutTerminatingZero) {
    std::vector<TestMessage> m(3);
    m[0].number = 1;
    m[0].from = std::string(36, 'N');
    m[0].control = control_lines("2:5020/1 00000001");
    m[1].number = 2;
    m[1].to = "All";
    m[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    m[2].number = 3;
    m[2].to = "All" + std::string(33, ' ');
    m[2].control = control_lines("2:5020/3 00000003", "2:5020/1 00000001");
    TestBase base = build_base(m, 43);
    const std::vector<uint32_t>& f = base.frame_offsets;
    Bytes expected = base.sqd;
    set_u32(&expected, header_of(f[0]) + HEADER_REPLIES, 2);
    set_u32(&expected, header_of(f[0]) + HEADER_REPLIES + 4, 3);
    set_u32(&expected, header_of(f[1]) + HEADER_REPLY_TO, 1);
    set_u32(&expected, header_of(f[2]) + HEADER_REPLY_TO, 1);
    memset(expected.data() + header_of(f[1]) + HEADER_TO_NAME, 'N', HEADER_NAME_SIZE);

    TempDir t;
    write_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-la", "echo"});
    EXPECT_EQ(r.out, echo_line("1/2/3 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
}

// Every header's nine reply slots taken: -l links nothing and writes nothing;
// -lr clears the slots and links afresh.
TEST(DamagedBase, NineFullSlotsEverywhere) {
    std::vector<TestMessage> m(4);
    for (uint32_t i = 0; i < m.size(); ++i) {
        m[i].number = i + 1;
        char msgid[32], reply[32];
        snprintf(msgid, sizeof msgid, "2:5020/%u %08x", i + 1, i + 1);
        snprintf(reply, sizeof reply, "2:5020/%u %08x", i, i);
        m[i].control = control_lines(msgid, i > 0 ? reply : "");
        for (int k = 0; k < REPLY_SLOTS; ++k)
            m[i].replies[k] = 1000 + 10 * i + static_cast<uint32_t>(k);
    }
    TestBase base = build_base(m, 47);
    TempDir t;
    write_base(t / "echo", base);
    age(t / "echo.sqd");
    ProcessResult r = quentor(t, {"-l", "echo"});
    EXPECT_EQ(r.out, echo_line("0/4 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
    EXPECT_FALSE(written_since_aged(t / "echo.sqd")) << "a header was written";

    Bytes expected = reset_result(base.sqi, base.sqd);
    const std::vector<uint32_t>& f = base.frame_offsets;
    for (uint32_t i = 1; i < m.size(); ++i) {
        set_u32(&expected, header_of(f[i]) + HEADER_REPLY_TO, i);
        set_u32(&expected, header_of(f[i - 1]) + HEADER_REPLIES, i + 1);
    }
    r = quentor(t, {"-lr", "echo"});
    EXPECT_EQ(r.out, echo_line("3/4 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
}

}  // namespace

namespace {

// A second run over an area that is linked already has nothing to change,
// and so writes nothing at all, also under -r, where every link is cleared
// and made anew: neither its bytes nor its modification time change.
TEST(DamagedBase, RelinkingALinkedAreaWritesNothing) {
    std::vector<TestMessage> m(6);
    for (uint32_t i = 0; i < m.size(); ++i) {
        m[i].number = i + 1;
        char msgid[32], reply[32];
        snprintf(msgid, sizeof msgid, "2:5020/%u %08x", i + 1, i + 1);
        snprintf(reply, sizeof reply, "2:5020/%u %08x", i / 2, i / 2);
        m[i].control = control_lines(msgid, i > 1 ? reply : "");
        m[i].to = "Sysop";  // nothing for -a to readdress
    }
    TempDir t;
    write_base(t / "echo", build_base(m, 53));
    for (const char* flags : {"-lr", "-lra", "-l"}) {
        SCOPED_TRACE(flags);
        ProcessResult first = quentor(t, {"-lr", "echo"});
        Bytes sqd = read_file_bytes(t / "echo.sqd");
        Bytes sqi = read_file_bytes(t / "echo.sqi");
        age(t / "echo.sqd");
        age(t / "echo.sqi");
        ProcessResult again = quentor(t, {flags, "echo"});
        EXPECT_NE(again.out.find("OK"), std::string::npos) << again.out;
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), sqd);
        EXPECT_EQ(read_file_bytes(t / "echo.sqi"), sqi);
        EXPECT_FALSE(written_since_aged(t / "echo.sqd")) << "the data file was written";
        EXPECT_FALSE(written_since_aged(t / "echo.sqi")) << "the index was written";
    }
}

}  // namespace
