/*
 * Builds a JAM base in three byte vectors and reads reply fields back out of such bytes.
 * build_jam_base appends the headers to the .jhr and notes where each one starts; the .jdx comes
 * last, because it needs those offsets. Each block is filled with junk first and the fields that
 * matter are stored over it, so a store placed before the fill would be lost. All junk comes from
 * generators started from the caller's seed, so a repeated run gives the same bytes.
 */
#include "support/jam_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "platform/byte_order.h"
#include "support/squish_writer.h"

namespace {

// A linear congruential generator whose unsigned state wraps at 32 bits. The state carries on from
// call to call, so one draw added or left out changes all junk that follows.
struct Junk {
    uint32_t state;
    // The low bits of such a generator repeat after a few steps, so only the upper halves of two
    // successive states are used, the first as the high 16 bits of the result.
    uint32_t next32() {
        state = state * 1103515245u + 12345u;
        uint32_t a = state >> 16;
        state = state * 1103515245u + 12345u;
        return a << 16 | (state >> 16);
    }
    // Zero is replaced by 0x5A, so a zero byte in a junk field after a pass means that something
    // wrote there.
    uint8_t next() {
        uint8_t b = static_cast<uint8_t>(next32() >> 8);
        return b == 0 ? 0x5A : b;
    }
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            p[i] = next();
    }
};

// `b` must already hold at + 4 bytes; the vector is not grown here.
void put_u32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    store_u32(b->data() + at, v);
}

// The subfields of a message: the given ones in their order, with the
// writer's own ones (which carry no identifiers) mixed in at varied places.
std::vector<JamSubfield> message_subfields(const JamTestMessage& m, Junk* junk) {
    // An empty origin, msgid or reply gives no subfield at all. What `extra` holds comes after
    // these three, so a second MSGID put there follows m.msgid.
    std::vector<JamSubfield> given;
    if (!m.origin.empty())
        given.push_back({JAM_SUBFIELD_OADDRESS, m.origin});
    if (!m.msgid.empty())
        given.push_back({JAM_SUBFIELD_MSGID, m.msgid});
    if (!m.reply.empty())
        given.push_back({JAM_SUBFIELD_REPLYID, m.reply});
    for (const JamSubfield& s : m.extra)
        given.push_back(s);
    std::vector<JamSubfield> own = {
        {2, m.from},             // SENDERNAME
        {3, m.to},               // RECEIVERNAME
        {6, "Re: a subject"},    // SUBJECT
        {1, "2:5020/9999"},      // DADDRESS
        {2001, "5020/1 2 3 4"},  // SEENBY2D
        {2002, "5020/1"},        // PATH2D
        {7, "quentor-test 1"},   // PID
        {2004, "+0300"},         // TZUTCINFO
    };
    std::vector<JamSubfield> out;
    size_t g = 0, o = 0;
    // A merge that keeps the order within both lists. With both unfinished, about one draw in
    // three takes an own subfield; once one list is used up the rest of the other follows without
    // further draws.
    while (g < given.size() || o < own.size()) {
        bool take_own = g == given.size() || (o < own.size() && junk->next32() % 3 == 0);
        out.push_back(take_own ? own[o++] : given[g++]);
    }
    return out;
}

}  // namespace

// Each subfield is a header directly followed by its data, with no padding and no closing zero.
// The length counts the data alone, so an empty string gives a bare header.
std::vector<uint8_t> jam_subfield_bytes(const std::vector<JamSubfield>& subfields, uint32_t seed) {
    Junk junk{seed};
    std::vector<uint8_t> out;
    for (const JamSubfield& s : subfields) {
        uint8_t head[JAM_SUBFIELD_HEADER_SIZE];
        store_u16(head, s.kind);
        junk.fill(head + 2, 2);  // hi_id: not read
        store_u32(head + JAM_SUBFIELD_DATA_LENGTH, static_cast<uint32_t>(s.data.size()));
        out.insert(out.end(), head, head + JAM_SUBFIELD_HEADER_SIZE);
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    return out;
}

JamTestBase build_jam_base(const std::vector<JamTestMessage>& messages, uint32_t base_number,
                           uint32_t seed) {
    JamTestBase base;
    base.base_number = base_number;
    Junk junk{seed};
    base.jhr.resize(JAM_BASE_HEADER_SIZE);
    junk.fill(base.jhr.data(), JAM_BASE_HEADER_SIZE);
    memcpy(base.jhr.data(), JAM_SIGNATURE, 4);
    // Varies with the seed: the default seed 1 gives 0x101.
    put_u32(&base.jhr, JAM_BASE_MOD_COUNTER, 0x100 + seed);
    put_u32(&base.jhr, JAM_BASE_NUMBER, base_number);
    base.jdt.push_back(0);  // no text starts at 0

    std::vector<std::vector<uint8_t>> live_copies(messages.size());
    // First holds the offset of each header as first written; for a relocated message the second
    // loop replaces it with that of the live copy.
    std::vector<uint32_t> live_offsets(messages.size(), 0);
    // Builds one header with its subfields but does not append it. It reads the current size of
    // the .jdt, so the moment of the call matters.
    auto header_bytes = [&](const JamTestMessage& m, uint32_t number, bool deleted,
                            bool stale_copy) {
        std::vector<uint8_t> sub = jam_subfield_bytes(message_subfields(m, &junk), junk.next32());
        // The fixed part and the subfields in one block of their whole size.
        std::vector<uint8_t> h(JAM_HEADER_SIZE + sub.size());
        junk.fill(h.data(), JAM_HEADER_SIZE);
        std::copy(sub.begin(), sub.end(), h.begin() + JAM_HEADER_SIZE);
        memcpy(h.data(), JAM_SIGNATURE, 4);
        store_u16(h.data() + 4, 1);  // revision
        // A faked length changes only what the header claims; the real subfields still follow it
        // in full.
        put_u32(&h, JAM_HEADER_SUBFIELD_LENGTH,
                m.fake_subfield_length ? m.subfield_length : static_cast<uint32_t>(sub.size()));
        put_u32(&h, JAM_HEADER_REPLY_TO, m.reply_to);
        put_u32(&h, JAM_HEADER_REPLY_FIRST, m.reply_first);
        put_u32(&h, JAM_HEADER_REPLY_NEXT, m.reply_next);
        put_u32(&h, 48, number);  // message number
        // The junk is kept to the low 16 bits so that it cannot mark a live message deleted: JAM
        // keeps that flag in the top bit.
        uint32_t attribute = 0x01000000u | (junk.next32() & 0x0000FFFFu);
        if (deleted)
            attribute |= JAM_ATTRIBUTE_DELETED;
        put_u32(&h, JAM_HEADER_ATTRIBUTE, attribute);
        put_u32(&h, 60, static_cast<uint32_t>(base.jdt.size()));  // text offset
        // A soft-deleted message keeps its text length, 7 for the default body; a killed one and a
        // stale copy get 0.
        put_u32(&h, 64,
                stale_copy || m.deletion == JAM_KILLED ? 0 : static_cast<uint32_t>(m.body.size()));
        return h;
    };
    // Adds 0 to 7 junk bytes, so headers start at odd offsets and the next one cannot be found by
    // adding up sizes.
    auto stray_bytes = [&]() {
        std::vector<uint8_t> gap(junk.next32() % 8);
        junk.fill(gap.data(), gap.size());
        base.jhr.insert(base.jhr.end(), gap.begin(), gap.end());
    };

    for (size_t i = 0; i < messages.size(); ++i) {
        const JamTestMessage& m = messages[i];
        // Deleted messages use up a number too: with base_number 10 the third message is 12 even
        // when the second was killed. Both copies of a relocated message carry the same number.
        uint32_t number = base_number + static_cast<uint32_t>(i);
        uint32_t offset = static_cast<uint32_t>(base.jhr.size());
        std::vector<uint8_t> h =
            header_bytes(m, number, m.deletion != JAM_LIVE || m.relocated, m.relocated);
        base.jhr.insert(base.jhr.end(), h.begin(), h.end());
        stray_bytes();
        live_offsets[i] = offset;
        // Only after header_bytes, which took the end of the .jdt before this body as the text
        // offset.
        base.jdt.insert(base.jdt.end(), m.body.begin(), m.body.end());
    }
    // Relocated headers: their live copies at the end, in reverse order, so
    // that the .jdx is out of header order too.
    for (size_t r = messages.size(); r-- > 0;) {
        const JamTestMessage& m = messages[r];
        if (!m.relocated)
            continue;
        // The live copy is deleted only if the message itself is; the stale copy above always is.
        uint32_t offset = static_cast<uint32_t>(base.jhr.size());
        std::vector<uint8_t> h =
            header_bytes(m, base_number + static_cast<uint32_t>(r), m.deletion != JAM_LIVE, false);
        base.jhr.insert(base.jhr.end(), h.begin(), h.end());
        stray_bytes();
        live_offsets[r] = offset;
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        uint8_t record[JAM_INDEX_RECORD_SIZE];
        // Drawn even for records that overwrite it below.
        store_u32(record, junk.next32());  // user CRC: not read
        store_u32(record + JAM_INDEX_HEADER_OFFSET, live_offsets[i]);
        if (messages[i].deletion == JAM_KILLED) {
            store_u32(record, 0xFFFFFFFFu);
            store_u32(record + JAM_INDEX_HEADER_OFFSET, JAM_NO_HEADER);
        } else if (messages[i].deletion == JAM_SOFT_DELETED) {
            store_u32(record, 0xFFFFFFFFu);
        }
        base.jdx.insert(base.jdx.end(), record, record + JAM_INDEX_RECORD_SIZE);
        // Holds the real offset even for a killed message, whose record says JAM_NO_HEADER, so its
        // header can still be looked up.
        base.header_offsets.push_back(live_offsets[i]);
    }
    return base;
}

void write_jam_base(const std::string& base_name, const JamTestBase& base) {
    write_file_bytes(base_name + ".jhr", base.jhr);
    write_file_bytes(base_name + ".jdx", base.jdx);
    write_file_bytes(base_name + ".jdt", base.jdt);
    write_file_bytes(base_name + ".jlr", {});
}

// Checks that the fixed part lies within the file, but neither signature nor number. The sum is
// made in size_t, so with 64-bit sizes an offset near 0xFFFFFFFF does not wrap past the check.
JamHeaderView jam_header_at(const std::vector<uint8_t>& jhr, uint32_t header_offset) {
    if (size_t{header_offset} + JAM_HEADER_SIZE > jhr.size())
        throw std::runtime_error("JAM header past the end of the .jhr");
    JamHeaderView v;
    const uint8_t* h = jhr.data() + header_offset;
    v.reply_to = load_u32(h + JAM_HEADER_REPLY_TO);
    v.reply_first = load_u32(h + JAM_HEADER_REPLY_FIRST);
    v.reply_next = load_u32(h + JAM_HEADER_REPLY_NEXT);
    return v;
}

// `jhr` must hold at least the base header.
uint32_t jam_mod_counter(const std::vector<uint8_t>& jhr) {
    return load_u32(jhr.data() + JAM_BASE_MOD_COUNTER);
}

JamTestMessage jam_message_from_squish(const std::string& control, const NetAddress& origin,
                                       const std::string& from, const std::string& to) {
    JamTestMessage m;
    m.from = from;
    m.to = to;
    // Four numbers of at most 10 digits, three separators and the final zero need 44 bytes. The
    // point is written even when it is 0, as in 2:5020/1.0.
    char address[48];
    snprintf(address, sizeof address, "%u:%u/%u.%u", origin.zone, origin.net, origin.node,
             origin.point);
    m.origin = address;
    std::string text = control.substr(0, control.find('\0'));
    size_t at = text.find('\x01');
    // Each line runs from behind one 0x01 to the next one or the end: "\x01MSGID: a\x01PID: b"
    // gives a MSGID "a" and a PID "b".
    while (at != std::string::npos) {
        size_t end = text.find('\x01', at + 1);
        std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        // Goes to `extra` and not to m.msgid, so the lines keep their order, repeated ones all
        // stay, and an empty value still makes a subfield. The space is part of the match:
        // "MSGID:x" becomes an FTSKLUDGE.
        if (line.compare(0, 7, "MSGID: ") == 0)
            m.extra.push_back({JAM_SUBFIELD_MSGID, line.substr(7)});
        else if (line.compare(0, 7, "REPLY: ") == 0)
            m.extra.push_back({JAM_SUBFIELD_REPLYID, line.substr(7)});
        else if (line.compare(0, 5, "PID: ") == 0)
            m.extra.push_back({7, line.substr(5)});
        else
            m.extra.push_back({JAM_SUBFIELD_FTSKLUDGE, line});
        at = end;
    }
    return m;
}
