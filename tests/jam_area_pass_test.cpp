// End-to-end runs of the JAM area pass through the built binary on JAM bases
// written byte by byte: what -l, -r and -a write (compared byte for byte,
// mod_counter included), which .jdx records are messages, every status text
// a JAM base can produce, the base lock, and how the run tells JAM areas
// from Squish areas, by the files of an area and in the directory search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "main/area_dispatch.h"
#include "support/fault_plan.h"
#include "support/jam_model.h"
#include "support/jam_writer.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;

std::string echo_line(const std::string& status) {
    return "Processing mask echo...\n    0001: echo: " + status + "\n";
}

ProcessResult quentor(const TempDir& dir, const std::vector<std::string>& args) {
    ProcessResult r = run_quentor_binary(args, dir.path);
    EXPECT_EQ(area_causes_problem(r.out, r.err), "");
    EXPECT_EQ(r.exit_code, 0);
    return r;
}

struct Fields {
    uint32_t to, first, next;
};

// The .jhr a pass must leave: the given reply fields in the headers of the
// messages listed, mod_counter one up when any of them changed.
Bytes expected_jhr(const JamTestBase& base, const std::vector<std::pair<size_t, Fields>>& set) {
    Bytes out = base.jhr;
    bool changed = false;
    for (const auto& s : set) {
        uint8_t* h = out.data() + base.header_offsets[s.first];
        uint32_t v[3] = {s.second.to, s.second.first, s.second.next};
        for (int f = 0; f < 3; ++f) {
            changed = changed || load_u32(h + JAM_HEADER_REPLY_TO + 4 * f) != v[f];
            store_u32(h + JAM_HEADER_REPLY_TO + 4 * f, v[f]);
        }
    }
    if (changed)
        store_u32(out.data() + JAM_BASE_MOD_COUNTER, jam_mod_counter(base.jhr) + 1);
    return out;
}

// A thread in a base numbered from 500, with a killed and a softly deleted
// message, a relocated header and a stale reply_next.
std::vector<JamTestMessage> thread_messages() {
    std::vector<JamTestMessage> m(7);
    m[0].msgid = "2:5020/1 0000000a";
    m[1].msgid = "2:5020/2 0000000b";
    m[1].reply = "2:5020/1 0000000a";
    m[2].msgid = "2:5020/3 0000000c";
    m[2].reply = "2:5020/1 0000000a";
    m[2].deletion = JAM_KILLED;
    m[3].msgid = "2:5020/4 0000000d";
    m[3].reply = "2:5020/1 0000000a";
    m[3].relocated = true;
    m[4].msgid = "2:5020/5 0000000e";
    m[4].reply = "2:5020/2 0000000b";
    m[4].deletion = JAM_SOFT_DELETED;
    m[5].extra = {{JAM_SUBFIELD_FTSKLUDGE, "MSGID: 2:5020/6 0000000f"},
                  {JAM_SUBFIELD_FTSKLUDGE, "REPLY: 2:5020/2 0000000b"}};
    m[5].reply_next = 12345;  // stale: not a message of the area
    m[6].msgid = "2:5020/7 00000010";
    m[6].reply = "2:5020/1 0000000a";
    return m;
}

TEST(JamAreaPass, LinksRepliesIntoChainsAndBumpsTheUpdateCounter) {
    const JamTestBase base = build_jam_base(thread_messages(), 500, 7);
    TempDir t;
    write_jam_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-l", "echo"});
    // Messages: 500, 501, 503, 505, 506; 502 is killed, 504 softly deleted.
    EXPECT_EQ(r.out, echo_line("4/5 OK"));
    Bytes linked = expected_jhr(base, {{0, {0, 501, 0}},
                                       {1, {500, 505, 503}},
                                       {3, {500, 0, 506}},
                                       {5, {501, 0, 0}},
                                       {6, {500, 0, 0}}});
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), linked);
    EXPECT_EQ(read_file_bytes(t / "echo.jdx"), base.jdx);
    EXPECT_EQ(read_file_bytes(t / "echo.jdt"), base.jdt);
    EXPECT_EQ(read_file_bytes(t / "echo.jlr"), Bytes());

    // Everything is linked: a second run writes nothing, not even the counter.
    r = quentor(t, {"-l", "echo"});
    EXPECT_EQ(r.out, echo_line("0/5 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), linked);

    // -a never readdresses JAM replies; the counters still show three numbers.
    write_jam_base(t / "echo", base);
    r = quentor(t, {"-la", "echo"});
    EXPECT_EQ(r.out, echo_line("0/4/5 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), linked);
}

TEST(JamAreaPass, LinksThatWouldCloseACircleOfRepliesAreTakenBack) {
    // Thread builders climb reply_to to find a thread's start and never stop
    // on a circle. Two messages answering each other: the first link (1 to 2,
    // forward) is made, the second (2 back to 1) would close the circle and
    // is taken back. Three in a ring with an old link already in the base:
    // 4 answers 3 (already linked), 3 answers 5, 5 answers 4: the last link
    // would close the ring and is taken back.
    std::vector<JamTestMessage> m(5);
    m[0].msgid = "2:5020/1 00000001";
    m[0].reply = "2:5020/2 00000002";
    m[1].msgid = "2:5020/2 00000002";
    m[1].reply = "2:5020/1 00000001";
    m[2].msgid = "2:5020/3 00000003";
    m[2].reply = "2:5020/5 00000005";
    m[3].msgid = "2:5020/4 00000004";
    m[3].reply = "2:5020/3 00000003";
    m[3].reply_to = 3;
    m[4].msgid = "2:5020/5 00000005";
    m[4].reply = "2:5020/4 00000004";
    const JamTestBase base = build_jam_base(m, 1, 11);
    TempDir t;
    write_jam_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-l", "echo"});
    EXPECT_EQ(r.out, echo_line("2/5 OK"));
    Bytes after = read_file_bytes(t / "echo.jhr");
    EXPECT_EQ(check_jam_result(base.jdx, base.jhr, after, true), "");
    auto reply_to = [&](size_t k) {
        return load_u32(after.data() + base.header_offsets[k] + JAM_HEADER_REPLY_TO);
    };
    EXPECT_EQ(reply_to(0), 2u);
    EXPECT_EQ(reply_to(1), 0u);
    EXPECT_EQ(reply_to(2), 5u);
    EXPECT_EQ(reply_to(3), 3u);
    EXPECT_EQ(reply_to(4), 0u);
    // Without the old link (-lr) the ring is 3 -> 5 -> 4 -> 3 made in reply
    // order: 3 to 5 and 4 to 3 are made, 5 to 4 would close it.
    r = quentor(t, {"-lr", "echo"});
    EXPECT_EQ(r.out, echo_line("3/5 OK"));
    after = read_file_bytes(t / "echo.jhr");
    EXPECT_EQ(reply_to(2), 5u);
    EXPECT_EQ(reply_to(3), 3u);
    EXPECT_EQ(reply_to(4), 0u);
}

TEST(JamAreaPass, ResetClearsAllThreeFieldsOfEveryMessageOnly) {
    std::vector<JamTestMessage> m = thread_messages();
    m[0].reply_first = 777;
    m[1].reply_to = 1;
    m[2].reply_to = 2;  // killed: stays
    m[3].reply_next = 3;
    m[4].reply_first = 4;  // softly deleted: stays
    const JamTestBase base = build_jam_base(m, 500, 9);
    TempDir t;
    write_jam_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-r", "echo"});
    EXPECT_EQ(r.out, echo_line("OK"));
    Bytes reset =
        expected_jhr(base, {{0, {0, 0, 0}}, {1, {0, 0, 0}}, {3, {0, 0, 0}}, {5, {0, 0, 0}}});
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), reset);

    // Nothing left to clear: no header is written and the counter stays.
    r = quentor(t, {"-r", "echo"});
    EXPECT_EQ(r.out, echo_line("OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), reset);

    // -lr clears and links in one pass.
    write_jam_base(t / "echo", base);
    r = quentor(t, {"-lr", "echo"});
    EXPECT_EQ(r.out, echo_line("4/5 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), expected_jhr(base, {{0, {0, 501, 0}},
                                                                   {1, {500, 505, 503}},
                                                                   {3, {500, 0, 506}},
                                                                   {5, {501, 0, 0}},
                                                                   {6, {500, 0, 0}}}));
}

// The update counter wraps from 0xFFFFFFFF to 0; the rest of the base
// header (the highwater at 24 included) stays as it was.
TEST(JamAreaPass, UpdateCounterWraps) {
    JamTestBase base = build_jam_base(thread_messages(), 500, 8);
    store_u32(base.jhr.data() + JAM_BASE_MOD_COUNTER, 0xFFFFFFFFu);
    TempDir t;
    write_jam_base(t / "echo", base);
    quentor(t, {"-l", "echo"});
    Bytes after = read_file_bytes(t / "echo.jhr");
    EXPECT_EQ(jam_mod_counter(after), 0u);
    EXPECT_TRUE(std::equal(base.jhr.begin(), base.jhr.begin() + 8, after.begin()));
    EXPECT_TRUE(std::equal(base.jhr.begin() + 12, base.jhr.begin() + JAM_BASE_HEADER_SIZE,
                           after.begin() + 12));
}

// A base numbered from 0: message 0 is never made a parent (0 means none),
// and as a reply it gets its reply_to but cannot stand in a chain.
TEST(JamAreaPass, MessageNumberedZero) {
    std::vector<JamTestMessage> m(4);
    m[0].msgid = "2:5020/1 00000001";
    m[0].reply = "2:5020/3 00000003";
    m[1].msgid = "2:5020/2 00000002";
    m[1].reply = "2:5020/1 00000001";
    m[2].msgid = "2:5020/1 00000001";  // the same MSGID as message 0
    m[3].msgid = "2:5020/3 00000003";
    m[3].reply = "2:5020/1 00000001";
    const JamTestBase base = build_jam_base(m, 0, 3);
    TempDir t;
    write_jam_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-l", "echo"});
    EXPECT_EQ(r.out, echo_line("3/4 OK"));
    // 0 answers 3 (forward); 1 answers 2, not 0; 3 answers 2 (the nearest
    // earlier message with that MSGID that can be a parent).
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"),
              expected_jhr(base, {{0, {3, 0, 0}}, {1, {2, 0, 3}}, {2, {0, 1, 0}}, {3, {2, 0, 0}}}));
}

// ---- which records are messages -----------------------------------------------

TEST(JamAreaPass, RecordsThatAreNoMessages) {
    std::vector<JamTestMessage> m(3);
    m[0].msgid = "2:5020/1 00000001";
    m[1].msgid = "2:5020/2 00000002";
    m[1].reply = "2:5020/1 00000001";
    m[2].msgid = "2:5020/3 00000003";
    m[2].reply = "2:5020/1 00000001";
    const JamTestBase good = build_jam_base(m, 1, 5);
    static const struct {
        const char* what;
        std::function<void(JamTestBase*)> damage;  // done to record 1
        const char* out;
    } cases[] = {
        {"header offset inside the base header",
         [](JamTestBase* b) { store_u32(b->jdx.data() + 12, 0); }, "1/2 OK"},
        {"header offset 1020", [](JamTestBase* b) { store_u32(b->jdx.data() + 12, 1020); },
         "1/2 OK"},
        {"header past the end of the .jhr",
         [](JamTestBase* b) { store_u32(b->jdx.data() + 12, b->jhr.size() - 75); }, "1/2 OK"},
        {"no signature", [](JamTestBase* b) { b->jhr[b->header_offsets[1] + 3] = 'X'; }, "1/2 OK"},
        {"the same header as record 0",
         [](JamTestBase* b) { store_u32(b->jdx.data() + 12, b->header_offsets[0]); }, "0/1 OK"},
        {"a header overlapping record 2's",
         [](JamTestBase* b) {
             uint32_t at = b->header_offsets[2] - 20;
             memcpy(b->jhr.data() + at, JAM_SIGNATURE, 4);
             store_u32(b->jdx.data() + 12, at);
         },
         "0/1 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JamTestBase base = good;
        c.damage(&base);
        TempDir t;
        write_jam_base(t / "echo", base);
        ProcessResult r = quentor(t, {"-l", "echo"});
        EXPECT_EQ(r.out, echo_line(c.out));
        Bytes after = read_file_bytes(t / "echo.jhr");
        ASSERT_EQ(after.size(), base.jhr.size());
        // Only the reply fields of records 0 and 2 and the counter may change.
        for (size_t i = 0; i < after.size(); ++i) {
            bool may = (i >= JAM_BASE_MOD_COUNTER && i < JAM_BASE_MOD_COUNTER + 4);
            for (size_t k : {size_t{0}, size_t{2}}) {
                size_t h = base.header_offsets[k] + JAM_HEADER_REPLY_TO;
                may = may || (i >= h && i < h + JAM_REPLY_FIELDS_SIZE);
            }
            if (after[i] != base.jhr[i]) {
                ASSERT_TRUE(may) << "byte " << i << " changed";
            }
        }
    }
}

// Every record deleted: no message, nothing linked, nothing written.
TEST(JamAreaPass, AreaWithoutMessages) {
    std::vector<JamTestMessage> m(3);
    m[0].msgid = "2:5020/1 00000001";
    m[0].deletion = JAM_KILLED;
    m[1].reply = "2:5020/1 00000001";
    m[1].deletion = JAM_SOFT_DELETED;
    m[2].reply = "2:5020/1 00000001";
    m[2].deletion = JAM_KILLED;
    const JamTestBase base = build_jam_base(m, 1, 23);
    for (const char* flags : {"-l", "-lra", "-r"}) {
        TempDir t;
        write_jam_base(t / "echo", base);
        ProcessResult r = quentor(t, {flags, "echo"});
        EXPECT_EQ(r.out, echo_line(strcmp(flags, "-l") == 0     ? "0/0 OK"
                                   : strcmp(flags, "-lra") == 0 ? "0/0/0 OK"
                                                                : "OK"));
        EXPECT_EQ(read_file_bytes(t / "echo.jhr"), base.jhr);
    }
}

// ---- status texts ---------------------------------------------------------------

TEST(JamAreaPass, StatusTexts) {
    std::vector<JamTestMessage> m(2);
    m[0].msgid = "2:5020/1 00000001";
    m[1].reply = "2:5020/1 00000001";
    const JamTestBase good = build_jam_base(m, 1, 11);
    static const struct {
        const char* what;
        std::function<void(const TempDir&, const JamTestBase&)> prepare;
        const char* status;
    } cases[] = {
        {"empty .jdx without .jhr",
         [](const TempDir& t, const JamTestBase&) {
             write_file_bytes(t / "echo.jdx", {});
             write_file_bytes(t / "echo.jhr", {});
             unlink((t / "echo.jhr").c_str());
             write_file_bytes(t / "echo.jhr", Bytes(1024, 0));  // found by the search
         },
         "Nothing to do"},
        {".jdx of 9 bytes",
         [](const TempDir& t, const JamTestBase& b) {
             Bytes jdx = b.jdx;
             jdx.push_back(1);
             write_file_bytes(t / "echo.jdx", jdx);
         },
         "ERROR: Incorect index file size"},
        {".jdx of 4 GiB (sparse)",
         [](const TempDir& t, const JamTestBase&) {
             ASSERT_EQ(truncate((t / "echo.jdx").c_str(), off_t{1} << 32), 0);
         },
         "ERROR: Index file is too big"},
        {"no .jdx", [](const TempDir& t, const JamTestBase&) { unlink((t / "echo.jdx").c_str()); },
         "ERROR: Can't open index file"},
        {".jhr shorter than its base header",
         [](const TempDir& t, const JamTestBase& b) {
             write_file_bytes(t / "echo.jhr", Bytes(b.jhr.begin(), b.jhr.begin() + 1023));
         },
         "ERROR: Can't read data file"},
        {".jhr without the signature",
         [](const TempDir& t, const JamTestBase& b) {
             Bytes jhr = b.jhr;
             jhr[0] = 'j';
             write_file_bytes(t / "echo.jhr", jhr);
         },
         "ERROR: Can't read data file"},
        {"read-only .jhr",
         [](const TempDir& t, const JamTestBase&) { chmod((t / "echo.jhr").c_str(), 0444); },
         geteuid() == 0 ? "1/2 OK" : "ERROR: Can't open data file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_jam_base(t / "echo", good);
        c.prepare(t, good);
        ProcessResult r = quentor(t, {"-l", "echo"});
        EXPECT_EQ(r.out, echo_line(c.status));
    }
}

TEST(JamAreaPass, BaseLockedByAnotherProgram) {
    std::vector<JamTestMessage> m(2);
    m[0].msgid = "2:5020/1 00000001";
    m[1].reply = "2:5020/1 00000001";
    const JamTestBase base = build_jam_base(m, 1, 13);
    static const struct {
        short type;
        off_t start;
        bool conflicts;
    } cases[] = {{F_WRLCK, 0, true}, {F_RDLCK, 0, true}, {F_WRLCK, 1, false}};
    for (const auto& c : cases) {
        TempDir t;
        write_jam_base(t / "echo", base);
        int fd = open((t / "echo.jhr").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock fl = {};
        fl.l_type = c.type;
        fl.l_whence = SEEK_SET;
        fl.l_start = c.start;
        fl.l_len = 1;
        ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
        ProcessResult r = quentor(t, {"-l", "echo"});
        close(fd);
        EXPECT_EQ(r.out, echo_line(c.conflicts ? "ERROR: Can't open data file" : "1/2 OK"));
        if (c.conflicts) {
            EXPECT_EQ(read_file_bytes(t / "echo.jhr"), base.jhr);
        }
    }
}

// ---- JAM areas among Squish areas ----------------------------------------------

TEST(JamAreaPass, AreasAreJamWhenTheyHaveNoSquishFiles) {
    std::vector<JamTestMessage> jm(2);
    jm[0].msgid = "2:5020/1 00000001";
    jm[1].reply = "2:5020/1 00000001";
    const JamTestBase jam = build_jam_base(jm, 1, 17);
    std::vector<TestMessage> sm(2);
    sm[0].number = 1;
    sm[0].control = control_lines("2:5020/1 00000001");
    sm[1].number = 2;
    sm[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    const TestBase squish = build_base(sm, 17);

    TempDir t;
    write_jam_base(t / "b_jam", jam);
    write_jam_base(t / "a_both", jam);
    write_base(t / "a_both", squish);
    write_base(t / "c_squish", squish);
    write_jam_base(t / "D_JAM", jam);  // found whatever the letter case
    ProcessResult r = quentor(t, {"-l", "*"});
    EXPECT_EQ(r.out,
              "Processing mask *...\n"
              "    0001: D_JAM: 1/2 OK\n"
              "    0002: a_both: 1/2 OK\n"
              "    0003: b_jam: 1/2 OK\n"
              "    0004: c_squish: 1/2 OK\n");
    // a_both is a Squish area: its JAM files are not touched.
    EXPECT_EQ(read_file_bytes(t / "a_both.jhr"), jam.jhr);
    EXPECT_NE(read_file_bytes(t / "b_jam.jhr"), jam.jhr);

    // A mask naming one area: JAM only when its Squish files are missing.
    write_jam_base(t / "b_jam", jam);
    r = quentor(t, {"-r", "b_jam", "a_both"});
    EXPECT_EQ(r.out,
              "Processing mask b_jam...\n    0001: b_jam: OK\n"
              "Processing mask a_both...\n    0001: a_both: OK\n");
    EXPECT_EQ(read_file_bytes(t / "a_both.jhr"), jam.jhr);
}

}  // namespace

namespace {

// The run control's one place that picks a format's pass: a configured type
// of JAM runs the JAM pass even beside Squish files; an unstated type runs
// the Squish pass unless the area has only JAM files.
TEST(JamAreaPass, ConfiguredTypeChoosesThePass) {
    std::vector<JamTestMessage> jm(2);
    jm[0].msgid = "2:5020/1 00000001";
    jm[1].reply = "2:5020/1 00000001";
    const JamTestBase jam = build_jam_base(jm, 1, 19);
    std::vector<TestMessage> sm(1);
    sm[0].number = 1;
    sm[0].control = control_lines("2:5020/1 00000001");
    const TestBase squish = build_base(sm, 19);
    static const struct {
        AreaBaseType type;
        bool squish_files;
        const char* out;
        bool jam_written;
    } cases[] = {
        {AREA_TYPE_JAM, true, "1/2 OK", true},
        {AREA_TYPE_UNSTATED, true, "0/1 OK", false},
        {AREA_TYPE_UNSTATED, false, "1/2 OK", true},
        {AREA_TYPE_SQUISH, false, "ERROR: Can't open index file", false},
    };
    for (const auto& c : cases) {
        TempDir t;
        write_jam_base(t / "echo", jam);
        if (c.squish_files)
            write_base(t / "echo", squish);
        std::string out;
        {
            ConsoleCapture capture;
            run_area_of_type((t.path + "/").c_str(), "echo", c.type, PASS_LINK);
            out = capture.text;
        }
        EXPECT_EQ(out, c.out) << "type " << c.type;
        EXPECT_EQ(read_file_bytes(t / "echo.jhr") != jam.jhr, c.jam_written) << "type " << c.type;
    }
}

}  // namespace

namespace {

// With standard descriptors closed at start, the .jdx or the .jhr would get
// descriptor 0, 1 or 2 and the area line would land in the base: each run
// must leave exactly the bytes of a normal run.
TEST(JamAreaPass, ClosedStandardDescriptorsChangeNothingInTheBase) {
    const JamTestBase base = build_jam_base(thread_messages(), 500, 29);
    auto run = [&](const std::vector<std::string>& args, const std::vector<int>& closed) {
        TempDir t;
        write_jam_base(t / "echo", base);
        StartOptions options;
        options.closed_fds = closed;
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), quentor_binary());
        StartedRun started = start_program(argv, t.path, options);
        ProcessResult r = finish_program(&started);
        EXPECT_EQ(r.exit_code, 0);
        return std::make_pair(read_file_bytes(t / "echo.jhr"), read_file_bytes(t / "echo.jdx"));
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-l", "echo"}, {"-r", "echo"}, {"-lra", "echo"}}) {
        auto normal = run(args, {});
        ASSERT_NE(normal.first, base.jhr);
        for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {0, 1, 2}}) {
            SCOPED_TRACE(args[0] + " with " + std::to_string(closed.size()) + " closed, first " +
                         std::to_string(closed[0]));
            EXPECT_EQ(run(args, closed), normal);
        }
    }
}

}  // namespace

namespace {

// A JAM parent takes any number of replies: twelve answers to one message
// all go into its chain, in .jdx order, where a Squish parent would stop at
// nine.
TEST(JamAreaPass, ParentTakesMoreThanNineReplies) {
    std::vector<JamTestMessage> m(13);
    m[0].msgid = "2:5020/1 00000001";
    for (size_t i = 1; i < m.size(); ++i) {
        m[i].msgid = "2:5020/2 0000010" + std::string(1, "0123456789abc"[i]);
        m[i].reply = "2:5020/1 00000001";
        m[i].reply_next = 900 + static_cast<uint32_t>(i);  // stale
    }
    const JamTestBase base = build_jam_base(m, 1, 41);
    TempDir t;
    write_jam_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-l", "echo"});
    EXPECT_EQ(r.out, echo_line("12/13 OK"));
    std::vector<std::pair<size_t, Fields>> want = {{0, {0, 2, 0}}};
    for (uint32_t i = 1; i < 13; ++i)
        want.push_back({i, {1, 0, i < 12 ? i + 2 : 0}});
    EXPECT_EQ(read_file_bytes(t / "echo.jhr"), expected_jhr(base, want));
}

}  // namespace

namespace {

// A mixed node: a fidoconfig whose areas are JAM (stated with -b Jam, or
// unstated with only JAM files) and Squish, linked by one run.
TEST(JamAreaPass, MixedNodeFromAFidoconfig) {
    std::vector<JamTestMessage> jm(2);
    jm[0].msgid = "2:5020/1 00000001";
    jm[1].reply = "2:5020/1 00000001";
    const JamTestBase jam = build_jam_base(jm, 1, 43);
    std::vector<TestMessage> sm(2);
    sm[0].number = 1;
    sm[0].control = control_lines("2:5020/1 00000001");
    sm[1].number = 2;
    sm[1].control = control_lines("2:5020/2 00000002", "2:5020/1 00000001");
    const TestBase squish = build_base(sm, 43);
    TempDir t;
    write_jam_base(t / "jamstated", jam);
    write_base(t / "jamstated", squish);  // stated JAM: its Squish files are not touched
    write_jam_base(t / "jamonly", jam);
    write_base(t / "squish", squish);
    write_text_file(t / "config", "EchoArea FIDO.JAM " + (t / "jamstated") + " -b Jam\n" +
                                      "EchoArea FIDO.JAM2 " + (t / "jamonly") + "\n" +
                                      "EchoArea FIDO.SQ " + (t / "squish") + " -b Squish\n");
    ProcessResult r = quentor(t, {"-l", "-cconfig", "fido.*"});
    EXPECT_EQ(r.out,
              "Processing mask fido.*...\n"
              "    0001: jamstated: 1/2 OK\n"
              "    0002: jamonly: 1/2 OK\n"
              "    0003: squish: 1/2 OK\n");
    EXPECT_NE(read_file_bytes(t / "jamstated.jhr"), jam.jhr);
    EXPECT_EQ(read_file_bytes(t / "jamstated.sqd"), squish.sqd);
    EXPECT_NE(read_file_bytes(t / "jamonly.jhr"), jam.jhr);
    EXPECT_EQ(read_header(t / "squish", 1).reply_to(), 1u);
}

}  // namespace
