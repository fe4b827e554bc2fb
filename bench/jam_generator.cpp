/*
 * Turns a Squish area into a JAM one in two passes over the message frames. The Squish index is
 * loaded into memory first, and the position of an entry there gives the message its JAM number.
 * The first pass gathers the reply links of the whole area into arrays indexed by that position;
 * the second writes header, subfields, index record and text message by message. The byte counts
 * kept for the outputs serve as the file offsets stored in the records, so each offset has to be
 * taken before its data is written.
 */
#include "jam_generator.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "jam/jam_records.h"
#include "squish/squish_records.h"

namespace {

constexpr size_t HEADER_SUBJECT = 76;
constexpr size_t SUBJECT_SIZE = 72;
constexpr size_t FRAME_MESSAGE_LENGTH = 16;

// An output file with the count of bytes handed to it. The files are opened empty and written
// front to back, so size is also the offset at which the next write lands.
struct Output {
    FILE* file = nullptr;
    uint64_t size = 0;
    bool write(const void* bytes, size_t n) {
        size += n;
        return n == 0 || fwrite(bytes, 1, n, file) == n;
    }
};

// Appends one subfield: a header with kind and length, its other bytes zero, then the data without
// a terminator. Empty data gives a header alone.
void add_subfield(std::vector<uint8_t>* out, uint16_t kind, const char* data, size_t length) {
    uint8_t head[JAM_SUBFIELD_HEADER_SIZE] = {};
    store_u16(head, kind);
    store_u32(head + JAM_SUBFIELD_DATA_LENGTH, static_cast<uint32_t>(length));
    out->insert(out->end(), head, head + sizeof head);
    out->insert(out->end(), data, data + length);
}

// The length of a text in a fixed-size field. A text that fills the field has no zero byte behind
// it, and then the whole size counts.
size_t field_length(const uint8_t* field, size_t size) {
    const void* zero = memchr(field, 0, size);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : size;
}

// The subfields of one Squish message: addresses and names first, then its
// control lines in their order.
void squish_subfields(const uint8_t* header, const char* control, size_t control_length,
                      std::vector<uint8_t>* out) {
    out->clear();
    NetAddress o = load_address(header + HEADER_ORIGIN);
    // Four numbers of at most 10 digits, three separators and the terminator take 44 bytes, so the
    // address is never cut short and n is its true length.
    char address[48];
    int n = snprintf(address, sizeof address, "%u:%u/%u.%u", o.zone, o.net, o.node, o.point);
    add_subfield(out, JAM_SUBFIELD_OADDRESS, address, static_cast<size_t>(n));
    const char* from = reinterpret_cast<const char*>(header + HEADER_FROM_NAME);
    const char* to = reinterpret_cast<const char*>(header + HEADER_TO_NAME);
    const char* subject = reinterpret_cast<const char*>(header + HEADER_SUBJECT);
    add_subfield(out, 2, from, field_length(header + HEADER_FROM_NAME, HEADER_NAME_SIZE));
    add_subfield(out, 3, to, field_length(header + HEADER_TO_NAME, HEADER_NAME_SIZE));
    add_subfield(out, 6, subject, field_length(header + HEADER_SUBJECT, SUBJECT_SIZE));
    // The control text ends at its first zero byte, or at control_length when there is none. Bytes
    // before the first 0x01 are skipped.
    size_t end = field_length(reinterpret_cast<const uint8_t*>(control), control_length);
    const char* p = static_cast<const char*>(memchr(control, 0x01, end));
    while (p != nullptr) {
        const char* line = p + 1;
        // A line runs up to the next 0x01 or the end of the control text: "\x01MSGID: a\x01PID: b"
        // gives "MSGID: a", stored as the one byte "a", then "PID: b".
        const char* next =
            static_cast<const char*>(memchr(line, 0x01, static_cast<size_t>(control + end - line)));
        size_t length = static_cast<size_t>((next ? next : control + end) - line);
        // The length is tested before the prefix, so that a short last line is not compared past
        // its end. Known prefixes are dropped, since the subfield kind replaces them.
        if (length >= 7 && memcmp(line, "MSGID: ", 7) == 0)
            add_subfield(out, JAM_SUBFIELD_MSGID, line + 7, length - 7);
        else if (length >= 7 && memcmp(line, "REPLY: ", 7) == 0)
            add_subfield(out, JAM_SUBFIELD_REPLYID, line + 7, length - 7);
        else if (length >= 5 && memcmp(line, "PID: ", 5) == 0)
            add_subfield(out, 7, line + 5, length - 5);
        else
            add_subfield(out, JAM_SUBFIELD_FTSKLUDGE, line, length);
        p = next;
    }
}

// Reads exactly n bytes, going on after short reads; the end of the file before that is a failure.
// The offset is explicit, so calls do not depend on one another's file position.
bool read_at(int fd, void* buffer, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, static_cast<uint8_t*>(buffer) + done, n - done,
                            static_cast<off_t>(offset + done));
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool convert_to_jam(const std::string& squish_base, const std::string& jam_base,
                    uint64_t* header_bytes, std::string* error) {
    FILE* sqi = fopen((squish_base + ".sqi").c_str(), "rb");
    int sqd = open((squish_base + ".sqd").c_str(), O_RDONLY);
    if (sqi == nullptr || sqd < 0) {
        *error = "cannot read " + squish_base;
        if (sqi)
            fclose(sqi);
        if (sqd >= 0)
            close(sqd);
        return false;
    }
    std::vector<IndexEntry> entries;
    uint8_t record[INDEX_ENTRY_SIZE];
    while (fread(record, 1, sizeof record, sqi) == sizeof record) {
        IndexEntry e = load_index_entry(record);
        // Entries without a frame are left out, so JAM numbers run without gaps over those kept.
        if (e.frame_offset != 0)
            entries.push_back(e);
    }
    fclose(sqi);
    const uint32_t n = static_cast<uint32_t>(entries.size());

    // JAM numbers are 1 + the position; Squish numbers are mapped to them.
    uint32_t highest = 0;
    for (const IndexEntry& e : entries)
        highest = e.message_number > highest ? e.message_number : highest;
    // The table below has a slot for every number up to the highest, so this bound keeps its size
    // in proportion to the messages: 100 messages allow numbers up to 816.
    if (highest > 8u * n + 16) {
        close(sqd);
        *error = "message numbers too sparse for the generator";
        return false;
    }
    // Zero stands for no message. Squish numbers 5, 9 and 12 become 1, 2 and 3, and 7 stays 0.
    std::vector<uint32_t> jam_number(highest + 1, 0);
    for (uint32_t i = 0; i < n; ++i)
        jam_number[entries[i].message_number] = i + 1;
    auto number_of = [&](uint32_t squish) { return squish <= highest ? jam_number[squish] : 0; };

    // The links already in the headers: reply_to as it stands, the slots of
    // each parent as a chain.
    std::vector<uint32_t> reply_to(n), first(n), next(n, 0);
    uint8_t frame[FRAME_READ_SIZE];
    // This pass must finish before any header is written: the next link of a message is set by its
    // parent, which may come later in the area.
    for (uint32_t i = 0; i < n; ++i) {
        if (!read_at(sqd, frame, sizeof frame, entries[i].frame_offset)) {
            close(sqd);
            *error = "cannot read a frame of " + squish_base;
            return false;
        }
        const uint8_t* h = frame + FRAME_HEADER_SIZE;
        reply_to[i] = number_of(load_u32(h + HEADER_REPLY_TO));
        // The last child seen in the slots of this parent. Mapped slots 4, 0, 7, 9 give first[i] =
        // 4, next[3] = 7 and next[6] = 9; the index is one less because numbers start at 1.
        uint32_t last = 0;
        first[i] = 0;
        for (int k = 0; k < REPLY_SLOTS; ++k) {
            uint32_t child = number_of(load_u32(h + HEADER_REPLIES + 4 * k));
            if (child == 0)
                continue;
            if (last == 0)
                first[i] = child;
            else
                next[last - 1] = child;
            last = child;
        }
    }

    Output jhr, jdx, jdt;
    jhr.file = fopen((jam_base + ".jhr").c_str(), "wb");
    jdx.file = fopen((jam_base + ".jdx").c_str(), "wb");
    jdt.file = fopen((jam_base + ".jdt").c_str(), "wb");
    FILE* jlr = fopen((jam_base + ".jlr").c_str(), "wb");
    bool ok = jhr.file && jdx.file && jdt.file && jlr;
    uint8_t base_header[JAM_BASE_HEADER_SIZE] = {};
    memcpy(base_header, JAM_SIGNATURE, 4);
    store_u32(base_header + JAM_BASE_MOD_COUNTER, 1);
    store_u32(base_header + 12, n);            // active messages
    store_u32(base_header + 16, 0xFFFFFFFFu);  // no password
    store_u32(base_header + JAM_BASE_NUMBER, 1);
    ok = ok && jhr.write(base_header, sizeof base_header);

    std::vector<uint8_t> body, subfields;
    for (uint32_t i = 0; ok && i < n; ++i) {
        uint32_t offset = entries[i].frame_offset;
        ok = read_at(sqd, frame, sizeof frame, offset);
        if (!ok)
            break;
        uint32_t control_length = load_u32(frame + FRAME_CONTROL_LENGTH);
        uint32_t message_length = load_u32(frame + FRAME_MESSAGE_LENGTH);
        // The message length covers header, control text and text. Without the comparison, a
        // length too small for the first two would wrap round to a huge unsigned value.
        uint32_t text_length =
            message_length > MESSAGE_HEADER_SIZE + control_length
                ? static_cast<uint32_t>(message_length - MESSAGE_HEADER_SIZE - control_length)
                : 0;
        // Control text and text lie one behind the other in the frame, so one read fetches both
        // and the text starts at control_length.
        body.resize(size_t{control_length} + text_length);
        ok = read_at(sqd, body.data(), body.size(), offset + FRAME_READ_SIZE);
        squish_subfields(frame + FRAME_HEADER_SIZE, reinterpret_cast<const char*>(body.data()),
                         control_length, &subfields);

        uint8_t h[JAM_HEADER_SIZE] = {};
        memcpy(h, JAM_SIGNATURE, 4);
        store_u16(h + 4, 1);
        // Must equal the bytes written right behind the header.
        store_u32(h + JAM_HEADER_SUBFIELD_LENGTH, static_cast<uint32_t>(subfields.size()));
        store_u32(h + 16, 0xFFFFFFFFu);
        store_u32(h + 20, 0xFFFFFFFFu);
        store_u32(h + JAM_HEADER_REPLY_TO, reply_to[i]);
        store_u32(h + JAM_HEADER_REPLY_FIRST, first[i]);
        store_u32(h + JAM_HEADER_REPLY_NEXT, next[i]);
        store_u32(h + 48, i + 1);
        store_u32(h + JAM_HEADER_ATTRIBUTE, 0x01000000u);  // echomail
        // Where this text will start, as jdt has not yet received it.
        store_u32(h + 60, static_cast<uint32_t>(jdt.size));
        store_u32(h + 64, text_length);
        store_u32(h + 68, 0xFFFFFFFFu);

        uint8_t index_record[JAM_INDEX_RECORD_SIZE];
        store_u32(index_record, 0xFFFFFFFFu);
        store_u32(index_record + JAM_INDEX_HEADER_OFFSET, static_cast<uint32_t>(jhr.size));
        ok = ok && jhr.write(h, sizeof h) && jhr.write(subfields.data(), subfields.size()) &&
             jdx.write(index_record, sizeof index_record) &&
             jdt.write(body.data() + control_length, text_length);
    }
    close(sqd);
    // On the disk before anything is measured, as the Squish generator's.
    for (FILE* f : {jhr.file, jdx.file, jdt.file, jlr})
        if (f != nullptr && (fflush(f) != 0 || fsync(fileno(f)) != 0 || fclose(f) != 0))
            ok = false;
    // Failures since the outputs were opened, frame reads included, end here; what was written
    // stays on the disk.
    if (!ok)
        *error = "cannot write " + jam_base;
    *header_bytes = jhr.size;
    return ok;
}

bool generate_jam_area(const std::string& base_name, uint32_t messages, uint64_t seed,
                       GeneratedArea* area, std::string* error) {
    std::string squish = base_name + "-squish";
    bool ok = generate_area(squish, messages, seed, area, error) &&
              convert_to_jam(squish, base_name, &area->data_bytes, error);
    // Removed after a failure too, so no Squish copy is left behind.
    unlink((squish + ".sqi").c_str());
    unlink((squish + ".sqd").c_str());
    return ok;
}
