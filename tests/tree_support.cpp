/*
 * Runs the built quentor-tree for the tests, builds Squish bases in memory for it to read, and
 * picks counts out of its reports and quentor's. A base starts as the messages that message()
 * makes; tree_base() lays them out, then signs and patches the raw bytes through the recorded
 * frame offsets. Tests can patch the result again before writing it to disk.
 */
#include "tree_support.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

std::string tree_binary() {
    std::string quentor = quentor_binary();
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, leaving the bare name.
    return quentor.substr(0, quentor.rfind('/') + 1) + "quentor-tree";
}

ProcessResult run_tree(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{tree_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_program(argv, cwd);
    EXPECT_EQ(r.signal, 0) << r.err;
    return r;
}

ProcessResult run_tree_limited(const std::vector<std::string>& args, const std::string& cwd,
                               long address_space_kib) {
    // The argument after the script becomes $0, so the binary goes there and "$@" holds only its
    // own arguments. With exec it replaces the shell, so a signal that ends it is seen directly.
    std::vector<std::string> argv{
        "sh", "-c", "ulimit -v " + std::to_string(address_space_kib) + " && exec \"$0\" \"$@\"",
        tree_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_program(argv, cwd);
    EXPECT_EQ(r.signal, 0) << r.err;
    return r;
}

bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void sign_frames(TestBase* base) {
    for (uint32_t offset : base->frame_offsets)
        store_u32(base->sqd.data() + offset, 0xAFAE4453u);
}

// The offset counts from the message header, just behind the frame header; nothing checks that the
// bytes stay inside it.
void put_header_bytes(TestBase* base, size_t i, size_t offset, const std::string& bytes) {
    memcpy(base->sqd.data() + base->frame_offsets[i] + FRAME_HEADER_SIZE + offset, bytes.data(),
           bytes.size());
}

void set_date(TestBase* base, size_t i, uint16_t date, uint16_t time) {
    uint8_t b[4];
    store_u16(b, date);
    store_u16(b + 2, time);
    // The length is explicit because date or time bytes may be zero.
    put_header_bytes(base, i, TREE_DATE_WRITTEN, std::string(reinterpret_cast<char*>(b), 4));
}

TestBase tree_base(const std::vector<TestMessage>& messages,
                   const std::vector<std::string>& subjects) {
    TestBase base = build_base(messages);
    sign_frames(&base);
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string subject = i < subjects.size() ? subjects[i] : "Topic";
        // The added NUL ends the subject before the junk behind it.
        put_header_bytes(&base, i, TREE_SUBJECT, subject + std::string(1, '\0'));
        set_date(&base, i, TREE_DOS_DATE, TREE_DOS_TIME);
    }
    return base;
}

TestMessage message(uint32_t number, const std::string& from, const std::string& to,
                    uint32_t reply_to, std::vector<uint32_t> replies) {
    TestMessage m;
    m.number = number;
    m.from = from;
    m.to = to;
    m.reply_to = reply_to;
    // A 0 keeps its place: {0, 2} puts 2 in the second slot.
    for (size_t k = 0; k < replies.size(); ++k)
        m.replies[k] = replies[k];
    return m;
}

bool has_line(const std::string& text, const std::string& line) {
    std::vector<std::string> lines = text_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

uint32_t linkable_count(const std::string& report) {
    for (const std::string& line : text_lines(report)) {
        size_t at = line.find(" can be linked by quentor -l.");
        if (at != std::string::npos)
            return static_cast<uint32_t>(std::stoul(line.substr(0, line.find(' '))));
    }
    return 0;
}

uint32_t quentor_linked_count(const std::string& out) {
    size_t at = out.find("    0001: ");
    // Unlike 0, this cannot pass for a run that linked nothing.
    if (at == std::string::npos)
        return ~0u;
    // Skips the ten characters of "    0001: " to find the colon after the name; from "1/11 OK"
    // stoul reads 1 and stops at the slash.
    size_t colon = out.find(": ", at + 10);
    return static_cast<uint32_t>(std::stoul(out.substr(colon + 2)));
}
