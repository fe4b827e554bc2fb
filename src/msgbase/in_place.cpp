#include "msgbase/in_place.h"

#include "platform/byte_order.h"

namespace {

constexpr size_t IN_PLACE_BYTES_MAX = 256;

bool fail(InPlaceFile* f) {
    f->failed = true;
    return false;
}

// The window shows nothing any more. What was stored into it stays in the
// page cache for the flush (starting its write-out here, in the pass's own
// thread, cost more time than the flush then saved).
void leave_window(InPlaceFile* f) {
    MapWindow& w = f->window;
    if (w.length == 0)
        return;
    if (window_faulted(w))
        f->failed = true;
    window_hide(&w);
}

// The address of file byte `offset` with the `n` bytes behind it shown in
// the window; the window moves there when it does not show them yet, after
// a check that the file is not shorter than when the stores began. Null when
// they lie outside the file or cannot be shown.
uint8_t* cover(InPlaceFile* f, uint64_t offset, size_t n) {
    if (f->failed || n > IN_PLACE_BYTES_MAX || offset > f->size || n > f->size - offset) {
        f->failed = true;
        return nullptr;
    }
    MapWindow& w = f->window;
    if (w.length > 0 && offset >= w.start && offset + n <= w.start + w.length)
        return w.base + (offset - w.start);
    leave_window(f);
    uint64_t now = 0;
    if (f->failed || !file_size(f->file, &now) || now < f->size) {
        f->failed = true;
        return nullptr;
    }
    uint64_t start = offset / WINDOW_ALIGNMENT * WINDOW_ALIGNMENT;
    uint64_t rest = f->size - start;
    size_t length = rest < w.capacity ? static_cast<size_t>(rest) : w.capacity;
    if (!window_show(&w, f->file, start, length)) {
        f->failed = true;
        return nullptr;
    }
    return w.base + (offset - w.start);
}

// After a store: a bus error on the way means that the file is gone from
// under the window.
bool stored(InPlaceFile* f) {
    if (window_faulted(f->window))
        return fail(f);
    return true;
}

// Stores each byte of `bytes` that differs from the n bytes at p.
bool store_changed_bytes(InPlaceFile* f, volatile uint8_t* p, const uint8_t* bytes, size_t n) {
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != bytes[i]) {
            p[i] = bytes[i];
            changed = true;
        }
    }
    if (!changed)
        return !window_faulted(f->window) || fail(f);
    return stored(f);
}

}  // namespace

bool in_place_reserve(InPlaceFile* f) {
    *f = NO_IN_PLACE;
    // A page more than the window, so that any IN_PLACE_BYTES_MAX bytes fit
    // behind the page boundary below them.
    return window_reserve(&f->window, IN_PLACE_WINDOW + page_size());
}

bool in_place_begin(InPlaceFile* f, FileHandle file, uint64_t expected_size) {
    f->file = file;
    f->size = expected_size;
    f->failed = f->window.base == nullptr;
    uint64_t now = 0;
    if (f->failed || !file_size(file, &now) || now < expected_size)
        return fail(f);
    return true;
}

bool in_place_load_u32(InPlaceFile* f, uint64_t offset, uint32_t* value) {
    const uint8_t* p = cover(f, offset, 4);
    if (p == nullptr)
        return false;
    *value = load_u32(p);
    return !window_faulted(f->window) || fail(f);
}

bool in_place_store_u32(InPlaceFile* f, uint64_t offset, uint32_t value) {
    uint8_t* p = cover(f, offset, 4);
    if (p == nullptr)
        return false;
    if (load_u32(p) == value)
        return !window_faulted(f->window) || fail(f);
    store_u32_single(p, value);
    return stored(f);
}

bool in_place_set_u32(InPlaceFile* f, uint64_t offset, uint32_t value) {
    uint8_t* p = cover(f, offset, 4);
    if (p == nullptr)
        return false;
    store_u32_single(p, value);
    return stored(f);
}

bool in_place_store_bytes(InPlaceFile* f, uint64_t offset, const uint8_t* bytes, size_t n) {
    volatile uint8_t* p = cover(f, offset, n);
    return p != nullptr && store_changed_bytes(f, p, bytes, n);
}

bool in_place_replace_bytes(InPlaceFile* f, uint64_t offset, const uint8_t* bytes, size_t n,
                            size_t changing) {
    uint8_t* p = changing < n ? cover(f, offset, n) : nullptr;
    if (p == nullptr)
        return fail(f);
    touch_for_store(p + changing);
    return store_changed_bytes(f, p, bytes, n);
}

bool in_place_end(InPlaceFile* f) {
    leave_window(f);
    uint64_t now = 0;
    if (!f->failed && (!file_size(f->file, &now) || now < f->size))
        f->failed = true;
    return !f->failed;
}

void in_place_release(InPlaceFile* f) {
    window_release(&f->window);
    *f = NO_IN_PLACE;
}

bool base_flush(FileHandle file) {
    return file_flush(file);
}
