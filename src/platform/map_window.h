// Mapped windows onto open files, for loads and stores in place, and their
// bus-error guard.
#ifndef QUENTOR_PLATFORM_MAP_WINDOW_H
#define QUENTOR_PLATFORM_MAP_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include "platform/files.h"

// A window shows a stretch of an open file through a shared mapping, for
// loads and stores in place. Its address range is reserved once, when the
// window is made, so that showing another stretch later never needs more
// address space (and so never fails for want of memory). From then until the
// window is released, a bus error raised by an access to the range (the file
// was cut shorter under the mapping, or a page of it could not be read) does
// not end the process: the page is replaced by a page of zeros that belongs
// to no file, the access completes there and so changes no file, and the
// window is marked faulted. Any other bus error ends the process as before.

struct MapWindow {
    uint8_t* base;    // the reserved range; null when none
    size_t capacity;  // its length in bytes, whole pages
    uint64_t start;   // file offset shown at `base`, a page multiple
    size_t length;    // bytes of the file shown from `start`; 0 when none
    int guard;        // the guard's record of the range; -1 when none
};
constexpr MapWindow NO_WINDOW = {nullptr, 0, 0, 0, -1};

// The size of a memory page.
size_t page_size();

// The span of a large page. A window's range begins on a multiple of it, so
// a window that shows the file from a multiple of it puts each file offset
// at an address congruent to it modulo this span: a large block of the
// file's cached pages that the window covers whole can then be mapped with
// one entry, rather than page by page.
constexpr size_t WINDOW_ALIGNMENT = size_t{2} << 20;

// Reserves a range of `capacity` bytes (rounded up to whole pages) that
// begins on a multiple of WINDOW_ALIGNMENT, and guards it. False, with
// nothing held, when it cannot be had.
bool window_reserve(MapWindow* w, size_t capacity);

// Shows `length` bytes of the file from `start` (a page multiple, and
// length at most the capacity) in the window, in place of what it showed.
// False, with nothing shown, when the mapping fails.
bool window_show(MapWindow* w, FileHandle h, uint64_t start, size_t length);

// Shows nothing any more; the range stays reserved.
void window_hide(MapWindow* w);

// Whether a bus error struck the window since it was reserved.
bool window_faulted(const MapWindow& w);

// Releases the range and its guard; NO_WINDOW afterwards.
void window_release(MapWindow* w);

// Stores a 32-bit number, little-endian, at `p` with a single store
// instruction, whatever the alignment of `p`: a process ended at any moment
// leaves all four bytes old or all four new, never some of each. (An x86
// processor never performs part of one store; other processors may, when the
// four bytes straddle two pages and the second one faults.)
inline void store_u32_single(uint8_t* p, uint32_t v) {
    typedef uint32_t __attribute__((aligned(1), may_alias)) UnalignedU32;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    *reinterpret_cast<volatile UnalignedU32*>(p) = v;
}

// Makes the page of `p`, in a window, writable without changing any byte
// of it: an access that stores (an atomic OR of zero), not a read. The first
// access to a page of a shared file mapping decides how the system maps it:
// one that reads maps it, and the pages around it, for reading only, and each
// of them then costs a fault of its own at its first store; one that stores
// maps the page writable at once, with the whole cached block around it when
// the window covers that block whole. For a caller about to change a byte of
// the page; the page counts as written (the file's modification time
// changes) even if nothing is stored afterwards.
inline void touch_for_store(uint8_t* p) {
    __atomic_fetch_or(p, uint8_t{0}, __ATOMIC_RELAXED);
}

#endif
