/*
 * Builds a Squish base in two byte vectors, moves files between memory and disk, and reads message
 * headers back. build_base appends one frame after another to the .sqd and gives each start offset
 * to add_index_entry, which is how header_at and read_header find a message again. Junk is laid
 * down before the known fields are stored over it. Files that cannot be opened and offsets past
 * the end are reported by exceptions.
 */
#include "support/squish_writer.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <stdexcept>

namespace {

// Deterministic non-zero junk.
struct Junk {
    uint32_t state;
    // Takes bits 16 to 23 of the state, since the lowest bits of such a generator repeat quickly.
    uint8_t next() {
        state = state * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>(state >> 16);
        return b == 0 ? 0x5A : b;
    }
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            p[i] = next();
    }
};

// A name of HEADER_NAME_SIZE bytes or more is cut to the field and gets no closing zero, so
// readers must bound their search.
void put_name(uint8_t* field, const std::string& name) {
    size_t n = name.size() < HEADER_NAME_SIZE ? name.size() : HEADER_NAME_SIZE;
    memcpy(field, name.data(), n);
    if (n < HEADER_NAME_SIZE)
        field[n] = 0;  // the bytes behind stay junk
}

}  // namespace

// The PID line is there even when both values are empty, and no zero byte is added at the end. A
// hex escape takes in every hex digit that follows it, so a new line starting with a letter from A
// to F would need its literal split after \x01.
std::string control_lines(const std::string& msgid, const std::string& reply) {
    std::string c;
    if (!msgid.empty())
        c += "\x01MSGID: " + msgid;
    if (!reply.empty())
        c += "\x01REPLY: " + reply;
    c += "\x01PID: test 1";
    return c;
}

void set_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t v) {
    // Tested before the store, so a bad position leaves the bytes as they were.
    if (at + 4 > bytes->size())
        throw std::out_of_range("set_u32 past the end");
    store_u32(bytes->data() + at, v);
}

// Touches the index alone: neither frame_offsets nor the .sqd changes, so a test can add an entry
// that points anywhere.
void add_index_entry(TestBase* base, uint32_t frame_offset, uint32_t number) {
    uint8_t e[INDEX_ENTRY_SIZE];
    store_u32(e, frame_offset);
    store_u32(e + 4, number);
    // Seeded from the entry itself and not from build_base's generator, so the same offset and
    // number give the same four bytes wherever the entry stands.
    Junk junk{frame_offset ^ number ^ 0x9E3779B9u};
    junk.fill(e + 8, 4);
    base->sqi.insert(base->sqi.end(), e, e + INDEX_ENTRY_SIZE);
}

TestBase build_base(const std::vector<TestMessage>& messages, uint32_t seed) {
    TestBase base;
    Junk junk{seed};
    // The first frame therefore starts at offset 256. The base header is junk throughout.
    base.sqd.resize(256);
    junk.fill(base.sqd.data(), 256);
    for (const TestMessage& m : messages) {
        uint32_t offset = static_cast<uint32_t>(base.sqd.size());
        std::vector<uint8_t> frame(FRAME_READ_SIZE);
        junk.fill(frame.data(), frame.size());
        store_u32(frame.data(), FRAME_SIGNATURE);
        // Only the claimed length changes; the control bytes are written in full, with the body
        // right behind them.
        uint32_t clen =
            m.fake_control_length ? m.control_length : static_cast<uint32_t>(m.control.size());
        store_u32(frame.data() + FRAME_CONTROL_LENGTH, clen);
        uint8_t* h = frame.data() + FRAME_HEADER_SIZE;
        put_name(h + HEADER_FROM_NAME, m.from);
        put_name(h + HEADER_TO_NAME, m.to);
        store_u16(h + HEADER_ORIGIN, m.origin.zone);
        store_u16(h + HEADER_ORIGIN + 2, m.origin.net);
        store_u16(h + HEADER_ORIGIN + 4, m.origin.node);
        store_u16(h + HEADER_ORIGIN + 6, m.origin.point);
        store_u32(h + HEADER_REPLY_TO, m.reply_to);
        for (int k = 0; k < REPLY_SLOTS; ++k)
            store_u32(h + HEADER_REPLIES + 4 * k, m.replies[k]);
        base.sqd.insert(base.sqd.end(), frame.begin(), frame.end());
        base.sqd.insert(base.sqd.end(), m.control.begin(), m.control.end());
        base.sqd.insert(base.sqd.end(), m.body.begin(), m.body.end());
        // Junk behind each frame keeps the next one from starting where the text ends: after an
        // empty control and the 7-byte default body it starts FRAME_READ_SIZE + 23 bytes further
        // on.
        std::vector<uint8_t> tail(16);
        junk.fill(tail.data(), tail.size());
        base.sqd.insert(base.sqd.end(), tail.begin(), tail.end());
        base.frame_offsets.push_back(offset);
        // The number is taken as given; order and duplicates are not checked, so a test can build
        // either.
        add_index_entry(&base, offset, m.number);
    }
    return base;
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw std::runtime_error("cannot open " + path);
    uint8_t chunk[65536];
    size_t n;
    // The last chunk may be short, so only the n bytes just read are appended. An empty file gives
    // an empty vector.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path);
    // Empty content skips fwrite, and the open alone leaves an empty file. An existing file is
    // replaced.
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    fclose(f);
}

void write_text_file(const std::string& path, const std::string& text) {
    write_file_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Uses lstat, so a symbolic link counts even when its target is gone. Folders count too.
bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_base(const std::string& base_name, const TestBase& base) {
    write_file_bytes(base_name + ".sqi", base.sqi);
    write_file_bytes(base_name + ".sqd", base.sqd);
}

// The search for the zero stops at 36 bytes, since a name that fills the field has none.
std::string HeaderView::from_name() const {
    return std::string(reinterpret_cast<const char*>(bytes + HEADER_FROM_NAME),
                       strnlen(reinterpret_cast<const char*>(bytes + HEADER_FROM_NAME), 36));
}

std::string HeaderView::to_name() const {
    return std::string(reinterpret_cast<const char*>(bytes + HEADER_TO_NAME),
                       strnlen(reinterpret_cast<const char*>(bytes + HEADER_TO_NAME), 36));
}

// `frame_offset` points at the frame, and the message header begins FRAME_HEADER_SIZE behind it.
// The bytes are copied, so the view stays valid after `sqd` changes.
HeaderView header_at(const std::vector<uint8_t>& sqd, uint32_t frame_offset) {
    HeaderView h;
    size_t at = static_cast<size_t>(frame_offset) + FRAME_HEADER_SIZE;
    if (at + MESSAGE_HEADER_SIZE > sqd.size())
        throw std::runtime_error("header past end of file");
    memcpy(h.bytes, sqd.data() + at, MESSAGE_HEADER_SIZE);
    return h;
}

// Reads both files anew on each call, so it shows what a program run in between has left on disk.
HeaderView read_header(const std::string& base_name, size_t i) {
    std::vector<uint8_t> sqi = read_file_bytes(base_name + ".sqi");
    std::vector<uint8_t> sqd = read_file_bytes(base_name + ".sqd");
    if ((i + 1) * INDEX_ENTRY_SIZE > sqi.size())
        throw std::runtime_error("no such index entry");
    return header_at(sqd, load_u32(sqi.data() + i * INDEX_ENTRY_SIZE));
}
