// The JAM message base records as quentor reads and writes them.
//
// An area is four files with one base name: ".jhr" (headers), ".jdx" (index),
// ".jdt" (texts) and ".jlr" (last-read records). quentor reads the .jdx,
// reads and writes the .jhr, and never opens the other two. All integers are
// unsigned little-endian.
//
// .jhr base header (the first 1,024 bytes of the .jhr):
//
//   offset width field        meaning
//   0      4     signature    "JAM" and a zero byte
//   4      u32   -            date created; not read
//   8      u32   mod_counter  update counter; +1 (wrapping) when a pass changed a header
//   12     12    -            active messages, password CRC; not read
//   20     u32   base_number  number of the message of .jdx record 0
//   24     1000  -            reserved (other programs keep a highwater at 24); not read
//
// .jdx: an array of 8-byte records from byte 0, one per message number:
//
//   offset width field          meaning
//   0      u32   -              CRC of the addressee; not read
//   4      u32   header_offset  where the message's header lies in the .jhr;
//                               0xFFFFFFFF: no header for this number
//
// Record k is message number base_number + k.
//
// Message header (76 fixed bytes at header_offset, then subfield_length bytes
// of subfields):
//
//   offset width field            meaning
//   0      4     signature        "JAM" and a zero byte
//   4      4     -                revision, reserved word; not read
//   8      u32   subfield_length  bytes of subfields behind the 76 fixed bytes
//   12     12    -                times read, MSGID and REPLY CRCs; not read
//   24     u32   reply_to         number of the message this one answers; 0 = none
//   28     u32   reply_first      number of its first reply; 0 = none
//   32     u32   reply_next       number of the next reply to the same parent; 0 = none
//   36     16    -                dates, message number; not read
//   52     u32   attribute        bit 31 (0x80000000): deleted
//   56     20    -                attribute 2, text offset and length, password CRC; not read
//
// Subfield (packed back to back, no terminator):
//
//   offset width field     meaning
//   0      u16   lo_id     kind (below)
//   2      u16   -         hi_id, reserved; not read
//   4      u32   data_length
//   8      data_length bytes of data, not zero-terminated
//
// quentor only ever writes the 12 bytes of reply_to, reply_first and
// reply_next of a header, in place, and the 4 bytes of mod_counter.
#ifndef QUENTOR_JAM_JAM_RECORDS_H
#define QUENTOR_JAM_JAM_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/byte_order.h"

constexpr size_t JAM_BASE_HEADER_SIZE = 1024;
constexpr size_t JAM_BASE_MOD_COUNTER = 8;
constexpr size_t JAM_BASE_NUMBER = 20;

constexpr size_t JAM_INDEX_RECORD_SIZE = 8;
constexpr size_t JAM_INDEX_HEADER_OFFSET = 4;
constexpr uint32_t JAM_NO_HEADER = 0xFFFFFFFFu;

constexpr size_t JAM_HEADER_SIZE = 76;
constexpr size_t JAM_HEADER_SUBFIELD_LENGTH = 8;
constexpr size_t JAM_HEADER_REPLY_TO = 24;
constexpr size_t JAM_HEADER_REPLY_FIRST = 28;
constexpr size_t JAM_HEADER_REPLY_NEXT = 32;
constexpr size_t JAM_HEADER_ATTRIBUTE = 52;
// reply_to, reply_first and reply_next lie together: bytes 24 to 35.
constexpr size_t JAM_REPLY_FIELDS_SIZE = 12;
constexpr uint32_t JAM_ATTRIBUTE_DELETED = 0x80000000u;

constexpr size_t JAM_SUBFIELD_HEADER_SIZE = 8;
constexpr size_t JAM_SUBFIELD_DATA_LENGTH = 4;
constexpr uint16_t JAM_SUBFIELD_OADDRESS = 0;
constexpr uint16_t JAM_SUBFIELD_MSGID = 4;
constexpr uint16_t JAM_SUBFIELD_REPLYID = 5;
constexpr uint16_t JAM_SUBFIELD_FTSKLUDGE = 2000;
// Subfields that quentor-tree shows, and the most of their text it shows.
constexpr uint16_t JAM_SUBFIELD_SENDERNAME = 2;
constexpr uint16_t JAM_SUBFIELD_RECEIVERNAME = 3;
constexpr uint16_t JAM_SUBFIELD_SUBJECT = 6;
constexpr size_t JAM_SHOWN_TEXT_MAX = 73;

// The signature of the base header and of every message header.
constexpr uint8_t JAM_SIGNATURE[4] = {'J', 'A', 'M', 0};

inline bool jam_signature_at(const uint8_t* p) {
    return memcmp(p, JAM_SIGNATURE, 4) == 0;
}

// The three reply fields of a header, in their order on disk.
enum JamReplyField { JAM_REPLY_TO = 0, JAM_REPLY_FIRST = 1, JAM_REPLY_NEXT = 2 };

inline void load_jam_reply_fields(const uint8_t* header, uint32_t* fields) {
    fields[JAM_REPLY_TO] = load_u32(header + JAM_HEADER_REPLY_TO);
    fields[JAM_REPLY_FIRST] = load_u32(header + JAM_HEADER_REPLY_FIRST);
    fields[JAM_REPLY_NEXT] = load_u32(header + JAM_HEADER_REPLY_NEXT);
}

#endif
