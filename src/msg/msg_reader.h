// Reading one *.MSG message file: its header and its text, and the MSGID and
// REPLY identifiers of the text. The area pass and quentor-tree read
// messages through these, so that what quentor-tree shows is what the pass
// links.
#ifndef QUENTOR_MSG_MSG_READER_H
#define QUENTOR_MSG_MSG_READER_H

#include <stddef.h>
#include <stdint.h>

#include "link/link_record.h"
#include "link/net_address.h"
#include "link/text_arena.h"

// A buffer that the reads of one area share; it grows to the longest text.
struct MsgBuffer {
    uint8_t* bytes;
    size_t capacity;
};
constexpr MsgBuffer NO_MSG_BUFFER = {nullptr, 0};

// A message as read, in the buffer: valid until the next read.
struct MsgRead {
    const uint8_t* header;  // MSG_HEADER_SIZE bytes
    char* text;             // from byte 190 to the first zero byte or the end of the file
    size_t text_length;     // a zero byte follows the text in the buffer
    uint64_t device;        // which file it is
    uint64_t inode;
};

enum MsgReadResult {
    MSG_READ_MESSAGE,     // *read holds the message
    MSG_READ_NO_MESSAGE,  // shorter than a header (being written, maybe), or
                          // the high-water message
    MSG_READ_FAILED,      // cannot be opened or read (platform_last_error)
    MSG_READ_CUT,         // shorter than when it was opened
    MSG_READ_NO_MEMORY,
};

// Reads the message file at `path` (program-side). One file is open during
// the call, none after it. Reads nothing beyond the text's zero byte.
MsgReadResult msg_read(const char* path, MsgBuffer* buffer, MsgRead* read);

// Releases the buffer; NO_MSG_BUFFER afterwards.
void msg_buffer_free(MsgBuffer* buffer);

// The origin address of a message: net and node from the header, zone and
// point from the text's first INTL and FMPT lines, 0 without them.
NetAddress msg_origin(const MsgRead& read);

// Fills the msgid and reply keys of `record` from the first "\x01MSGID:"
// and the first "\x01REPLY:" of the text, with msg_origin for a MSGID that
// gives no net, and sets its addressee flags (to_name "all" or "uucp"). A
// value ends with its line: the CR or LF that ends each of the two lines is
// overwritten with a zero byte in the buffer. False when the arena cannot
// grow.
bool msg_identifiers(MsgRead* read, TextArena* arena, LinkRecord* record);

// Fills the working record that quentor links for a message read as
// `number`: its number, its reply field as reply_to (0 under `reset`), no
// parent, any number of free slots, and under `link` its identifiers and
// addressee flags (msg_identifiers). The area pass and quentor-tree both
// make their records with it. False when the arena cannot grow.
bool msg_link_record(MsgRead* read, uint16_t number, bool reset, bool link, TextArena* arena,
                     LinkRecord* record);

#endif
