// Loading a Squish area for quentor-tree: every message's number, its reply
// links, the names, subject and date of its header and the charset of its
// CHRS line, and, for the link check, the record that quentor -l would make
// of it. Files are read through the platform layer, for reading only; the
// base is never written or locked.
//
// The messages are those of quentor's area pass: the index records in index
// order, without the unused ones (frame offset 0) and without stale ones (a
// frame offset inside the 256-byte base header, or a frame that does not
// begin with the frame signature); their numbers are the Squish UMSGIDs of
// the index. A writer that holds the base lock while the area is read makes
// the load fail: its links may be half written.
#ifndef QUENTOR_TREE_TREE_BASE_H
#define QUENTOR_TREE_TREE_BASE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "link/link_record.h"
#include "link/text_arena.h"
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

// FRAME_SIGNATURE, the first four bytes of every frame, and BASE_HEADER_SIZE,
// the base header at the start of the data file, inside which no frame
// begins: squish/squish_records.h.

// The most control information read of one message: its text ends at its
// first zero byte, and real control lines take a few hundred bytes. A MSGID,
// REPLY or CHRS line that begins later is not seen.
constexpr size_t CONTROL_TEXT_LIMIT = 64 * 1024;

struct TreeMessage {
    uint32_t number;  // the Squish UMSGID of the index
    uint32_t frame_offset;
    uint32_t reply_to;
    uint32_t replies[REPLY_SLOTS];
    char from[HEADER_NAME_SIZE + 1];  // raw header bytes, up to the zero byte
    char to[HEADER_NAME_SIZE + 1];
    char subject[HEADER_SUBJECT_SIZE + 1];
    char date[17];    // "YYYY-MM-DD HH:MM", or empty when unknown
    Charset charset;  // from the CHRS line; CHARSET_UNSET when none
};

struct TreeArea {
    std::string name;                   // as shown in the report
    std::vector<TreeMessage> messages;  // index order
    // Per message, the record that quentor -l links: its MSGID and REPLY
    // keys (texts in `arena`), number, reply_to and free slots.
    std::vector<LinkRecord> links;
    TextArena arena = EMPTY_ARENA;
    uint32_t stale_records = 0;  // index records that name no message frame

    TreeArea() = default;
    TreeArea(const TreeArea&) = delete;
    TreeArea& operator=(const TreeArea&) = delete;
    ~TreeArea() { arena_free(&arena); }
};

// Reads the area whose files are `base` + ".sqi" and ".sqd" (with
// `drop_extension`, a trailing ".sqi" or ".sqd" on `base` is dropped first;
// a file name that differs only in letter case is found too). False, with a
// message for people in `error`, when the base cannot be read, a writer
// holds its lock, or memory runs out.
bool load_tree_area(const std::string& base, bool drop_extension, TreeArea* area,
                    std::string* error);

// "YYYY-MM-DD HH:MM" from a DOS date and time; empty when they are not valid.
std::string format_dos_date(uint16_t date, uint16_t time);

// The same from an FTS-0001 date text ("DD Mon YY  HH:MM:SS"); empty when it
// is not one.
std::string format_fts_date(const char* text, size_t size);

#endif
