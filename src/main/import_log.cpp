// Import logs: an "@name" argument names a text file that lists one mask per
// line, as a tosser writes the areas it has imported into.
//
// The log is read whole into one block that ends with an added zero byte
// (a regular file with one read of its size; a FIFO, a pipe or a device up to
// its end or its first zero byte), and its lines are cut out of the block in
// place. Every line is a mask of its own, run through the mask step without
// its "Processing mask" line; a line that begins with "@" is a mask too, so
// logs do not nest. A line equal, byte for byte, to an earlier line of the
// same log would select the same areas again and is passed over: a tosser
// that appends to a kept log at every toss repeats its lines. The log stays
// open, shared for reading only, until its last line is used; it is closed
// and its block freed before the next argument.
//
// Under -k the log is then deleted, but only when nothing of it can be lost,
// and otherwise kept with one warning, the first that applies: an area its
// lines selected ended with another status than "OK" or "Nothing to do" (the
// next run after the next toss retries it; each area counts once); a line
// selected no area at all (a stale configuration, a missing -c: the line
// names an area that was not linked); the name is not a regular file (a
// symbolic link, a FIFO, a device: only a regular file is deleted); the file
// under its name is no longer the one read, with the size and modification
// time it had, or a zero byte before its end hid the lines behind it (a
// tosser appends to the log while quentor runs). The check by name comes just
// before the deletion.
//
// Every failure to open, read or delete the log prints one more line on
// standard error that names the file and the system's reason.
#include "main/import_log.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "link/link_index.h"
#include "platform/platform.h"

namespace {

const char* const MSG_PROCESSING_FILE = "Processing file ";
const char* const MSG_PROCESSING_FILE_END = "...\n";
const char* const MSG_CANT_OPEN = "ERROR: Can't open import log\n";
const char* const MSG_CANT_READ = "ERROR: Can't read import log\n";
const char* const MSG_KEPT_FAILED = "WARNING: Import log kept: %u areas failed\n";
const char* const MSG_KEPT_ONE_FAILED = "WARNING: Import log kept: 1 area failed\n";
const char* const MSG_KEPT_NO_AREA = "WARNING: Import log kept: %u lines selected no area\n";
const char* const MSG_KEPT_NOT_REGULAR = "WARNING: Import log kept: it is not a regular file\n";
const char* const MSG_KEPT_CHANGED = "WARNING: Import log kept: it changed during the run\n";
const char* const REASON_SHORTER = "it became shorter while it was read";

// The size is a 32-bit count: a log of 4 GiB or more is not read.
constexpr uint64_t MAX_LOG_SIZE = 0xFFFFFFFFull;
// The first block for a log whose size is not known before it is read.
constexpr size_t STREAM_BLOCK = 64 * 1024;

// A log whose size is known: one read of that size into a new block.
char* read_sized_log(FileHandle log, uint64_t size, const char** reason) {
    if (size > MAX_LOG_SIZE) {
        *reason = error_text(EFBIG);
        return nullptr;
    }
    char* block = static_cast<char*>(mem_alloc(static_cast<size_t>(size) + 1));
    if (block == nullptr) {
        *reason = error_text(platform_last_error());
        return nullptr;
    }
    long got = file_read(log, block, static_cast<size_t>(size));
    if (got < 0 || static_cast<uint64_t>(got) != size) {
        *reason = got < 0 ? error_text(platform_last_error()) : REASON_SHORTER;
        mem_free(block);
        return nullptr;
    }
    block[size] = '\0';
    return block;
}

// A FIFO, a pipe or a device: read until its end or its first zero byte
// (nothing behind a zero byte is used), in a block that doubles as it fills.
char* read_stream_log(FileHandle log, const char** reason) {
    size_t capacity = STREAM_BLOCK;
    size_t length = 0;
    char* block = static_cast<char*>(mem_alloc(capacity + 1));
    while (block != nullptr) {
        long got = file_read(log, block + length, capacity - length);
        if (got < 0) {
            *reason = error_text(platform_last_error());
            mem_free(block);
            return nullptr;
        }
        bool zero = memchr(block + length, '\0', static_cast<size_t>(got)) != nullptr;
        length += static_cast<size_t>(got);
        if (zero || length < capacity) {
            block[length] = '\0';
            return block;
        }
        if (capacity > MAX_LOG_SIZE) {
            *reason = error_text(EFBIG);
            mem_free(block);
            return nullptr;
        }
        char* grown = static_cast<char*>(mem_alloc(capacity * 2 + 1));
        if (grown != nullptr)
            memcpy(grown, block, length);
        mem_free(block);
        block = grown;
        capacity *= 2;
    }
    *reason = error_text(platform_last_error());
    return nullptr;
}

// ---- distinct texts ----------------------------------------------------------

// A set of texts in an open-addressing table, keyed with a random key: no
// choice of lines or names puts them in one run of the table, so adding n
// texts takes time linear in their bytes whatever they are.
struct TextSet {
    struct Slot {
        uint64_t hash;
        const char* text;  // null: free
    };
    Slot* slots = nullptr;
    size_t capacity = 0;  // a power of two, or 0 before the first text
    size_t count = 0;
    LinkHashKey key = {0, 0};
    bool owns_texts = false;  // texts are copies made by the set
};

enum TextAdded { TEXT_NEW, TEXT_SEEN, TEXT_NO_MEMORY };

void text_set_init(TextSet* set, bool owns_texts) {
    *set = TextSet();
    set->owns_texts = owns_texts;
    if (!random_fill(&set->key, sizeof set->key)) {
        // No random source: a key from this run's clock and addresses.
        set->key.k0 = clock_now_ns() ^ reinterpret_cast<uintptr_t>(set);
        set->key.k1 = reinterpret_cast<uintptr_t>(&text_set_init) * 0x9E3779B97F4A7C15ull;
    }
}

void text_set_free(TextSet* set) {
    if (set->owns_texts)
        for (size_t i = 0; i < set->capacity; ++i)
            mem_free(const_cast<char*>(set->slots[i].text));
    mem_free(set->slots);
    *set = TextSet();
}

// The slot that holds `text`, or the free slot where it belongs.
TextSet::Slot* find_slot(TextSet::Slot* slots, size_t capacity, uint64_t hash, const char* text) {
    size_t i = static_cast<size_t>(hash) & (capacity - 1);
    while (slots[i].text != nullptr && (slots[i].hash != hash || strcmp(slots[i].text, text) != 0))
        i = (i + 1) & (capacity - 1);
    return &slots[i];
}

// Keeps the table at most half full. False when the memory cannot be had.
bool make_room(TextSet* set) {
    if (set->count + 1 <= set->capacity / 2)
        return true;
    size_t capacity = set->capacity ? set->capacity * 2 : 64;
    TextSet::Slot* slots =
        static_cast<TextSet::Slot*>(mem_alloc_zeroed(capacity, sizeof(TextSet::Slot)));
    if (slots == nullptr)
        return false;
    for (size_t i = 0; i < set->capacity; ++i) {
        const TextSet::Slot& old = set->slots[i];
        if (old.text == nullptr)
            continue;
        size_t at = static_cast<size_t>(old.hash) & (capacity - 1);
        while (slots[at].text != nullptr)  // the texts are distinct: the first free slot
            at = (at + 1) & (capacity - 1);
        slots[at] = old;
    }
    mem_free(set->slots);
    set->slots = slots;
    set->capacity = capacity;
    return true;
}

// Adds `text`, which the set keeps (and frees, when it owns its texts)
// unless the answer is TEXT_SEEN (an equal text is there already) or
// TEXT_NO_MEMORY.
TextAdded text_set_add(TextSet* set, const char* text) {
    uint64_t hash = siphash(set->key, reinterpret_cast<const uint8_t*>(text), strlen(text));
    if (set->capacity > 0 && find_slot(set->slots, set->capacity, hash, text)->text != nullptr)
        return TEXT_SEEN;
    if (!make_room(set))
        return TEXT_NO_MEMORY;
    *find_slot(set->slots, set->capacity, hash, text) = {hash, text};
    ++set->count;
    return TEXT_NEW;
}

}  // namespace

struct LogFailures {
    TextSet areas;
    uint32_t count;  // distinct failed areas (an area the set had no room for counts too)
};

void log_area_failed(LogFailures* failures, const char* dir_prefix, const char* name) {
    size_t a = strlen(dir_prefix), b = strlen(name);
    char* base_name = static_cast<char*>(mem_alloc(a + b + 1));
    TextAdded added = TEXT_NO_MEMORY;
    if (base_name != nullptr) {
        memcpy(base_name, dir_prefix, a);
        memcpy(base_name + a, name, b + 1);
        added = text_set_add(&failures->areas, base_name);
        if (added != TEXT_NEW)
            mem_free(base_name);
    }
    if (added != TEXT_SEEN)
        ++failures->count;
}

void process_import_log(const char* argument, bool kill_log, LogMaskStep step, void* context) {
    const char* name = argument + 1;
    console_write_text(MSG_PROCESSING_FILE);
    console_write_name(name);
    console_write_text(MSG_PROCESSING_FILE_END);
    FileHandle log = file_open_stream(name);
    if (!file_is_open(log)) {
        console_write_text(MSG_CANT_OPEN);
        console_error_cause(name, error_text(platform_last_error()));
        return;
    }
    FileInfo read_stamp;
    const char* reason = nullptr;
    char* block = nullptr;
    if (!file_info(log, &read_stamp))
        reason = error_text(platform_last_error());
    else if (read_stamp.is_regular)
        block = read_sized_log(log, read_stamp.size, &reason);
    else
        block = read_stream_log(log, &reason);
    if (block == nullptr) {
        console_write_text(MSG_CANT_READ);
        console_error_cause(name, reason);
        file_close(&log);
        return;
    }
    bool zero_inside = !read_stamp.is_regular || strlen(block) != read_stamp.size;

    TextSet lines;
    text_set_init(&lines, false);
    LogFailures failures;
    text_set_init(&failures.areas, true);
    failures.count = 0;
    uint32_t without_area = 0;
    char* cursor = block;
    while (*cursor != '\0') {
        const char* line = next_line(&cursor);
        // Without room to remember a line, it runs even when it is a repeat.
        if (text_set_add(&lines, line) == TEXT_SEEN)
            continue;
        if (!step(context, line, &failures) && line[0] != '\0')
            ++without_area;
    }
    text_set_free(&lines);
    text_set_free(&failures.areas);
    file_close(&log);
    mem_free(block);
    if (!kill_log)
        return;
    FileInfo now;
    if (failures.count == 1)
        console_write_text(MSG_KEPT_ONE_FAILED);
    else if (failures.count > 1)
        console_print(MSG_KEPT_FAILED, failures.count);
    else if (without_area > 0)
        console_print(MSG_KEPT_NO_AREA, without_area);
    else if (!file_info_no_follow(name, &now))
        console_write_text(MSG_KEPT_CHANGED);
    else if (!now.is_regular)
        console_write_text(MSG_KEPT_NOT_REGULAR);
    else if (zero_inside || !same_file_stamp(now, read_stamp))
        console_write_text(MSG_KEPT_CHANGED);
    else if (!file_delete(name))
        console_error_cause(name, error_text(platform_last_error()));
}
