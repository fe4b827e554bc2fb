// End-to-end runs of the area pass through the built binary on crafted
// Squish bases: every status text a base can produce, what -r and -l write
// (compared byte for byte), unused index entries, long control information,
// area files found by letter case, and a base locked by another process.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

// The whole output of a run over the single area echo; comparing all of it also catches any extra
// line.
std::string echo_line(const std::string& status) {
    return "Processing mask echo...\n    0001: echo: " + status + "\n";
}

// Runs the program in the directory of the test and checks what holds for all these runs: the exit
// code is 0 even when the status is an ERROR text. Tests that expect a message on stderr or need
// other start options call run_quentor_binary themselves.
ProcessResult quentor(const TempDir& dir, const std::vector<std::string>& args) {
    ProcessResult r = run_quentor_binary(args, dir.path);
    EXPECT_EQ(area_causes_problem(r.out, r.err), "");
    EXPECT_EQ(r.exit_code, 0);
    return r;
}

// Header field positions inside the data file for the frame at `frame`.
size_t reply_to_at(uint32_t frame) {
    return frame + FRAME_HEADER_SIZE + HEADER_REPLY_TO;
}
// Reply slots are 4 bytes each and lie one behind the other, so slot 2 starts 8 bytes behind slot
// 0.
size_t slot_at(uint32_t frame, int k) {
    return frame + FRAME_HEADER_SIZE + HEADER_REPLIES + 4 * k;
}

// Does to the expected bytes what -r has to do to the file: the parent and every reply slot become
// 0, and nothing else of the frame changes.
void clear_links(std::vector<uint8_t>* sqd, uint32_t frame) {
    set_u32(sqd, reply_to_at(frame), 0);
    for (int k = 0; k < REPLY_SLOTS; ++k)
        set_u32(sqd, slot_at(frame, k), 0);
}

// Two messages, the second answering the first, and a third that is no reply.
TestBase thread_base() {
    // control_lines takes the MSGID and, if there is one, the REPLY. The REPLY of 11 equals the
    // MSGID of 10, which gives the one possible link; 12 has no REPLY. All link fields are left
    // unset, so -l has something to write.
    std::vector<TestMessage> m(3);
    m[0].number = 10;
    m[0].from = "Ivan Petrov";
    m[0].control = control_lines("2:5020/1042.7 4f903477");
    m[1].number = 11;
    m[1].to = "Ivan Petrov";
    m[1].control = control_lines("2:463/68 3a5debd0", "2:5020/1042.7 4f903477");
    m[2].number = 12;
    m[2].control = control_lines("2:5030/830.57 0badf00d");
    return build_base(m, 3);
}

// ---- status texts ------------------------------------------------------------

struct StatusCase {
    const char* what;
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves only this function:
    // the failure is recorded, but the run after it still takes place.
    std::function<void(const TempDir&)> prepare;
    const char* status;
};

TEST(AreaPassE2E, StatusTextsOfDamagedOrMissingFiles) {
    const TestBase good = thread_base();
    auto write_good = [good](const TempDir& t) { write_base(t / "echo", good); };
    const std::vector<StatusCase> cases = {
        {"no index", [&](const TempDir& t) { write_file_bytes(t / "echo.sqd", good.sqd); },
         "ERROR: Can't open index file"},
        {"index is a directory",
         [&](const TempDir& t) {
             write_file_bytes(t / "echo.sqd", good.sqd);
             // The name exists, yet it is no regular file to read entries from, so the status is
             // the same as for a missing index.
             mkdir((t / "echo.sqi").c_str(), 0755);
         },
         "ERROR: Can't open index file"},
        {"index of 4 GiB",
         [&](const TempDir& t) {
             write_good(t);
             // truncate makes the file longer without writing data, so the size costs hardly any
             // disk space. The low 32 bits of this size are 0: cut to 32 bits, the index would
             // pass for an empty one.
             ASSERT_EQ(truncate((t / "echo.sqi").c_str(), 1ll << 32), 0);
         },
         "ERROR: Index file is too big"},
        {"index of 4 GiB + 8, a multiple of 12",
         [&](const TempDir& t) {
             write_good(t);
             // 4294967304 is 12 times 357913942, so a check for whole entries alone would let it
             // through. Cut to 32 bits the size would be 8 and give the wrong status.
             ASSERT_EQ(truncate((t / "echo.sqi").c_str(), (1ll << 32) + 8), 0);
         },
         "ERROR: Index file is too big"},
        {"empty index, data file missing",
         [&](const TempDir& t) {
             write_text_file(t / "echo.sqi", "");
             // The link leads nowhere, so echo.sqd is a name in the directory that can't be
             // opened. With an empty index that must not matter: the status is no error.
             ASSERT_EQ(symlink("gone.sqd", (t / "echo.sqd").c_str()), 0);
         },
         "Nothing to do"},
        {"index of 13 bytes",
         [&](const TempDir& t) {
             write_good(t);
             // One whole entry of 12 bytes and one byte more; the next case has less than a single
             // entry.
             std::vector<uint8_t> sqi(good.sqi.begin(), good.sqi.begin() + 13);
             write_file_bytes(t / "echo.sqi", sqi);
         },
         "ERROR: Incorect index file size"},
        {"index of 11 bytes",
         [&](const TempDir& t) {
             write_good(t);
             write_file_bytes(t / "echo.sqi",
                              std::vector<uint8_t>(good.sqi.begin(), good.sqi.begin() + 11));
         },
         "ERROR: Incorect index file size"},
        {"data file missing",
         [&](const TempDir& t) {
             write_file_bytes(t / "echo.sqi", good.sqi);
             // The same dangling link as above, but now the index has entries, so the data file is
             // needed and its absence is an error.
             ASSERT_EQ(symlink("gone.sqd", (t / "echo.sqd").c_str()), 0);
         },
         "ERROR: Can't open data file"},
        {"data file is a FIFO",
         [&](const TempDir& t) {
             write_file_bytes(t / "echo.sqi", good.sqi);
             // Opening a FIFO for reading can wait until a writer comes, and here none does. The
             // run has to end with a status instead of hanging.
             ASSERT_EQ(mkfifo((t / "echo.sqd").c_str(), 0644), 0);
         },
         "ERROR: Can't open data file"},
        {"frame offset behind the end of the file",
         [&](const TempDir& t) {
             TestBase b = good;
             // Only the third entry is damaged. The first two lead to good frames, so the error
             // turns up after part of the base could already be read.
             set_u32(&b.sqi, 2 * INDEX_ENTRY_SIZE, static_cast<uint32_t>(b.sqd.size() + 100));
             write_base(t / "echo", b);
         },
         "ERROR: Can't read data file"},
        {"frame cut inside its 266 header bytes",
         [&](const TempDir& t) {
             TestBase b = good;
             // The third frame keeps 200 of its 266 header bytes, and the two frames before it
             // stay whole.
             b.sqd.resize(b.frame_offsets[2] + 200);
             write_base(t / "echo", b);
         },
         "ERROR: Can't read data file"},
        {"last frame cut inside its control information",
         [&](const TempDir& t) {
             TestBase b = good;
             // Here the headers are complete and only 5 bytes of control information are left, so
             // it is the second part of reading a frame that comes up short.
             b.sqd.resize(b.frame_offsets[2] + FRAME_READ_SIZE + 5);
             write_base(t / "echo", b);
         },
         "ERROR: Can't read data file"},
        {"control_length runs past the end of the file",
         [&](const TempDir& t) {
             TestBase b = good;
             // The file keeps its full size; only the length in the frame is wrong.
             set_u32(&b.sqd, b.frame_offsets[2] + FRAME_CONTROL_LENGTH, 50000);
             write_base(t / "echo", b);
         },
         "ERROR: Can't read data file"},
        {"control_length of 4 GiB - 1 in the last frame",
         [&](const TempDir& t) {
             TestBase b = good;
             // The largest 32-bit value: adding even 1 to it in 32 bits gives 0, so a check that
             // adds before it compares could take the length for a small one.
             set_u32(&b.sqd, b.frame_offsets.back() + FRAME_CONTROL_LENGTH, 0xFFFFFFFFu);
             write_base(t / "echo", b);
         },
         "ERROR: Can't read data file"},
    };
    // Damage must give the same status whether links are cleared, made or both.
    static const std::vector<std::string> flag_sets[] = {{"-r"}, {"-l"}, {"-l", "-r"}};
    for (const StatusCase& c : cases) {
        for (const auto& flags : flag_sets) {
            SCOPED_TRACE(std::string(c.what) + " with " + flags[0] +
                         (flags.size() > 1 ? " -r" : ""));
            TempDir t;
            c.prepare(t);
            struct stat st;
            // stat follows symbolic links, so a dangling one counts as not regular. The FIFO must
            // be left out as well, since reading it here would block the test.
            bool regular = stat((t / "echo.sqd").c_str(), &st) == 0 && S_ISREG(st.st_mode);
            std::vector<uint8_t> before =
                regular ? read_file_bytes(t / "echo.sqd") : std::vector<uint8_t>();
            std::vector<std::string> args = flags;
            args.push_back("echo");
            ProcessResult r = quentor(t, args);
            // No link counters stand before any of these texts.
            EXPECT_EQ(r.out, echo_line(c.status));
            if (regular) {
                // Every byte must be as before, the good frames in front of the damaged one
                // included: nothing may be written until the whole base has been read.
                EXPECT_EQ(read_file_bytes(t / "echo.sqd"), before);
            }
        }
    }
}

TEST(AreaPassE2E, FilesWithoutAccess) {
    TempDir t;
    // The program runs as another user below, who must be able to list and enter the directory.
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    TestBase base = thread_base();
    write_base(t / "echo", base);
    ASSERT_EQ(chmod((t / "echo.sqi").c_str(), 0644), 0);
    // Readable for everyone but writable for no one, so it is the opening for writing that fails.
    ASSERT_EQ(chmod((t / "echo.sqd").c_str(), 0444), 0);
    // A data file that cannot be written is refused even when nothing would
    // change.
    StartOptions as_user;
    // Permission bits don't stop root, so a test started by root would see no error without this.
    as_user.drop_root = true;
    ProcessResult r = run_quentor_binary({"-l", "echo"}, t.path, as_user);
    if (r.exit_code == CHILD_CANNOT_DROP_ROOT)
        GTEST_SKIP() << "cannot run as uid 65534 here: " << r.err;
    EXPECT_EQ(r.err, "quentor: echo.sqd: Permission denied\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, echo_line("ERROR: Can't open data file"));
    // The data file is still read-only, yet now the index is reported: it is opened first, and its
    // failure ends the area.
    ASSERT_EQ(chmod((t / "echo.sqi").c_str(), 0), 0);
    r = run_quentor_binary({"-l", "echo"}, t.path, as_user);
    EXPECT_EQ(r.err, "quentor: echo.sqi: Permission denied\n");
    EXPECT_EQ(r.out, echo_line("ERROR: Can't open index file"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
}

// ---- what is written -----------------------------------------------------------

TEST(AreaPassE2E, ResetRewritesOnlyTheLinkFields) {
    // Each message holds another kind of link field: full reply slots, a parent with a REPLY line
    // beside it, a parent of the highest value with one slot in the middle, and no links at all.
    std::vector<TestMessage> m(4);
    for (size_t i = 0; i < m.size(); ++i)
        m[i].number = static_cast<uint32_t>(100 + i);
    for (int k = 0; k < REPLY_SLOTS; ++k)
        m[0].replies[k] = 1000u + static_cast<uint32_t>(k);
    m[1].reply_to = 100;
    m[1].control = control_lines("2:5020/1 00000001", "2:5020/9 00000009");
    m[2].reply_to = 0xFFFFFFFFu;
    m[2].replies[4] = 3;
    // The zero byte in front needs this constructor, since a std::string made from the literal
    // "\0" would be empty. The message has no links, so its frame must come out unchanged.
    m[3].control = std::string(1, '\0') + control_lines("2:5020/1 00000001");
    TestBase base = build_base(m, 11);
    // Starts from a full copy and clears just the link fields, so the comparison fails on any
    // other byte the program touches.
    std::vector<uint8_t> expected = base.sqd;
    for (uint32_t off : base.frame_offsets)
        clear_links(&expected, off);

    TempDir t;
    write_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-r", "echo"});
    EXPECT_EQ(r.out, echo_line("OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
    EXPECT_EQ(read_file_bytes(t / "echo.sqi"), base.sqi);
    // A second pass finds nothing left to clear and leaves the bytes alone.
    r = quentor(t, {"-r", "echo"});
    EXPECT_EQ(r.out, echo_line("OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
}

TEST(AreaPassE2E, LinkWritesBothHeaders) {
    TestBase base = thread_base();
    std::vector<uint8_t> expected = base.sqd;
    // Links hold message numbers, not positions: 10 and 11 here, not 0 and 1. Each link is written
    // twice, as the parent in the reply and as a slot in the original.
    set_u32(&expected, reply_to_at(base.frame_offsets[1]), 10);
    set_u32(&expected, slot_at(base.frame_offsets[0], 0), 11);
    TempDir t;
    write_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-l", "echo"});
    // One reply linked among three messages. The count is of new links only, which is why the
    // second run below reports 0.
    EXPECT_EQ(r.out, echo_line("1/3 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
    EXPECT_EQ(read_file_bytes(t / "echo.sqi"), base.sqi);
    // Linked replies are not looked at again: nothing more to link or write.
    r = quentor(t, {"-l", "echo"});
    EXPECT_EQ(r.out, echo_line("0/3 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
}

// Old links are wrong on purpose. Message 102 names 777 as its parent; without the reset it would
// count as linked and be passed over. Message 103 names 5 but has no REPLY line, so it must end
// with no parent.
TEST(AreaPassE2E, ResetAndLinkRebuildTheLinks) {
    std::vector<TestMessage> m(4);
    m[0].number = 101;
    m[0].control = control_lines("2:5020/1042.7 4f903477");
    m[0].replies[0] = 555;
    m[0].replies[3] = 9;
    m[1].number = 102;
    m[1].control = control_lines("2:463/68 3a5debd0", "2:5020/1042.7 4f903477");
    m[1].reply_to = 777;
    m[2].number = 103;
    m[2].reply_to = 5;
    m[3].number = 104;
    m[3].control = control_lines("2:5030/830.57 5a5a0001", "2:463/68 3a5debd0");
    TestBase base = build_base(m, 5);
    const std::vector<uint32_t>& f = base.frame_offsets;
    std::vector<uint8_t> expected = base.sqd;
    // Clearing before the new links are set also empties what no new link covers, such as slot 3
    // of message 101, which held 9.
    for (uint32_t off : f)
        clear_links(&expected, off);
    // The result is the chain 101, 102, 104: message 102 is both a reply and an original, so both
    // kinds of field are set in its frame.
    set_u32(&expected, slot_at(f[0], 0), 102);
    set_u32(&expected, reply_to_at(f[1]), 101);
    set_u32(&expected, slot_at(f[1], 0), 104);
    set_u32(&expected, reply_to_at(f[3]), 102);

    TempDir t;
    write_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-lr", "echo"});
    EXPECT_EQ(r.out, echo_line("2/4 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
}

// Index entries with frame_offset 0 are unused slots: byte 0 of the data file
// is the base header, never a frame. The base header here is made so that,
// read as a frame, it would be a message from 2:5020/999 without a MSGID,
// which the REPLY of message B would match.
TEST(AreaPassE2E, UnusedIndexEntriesAreNoMessages) {
    std::vector<TestMessage> m(3);
    m[0].number = 1;
    m[0].control = control_lines("2:5020/1 11111111");
    m[1].number = 2;
    // A REPLY with an address only and no serial number, in a message without a MSGID. No real
    // message fits it, so it has to stay unlinked.
    m[1].control = control_lines("", "2:5020/999");
    m[2].number = 3;
    m[2].control = control_lines("", "2:5020/1 11111111");
    TestBase base = build_base(m, 9);
    // Positions here count from byte 0 of the file, so these are fields of the base header read as
    // if it were a frame. A control length of 0 makes it a message without control lines.
    set_u32(&base.sqd, FRAME_CONTROL_LENGTH, 0);
    // Zone, net, node and point as 16-bit values: 2:5020/999 with point 0.
    uint8_t* fake_origin = base.sqd.data() + FRAME_HEADER_SIZE + HEADER_ORIGIN;
    store_u16(fake_origin, 2);
    store_u16(fake_origin + 2, 5020);
    store_u16(fake_origin + 4, 999);
    store_u16(fake_origin + 6, 0);
    const std::vector<uint32_t>& f = base.frame_offsets;
    // The index is built anew around the same frames, with unused entries at the start, in the
    // middle and at the end. The last has number 0 and the others 0xFFFFFFFF, since it is the
    // offset alone that marks an entry as unused.
    base.sqi.clear();
    add_index_entry(&base, 0, 0xFFFFFFFFu);
    add_index_entry(&base, f[0], 1);
    add_index_entry(&base, 0, 0xFFFFFFFFu);
    add_index_entry(&base, f[1], 2);
    add_index_entry(&base, f[2], 3);
    add_index_entry(&base, 0, 0);

    std::vector<uint8_t> linked = base.sqd;
    // Only message 3 finds its original. If the base header counted as a message, message 2 would
    // be linked too.
    set_u32(&linked, slot_at(f[0], 0), 3);
    set_u32(&linked, reply_to_at(f[2]), 1);
    std::vector<uint8_t> reset = base.sqd;
    for (uint32_t off : f)
        clear_links(&reset, off);

    // The total in "1/3" also shows that the three unused entries of the six are not counted.
    static const struct {
        const char* flags;
        const char* status;
        bool linked;
    } cases[] = {{"-l", "1/3 OK", true}, {"-r", "OK", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TempDir t;
        write_base(t / "echo", base);
        ProcessResult r = quentor(t, {c.flags, "echo"});
        EXPECT_EQ(r.out, echo_line(c.status));
        // For -r the bytes at the start of the file matter as well: clearing links in a frame at
        // offset 0 would damage the base header.
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), c.linked ? linked : reset);
    }
}

// Control information longer than the 10,243 bytes of a fixed buffer is read
// whole: MSGID and REPLY lines far behind that still count.
TEST(AreaPassE2E, LongControlInformationIsReadWhole) {
    // The filler alone is longer than 10,243 bytes, so whatever stands behind it lies outside such
    // a buffer.
    const std::string pad = "\x01X-PAD: " + std::string(12000, 'p');
    std::vector<TestMessage> m(3);
    m[0].number = 1;
    m[0].control = "\x01MSGID: 2:5020/1042.7 4f903477" + pad + "\x01PID: x";
    m[1].number = 2;
    // Both lines stand behind the filler. If they were missed, message 2 would not find message 1,
    // and message 3 would not find message 2, so the count would be 0 instead of 2.
    m[1].control = pad + "\x01MSGID: 2:463/68 3a5debd0\x01REPLY: 2:5020/1042.7 4f903477";
    m[2].number = 3;
    m[2].control = control_lines("", "2:463/68 3a5debd0");
    TestBase base = build_base(m, 21);
    const std::vector<uint32_t>& f = base.frame_offsets;
    std::vector<uint8_t> expected = base.sqd;
    set_u32(&expected, slot_at(f[0], 0), 2);
    set_u32(&expected, reply_to_at(f[1]), 1);
    set_u32(&expected, slot_at(f[1], 0), 3);
    set_u32(&expected, reply_to_at(f[2]), 2);
    TempDir t;
    write_base(t / "echo", base);
    ProcessResult r = quentor(t, {"-l", "echo"});
    EXPECT_EQ(r.out, echo_line("2/3 OK"));
    EXPECT_EQ(read_file_bytes(t / "echo.sqd"), expected);
}

// ---- area files found without regard to letter case -------------------------------

TEST(AreaPassE2E, AreaFilesOfAnotherLetterCase) {
    // These cases put names into one directory that differ in letter case only, so they need a
    // file system that keeps such names apart.
    TestBase base = thread_base();
    std::vector<uint8_t> reset = base.sqd;
    for (uint32_t off : base.frame_offsets)
        clear_links(&reset, off);
    // Its 13 bytes are no whole number of entries. If this index were opened, the status would be
    // the one for a wrong index size.
    const std::vector<uint8_t> bad_index(13, 0x41);
    {
        SCOPED_TRACE("ECHO.SQD and ECHO.SQI");
        TempDir t;
        write_file_bytes(t / "ECHO.SQI", base.sqi);
        write_file_bytes(t / "ECHO.SQD", base.sqd);
        ProcessResult r = quentor(t, {"-r", "echo"});
        // The area is shown under the name found on disk, not as the mask was typed.
        EXPECT_EQ(r.out, "Processing mask echo...\n    0001: ECHO: OK\n");
        EXPECT_EQ(read_file_bytes(t / "ECHO.SQD"), reset);
    }
    {
        SCOPED_TRACE("the exact name wins");
        TempDir t;
        // The data file gives the area name ECHO, so ECHO.sqi is the exact name and must be taken
        // although ECHO.SQI is there too.
        write_file_bytes(t / "ECHO.sqi", base.sqi);
        write_file_bytes(t / "ECHO.SQI", bad_index);
        write_file_bytes(t / "ECHO.SQD", base.sqd);
        ProcessResult r = quentor(t, {"-r", "echo"});
        EXPECT_EQ(r.out, "Processing mask echo...\n    0001: ECHO: OK\n");
        EXPECT_EQ(read_file_bytes(t / "ECHO.SQD"), reset);
    }
    {
        SCOPED_TRACE("two index files of other case");
        TempDir t;
        // Neither name is exactly ECHO.sqi and both fit it without regard to case. Both files are
        // good, so it is the choice between them that is refused.
        write_file_bytes(t / "ECHO.SQI", base.sqi);
        write_file_bytes(t / "echo.SQI", base.sqi);
        write_file_bytes(t / "ECHO.SQD", base.sqd);
        ProcessResult r = quentor(t, {"-r", "echo"});
        EXPECT_EQ(r.out, "Processing mask echo...\n    0001: ECHO: ERROR: Can't open index file\n");
        EXPECT_EQ(read_file_bytes(t / "ECHO.SQD"), base.sqd);
    }
    {
        SCOPED_TRACE("two data files of other case");
        TempDir t;
        // Now each area has its exact index file, but ECHO.SQD and echo.SQD fit both areas equally
        // well. Each area therefore fails at its data file, and neither file is changed.
        write_file_bytes(t / "ECHO.sqi", base.sqi);
        write_file_bytes(t / "echo.sqi", base.sqi);
        write_file_bytes(t / "ECHO.SQD", base.sqd);
        write_file_bytes(t / "echo.SQD", base.sqd);
        ProcessResult r = quentor(t, {"-r", "echo"});
        EXPECT_EQ(r.out,
                  "Processing mask echo...\n    0001: ECHO: ERROR: Can't open data file\n"
                  "    0002: echo: ERROR: Can't open data file\n");
        EXPECT_EQ(read_file_bytes(t / "ECHO.SQD"), base.sqd);
        EXPECT_EQ(read_file_bytes(t / "echo.SQD"), base.sqd);
    }
}

// ---- the base lock ---------------------------------------------------------------

TEST(AreaPassE2E, BaseLockedByAnotherProcess) {
    // A length of 0 means up to the end of the file, however far it grows. Only locks that cover
    // byte 0 stop the program. A read lock there is enough, so the program must ask for a write
    // lock, as read locks can be shared.
    static const struct {
        const char* what;
        int command;
        short type;
        off_t start;
        off_t length;
        bool conflicts;
    } cases[] = {
        {"record write lock on byte 0", F_SETLK, F_WRLCK, 0, 1, true},
        {"record read lock on byte 0", F_SETLK, F_RDLCK, 0, 1, true},
        {"OFD write lock on the whole file", F_OFD_SETLK, F_WRLCK, 0, 0, true},
        {"OFD read lock on byte 0", F_OFD_SETLK, F_RDLCK, 0, 1, true},
        {"record write lock behind byte 0", F_SETLK, F_WRLCK, 1, 1000, false},
        {"OFD write lock behind byte 0", F_OFD_SETLK, F_WRLCK, 1, 0, false},
    };
    TestBase base = thread_base();
    std::vector<uint8_t> reset = base.sqd;
    for (uint32_t off : base.frame_offsets)
        clear_links(&reset, off);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_base(t / "echo", base);
        // A write lock needs a descriptor that is open for writing.
        int fd = open((t / "echo.sqd").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // Zeroed as a whole because the F_OFD commands demand that l_pid is 0.
        struct flock fl = {};
        fl.l_type = c.type;
        fl.l_whence = SEEK_SET;
        fl.l_start = c.start;
        fl.l_len = c.length;
        ASSERT_EQ(fcntl(fd, c.command, &fl), 0);
        ProcessResult r = quentor(t, {"-r", "echo"});
        // The lock has to last until the program has ended. Closing any descriptor of a file also
        // drops the process's record locks on it, so the test must not read echo.sqd before this
        // point.
        close(fd);
        EXPECT_EQ(r.out, echo_line(c.conflicts ? "ERROR: Can't open data file" : "OK"));
        EXPECT_EQ(read_file_bytes(t / "echo.sqd"), c.conflicts ? base.sqd : reset);
    }
}

}  // namespace

namespace {

// ---- memory limits ----------------------------------------------------------------

// Under a limit of the address space (ulimit -v) of any size a run either
// gets everything it needs before it writes or ends with "ERROR: Insufficient
// memory available" and writes nothing: never link counters followed by a
// failure, never a part of the links, never a crash. (The limits are swept
// in steps of 1 MiB from where the program first starts at all.) The area
// is mostly replies that find nothing, the case in which a linker without
// its index would need time that grows with the square of the area.
TEST(AreaPassE2E, TightMemoryLimitsEndEarlyOrNotAtAll) {
    // Large enough that the memory for the messages, not just for the program, decides whether a
    // run succeeds.
    const uint32_t n = 60000;
    std::vector<TestMessage> m(n);
    for (uint32_t i = 0; i < n; ++i) {
        char msgid[48], reply[48];
        // Every i gives its own address and serial number: 12345 becomes "2:5020/2345.2 20003039".
        // Parents from n upward use the same scheme, so they look real but match no MSGID.
        snprintf(msgid, sizeof msgid, "2:5020/%u.%u %08x", i % 5000, i / 5000, 0x20000000u + i);
        // Every tenth message answers the one before it; the rest answer
        // messages that are not in the area.
        uint32_t parent = i % 10 == 9 ? i - 1 : n + i;
        snprintf(reply, sizeof reply, "2:5020/%u.%u %08x", parent % 5000, parent / 5000,
                 0x20000000u + parent);
        m[i].number = i + 1;
        m[i].control = control_lines(msgid, reply);
        // The pass works on control lines, so empty bodies only keep the base small, which is
        // written again for each limit.
        m[i].body.clear();
    }
    const TestBase base = build_base(m, 5);
    TempDir t;
    write_base(t / "echo", base);
    ProcessResult clean = quentor(t, {"-lr", "echo"});
    // The replies with i ending in 9 find their originals: 60000 / 10 = 6000. This run without a
    // limit also supplies the output and the bytes that later runs are compared with.
    ASSERT_EQ(clean.out, echo_line("6000/60000 OK"));
    const std::vector<uint8_t> linked = read_file_bytes(t / "echo.sqd");

    int started = 0, refused = 0, linked_runs = 0;
    // Stops after three runs that linked, as the turning point from refusal to success has then
    // been passed.
    for (int mib = 4; mib <= 160 && linked_runs < 3; ++mib) {
        // An earlier run may have linked the base, so each run starts from the original bytes.
        write_base(t / "echo", base);
        // ulimit counts in KiB, hence the factor 1024. The argument after the script becomes $0 of
        // the shell, which spares quoting the path. exec puts the program in the shell's place, so
        // signal and exit code are its own.
        std::vector<std::string> argv = {
            "/bin/sh", "-c", "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$0\" -lr echo",
            quentor_binary()};
        ProcessResult r = run_program(argv, t.path);
        if (r.out.find("Processing mask") == std::string::npos)
            continue;  // too little even to start
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        ++started;
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 0);
        // The whole output must be this one status. A refusal after link counters would fall into
        // the other branch and fail there.
        if (r.out == echo_line("ERROR: Insufficient memory available")) {
            ++refused;
            EXPECT_EQ(read_file_bytes(t / "echo.sqd"), base.sqd);
        } else {
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(read_file_bytes(t / "echo.sqd"), linked);
            ++linked_runs;
        }
    }
    if (started == 0)
        GTEST_SKIP() << "quentor does not start under any address-space limit up to 160 MiB "
                        "(a sanitizer build reserves far more)";
    printf("[ figures  ] %d runs started under a limit, %d refused for memory, %d linked\n",
           started, refused, linked_runs);
    // Both outcomes must have been seen: a sweep in which every run linked, or none did, would say
    // nothing about the limits between them.
    EXPECT_GT(refused, 0);
    EXPECT_GT(linked_runs, 0);
}

}  // namespace
