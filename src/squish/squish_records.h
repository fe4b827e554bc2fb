// The Squish message base records as quentor reads and writes them.
//
// An area is a pair of files with one base name: the index (".sqi") and the
// data file (".sqd"). All integers are unsigned little-endian.
//
// Index file: an array of 12-byte IndexEntry records from byte 0.
//
//   offset width field           meaning
//   0      u32   frame_offset    where the message's frame begins in the .sqd
//   4      u32   message_number  the number other headers use to point here
//   8      4     -               not read
//
// An entry with frame_offset 0 is an unused slot (its number is normally
// 0xFFFFFFFF): byte 0 of the data file is the base header, never a frame.
// Such entries are not messages.
//
// Data file, at each frame_offset: a 28-byte frame header, the 238-byte
// message header, then control_length bytes of control information.
//
// FrameHeader (28 bytes):
//   offset width field           meaning
//   0      20    -               not read
//   20     u32   control_length  bytes of control information after the header
//   24     4     -               not read
//
// MessageHeader (238 bytes, at frame_offset + 28):
//   offset width field      meaning
//   0      4     -          carried through unchanged
//   4      36    from_name  author, zero-terminated within the field
//   40     36    to_name    addressee, zero-terminated within the field
//   76     72    -          carried through unchanged
//   148    8     origin     NetAddress: u16 zone, net, node, point
//   156    18    -          carried through unchanged
//   174    u32   reply_to   number of the message this one answers; 0 = none
//   178    9*u32 replies    numbers of the answers, slot 0 first; 0 = free
//   214    24    -          carried through unchanged
//
// The control information is text whose control lines begin with 0x01; it
// ends at its first zero byte or at its end. quentor only ever writes whole
// 238-byte message headers, in place, over the header they were read from.
#ifndef QUENTOR_SQUISH_SQUISH_RECORDS_H
#define QUENTOR_SQUISH_SQUISH_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "link/net_address.h"
#include "platform/byte_order.h"

constexpr size_t INDEX_ENTRY_SIZE = 12;
constexpr size_t FRAME_HEADER_SIZE = 28;
constexpr size_t MESSAGE_HEADER_SIZE = 238;
constexpr size_t FRAME_READ_SIZE = FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE;  // 266

constexpr size_t FRAME_CONTROL_LENGTH = 20;

constexpr size_t HEADER_FROM_NAME = 4;
constexpr size_t HEADER_TO_NAME = 40;
constexpr size_t HEADER_NAME_SIZE = 36;
constexpr size_t HEADER_ORIGIN = 148;
constexpr size_t HEADER_REPLY_TO = 174;
constexpr size_t HEADER_REPLIES = 178;
constexpr int REPLY_SLOTS = 9;
// reply_to and the nine slots lie together: bytes 174 to 213.
constexpr size_t REPLY_FIELDS_SIZE = 4 + 4 * REPLY_SLOTS;

struct IndexEntry {
    uint32_t frame_offset;
    uint32_t message_number;
};

inline IndexEntry load_index_entry(const uint8_t* p) {
    return IndexEntry{load_u32(p), load_u32(p + 4)};
}

#endif
