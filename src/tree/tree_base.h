// Loading a Squish area for quentor-tree: every message's number, its reply
// links, the names, subject and date of its header, the charset of its CHRS
// line and its MSGID and REPLY identifiers. Files are read through the
// platform layer, for reading only; the base is never written or locked.
#ifndef QUENTOR_TREE_TREE_BASE_H
#define QUENTOR_TREE_TREE_BASE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "squish/squish_records.h"
#include "tree/charset.h"

// Message header fields that quentor itself does not use (offsets in the
// 238-byte header; see squish/squish_records.h for the others).
//   offset width field
//   76     72    subject       zero-terminated within the field
//   164    u16   date written  DOS date: day bits 0-4, month 5-8, year-1980 9-15
//   166    u16   time written  DOS time: seconds/2 bits 0-4, minute 5-10, hour 11-15
//   218    20    FTS date      text, e.g. "19 Apr 12  19:51:02"
constexpr size_t HEADER_SUBJECT = 76;
constexpr size_t HEADER_SUBJECT_SIZE = 72;
constexpr size_t HEADER_DATE_WRITTEN = 164;
constexpr size_t HEADER_FTS_DATE = 218;
constexpr size_t HEADER_FTS_DATE_SIZE = 20;

// A MSGID or REPLY identifier as kept for comparison (see link/reply_id.h).
struct TreeId {
    std::string text;  // empty when the message has no such line
    uint32_t serial;
    NetAddress address;
};

struct TreeMessage {
    uint32_t number;
    uint32_t frame_offset;
    uint32_t reply_to;
    uint32_t replies[REPLY_SLOTS];
    std::string from;  // raw header bytes, up to the zero byte
    std::string to;
    std::string subject;
    std::string date;  // "YYYY-MM-DD HH:MM", or empty when unknown
    Charset charset;   // from the CHRS line; CHARSET_UNSET when none
    TreeId msgid;      // address falls back to the origin, as quentor does
    TreeId reply;
};

struct TreeArea {
    std::string name;                   // the base name as given
    std::vector<TreeMessage> messages;  // index order; unused index slots left out
};

// Reads the area whose files are `base` + ".sqi" and ".sqd" (a trailing
// ".sqi" or ".sqd" on `base` is dropped; a file name that differs only in
// letter case is found too). False, with a message for people in `error`,
// when the base cannot be read.
bool load_tree_area(const char* base, TreeArea* area, std::string* error);

// "YYYY-MM-DD HH:MM" from a DOS date and time; empty when they are not valid.
std::string format_dos_date(uint16_t date, uint16_t time);

// The same from an FTS-0001 date text ("DD Mon YY  HH:MM:SS"); empty when it
// is not one.
std::string format_fts_date(const char* text, size_t size);

#endif
