// The *.MSG message base: a directory with one message per file, named by
// its number ("5.msg"), each file a 190-byte header followed by the text.
//
// Header layout (16-bit numbers little-endian):
//
//   off  size  field
//     0    36  from_name, zero-terminated
//    36    36  to_name, zero-terminated
//    72    72  subject
//   144    20  date and time text
//   164     2  times read
//   166     2  destination node
//   168     2  origin node
//   170     2  cost
//   172     2  origin net
//   174     2  destination net
//   176     8  zones and points, or two timestamps (the writers disagree)
//   184     2  reply: the number of the message this one answers
//   186     2  attributes
//   188     2  up: the number of a message that answers this one
//   190        the text, up to its first zero byte or the end of the file
//
// A linker owns only reply (184) and up (188), and to_name when it
// readdresses a reply; it never writes another byte of a header.
#ifndef QUENTOR_MSG_MSG_RECORDS_H
#define QUENTOR_MSG_MSG_RECORDS_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t MSG_HEADER_SIZE = 190;
constexpr size_t MSG_NAME_SIZE = 36;
constexpr size_t MSG_FROM_NAME = 0;
constexpr size_t MSG_TO_NAME = 36;
constexpr size_t MSG_ORIG_NODE = 168;
constexpr size_t MSG_ORIG_NET = 172;
constexpr size_t MSG_REPLY = 184;
constexpr size_t MSG_UP = 188;

// The highest number a message file can have: link fields hold 16 bits.
constexpr uint32_t MSG_NUMBER_MAX = 65535;

// The longest message file name: five digits and ".msg".
constexpr size_t MSG_FILE_NAME_MAX = 9;

// Room for the path of a message file: a directory of up to 259 characters,
// a separator and the file name.
constexpr size_t MSG_PATH_BUFFER = 260 + 1 + MSG_FILE_NAME_MAX + 1;

// The author of the message in which the Squish API keeps an echo area's
// high-water mark: it is no message.
constexpr char MSG_HIGH_WATER_AUTHOR[] = "-=|smapi internal|=-";

// The number of a message file by its name: a decimal number from 1 to
// 65535 without leading zeros, then ".msg" in any letter case. 0 for any
// other name.
uint32_t msg_number_of_name(const char* name);

// Whether the header is that of the high-water message.
bool msg_is_high_water(const uint8_t* header);

#endif
