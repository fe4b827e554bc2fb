// Stores into a file of a message base, in place, while the pass holds the
// base lock; and the flush that ends them. For the area passes of every base
// format.
//
// What the stores promise:
//   - A 4-byte number is stored with one store instruction into a shared
//     mapping of the file, so a process ended at any moment (SIGKILL
//     included) leaves each number its old or its new value, never a mix.
//     (A write call does not promise that: the kernel copies a write one
//     page-cache folio at a time and may stop between two folios.)
//   - Only bytes that change are stored: a number or text byte that already
//     holds its new value is left alone, so bytes that other programs write
//     meanwhile are not undone.
//   - Nothing is stored at or past the end of the file, and the file's
//     length never changes. The size is taken when the stores begin and
//     again whenever the window moves and when they end; a file found
//     shorter than it was when it was read ends the stores as failed. A
//     file cut shorter between two checks cannot end the process either:
//     the window is guarded (see MapWindow in platform.h), a store that
//     finds no file under it lands in a page of its own, and the stores end
//     as failed.
//
//   InPlaceFile out = NO_IN_PLACE;
//   in_place_reserve(&out);                 // with the pass's other memory
//   ...
//   in_place_begin(&out, data_file, size_when_read);
//   in_place_store_u32(&out, offset, value);  // any number of them
//   bool ok = in_place_end(&out) && base_flush(data_file);
//   in_place_release(&out);                 // on every way out
//
// A failed call leaves the file with the stores made before it; every later
// call fails at once without storing anything.
#ifndef QUENTOR_MSGBASE_IN_PLACE_H
#define QUENTOR_MSGBASE_IN_PLACE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// The stretch of the file shown at a time (and a page more, for the bytes
// of a number or text that reach past it). It starts at a multiple of
// WINDOW_ALIGNMENT, so that the system can map each large block of the
// file's cached pages with one entry; mapped page by page, a large block
// costs the file system a pass over the whole block at every page's first
// store, which makes stores spread over a large file read back from the
// disk several times slower. Four blocks: a quarter of the window moves.
constexpr size_t IN_PLACE_WINDOW = 4 * WINDOW_ALIGNMENT;
static_assert(IN_PLACE_WINDOW % WINDOW_ALIGNMENT == 0, "the window is shown from a boundary");

struct InPlaceFile {
    FileHandle file;   // not owned
    uint64_t size;     // when the stores began; nothing is stored at or past it
    MapWindow window;  // shows a stretch of the file
    bool failed;
};
constexpr InPlaceFile NO_IN_PLACE = {NO_FILE, 0, NO_WINDOW, false};

// Takes the address space of the window (no memory is touched) and guards
// it, so that nothing the stores need can fail for want of memory later.
// False when it cannot be had.
bool in_place_reserve(InPlaceFile* f);

// Begins the stores into `file` (open for writing, base lock held), which
// had `expected_size` bytes when the pass read it. False when the file is
// now shorter (or its size cannot be had).
bool in_place_begin(InPlaceFile* f, FileHandle file, uint64_t expected_size);

// The 4-byte little-endian number at `offset`, as the file holds it now.
bool in_place_load_u32(InPlaceFile* f, uint64_t offset, uint32_t* value);

// Stores a 4-byte little-endian number at `offset` with one store, unless
// the file already holds it. False when [offset, offset + 4) is not inside
// the file or the stores have failed.
bool in_place_store_u32(InPlaceFile* f, uint64_t offset, uint32_t value);

// Stores a 4-byte little-endian number at `offset` with one store, for a
// caller that knows the file holds another value there (it read the number
// under the base lock): the file is not looked at first. A first access
// that stores, rather than reads, lets the system map a whole stretch of the
// file writable at once, which makes stores spread over a large file several
// times cheaper. False as for in_place_store_u32.
bool in_place_set_u32(InPlaceFile* f, uint64_t offset, uint32_t value);

// Stores each of `n` bytes (at most 256) that differs from what the file
// holds, one by one: for texts, not for numbers.
bool in_place_store_bytes(InPlaceFile* f, uint64_t offset, const uint8_t* bytes, size_t n);

// As in_place_store_bytes, for a caller that knows byte `changing` (below
// n) differs from what the file holds (it read it under the base lock):
// that byte's page is first made writable by an access that changes nothing
// (touch_for_store), so that the first access to it is not a read; then the
// bytes are compared and stored in order, as by in_place_store_bytes.
bool in_place_replace_bytes(InPlaceFile* f, uint64_t offset, const uint8_t* bytes, size_t n,
                            size_t changing);

// Ends the stores: the window shows nothing any more. True when every store
// reached the file and the file is no shorter than when they began.
bool in_place_end(InPlaceFile* f);

// Releases the window's address space; NO_IN_PLACE afterwards.
void in_place_release(InPlaceFile* f);

// Flushes the file's data to its device (after the stores have ended).
// False when the flush fails (EIO, ENOSPC, EDQUOT...): the data may not be
// on the device, and the pass reports its write failure.
bool base_flush(FileHandle file);

#endif
