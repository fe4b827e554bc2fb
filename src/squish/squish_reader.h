// Reading a Squish area: its index and every message's header and control
// information, into the format-free LinkRecords and the Squish side of each
// record (message_record.h). The area pass reads through it before it links
// and writes; quentor-tree reads through it for reading only, so that what
// it shows and counts is what the pass reads.
//
//   SquishArea a;                       // files open; timings may be null
//   a.index = index_file; a.data = data_file;
//   squish_read_index(&a, index_size);  // the record table
//   squish_prepare_loading(&a);
//   squish_load_messages(&a, flags);    // every message, on a few threads
//   ...
//   squish_free_area(&a);
//
// Each returns null on success, else the status text (msgbase/area_status.h);
// a failure on a message leaves its table position in failed_record and,
// for a failed read, the system's error in failed_error.
//
// What is read. An index entry with frame offset 0 is an unused slot, and
// one whose offset lies inside the 256-byte base header, or whose frame does
// not begin with the frame signature, is a stale entry of a damaged index:
// neither is a message. A frame's control information ends at its first
// zero byte, at its control_length, and where the next frame of the index
// begins (the next offset, in offset order, of an entry that is a frame); a
// control text that runs past the end of the file with no frame between is
// "Can't read data file". Entries that share a frame are read once. So no
// byte of the data file is read for more than one message, and the bytes
// read in a pass stay within the size of the files, whatever the index and
// the frames claim.
#ifndef QUENTOR_SQUISH_SQUISH_READER_H
#define QUENTOR_SQUISH_SQUISH_READER_H

#include <stddef.h>
#include <stdint.h>

#include "link/link_index.h"
#include "link/link_record.h"
#include "link/text_arena.h"
#include "msgbase/pass_options.h"
#include "msgbase/pass_timings.h"
#include "platform/platform.h"
#include "squish/message_record.h"
#include "squish/squish_records.h"

// Called for each message once it is loaded, from the thread that loaded it
// (several at once for a large area): its table position, its 238 header
// bytes and its control text (`length` bytes, zero-terminated behind them).
typedef void (*SquishVisit)(void* context, uint32_t record, const uint8_t* header,
                            const char* control, size_t length);

struct SquishArea {
    FileHandle index = NO_FILE;  // not owned
    FileHandle data = NO_FILE;   // not owned
    PassTimings* timings = nullptr;
    SquishVisit visit = nullptr;  // may be null
    void* visit_context = nullptr;
    // Under PASS_LINK, when set: the hashes of each record's keys are taken
    // as it is loaded, into this store (at its table position; not owned).
    const LinkKeyStore* key_store = nullptr;

    uint64_t index_size = 0;
    uint64_t data_size = 0;             // when loading began
    SquishMessage* messages = nullptr;  // the Squish side of each record
    LinkRecord* links = nullptr;        // the linking side, same positions
    uint32_t count = 0;                 // records in the table (entries at 256 or later)
    uint32_t stale = 0;                 // of them, entries found to name no frame
    uint32_t in_base_header = 0;        // entries inside the base header (not in the table)
    TextArena arena = EMPTY_ARENA;
    uint8_t* saved_headers = nullptr;  // 238 bytes each
    uint32_t* load_order = nullptr;    // records by frame offset; null when in index order
    uint32_t failed_record = NO_RECORD;
    int failed_error = 0;

    uint32_t record_at(uint32_t k) const { return load_order ? load_order[k] : k; }
};

// Reads the index (index_size bytes, a whole number of entries) and builds
// the record table of its entries at 256 or later.
const char* squish_read_index(SquishArea* a, uint64_t index_size);

// Marks the records whose header bytes overlap another record's header and
// makes room to keep their headers; sets the load order (by frame offset)
// when the index is not in it. False when memory fails.
bool squish_prepare_loading(SquishArea* a);

// Loads every message: reply fields, addressee flags and, under PASS_LINK,
// identifiers (under PASS_LINK with PASS_FIX_ALL also the author); under
// PASS_RESET the reply fields are kept aside and cleared.
const char* squish_load_messages(SquishArea* a, PassFlags flags);

void squish_free_area(SquishArea* a);

inline uint64_t header_offset(const SquishMessage& r) {
    return uint64_t{r.frame_offset} + FRAME_HEADER_SIZE;
}

// Where reply field k (0: reply_to, 1 to 9: the slots) lies in a header.
inline uint64_t reply_field_offset(int k) {
    return k == 0 ? HEADER_REPLY_TO : HEADER_REPLIES + 4 * static_cast<uint64_t>(k - 1);
}

// The bytes of the answered message's author that readdressing copies into
// a to_name: up to and with its terminating zero, bounded by the field.
inline size_t readdressed_length(const uint8_t* from) {
    size_t n = 0;
    while (n < HEADER_NAME_SIZE && from[n] != 0)
        ++n;
    return n < HEADER_NAME_SIZE ? n + 1 : n;
}

#endif
