// Test library: writes *.MSG message files byte by byte and reads their link
// fields back. The bytes the program must not care about (subject, date,
// the zone/point words, attributes) are filled with non-zero junk, so that a
// stray write shows.
#ifndef QUENTOR_TESTS_SUPPORT_MSG_WRITER_H
#define QUENTOR_TESTS_SUPPORT_MSG_WRITER_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct TestMsg {
    uint32_t number = 0;
    std::string file_name;  // "<number>.msg" when empty
    std::string from = "Sender";
    std::string to = "All";
    uint16_t orig_net = 5020;
    uint16_t orig_node = 1;
    uint16_t reply = 0;
    uint16_t up = 0;
    std::string text;            // from byte 190 on, byte for byte
    bool trailing_zero = false;  // a zero byte after the text (as GoldED+ writes it)
};

// The text of a message: its MSGID and REPLY lines (an empty value leaves
// its line out), as the Squish API writes them, then a line of text.
std::string msg_text(const std::string& msgid, const std::string& reply = "");

// Message `number` with that text and the link fields reply and up.
TestMsg test_msg(uint32_t number, const std::string& msgid, const std::string& reply = "",
                 uint16_t reply_field = 0, uint16_t up = 0);

// The bytes of one message file.
std::vector<uint8_t> build_msg(const TestMsg& m, uint32_t seed = 1);

// Writes every message into directory `dir` (made when missing).
void write_msg_area(const std::string& dir, const std::vector<TestMsg>& messages,
                    uint32_t seed = 1);

// The file name of a message: its own, or "<number>.msg".
std::string msg_file_name(const TestMsg& m);

// The reply and up fields of a message file.
uint16_t msg_reply_of(const std::string& path);
uint16_t msg_up_of(const std::string& path);

// Every regular file of a directory by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> read_dir_files(const std::string& dir);

#endif
