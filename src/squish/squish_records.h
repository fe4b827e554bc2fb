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
//   8      u32   hash            squish_name_hash of the header's to_name, bit
//                                31 set when the message has been received
//
// An entry with frame_offset 0 is an unused slot (its number is normally
// 0xFFFFFFFF). The data file begins with the 256-byte base header, so an
// entry whose frame_offset lies inside it is a stale entry of a damaged
// index, and so is one whose frame does not begin with the frame signature.
// Such entries are not messages.
//
// Data file, at each frame_offset: a 28-byte frame header, the 238-byte
// message header, then control_length bytes of control information.
//
// FrameHeader (28 bytes):
//   offset width field           meaning
//   0      u32   id              FRAME_SIGNATURE (bytes 53 44 AE AF)
//   4      16    -               not read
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
// ends at its first zero byte or at its end. quentor writes nothing but the
// fields of message headers it changes (reply_to, the slots, to_name), in
// place, and under -a the hash of an index entry whose to_name it changed.
#ifndef QUENTOR_SQUISH_SQUISH_RECORDS_H
#define QUENTOR_SQUISH_SQUISH_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "link/net_address.h"
#include "platform/byte_order.h"

constexpr size_t INDEX_ENTRY_SIZE = 12;
constexpr size_t INDEX_HASH = 8;
constexpr uint32_t INDEX_HASH_RECEIVED = 0x80000000u;
constexpr size_t BASE_HEADER_SIZE = 256;
constexpr uint32_t FRAME_SIGNATURE = 0xAFAE4453u;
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

// The hash of a name that Squish index entries carry and readers select
// personal mail by. Over the bytes up to the first zero (at most `max`),
// each an unsigned byte folded to lower case (ASCII letters only):
// h = (h << 4) + c; g = h & 0xF0000000; if g: h |= g >> 24, h |= g. The
// result is h & 0x7FFFFFFF; squish_name_hash("All") is 0x682C.
inline uint32_t squish_name_hash(const uint8_t* name, size_t max) {
    uint32_t h = 0;
    for (size_t i = 0; i < max && name[i] != 0; ++i) {
        uint8_t c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c + 32);
        h = (h << 4) + c;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h |= g >> 24;
            h |= g;
        }
    }
    return h & 0x7FFFFFFFu;
}

#endif
