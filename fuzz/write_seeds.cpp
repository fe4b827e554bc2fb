// Writes seed inputs for the fuzz targets.
//
//   fuzz_write_seeds CORPUS_DIR            the seeds kept in fuzz/corpus
//   fuzz_write_seeds --fixture FIXTURE_DIR OUT_DIR
//                                          area-pass seeds cut from a real
//                                          Squish area (a few frames each),
//                                          written for one fuzz run only
//
// Seeds are small: the fuzzer grows them. The area-pass layout (option bits,
// fault, which call, index size, index, data file) is the one described in
// tests/support/fuzz_targets.h.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/jam_writer.h"
#include "support/msg_writer.h"
#include "support/squish_writer.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void save(const std::string& dir, const std::string& target, const std::string& name,
          const Bytes& bytes) {
    std::string folder = dir + "/" + target;
    mkdir(dir.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    write_file_bytes(folder + "/" + name, bytes);
}

void save_text(const std::string& dir, const std::string& target, const std::string& name,
               const std::string& text) {
    save(dir, target, name, Bytes(text.begin(), text.end()));
}

Bytes pass_input(uint8_t option_bits, uint8_t fault, uint8_t nth, const TestBase& base) {
    Bytes in = {option_bits, fault, nth, static_cast<uint8_t>(base.sqi.size()),
                static_cast<uint8_t>(base.sqi.size() >> 8)};
    in.insert(in.end(), base.sqi.begin(), base.sqi.end());
    in.insert(in.end(), base.sqd.begin(), base.sqd.end());
    return in;
}

// Fault byte: kind in bits 0-1 (1 EINTR, 2 short, 3 failure), call in bits
// 2-4 (0 open, 1 pread, 2 pwrite, 3 fstat, 4 fdatasync, 5 lock, 6 alloc,
// 7 map).
uint8_t fault(int kind, int call) {
    return static_cast<uint8_t>(kind | (call << 2));
}

void write_corpus(const std::string& dir) {
    static const char* const configs[] = {
        "ECHOAREA FIDO.TEST C:\\msg\\fidotest extra words\r\n",
        "AREADEF fido.local \"Local area\" 0 Squish -$ C:\\msg\\local\n"
        "AREADEF short a b c\n",
        "echoarea \"two words\"C:\\q\\x\n; comment ECHOAREA no no\n"
        "\tNETMAILAREA netmail \\msg\\net\rBADAREA bad bad\n\n"
        "DUPEAREA dupe dupes\x0b\nNETAREA\x0cx y\r\n",
        "ECHOAREAS x y\nECHOAREA:x y\nNETAREA\nECHOAREA \"\" path\nECHOAREA tag \"open path\n",
        "ECHOAREA a\"b c\"d\n\n\nEchoArea Mixed.Case ./Mixed\n",
    };
    for (size_t i = 0; i < sizeof configs / sizeof configs[0]; ++i)
        save_text(dir, "area_config", "config" + std::to_string(i), configs[i]);
    save_text(
        dir, "area_config", "long_tag",
        "ECHOAREA " + std::string(260, 't') + " p\nECHOAREA " + std::string(259, 't') + " p\n");

    // The files of real programs: a fidoconfig with its line layer and
    // defaults, a squish.cfg with flags, a GoldED+ area file.
    static const char* const programs[][2] = {
        {"fidoconfig",
         "# fidoconfig\nset base=[HOME]/msgbase\nset q=\"a b\"\nEchoAreaDefaults -b Squish -d \"x "
         "-pass\"\nAreaGroup RU ru.* su.?\nAreaGroupDefaults RU -b Jam\n"
         "EchoArea FIDO.TEST [base]/fidotest 2:5020/2 # comment\nEchoArea RU.X [base]/rux\n"
         "EchoArea PASS passthrough 2:5020/3\nEchoArea P2 [base]/p2 -pass -b Msg\n"
         "LocalArea LOC [base]/loc\nNetmailArea NETMAIL [base]/net -b Jam\n"
         "if [OS]==UNIX\nEchoArea U /m/u\nelseif [OS]=~W*\nEchoArea W c:\\w\nelse\nEchoArea "
         "E /m/e\nendif\nifdef FIDO\nifndef NOPE\nEchoArea F [FIDO]/f\nendif\nendif\n"
         "if not [module]!~\" \"\nEchoArea M /m/m\nendif\n"
         "EchoArea CONT \\\n  /m/cont -b Msg\ncommentChar ;\nEchoArea C /m/c # x ; y\n"
         "EchoArea BQ /m/`id`\nEchoArea ESC /m/[[][;][`]\nEchoAreaDefaults off\n"
         "BadArea BAD /m/bad\nset base=\nEchoArea L -b Squish\n"},
        {"squish",
         "; SQUISH.CFG\r\nAreasBBS areas.bbs\r\nNetArea NETMAIL C:\\Msg\\Net\r\n"
         "EchoArea SQ /m/sq -$m500 -p2:5020/1.1 2:5020/2\r\nEchoArea MSG /m/msg -f\r\n"
         "EchoArea PT /m/pt -0 2:5020/3\r\nLocalArea L /m/l -$n\"Local -0 area\" -$gA\r\n"
         "EchoArea X 2:5020/1 -$\r\nInclude more.cfg ; more\r\n"},
        {"golded",
         "USERNAME Sysop\nAREADEF NET \"Netmail\" N Net Squish /m/net . (Loc)\n"
         "AREADEF J \"Jam # [x]\" #12 Echo Jam /m/j . ()\nAREADEF O \"o\" A Echo Opus /m/o/ . "
         "()\nAREADEF H \"h\" 0 Echo Hudson 12 . ()\nAREADEF S \"-\" 0 Echo Sep\n"
         "INCLUDE \"goldarea.cfg\"\n"},
    };
    for (const auto& p : programs)
        save_text(dir, "area_config", p[0], p[1]);

    // The include layer: the same texts cut into three files at chosen lines.
    static const struct {
        uint8_t cuts[2];
        uint8_t fail_alloc;
        int program;
    } cuts[] = {
        {{0x42, 0x97}, 0, 0}, {{0x31, 0xC6}, 5, 0}, {{0x21, 0x53}, 3, 1},
        {{0x12, 0x34}, 9, 2}, {{0x00, 0x00}, 2, 0},
    };
    for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
        std::string in;
        in += static_cast<char>(cuts[i].cuts[0]);
        in += static_cast<char>(cuts[i].cuts[1]);
        in += static_cast<char>(cuts[i].fail_alloc);
        in += programs[cuts[i].program][1];
        save_text(dir, "config_files", "cut" + std::to_string(i), in);
    }

    static const struct {
        bool fold;
        const char* pattern;
        const char* text;
    } wildcards[] = {
        {true, "fido.*", "FIDO.GENERAL"},
        {false, "fido.*", "FIDO.GENERAL"},
        {true, "*.*", "netmail"},
        {true, "a*c", "abcd"},
        {true, "*a*b", "xaxb"},
        {true, "**a", "ba"},
        {true, "a?c", "ac"},
        {true, "\\*", "*"},
        {true, "a\\", "ab"},
        {true, "[^abc]", "b"},
        {true, "[!abc]", "!"},
        {true, "[A-z]", "_"},
        {false, "[A-z]", "_"},
        {true, "[]-a]", "_"},
        {true, "[a-c-e]", "d"},
        {true, "[\\]", "\\"},
        {true, "[a-", "x"},
        {true, "*[0-9]", "area7"},
        {true, "[^]]", "]"},
        {true, "[z-a]", "m"},
    };
    for (size_t i = 0; i < sizeof wildcards / sizeof wildcards[0]; ++i) {
        std::string in(1, wildcards[i].fold ? '\1' : '\0');
        in += wildcards[i].pattern;
        in += '\0';
        in += wildcards[i].text;
        save_text(dir, "wildcard", "case" + std::to_string(i), in);
    }

    static const char* const controls[] = {
        "\x01MSGID: 2:5020/1042.7 4f903477\x01REPLY: 2:5030/830.57@fidonet 3a5debd0\x01PID: x",
        "\x01MSGID: <1187448185@ddt.demos.su> 3a5debd0\x01REPLY: 1:23/45.6 1a2b3c4d5",
        "\x01MSGID:1:65537/1 1\x01REPLY: \r\n :23/45 abc   \x01",
        "\x01REPLY: some.host 3f2a\x01MSGID: some.host 00003f2a",
        "\x01MSGID: 1:2/3.4.5 abc\x01REPLY: 1:2/3\tab",
        "\x01MSGID: 1:23/45.6abc\x01REPLY: 123 abc",
    };
    for (size_t i = 0; i < sizeof controls / sizeof controls[0]; ++i)
        save_text(dir, "reply_id", "control" + std::to_string(i), controls[i]);
    save_text(dir, "reply_id", "long_value",
              "\x01MSGID: 2:5020/1 " + std::string(70, 'x') + " 12345678\x01REPLY: 2:5020/1 " +
                  std::string(70, 'x') + " 12345678");

    static const char* const logs[] = {"a\r\n\r\nb", "\na", "x\ry\n\n", "@other\n  spaced  \n", ""};
    for (size_t i = 0; i < sizeof logs / sizeof logs[0]; ++i)
        save_text(dir, "import_log", "log" + std::to_string(i), logs[i]);

    // Area passes: a small thread, run with every option set and some faults.
    std::vector<TestMessage> m(4);
    m[0].number = 1;
    m[0].from = "Ivan Petrov";
    m[0].control = control_lines("2:5020/1042.7 4f903477");
    m[1].number = 2;
    m[1].to = "All";
    m[1].control = control_lines("2:463/68 3a5debd0", "2:5020/1042.7 4f903477");
    m[2].number = 3;
    m[2].to = "UUCP";
    m[2].reply_to = 9;
    m[2].control = control_lines("2:5030/830.57 0badf00d", "2:463/68 3a5debd0");
    m[3].number = 4;
    m[3].control = control_lines("", "2:5030/830.57 0badf00d");
    for (int k = 0; k < 9; ++k)
        m[3].replies[k] = 100u + static_cast<uint32_t>(k);
    TestBase thread = build_base(m, 3);
    save(dir, "area_pass", "thread_link", pass_input(2, 0, 0, thread));
    save(dir, "area_pass", "thread_reset", pass_input(1, 0, 0, thread));
    save(dir, "area_pass", "thread_all", pass_input(7, 0, 0, thread));
    save(dir, "area_pass", "thread_short_pread", pass_input(3, fault(2, 1), 2, thread));
    save(dir, "area_pass", "thread_fail_map", pass_input(3, fault(3, 7), 1, thread));
    save(dir, "area_pass", "thread_fail_index_map", pass_input(7, fault(3, 7), 2, thread));
    save(dir, "area_pass", "thread_fail_alloc", pass_input(2, fault(3, 6), 3, thread));
    save(dir, "area_pass", "thread_fail_sync", pass_input(3, fault(3, 4), 1, thread));
    save(dir, "area_pass", "thread_fail_index_sync", pass_input(7, fault(3, 4), 2, thread));
    // The last frame cut short: loading fails after three messages were
    // marked for writing under -r.
    TestBase cut = thread;
    cut.sqd.resize(thread.frame_offsets[3] + 100);
    save(dir, "area_pass", "cut_reset", pass_input(1, 0, 0, cut));

    // A damaged layout: an unused slot, two entries on one frame and one
    // inside another frame's header.
    TestBase damaged = thread;
    damaged.sqi.clear();
    add_index_entry(&damaged, 0, 0xFFFFFFFFu);
    add_index_entry(&damaged, thread.frame_offsets[0], 1);
    add_index_entry(&damaged, thread.frame_offsets[1], 2);
    add_index_entry(&damaged, thread.frame_offsets[1], 5);
    add_index_entry(&damaged, thread.frame_offsets[2], 3);
    add_index_entry(&damaged, thread.frame_offsets[2] + 40, 6);
    // The frame header inside message 2's header claims 2 bytes of control
    // information, so that message loads too.
    store_u32(damaged.sqd.data() + thread.frame_offsets[2] + 40 + FRAME_CONTROL_LENGTH, 2);
    // ... and a frame signature where that entry points, so it is a frame.
    store_u32(damaged.sqd.data() + thread.frame_offsets[2] + 40, FRAME_SIGNATURE);
    save(dir, "area_pass", "overlapping_frames", pass_input(3, 0, 0, damaged));
    save(dir, "area_pass", "overlapping_frames_reset", pass_input(1, 0, 0, damaged));
    save(dir, "area_pass", "overlapping_frames_all", pass_input(7, 0, 0, damaged));

    // Stale entries: inside the base header, and on frames' control
    // information and headers, where no frame signature stands.
    TestBase stale = thread;
    add_index_entry(&stale, 1, 7);
    add_index_entry(&stale, 40, 8);
    add_index_entry(&stale, thread.frame_offsets[1] + 56, 9);
    add_index_entry(&stale, thread.frame_offsets[2] + FRAME_READ_SIZE + 3, 10);
    save(dir, "area_pass", "stale_entries_reset", pass_input(1, 0, 0, stale));
    save(dir, "area_pass", "stale_entries_all", pass_input(7, 0, 0, stale));

    // Long control information that needs a second read.
    std::vector<TestMessage> big(2);
    big[0].number = 1;
    big[0].control = "\x01X: " + std::string(1500, 'p') + "\x01MSGID: 1:2/3 abcd";
    big[1].number = 2;
    big[1].control = control_lines("", "1:2/3 abcd");
    save(dir, "area_pass", "long_control", pass_input(2, fault(2, 1), 2, build_base(big, 5)));

    // JAM passes: a thread numbered from 300 with deleted messages, a
    // relocated header and chains that loop and leave the area.
    std::vector<JamTestMessage> jm(6);
    jm[0].msgid = "2:5020/1042.7 4f903477";
    jm[0].reply_first = 303;
    jm[1].extra = {{JAM_SUBFIELD_FTSKLUDGE, "MSGID: 2:463/68 3a5debd0"}};
    jm[1].reply = "2:5020/1042.7 4f903477";
    jm[1].relocated = true;
    jm[2].msgid = "2:5030/830.57 0badf00d";
    jm[2].reply = "2:463/68 3a5debd0";
    jm[2].deletion = JAM_SOFT_DELETED;
    jm[3].reply = "2:5020/1042.7 4f903477";
    jm[3].reply_next = 303;  // loops onto itself
    jm[4].msgid = "2:5020/1042.7 4f903477";
    jm[4].deletion = JAM_KILLED;
    jm[5].reply = "2:463/68 3a5debd0";
    jm[5].reply_next = 9999;
    JamTestBase jam = build_jam_base(jm, 300, 3);
    auto jam_input = [](uint8_t option_bits, uint8_t fault_byte, uint8_t nth,
                        const JamTestBase& b) {
        Bytes in = {option_bits, fault_byte, nth, static_cast<uint8_t>(b.jdx.size()),
                    static_cast<uint8_t>(b.jdx.size() >> 8)};
        in.insert(in.end(), b.jdx.begin(), b.jdx.end());
        in.insert(in.end(), b.jhr.begin(), b.jhr.end());
        return in;
    };
    save(dir, "jam_area_pass", "thread_link", jam_input(2, 0, 0, jam));
    save(dir, "jam_area_pass", "thread_reset_link", jam_input(3, 0, 0, jam));
    save(dir, "jam_area_pass", "thread_all", jam_input(7, 0, 0, jam));
    save(dir, "jam_area_pass", "thread_fail_pwrite", jam_input(3, fault(3, 2), 3, jam));
    save(dir, "jam_area_pass", "thread_short_pwrite", jam_input(2, fault(2, 2), 2, jam));
    save(dir, "jam_area_pass", "thread_fail_sync", jam_input(2, fault(3, 4), 1, jam));
    save(dir, "jam_area_pass", "thread_fail_alloc", jam_input(2, fault(3, 6), 4, jam));
    save(dir, "jam_area_pass", "thread_eintr_pread", jam_input(2, fault(1, 1), 2, jam));

    // *.MSG passes: a thread as the Squish API writes it (the high-water
    // message in 1.msg, no zero byte behind the texts), a GoldED+ message
    // with a zero byte and a name in capitals, files that are no messages.
    auto msg_file = [](uint8_t name, const Bytes& bytes) {
        Bytes f = {name, static_cast<uint8_t>(bytes.size()),
                   static_cast<uint8_t>(bytes.size() >> 8)};
        f.insert(f.end(), bytes.begin(), bytes.end());
        return f;
    };
    std::vector<TestMsg> msgs(6);
    msgs[0].number = 1;
    msgs[0].from = "-=|smapi internal|=-";
    msgs[0].reply = 4;
    msgs[0].text = "NOECHO\r\rPlease ignore";
    msgs[1].number = 2;
    msgs[1].from = "Al";
    msgs[1].text = msg_text("2:5020/1 0000abcd");
    msgs[2].number = 3;
    msgs[2].to = "uucp";
    msgs[2].text = msg_text("2:5020/2 00001234", "2:5020/1 0000abcd");
    msgs[3].number = 4;
    msgs[3].text =
        "\x01INTL 2:5020/1 1:5020/9\r\x01"
        "FMPT 3\r" +
        msg_text("", "2:5020/2 00001234");
    msgs[3].up = 9;
    msgs[4].number = 6;
    msgs[4].text = msg_text("2:5020/6 6", "2:5020/1 abcd");
    msgs[4].trailing_zero = true;
    msgs[5].number = 2;  // 2.MSG beside 2.msg: neither is a message
    msgs[5].text = msg_text("2:5020/3 3");
    const uint8_t names[] = {0, 1, 2, 3, 5, 12};
    Bytes files;
    for (size_t i = 0; i < msgs.size(); ++i) {
        Bytes f = msg_file(names[i], build_msg(msgs[i]));
        files.insert(files.end(), f.begin(), f.end());
    }
    for (const Bytes& f : {msg_file(4, Bytes(100, 'x')), msg_file(15, build_msg(msgs[2])),
                           msg_file(16, Bytes(3, 'l'))})
        files.insert(files.end(), f.begin(), f.end());
    auto msg_input = [&files](uint8_t option_bits, int call, uint8_t nth) {
        Bytes in = {option_bits, static_cast<uint8_t>((call + 1) << 1), nth};
        in.insert(in.end(), files.begin(), files.end());
        return in;
    };
    // Calls: 0 open, 1 pread, 2 pwrite, 3 fstat, 4 the flush, 5 the
    // listing, 6 alloc.
    save(dir, "msg_area_pass", "thread_link", msg_input(2, -1, 0));
    save(dir, "msg_area_pass", "thread_reset", msg_input(1, -1, 0));
    save(dir, "msg_area_pass", "thread_all", msg_input(7, -1, 0));
    save(dir, "msg_area_pass", "thread_fail_pwrite", msg_input(2, 2, 2));
    save(dir, "msg_area_pass", "thread_fail_open", msg_input(3, 0, 7));
    save(dir, "msg_area_pass", "thread_fail_flush", msg_input(2, 4, 0));
    save(dir, "msg_area_pass", "thread_fail_listing", msg_input(2, 5, 3));
    save(dir, "msg_area_pass", "thread_fail_alloc", msg_input(2, 6, 5));
}

// Frames cut from a real area: the base header, then each chosen frame with
// its control information and a little of its text, the index rebuilt to
// point at them.
bool write_fixture_seeds(const std::string& fixture, const std::string& dir) {
    std::string base = fixture + "/real/ru.linux.chainik";
    struct stat st;
    if (stat((base + ".sqi").c_str(), &st) != 0)
        return false;
    Bytes sqi = read_file_bytes(base + ".sqi");
    Bytes sqd = read_file_bytes(base + ".sqd");
    size_t entries = sqi.size() / INDEX_ENTRY_SIZE;
    static const size_t starts[] = {0, 6, 500, 1000, 1500};
    int written = 0;
    for (size_t start : starts) {
        if (start + 6 > entries)
            continue;
        TestBase cut;
        cut.sqd.assign(sqd.begin(), sqd.begin() + 256);
        for (size_t e = start; e < start + 6; ++e) {
            uint32_t off = load_u32(sqi.data() + e * INDEX_ENTRY_SIZE);
            uint32_t number = load_u32(sqi.data() + e * INDEX_ENTRY_SIZE + 4);
            if (uint64_t{off} + FRAME_READ_SIZE > sqd.size())
                continue;
            uint64_t end = uint64_t{off} + FRAME_READ_SIZE +
                           load_u32(sqd.data() + off + FRAME_CONTROL_LENGTH) + 16;
            if (end > sqd.size())
                end = sqd.size();
            add_index_entry(&cut, static_cast<uint32_t>(cut.sqd.size()), number);
            cut.sqd.insert(cut.sqd.end(), sqd.begin() + off, sqd.begin() + static_cast<long>(end));
        }
        std::string name = "fixture_" + std::to_string(start);
        save(dir, "area_pass", name + "_link", pass_input(2, 0, 0, cut));
        save(dir, "area_pass", name + "_reset_link", pass_input(7, 0, 0, cut));
        written += 2;
    }
    printf("%d area-pass seeds from %s\n", written, base.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--fixture") == 0) {
        if (!write_fixture_seeds(argv[2], argv[3]))
            printf("no fixture at %s\n", argv[2]);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR | --fixture FIXTURE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    write_corpus(argv[1]);
    return 0;
}
