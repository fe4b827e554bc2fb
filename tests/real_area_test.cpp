// Linking a real echomail area: the area in the shared fixtures folder is
// copied into a temporary directory and run through the built program. The
// written headers are checked against a plain model of the linking rules
// (parse every MSGID and REPLY, scan outward from each reply) and against
// what must hold on any base: links are mutual, nothing but the link fields
// (and under -a the addressee) changes, and -r clears every link again.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link/reply_id.h"
#include "platform/text.h"
#include "squish/squish_records.h"
#include "support/reply_match.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

const char AREA[] = "ru.linux.chainik";

struct Message {
    uint32_t frame_offset;
    uint32_t number;
    uint8_t header[MESSAGE_HEADER_SIZE];
    ReplyId msgid;
    ReplyId reply;
    // What linking must make of it.
    uint32_t reply_to;
    uint32_t replies[REPLY_SLOTS];
    int readdress_from;  // -1: to_name stays
};

bool name_is(const uint8_t* field, const char* name) {
    char text[HEADER_NAME_SIZE + 1];
    memcpy(text, field, HEADER_NAME_SIZE);
    text[HEADER_NAME_SIZE] = '\0';
    return text_equal_nocase(text, name);
}

// The hash that Squish index entries carry for the addressee, written
// straight from its definition: each byte up to the zero (at most 36),
// folded with tolower, h = (h << 4) + c; g = h & 0xF0000000; if g:
// h |= g >> 24, h |= g; the result h & 0x7FFFFFFF.
uint32_t reference_hash(const uint8_t* name) {
    uint32_t h = 0;
    for (size_t i = 0; i < HEADER_NAME_SIZE && name[i]; ++i) {
        h = (h << 4) + static_cast<uint32_t>(fold_ascii(name[i]));
        uint32_t g = h & 0xF0000000u;
        if (g) {
            h |= g >> 24;
            h |= g;
        }
    }
    return h & 0x7FFFFFFFu;
}

ReplyId parse_first(const std::string& control, const char* keyword) {
    ReplyId id;
    memset(&id, 0, sizeof id);
    size_t at = control.find(keyword);
    if (at != std::string::npos)
        parse_reply_id(keyword, control.c_str() + at, &id);
    return id;
}

// Reads the base and works out the expected links.
std::vector<Message> model_area(const std::vector<uint8_t>& sqi, const std::vector<uint8_t>& sqd,
                                bool reset, bool fix_all, uint32_t* linked, uint32_t* fixed) {
    std::vector<Message> m(sqi.size() / INDEX_ENTRY_SIZE);
    for (size_t i = 0; i < m.size(); ++i) {
        IndexEntry e = load_index_entry(sqi.data() + i * INDEX_ENTRY_SIZE);
        Message& msg = m[i];
        msg.frame_offset = e.frame_offset;
        msg.number = e.message_number;
        memcpy(msg.header, sqd.data() + e.frame_offset + FRAME_HEADER_SIZE, MESSAGE_HEADER_SIZE);
        uint32_t control_length = load_u32(sqd.data() + e.frame_offset + FRAME_CONTROL_LENGTH);
        const char* start =
            reinterpret_cast<const char*>(sqd.data() + e.frame_offset + FRAME_READ_SIZE);
        std::string control(start, strnlen(start, control_length));
        msg.msgid = parse_first(control, MSGID_KEYWORD);
        if (msg.msgid.address.net == 0)
            msg.msgid.address = load_address(msg.header + HEADER_ORIGIN);
        msg.reply = parse_first(control, REPLY_KEYWORD);
        msg.reply_to = reset ? 0 : load_u32(msg.header + HEADER_REPLY_TO);
        for (int k = 0; k < REPLY_SLOTS; ++k)
            msg.replies[k] = reset ? 0 : load_u32(msg.header + HEADER_REPLIES + 4 * k);
        msg.readdress_from = -1;
    }
    auto free_slot = [&](size_t j) {
        for (int k = 0; k < REPLY_SLOTS; ++k)
            if (m[j].replies[k] == 0)
                return k;
        return -1;
    };
    *linked = *fixed = 0;
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].reply_to != 0 || m[i].reply.text[0] == '\0')
            continue;
        size_t found = m.size();
        bool backward = true;
        for (size_t j = i; j-- > 0 && found == m.size();)
            if (free_slot(j) >= 0 && reply_ids_match(m[j].msgid, m[i].reply))
                found = j;
        for (size_t j = i + 1; j < m.size() && found == m.size(); ++j) {
            if (free_slot(j) >= 0 && reply_ids_match(m[j].msgid, m[i].reply)) {
                found = j;
                backward = false;
            }
        }
        if (found == m.size())
            continue;
        m[i].reply_to = m[found].number;
        m[found].replies[free_slot(found)] = m[i].number;
        ++*linked;
        const uint8_t* to = m[i].header + HEADER_TO_NAME;
        if (fix_all && (name_is(to, "all") || (backward && name_is(to, "uucp")))) {
            m[i].readdress_from = static_cast<int>(found);
            ++*fixed;
        }
    }
    return m;
}

struct RealArea {
    std::string sqi_path = fixtures_dir() + "/real/" + AREA + ".sqi";
    std::string sqd_path = fixtures_dir() + "/real/" + AREA + ".sqd";
    bool present() const { return fs::exists(sqi_path) && fs::exists(sqd_path); }

    // Copies the area into `dir`, writable.
    void copy_to(const TempDir& dir) const {
        for (const std::string& from : {sqi_path, sqd_path}) {
            fs::path to = fs::path(dir.path) / fs::path(from).filename();
            fs::copy_file(from, to);
            fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
};

std::string area_line(const std::string& counters) {
    return std::string("Processing mask ") + AREA + "...\n    0001: " + AREA + ": " + counters +
           "OK\n";
}

// Every byte of every header outside the link fields (and, when allowed,
// the addressee) and every byte outside the headers is as it was.
void expect_only_links_changed(const std::vector<Message>& model,
                               const std::vector<uint8_t>& before,
                               const std::vector<uint8_t>& after, bool to_name_may_change) {
    ASSERT_EQ(before.size(), after.size());
    std::vector<bool> may_change(before.size(), false);
    for (const Message& msg : model) {
        size_t h = msg.frame_offset + FRAME_HEADER_SIZE;
        for (size_t b = HEADER_REPLY_TO; b < HEADER_REPLIES + 4 * REPLY_SLOTS; ++b)
            may_change[h + b] = true;
        if (to_name_may_change)
            for (size_t b = HEADER_TO_NAME; b < HEADER_TO_NAME + HEADER_NAME_SIZE; ++b)
                may_change[h + b] = true;
    }
    size_t differing = 0;
    for (size_t b = 0; b < before.size(); ++b)
        if (!may_change[b] && before[b] != after[b])
            ++differing;
    EXPECT_EQ(differing, 0u);
}

void expect_links_as_modelled(const std::vector<Message>& model, const std::vector<uint8_t>& sqd) {
    for (size_t i = 0; i < model.size(); ++i) {
        HeaderView h = header_at(sqd, model[i].frame_offset);
        ASSERT_EQ(h.reply_to(), model[i].reply_to) << "message " << i;
        for (int k = 0; k < REPLY_SLOTS; ++k)
            ASSERT_EQ(h.reply(k), model[i].replies[k]) << "message " << i << " slot " << k;
    }
}

// Every link the run made is mutual: a reply's new reply_to names a message
// that holds the reply's number in a slot, and every newly filled slot names
// a message whose reply_to points back. (Links from before the run are the
// base's own business.)
void expect_links_mutual(const std::vector<Message>& model, const std::vector<uint8_t>& sqd) {
    std::vector<HeaderView> h;
    for (const Message& msg : model)
        h.push_back(header_at(sqd, msg.frame_offset));
    auto holds = [&](size_t parent, uint32_t number) {
        for (int k = 0; k < REPLY_SLOTS; ++k)
            if (h[parent].reply(k) == number)
                return true;
        return false;
    };
    size_t links = 0;
    for (size_t i = 0; i < model.size(); ++i) {
        const uint8_t* before = model[i].header;
        if (h[i].reply_to() != load_u32(before + HEADER_REPLY_TO)) {
            bool mutual = false;
            for (size_t j = 0; j < model.size() && !mutual; ++j)
                mutual = model[j].number == h[i].reply_to() && holds(j, model[i].number);
            EXPECT_TRUE(mutual) << "message " << i;
            ++links;
        }
        for (int k = 0; k < REPLY_SLOTS; ++k) {
            uint32_t child = h[i].reply(k);
            if (child == load_u32(before + HEADER_REPLIES + 4 * k))
                continue;
            bool back = false;
            for (size_t j = 0; j < model.size() && !back; ++j)
                back = model[j].number == child && h[j].reply_to() == model[i].number;
            EXPECT_TRUE(back) << "message " << i << " slot " << k;
        }
    }
    EXPECT_GT(links, 0u);
}

TEST(RealArea, LinkThenReset) {
    RealArea area;
    if (!area.present())
        FAIL() << "no real area in " << fixtures_dir()
               << " (configure with -DQUENTOR_FIXTURES=<folder>)";
    TempDir dir;
    area.copy_to(dir);
    std::vector<uint8_t> sqi = read_file_bytes(area.sqi_path);
    std::vector<uint8_t> original = read_file_bytes(area.sqd_path);
    uint32_t linked = 0, fixed = 0;
    std::vector<Message> model = model_area(sqi, original, false, false, &linked, &fixed);

    ProcessResult run = run_quentor_binary({"-l", AREA}, dir.path);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              area_line(std::to_string(linked) + "/" + std::to_string(model.size()) + " "));
    std::vector<uint8_t> linked_sqd = read_file_bytes(dir / (std::string(AREA) + ".sqd"));
    expect_only_links_changed(model, original, linked_sqd, false);
    expect_links_as_modelled(model, linked_sqd);
    expect_links_mutual(model, linked_sqd);
    EXPECT_EQ(read_file_bytes(dir / (std::string(AREA) + ".sqi")), sqi);

    // A second -l finds every reply linked already.
    run = run_quentor_binary({"-l", AREA}, dir.path);
    EXPECT_EQ(run.out, area_line("0/" + std::to_string(model.size()) + " "));
    EXPECT_EQ(read_file_bytes(dir / (std::string(AREA) + ".sqd")), linked_sqd);

    run = run_quentor_binary({"-r", AREA}, dir.path);
    EXPECT_EQ(run.out, area_line(""));
    std::vector<uint8_t> reset = read_file_bytes(dir / (std::string(AREA) + ".sqd"));
    expect_only_links_changed(model, original, reset, false);
    for (const Message& msg : model) {
        HeaderView h = header_at(reset, msg.frame_offset);
        EXPECT_EQ(h.reply_to(), 0u);
        for (int k = 0; k < REPLY_SLOTS; ++k)
            EXPECT_EQ(h.reply(k), 0u);
    }
}

TEST(RealArea, LinkAndReaddress) {
    RealArea area;
    if (!area.present())
        FAIL() << "no real area in " << fixtures_dir()
               << " (configure with -DQUENTOR_FIXTURES=<folder>)";
    TempDir dir;
    area.copy_to(dir);
    std::vector<uint8_t> sqi = read_file_bytes(area.sqi_path);
    std::vector<uint8_t> original = read_file_bytes(area.sqd_path);
    uint32_t linked = 0, fixed = 0;
    std::vector<Message> model = model_area(sqi, original, true, true, &linked, &fixed);

    ProcessResult run = run_quentor_binary({"-lra", AREA}, dir.path);
    EXPECT_EQ(run.out, area_line(std::to_string(fixed) + "/" + std::to_string(linked) + "/" +
                                 std::to_string(model.size()) + " "));
    std::vector<uint8_t> sqd = read_file_bytes(dir / (std::string(AREA) + ".sqd"));
    expect_only_links_changed(model, original, sqd, true);
    expect_links_as_modelled(model, sqd);
    size_t readdressed = 0;
    for (const Message& msg : model) {
        const uint8_t* to = sqd.data() + msg.frame_offset + FRAME_HEADER_SIZE + HEADER_TO_NAME;
        uint8_t expected[HEADER_NAME_SIZE];
        memcpy(expected, msg.header + HEADER_TO_NAME, HEADER_NAME_SIZE);
        if (msg.readdress_from >= 0) {
            const uint8_t* from = model[msg.readdress_from].header + HEADER_FROM_NAME;
            size_t n = strnlen(reinterpret_cast<const char*>(from), HEADER_NAME_SIZE);
            memcpy(expected, from, n < HEADER_NAME_SIZE ? n + 1 : n);
            ++readdressed;
        }
        EXPECT_EQ(memcmp(to, expected, HEADER_NAME_SIZE), 0) << "message at " << msg.frame_offset;
    }
    EXPECT_GT(readdressed, 0u);

    // The index: its writers keep each entry's hash in step with the header's
    // addressee, and so does -a, for the replies it readdresses. Nothing else
    // of the index changes.
    std::vector<uint8_t> sqi_after = read_file_bytes(dir / (std::string(AREA) + ".sqi"));
    ASSERT_EQ(sqi_after.size(), sqi.size());
    size_t in_step_before = 0, rewritten = 0;
    for (size_t i = 0; i < model.size(); ++i) {
        const uint8_t* e = sqi.data() + i * INDEX_ENTRY_SIZE;
        const uint8_t* now = sqi_after.data() + i * INDEX_ENTRY_SIZE;
        EXPECT_EQ(memcmp(now, e, INDEX_HASH), 0) << "entry " << i;
        uint32_t received = load_u32(e + INDEX_HASH) & 0x80000000u;
        const uint8_t* to_before =
            original.data() + model[i].frame_offset + FRAME_HEADER_SIZE + HEADER_TO_NAME;
        const uint8_t* to_after =
            sqd.data() + model[i].frame_offset + FRAME_HEADER_SIZE + HEADER_TO_NAME;
        in_step_before += load_u32(e + INDEX_HASH) == (reference_hash(to_before) | received);
        EXPECT_EQ(load_u32(now + INDEX_HASH), reference_hash(to_after) | received) << "entry " << i;
        rewritten += memcmp(now + INDEX_HASH, e + INDEX_HASH, 4) != 0;
    }
    EXPECT_EQ(in_step_before, model.size()) << "the reference hash is not the writers' hash";
    EXPECT_GT(rewritten, 0u);
    EXPECT_LE(rewritten, readdressed);
    printf("[ figures  ] %zu replies readdressed, %zu index hashes rewritten\n", readdressed,
           rewritten);
}

}  // namespace
