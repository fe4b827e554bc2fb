// Test library: writes JAM bases byte by byte and reads headers back. Every
// byte the program must not care about is filled with junk: unread header
// fields, the hi_id of subfields, the user CRCs of the .jdx, the reserved
// part of the base header, and stray bytes between headers, so that a stray
// write or a misplaced read shows.
#ifndef QUENTOR_TESTS_SUPPORT_JAM_WRITER_H
#define QUENTOR_TESTS_SUPPORT_JAM_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "jam/jam_records.h"
#include "link/net_address.h"

struct JamSubfield {
    uint16_t kind;
    std::string data;
};

enum JamDeletion {
    JAM_LIVE,
    JAM_KILLED,        // both .jdx fields 0xFFFFFFFF, header deleted with text length 0
    JAM_SOFT_DELETED,  // .jdx user CRC 0xFFFFFFFF and offset kept, header deleted
};

struct JamTestMessage {
    std::string msgid;  // MSGID subfield; empty: none
    std::string reply;  // REPLYID subfield; empty: none
    std::string from = "Sender";
    std::string to = "All";
    std::string origin = "2:5020/1";  // first OADDRESS subfield; empty: none
    // Further subfields, e.g. FTSKLUDGE lines. They keep their order among
    // themselves and towards the MSGID, REPLYID and OADDRESS subfields;
    // the writer mixes in names, subject, PID, SEEN-BY and PATH at places
    // that vary with the seed.
    std::vector<JamSubfield> extra;
    uint32_t reply_to = 0;
    uint32_t reply_first = 0;
    uint32_t reply_next = 0;
    JamDeletion deletion = JAM_LIVE;
    // Written twice: a first copy that another program then marked deleted
    // (text length 0), and the live copy at the end of the .jhr, where the
    // .jdx points.
    bool relocated = false;
    // When set, the header claims this subfield_length instead of the real one.
    bool fake_subfield_length = false;
    uint32_t subfield_length = 0;
    std::string body = "Hello.\r";
};

struct JamTestBase {
    std::vector<uint8_t> jhr, jdx, jdt;
    uint32_t base_number = 1;
    std::vector<uint32_t> header_offsets;  // of each message's live copy, in .jdx order
};

// Lays out a base: the base header, then the headers in the given order
// (relocated ones again at the end), an index in the same order, and the
// texts. `seed` varies the junk and the order of the subfields.
JamTestBase build_jam_base(const std::vector<JamTestMessage>& messages, uint32_t base_number = 1,
                           uint32_t seed = 1);

// Writes base.jhr, base.jdx, base.jdt and an empty base.jlr for the path
// prefix `base_name`.
void write_jam_base(const std::string& base_name, const JamTestBase& base);

// The bytes of the subfields of one message as the writer lays them out.
std::vector<uint8_t> jam_subfield_bytes(const std::vector<JamSubfield>& subfields, uint32_t seed);

// The reply fields of a header read back from .jhr bytes.
struct JamHeaderView {
    uint32_t reply_to = 0, reply_first = 0, reply_next = 0;
};
JamHeaderView jam_header_at(const std::vector<uint8_t>& jhr, uint32_t header_offset);
uint32_t jam_mod_counter(const std::vector<uint8_t>& jhr);

// A Squish message's control information and origin as a JAM message
// stores them: "MSGID: " and "REPLY: " lines become MSGID and REPLYID
// subfields, "PID: " a PID subfield, every other control line an FTSKLUDGE
// holding the line; the text ends at its first zero byte, and what stands
// before its first 0x01 is no control line. The origin becomes the OADDRESS.
JamTestMessage jam_message_from_squish(const std::string& control, const NetAddress& origin,
                                       const std::string& from, const std::string& to);

#endif
