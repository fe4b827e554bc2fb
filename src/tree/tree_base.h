// Loading an area for quentor-tree (the Squish loader, and what the loaders
// of every format share): every message's number,
// its reply links, the names, subject and date of its header and the charset
// of its CHRS line, and, for the link check, the record that quentor -l would
// make of it. Files are read through the platform layer, for reading only;
// the base is never written or locked.
//
// The messages of a Squish area are those of quentor's Squish pass: the index
// records in index order, without the unused ones (frame offset 0) and
// without stale ones (a frame offset inside the 256-byte base header, or a
// frame that does not begin with the frame signature); their numbers are the
// Squish UMSGIDs of the index. Those of a JAM area are those of quentor's JAM
// pass (tree_jam.h), and those of a *.MSG area those of its pass (tree_msg.h). A writer that holds
// the base lock (byte 0 of the .sqd or the .jhr) while the area is read makes the load fail: its
// links may be half written.
#ifndef QUENTOR_TREE_TREE_BASE_H
#define QUENTOR_TREE_TREE_BASE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "link/link_record.h"
#include "link/text_arena.h"
#include "platform/platform.h"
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

// The format of an area's base.
enum TreeFormat { TREE_SQUISH, TREE_JAM, TREE_MSG };

struct TreeMessage {
    uint32_t number;        // Squish: the UMSGID of the index; JAM: base number + .jdx position
    uint32_t frame_offset;  // JAM: the offset of the header in the .jhr
    uint32_t reply_to;
    uint32_t replies[REPLY_SLOTS];  // Squish only; all 0 in a JAM area
    uint32_t reply_first;           // JAM only: the chain of replies; 0 in a Squish area
    uint32_t reply_next;
    // Raw header bytes, up to the zero byte (JAM: the subfield's text, cut
    // at the same length).
    char from[HEADER_NAME_SIZE + 1];
    char to[HEADER_NAME_SIZE + 1];
    char subject[HEADER_SUBJECT_SIZE + 1];
    char date[17];    // "YYYY-MM-DD HH:MM", or empty when unknown
    Charset charset;  // from the CHRS line; CHARSET_UNSET when none
};

struct TreeArea {
    std::string name;  // as shown in the report
    TreeFormat format = TREE_SQUISH;
    std::vector<TreeMessage> messages;  // index order
    // Per message, the record that quentor -l links: its MSGID and REPLY
    // keys (texts in `arena`), number, reply_to and free slots.
    std::vector<LinkRecord> links;
    TextArena arena = EMPTY_ARENA;
    uint32_t stale_records = 0;  // index records that name no message frame
    // JAM: the number of .jdx record 0, and per .jdx record the position of
    // its message in `messages`, or NO_RECORD when it is no message.
    uint32_t base_number = 0;
    std::vector<uint32_t> message_at;

    TreeArea() = default;
    TreeArea(const TreeArea&) = delete;
    TreeArea& operator=(const TreeArea&) = delete;
    ~TreeArea() { arena_free(&arena); }
};

// What says which format an area is kept in.
enum TreeBaseKind {
    TREE_BASE_BY_NAME,   // a base named on the command line: a trailing .sqd or .sqi
                         // names a Squish base, .jhr, .jdx, .jdt or .jlr a JAM base
                         // (the extension is dropped); else as TREE_BASE_UNSTATED
    TREE_BASE_UNSTATED,  // as quentor takes an area of no stated type: JAM when it
                         // has no Squish files and has a .jhr and a .jdx, *.MSG when it
                         // has neither and is a directory, else Squish
    TREE_BASE_SQUISH,
    TREE_BASE_JAM,
    TREE_BASE_MSG,  // a *.MSG directory (tree_msg.h)
};

// Reads the Squish area whose base name (without extension) is `name`.
// False, with a message for people in `error`, when the base cannot be read,
// a writer holds its lock, or memory runs out.
bool load_tree_squish_area(const std::string& name, TreeArea* area, std::string* error);

// Whether a writer holds the base lock of `file` (named `shown` in
// messages); false, with the message in `error`, when one does or the lock
// cannot be asked about.
bool tree_base_is_unlocked(FileHandle file, const std::string& shown, std::string* error);

// Copies the text of a header field of `length` bytes (up to its first zero
// byte) into `out`, cut to fit `capacity` with its terminating zero.
void tree_copy_text(char* out, size_t capacity, const uint8_t* data, size_t length);

// `text` + ": " + the text of the last OS error.
std::string tree_error_with_reason(const std::string& text);

// "YYYY-MM-DD HH:MM" from a DOS date and time; empty when they are not valid.
std::string format_dos_date(uint16_t date, uint16_t time);

// The same from an FTS-0001 date text ("DD Mon YY  HH:MM:SS"); empty when it
// is not one.
std::string format_fts_date(const char* text, size_t size);

#endif
