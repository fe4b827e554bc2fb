/*
 * Turns TestMsg values into message file images, stores them in a directory and reads link fields
 * or whole directories back. build_msg lays the known fields over filler that depends on the seed
 * and the message number, and write_msg_area saves each image under the name msg_file_name gives.
 * Equal inputs give equal bytes, so snapshots from read_dir_files can be compared byte for byte.
 */
#include "support/msg_writer.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include "msg/msg_records.h"
#include "platform/byte_order.h"
#include "support/squish_writer.h"

std::string msg_text(const std::string& msgid, const std::string& reply) {
    std::string t;
    if (!msgid.empty())
        t += "\x01MSGID: " + msgid + "\r";
    if (!reply.empty())
        t += "\x01REPLY: " + reply + "\r";
    return t + "Hello.\r";
}

TestMsg test_msg(uint32_t number, const std::string& msgid, const std::string& reply,
                 uint16_t reply_field, uint16_t up) {
    TestMsg m;
    m.number = number;
    m.text = msg_text(msgid, reply);
    m.reply = reply_field;
    m.up = up;
    return m;
}

std::string msg_file_name(const TestMsg& m) {
    return m.file_name.empty() ? std::to_string(m.number) + ".msg" : m.file_name;
}

std::vector<uint8_t> build_msg(const TestMsg& m, uint32_t seed) {
    std::vector<uint8_t> b(MSG_HEADER_SIZE);
    // The filler stays within 0x41 to 0x5A, so it is never zero. With seed 1 and number 1, byte 0
    // is 0x41 + 14 = 0x4F.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(0x41 + (i * 7 + seed * 13 + m.number) % 26);
    // The field is zeroed first, so a shorter name ends in zeros. A name of `size` bytes or more
    // is cut and fills the field with no zero at its end.
    auto put_name = [&](size_t at, size_t size, const std::string& s) {
        memset(b.data() + at, 0, size);
        memcpy(b.data() + at, s.data(), s.size() < size ? s.size() : size);
    };
    put_name(MSG_FROM_NAME, MSG_NAME_SIZE, m.from);
    put_name(MSG_TO_NAME, MSG_NAME_SIZE, m.to);
    b[143] = 0;  // the subject's end
    b[163] = 0;  // the date's end
    store_u16(b.data() + MSG_ORIG_NODE, m.orig_node);
    store_u16(b.data() + MSG_ORIG_NET, m.orig_net);
    store_u16(b.data() + MSG_REPLY, m.reply);
    store_u16(b.data() + MSG_UP, m.up);
    b.insert(b.end(), m.text.begin(), m.text.end());
    if (m.trailing_zero)
        b.push_back(0);
    return b;
}

void write_msg_area(const std::string& dir, const std::vector<TestMsg>& messages, uint32_t seed) {
    // An existing directory makes mkdir fail, and its files then stay beside the new ones. Parent
    // directories are not made.
    mkdir(dir.c_str(), 0755);
    for (const TestMsg& m : messages)
        write_file_bytes(dir + "/" + msg_file_name(m), build_msg(m, seed));
}

// 0xFFFF marks a file shorter than the header; a stored 0xFFFF reads the same.
uint16_t msg_reply_of(const std::string& path) {
    std::vector<uint8_t> b = read_file_bytes(path);
    return b.size() >= MSG_HEADER_SIZE ? load_u16(b.data() + MSG_REPLY) : 0xFFFF;
}

uint16_t msg_up_of(const std::string& path) {
    std::vector<uint8_t> b = read_file_bytes(path);
    return b.size() >= MSG_HEADER_SIZE ? load_u16(b.data() + MSG_UP) : 0xFFFF;
}

// A directory that cannot be opened gives an empty map. stat follows symbolic links, so a link to
// a regular file is listed under the link's name.
std::map<std::string, std::vector<uint8_t>> read_dir_files(const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (const dirent* e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files[e->d_name] = read_file_bytes(path);
    }
    closedir(d);
    return files;
}
