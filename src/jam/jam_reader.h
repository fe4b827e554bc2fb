// Reading a JAM area: its .jdx and the headers of the .jhr with their
// subfields, into the format-free LinkRecords and the JAM side of each
// message. The JAM area pass reads through it before it links and writes;
// quentor-tree reads through it for reading only, so that what it shows and
// counts is what the pass reads.
//
//   JamArea a;                        // files open; timings may be null
//   a.index = jdx; a.headers = jhr;
//   jam_read_index(&a, jdx_size);     // the .jdx
//   jam_read_base_header(&a);         // the .jhr's size and base header
//   jam_build_table(&a);
//   jam_load_messages(&a, flags);     // only the messages stay in the table
//   ...
//   jam_free_area(&a);
//
// Each returns null on success (jam_build_table: true), else the status text
// (msgbase/area_status.h); failed_error keeps the system's error of a failed
// read.
//
// Messages. Every .jdx record whose header_offset is not 0xFFFFFFFF and
// points at a header that lies whole inside the .jhr behind the 1,024-byte
// base header, begins with the signature and has the deleted bit clear, is a
// message; its number is base_number + its position in the .jdx. Headers are
// reached only through the .jdx: other writers leave stale bytes between
// headers. Every other record is no message: not counted, never linked to,
// never written. A header whose 76 fixed bytes overlap those of another
// header of the index, deleted or not, is no message either, as it cannot be
// written without changing the other; records that name one header are read
// once. The subfields of a header end at subfield_length, at the end of the
// .jhr and at the next indexed header, whichever comes first, so that no byte
// the pass may write is read as an identifier, and no byte of the .jhr is
// read for more than one message. Subfields larger than the read window are
// walked one by one, and only what is read of them is kept (the first of
// each kind that is read, the first 64 KiB of kludges, each up to the byte
// that ends its text).
#ifndef QUENTOR_JAM_JAM_READER_H
#define QUENTOR_JAM_JAM_READER_H

#include <stddef.h>
#include <stdint.h>

#include "jam/jam_records.h"
#include "link/link_index.h"
#include "link/link_record.h"
#include "link/text_arena.h"
#include "msgbase/pass_options.h"
#include "msgbase/pass_timings.h"
#include "platform/platform.h"

enum JamMessageFlags : uint8_t {
    JAM_NO_MESSAGE = 0x01,  // found no message while loading; dropped from the table
    JAM_DELETED = 0x02,     // its header has the deleted bit set
    JAM_NO_SIGNATURE = 0x04,
    JAM_OVERLAPS = 0x08,  // its fixed bytes overlap another header's
};

struct JamMessage {
    uint32_t header_offset;
    uint32_t record;     // position in the .jdx: the number is base_number + record
    uint32_t loaded[3];  // the reply fields as read (JamReplyField order)
    uint8_t flags;
};

// Called for each header that may be a message once its subfields are read
// (under PASS_LINK), from the thread that loaded it (several at once for a
// large area), with its position in the table as jam_build_table made it,
// its .jdx record, its 76 fixed bytes and its subfields. Whether it stays a
// message is known once loading is done (message_at).
typedef void (*JamVisit)(void* context, uint32_t position, uint32_t record, const uint8_t* header,
                         const uint8_t* subfields, size_t length);

struct JamArea {
    FileHandle index = NO_FILE;    // .jdx, not owned
    FileHandle headers = NO_FILE;  // .jhr, not owned
    PassTimings* timings = nullptr;
    JamVisit visit = nullptr;
    void* visit_context = nullptr;
    // Under PASS_LINK, when set: the hashes of each message's keys are taken
    // as it is loaded, into this store (at its position in the table, moved
    // with the messages; not owned).
    const LinkKeyStore* key_store = nullptr;

    uint8_t* index_table = nullptr;
    uint32_t records = 0;  // .jdx records
    uint8_t base_header[JAM_BASE_HEADER_SIZE];
    uint64_t header_file_size = 0;

    JamMessage* messages = nullptr;
    LinkRecord* links = nullptr;
    uint32_t (*fields)[3] = nullptr;  // the reply fields (to be written, for the pass)
    uint32_t count = 0;               // messages (after loading: only real ones)
    uint32_t* message_at = nullptr;   // per .jdx record: table position or NO_RECORD
    uint32_t* load_order = nullptr;   // positions by header offset; null when in table order
    TextArena arena = EMPTY_ARENA;

    // What was found to be no message: records whose offset cannot name a
    // header (not in the table), headers without the signature, deleted
    // headers, and headers that overlap another one.
    uint32_t bad_offsets = 0;
    uint32_t no_signature = 0;
    uint32_t deleted = 0;
    uint32_t overlapping = 0;
    int failed_error = 0;
    // The record whose header could not be read, and its offset.
    uint32_t failed_record = NO_RECORD;
    uint32_t failed_offset = 0;

    uint32_t base_number() const { return load_u32(base_header + JAM_BASE_NUMBER); }
};

// Reads the .jdx (`size` bytes, a whole number of records).
const char* jam_read_index(JamArea* a, uint64_t size);

// Takes the .jhr's size and reads its base header ("Can't read data file"
// when it has none).
const char* jam_read_base_header(JamArea* a);

// Allocates the table for every record that may be a message. False when
// memory fails.
bool jam_build_table(JamArea* a);

// Loads every record of the table in the order of its header offset (a
// large area in a few parts on as many threads, as the Squish reader loads
// its frames, with the outcome of one part); then
// only the messages stay in the table, in .jdx order, and message_at maps
// the .jdx records to them. Under PASS_RESET the fields to be written start
// as 0; under PASS_LINK the identifiers are read from the subfields.
const char* jam_load_messages(JamArea* a, PassFlags flags);

void jam_free_area(JamArea* a);

#endif
