// Test library: writes Squish bases byte by byte and reads headers back.
// Every byte the program must not care about is filled with non-zero junk,
// so that a stray write or a misplaced read shows.
#ifndef QUENTOR_TESTS_SUPPORT_SQUISH_WRITER_H
#define QUENTOR_TESTS_SUPPORT_SQUISH_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "squish/squish_records.h"

struct TestMessage {
    uint32_t number = 0;
    std::string from = "Sender";
    std::string to = "All";
    NetAddress origin = {2, 5020, 1, 0};
    uint32_t reply_to = 0;
    uint32_t replies[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::string control;            // the control information, byte for byte
    std::string body = "Hello.\r";  // what follows the control information
    // When set, the frame header claims this control_length instead of the
    // real one.
    bool fake_control_length = false;
    uint32_t control_length = 0;
};

// Control information with the given MSGID and REPLY values; an empty value
// leaves its line out.
std::string control_lines(const std::string& msgid, const std::string& reply = "");

struct TestBase {
    std::vector<uint8_t> sqi;
    std::vector<uint8_t> sqd;
    std::vector<uint32_t> frame_offsets;  // of each message, in index order
};

// Lays out a base: a 256-byte base header, then one frame per message in the
// given order, each beginning with the frame signature, and an index in the
// same order. `seed` varies the junk.
TestBase build_base(const std::vector<TestMessage>& messages, uint32_t seed = 1);

// Appends an index entry (offset, number) with junk in its last four bytes.
void add_index_entry(TestBase* base, uint32_t frame_offset, uint32_t number);

// Writes base.sqi and base.sqd for the path prefix `base_name`.
void write_base(const std::string& base_name, const TestBase& base);

// Stores `v` little-endian at `bytes[at]`, as the fields of both files are
// laid out.
void set_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t v);

std::vector<uint8_t> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
void write_text_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

// A message header as read back from data file bytes.
struct HeaderView {
    uint8_t bytes[MESSAGE_HEADER_SIZE];
    uint32_t reply_to() const { return load_u32(bytes + HEADER_REPLY_TO); }
    uint32_t reply(int slot) const { return load_u32(bytes + HEADER_REPLIES + 4 * slot); }
    std::string from_name() const;
    std::string to_name() const;
};

HeaderView header_at(const std::vector<uint8_t>& sqd, uint32_t frame_offset);

// The header of message i (index order) of a base on disk.
HeaderView read_header(const std::string& base_name, size_t i);

#endif
