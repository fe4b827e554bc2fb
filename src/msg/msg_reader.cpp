#include "msg/msg_reader.h"

#include <string.h>

#include "link/identifier_keys.h"
#include "link/reply_id.h"
#include "msg/msg_records.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// Bytes asked for at a time: the whole of nearly every message file.
constexpr size_t READ_STEP = size_t{64} << 10;

// Makes room for `needed` bytes, keeping the first `kept`.
bool grow(MsgBuffer* b, size_t needed, size_t kept) {
    if (b->capacity >= needed)
        return true;
    size_t capacity = b->capacity * 2 > needed ? b->capacity * 2 : needed;
    uint8_t* bytes = static_cast<uint8_t*>(mem_alloc(capacity));
    if (bytes == nullptr)
        return false;
    if (kept > 0)
        memcpy(bytes, b->bytes, kept);
    mem_free(b->bytes);
    b->bytes = bytes;
    b->capacity = capacity;
    return true;
}

MsgReadResult read_open_file(FileHandle h, MsgBuffer* b, MsgRead* read) {
    FileInfo info;
    if (!file_info(h, &info))
        return MSG_READ_FAILED;
    if (info.size < MSG_HEADER_SIZE)
        return MSG_READ_NO_MESSAGE;
    read->device = info.device;
    read->inode = info.inode;
    // Read up to the text's zero byte, a step at a time, so that a text
    // ends the reading where it ends.
    size_t have = 0;
    size_t text_end = 0;
    for (;;) {
        uint64_t left = info.size - have;
        size_t want = left < READ_STEP ? static_cast<size_t>(left) : READ_STEP;
        if (!grow(b, have + want + 1, have))
            return MSG_READ_NO_MEMORY;
        long got = file_read_at(h, b->bytes + have, want, have);
        if (got < 0)
            return MSG_READ_FAILED;
        if (static_cast<size_t>(got) != want)
            return MSG_READ_CUT;
        size_t from = have > MSG_HEADER_SIZE ? have : MSG_HEADER_SIZE;
        have += want;
        const void* zero = from < have ? memchr(b->bytes + from, 0, have - from) : nullptr;
        if (zero != nullptr) {
            text_end = static_cast<size_t>(static_cast<const uint8_t*>(zero) - b->bytes);
            break;
        }
        if (have == info.size) {
            text_end = have;
            break;
        }
    }
    b->bytes[text_end] = 0;
    if (msg_is_high_water(b->bytes))
        return MSG_READ_NO_MESSAGE;
    read->header = b->bytes;
    read->text = reinterpret_cast<char*>(b->bytes + MSG_HEADER_SIZE);
    read->text_length = text_end - MSG_HEADER_SIZE;
    return MSG_READ_MESSAGE;
}

// The control lines the identifiers and the origin come from: the first of
// each kind in the text.
struct MsgKludges {
    const char* msgid;
    const char* reply;
    const char* intl;
    const char* fmpt;
};

// Whether the text at p (`left` bytes before its zero byte) starts with the
// keyword; `spaced`: followed by a blank or a tab.
bool kludge_at(const char* p, size_t left, const char* keyword, size_t length, bool spaced) {
    if (left < length || memcmp(p, keyword, length) != 0)
        return false;
    return !spaced || p[length] == ' ' || p[length] == '\t';
}

MsgKludges find_kludges(const char* text, size_t length) {
    MsgKludges k = {nullptr, nullptr, nullptr, nullptr};
    const char* end = text + length;
    for (const char* p = text; p < end; ++p) {
        p = static_cast<const char*>(memchr(p, 0x01, static_cast<size_t>(end - p)));
        if (p == nullptr)
            break;
        size_t left = static_cast<size_t>(end - p);
        if (k.msgid == nullptr && kludge_at(p, left, MSGID_KEYWORD, 7, false))
            k.msgid = p;
        else if (k.reply == nullptr && kludge_at(p, left, REPLY_KEYWORD, 7, false))
            k.reply = p;
        else if (k.intl == nullptr && kludge_at(p, left, "\x01INTL", 5, true))
            k.intl = p;
        else if (k.fmpt == nullptr && kludge_at(p, left,
                                                "\x01"
                                                "FMPT",
                                                5, true))
            k.fmpt = p;
        if (k.msgid && k.reply && k.intl && k.fmpt)
            break;
    }
    return k;
}

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// A decimal number (modulo 2^16) at p; `*end` behind its digits. False when
// p holds no digit.
bool read_decimal(const char* p, uint16_t* value, const char** end) {
    uint32_t v = 0;
    const char* q = p;
    for (; *q >= '0' && *q <= '9'; ++q)
        v = (v * 10 + static_cast<uint32_t>(*q - '0')) & 0xFFFFu;
    *end = q;
    *value = static_cast<uint16_t>(v);
    return q != p;
}

// "\x01INTL <destination> <origin>": the origin's zone.
uint16_t intl_origin_zone(const char* line) {
    const char* p = skip_blanks(line + 5);
    while (*p != 0 && !is_space_byte(static_cast<unsigned char>(*p)) && *p != 0x01)
        ++p;
    p = skip_blanks(p);
    uint16_t zone = 0;
    const char* end = nullptr;
    return read_decimal(p, &zone, &end) && *end == ':' ? zone : 0;
}

// "\x01FMPT <point>".
uint16_t fmpt_point(const char* line) {
    uint16_t point = 0;
    const char* end = nullptr;
    return read_decimal(skip_blanks(line + 5), &point, &end) ? point : 0;
}

NetAddress origin_of(const MsgRead& read, const MsgKludges& k) {
    NetAddress a = {0, load_u16(read.header + MSG_ORIG_NET), load_u16(read.header + MSG_ORIG_NODE),
                    0};
    if (k.intl != nullptr)
        a.zone = intl_origin_zone(k.intl);
    if (k.fmpt != nullptr)
        a.point = fmpt_point(k.fmpt);
    return a;
}

// Ends the control line at `line` (in the writable text) at its CR or LF.
void cut_line(const char* line, MsgRead* read) {
    if (line == nullptr)
        return;
    char* p = read->text + (line - read->text);
    while (*p != 0 && *p != '\r' && *p != '\n')
        ++p;
    *p = 0;
}

// Whether the 36-byte name field holds `name` (lower case), any letter case.
bool addressee_is(const uint8_t* field, const char* name) {
    size_t n = strlen(name);
    for (size_t i = 0; i < n; ++i)
        if (fold_ascii(field[i]) != static_cast<unsigned char>(name[i]))
            return false;
    return field[n] == 0;
}

}  // namespace

MsgReadResult msg_read(const char* path, MsgBuffer* buffer, MsgRead* read) {
    FileHandle h = file_open(path, FILE_READ);
    if (!file_is_open(h))
        return MSG_READ_FAILED;
    MsgReadResult result = read_open_file(h, buffer, read);
    file_close(&h);
    return result;
}

void msg_buffer_free(MsgBuffer* buffer) {
    mem_free(buffer->bytes);
    *buffer = NO_MSG_BUFFER;
}

NetAddress msg_origin(const MsgRead& read) {
    return origin_of(read, find_kludges(read.text, read.text_length));
}

bool msg_identifiers(MsgRead* read, TextArena* arena, LinkRecord* record) {
    MsgKludges k = find_kludges(read->text, read->text_length);
    if (addressee_is(read->header + MSG_TO_NAME, "all"))
        record->flags |= LINK_TO_ALL;
    if (addressee_is(read->header + MSG_TO_NAME, "uucp"))
        record->flags |= LINK_TO_UUCP;
    NetAddress origin = origin_of(*read, k);
    cut_line(k.msgid, read);
    cut_line(k.reply, read);
    return fill_identifier_keys(k.msgid, k.reply, origin, arena, record);
}

bool msg_link_record(MsgRead* read, uint16_t number, bool reset, bool link, TextArena* arena,
                     LinkRecord* record) {
    record->message_number = number;
    record->reply_to = reset ? 0 : load_u16(read->header + MSG_REPLY);
    record->parent = NO_RECORD;
    record->free_slots = LINK_SLOTS_UNLIMITED;
    return !link || msg_identifiers(read, arena, record);
}
