// Loading a Squish area for quentor-tree (see tree_base.h).
#include "tree/tree_base.h"

#include <string.h>

#include <algorithm>

#include "msgbase/area_status.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "squish/message_record.h"
#include "squish/squish_reader.h"

namespace {

// The text ends at the first NUL or at `size`, whichever comes first, so a field filled to its
// last byte needs no NUL.
std::string header_text(const uint8_t* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// `out` needs room for size + 1 bytes: a field without a NUL gives `size` bytes, and the
// terminator follows them.
void copy_header_text(char* out, const uint8_t* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != 0)
        ++n;
    memcpy(out, field, n);
    out[n] = '\0';
}

// The reason is the platform's last error at the time of the call, so call this right after the
// failure, before another operation can replace it.
std::string with_reason(const std::string& text) {
    return text + ": " + error_text(platform_last_error());
}

// Closes both files on every way out of the loader. The loader declares it before its ReadArea, so
// it is destroyed after it: squish_free_area has run by the time the handles are closed.
struct OpenFiles {
    FileHandle index = NO_FILE;
    FileHandle data = NO_FILE;
    ~OpenFiles() {
        file_close(&index);
        file_close(&data);
    }
};

// Takes exactly `count` digits, with no sign or blank: "07" gives 7, " 7" gives -1. Since no value
// read is negative, -1 can stand for failure.
int digits(const char* p, int count) {
    int value = 0;
    for (int k = 0; k < count; ++k) {
        if (p[k] < '0' || p[k] > '9')
            return -1;
        value = value * 10 + (p[k] - '0');
    }
    return value;
}

// Pads on the left, so 7 at width 2 becomes "07"; a number longer than `width` is kept whole.
void append_number(std::string* out, int value, int width) {
    std::string digits = std::to_string(value);
    if (digits.size() < static_cast<size_t>(width))
        out->append(width - digits.size(), '0');
    *out += digits;
}

// Both callers check their ranges first, so the text is 16 characters long, as in "1999-03-07
// 09:05".
std::string format_date(int year, int month, int day, int hour, int minute) {
    std::string text;
    append_number(&text, year, 4);
    text += '-';
    append_number(&text, month, 2);
    text += '-';
    append_number(&text, day, 2);
    text += ' ';
    append_number(&text, hour, 2);
    text += ':';
    append_number(&text, minute, 2);
    return text;
}

}  // namespace

std::string tree_error_with_reason(const std::string& text) {
    return with_reason(text);
}

// Sets `error` and gives false both when the lock is held and when it can't be queried. A positive
// holder is shown as a process number; a negative one still means locked, but the message then
// names no process.
bool tree_base_is_unlocked(FileHandle file, const std::string& shown, std::string* error) {
    long holder = 0;
    if (!file_query_base_lock(file, &holder)) {
        *error = with_reason("can't ask for the base lock of " + shown);
        return false;
    }
    if (holder == 0)
        return true;
    *error = shown + " is locked by another program" +
             (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
             ", which may be writing links: try again when it is done";
    return false;
}

// The date word packs day, month and years since 1980 from the low bits up, the time word minute
// and hour above its five lowest bits. Date 0x2667 gives day 7, month 3, year 1980 + 19; time
// 0x48A0 gives 09:05; the result is "1999-03-07 09:05".
std::string format_dos_date(uint16_t date, uint16_t time) {
    int day = date & 0x1F, month = (date >> 5) & 0x0F, year = 1980 + (date >> 9);
    int minute = (time >> 5) & 0x3F, hour = time >> 11;
    // A date word of 0 has day 0 and ends here; the empty text tells take_squish_message to try
    // the text date.
    if (day < 1 || month < 1 || month > 12 || hour > 23 || minute > 59)
        return std::string();
    return format_date(year, month, day, hour, minute);
}

std::string format_fts_date(const char* text, size_t size) {
    static const char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The copy stops at a NUL, so the length test counts real characters. Sixteen reach to the
    // last digit of the minutes at p[15]; the seconds may be missing.
    std::string s = header_text(reinterpret_cast<const uint8_t*>(text), size);
    // "DD Mon YY  HH:MM:SS"; a one-digit day may stand with a leading blank.
    if (s.size() < 16)
        return std::string();
    const char* p = s.c_str();
    int day = digits(p, 2);
    if (day < 0 && p[0] == ' ')
        day = digits(p + 1, 1);
    if (day < 1 || day > 31 || p[2] != ' ' || p[6] != ' ')
        return std::string();
    // A match counts only where a month name starts: "Mar" is found at offset 6 and gives 6 / 3 +
    // 1 = 3, while "anF" is found at offset 1 and refused.
    const char* m = strstr(MONTHS, std::string(p + 3, 3).c_str());
    if (m == nullptr || (m - MONTHS) % 3 != 0)
        return std::string();
    int year = digits(p + 7, 2);
    int hour = digits(p + 11, 2);
    int minute = digits(p + 14, 2);
    if (year < 0 || p[9] != ' ' || p[10] != ' ' || hour < 0 || hour > 23 || p[13] != ':' ||
        minute < 0 || minute > 59)
        return std::string();
    // Years 80 to 99 become 1980 to 1999, and 00 to 79 become 2000 to 2079.
    year += year < 80 ? 2000 : 1900;
    return format_date(year, static_cast<int>(m - MONTHS) / 3 + 1, day, hour, minute);
}

namespace {

// Takes what quentor-tree shows of each message as the reader loads it (on
// the reader's threads: each call fills only its own message).
void take_squish_message(void* context, uint32_t record, const uint8_t* header, const char* control,
                         size_t length) {
    // The vector has its full size before loading starts and does not grow here, so the elements
    // that other threads are filling stay in place.
    TreeMessage& m = (*static_cast<std::vector<TreeMessage>*>(context))[record];
    m.reply_to = load_u32(header + HEADER_REPLY_TO);
    for (int k = 0; k < REPLY_SLOTS; ++k)
        m.replies[k] = load_u32(header + HEADER_REPLIES + 4 * k);
    // A Squish message lists its replies in the slots above, so the chain fields stay 0.
    m.reply_first = 0;
    m.reply_next = 0;
    copy_header_text(m.from, header + HEADER_FROM_NAME, HEADER_NAME_SIZE);
    copy_header_text(m.to, header + HEADER_TO_NAME, HEADER_NAME_SIZE);
    copy_header_text(m.subject, header + HEADER_SUBJECT, HEADER_SUBJECT_SIZE);
    // The binary stamp comes first, its date word followed by its time word two bytes on. The text
    // date is read only when the stamp gives nothing; if both fail, m.date becomes an empty
    // string.
    std::string date = format_dos_date(load_u16(header + HEADER_DATE_WRITTEN),
                                       load_u16(header + HEADER_DATE_WRITTEN + 2));
    if (date.empty())
        date = format_fts_date(reinterpret_cast<const char*>(header + HEADER_FTS_DATE),
                               HEADER_FTS_DATE_SIZE);
    // The NUL is copied too, so m.date must hold 17 bytes for a full date.
    memcpy(m.date, date.c_str(), date.size() + 1);
    m.charset = charset_of_control(control, length);
}

// Releases the reader's memory on every return, early failures included. What is to outlive the
// load must be taken out of `a` before that.
struct ReadArea {
    SquishArea a;
    uint64_t* keys = nullptr;
    ~ReadArea() {
        squish_free_area(&a);
        mem_free(keys);
    }
};

}  // namespace

// Copies at most capacity - 1 bytes: with capacity 4, "abcdef" becomes "abc". The terminator is
// written even when nothing is copied, so capacity must be at least 1.
void tree_copy_text(char* out, size_t capacity, const uint8_t* data, size_t length) {
    size_t n = 0;
    while (n < length && n + 1 < capacity && data[n] != 0)
        ++n;
    memcpy(out, data, n);
    out[n] = '\0';
}

bool load_tree_squish_area(const std::string& name, TreeArea* area, std::string* error) {
    // File names as the OS gets them, and as messages show them.
    const std::string index_os_name = name + ".sqi";
    const std::string data_os_name = name + ".sqd";
    const std::string index_name = printable_argument(index_os_name);
    const std::string data_name = printable_argument(data_os_name);

    OpenFiles files;
    files.index = file_open_any_case(index_os_name.c_str(), FILE_READ);
    if (!file_is_open(files.index)) {
        *error = with_reason("can't open index file " + index_name);
        return false;
    }
    uint64_t index_size = 0;
    if (!file_size(files.index, &index_size)) {
        *error = with_reason("can't read index file " + index_name);
        return false;
    }
    if (index_size >= (uint64_t{1} << 32)) {
        *error = "index file " + index_name + " is too big (" + std::to_string(index_size) +
                 " bytes; a Squish index holds less than 4 GiB)";
        return false;
    }
    if (index_size % INDEX_ENTRY_SIZE != 0) {
        *error = "index file " + index_name + " is not a whole number of 12-byte entries";
        return false;
    }
    files.data = file_open_any_case(data_os_name.c_str(), FILE_READ);
    uint64_t data_size = 0;
    if (!file_is_open(files.data) || !file_size(files.data, &data_size)) {
        *error = with_reason("can't open data file " + data_name);
        return false;
    }
    // Turns a locked base away before any record is read; the same question is asked again once
    // the area is loaded.
    if (!tree_base_is_unlocked(files.data, data_name, error))
        return false;
    // An empty index is an area without messages, not an error; the lists stay as load_tree_area
    // cleared them.
    if (index_size == 0)
        return true;

    // The pass's reader, as quentor -l reads the area.
    ReadArea read;
    SquishArea& a = read.a;
    a.index = files.index;
    a.data = files.data;
    std::vector<TreeMessage> loaded;
    // From here on `failed` is null or a status text. Each later step runs only while it is null,
    // so the first failure is the one reported.
    const char* failed = squish_read_index(&a, index_size);
    if (failed == nullptr) {
        loaded.resize(a.count);
        a.visit = take_squish_message;
        a.visit_context = &loaded;
        failed =
            squish_prepare_loading(&a) ? squish_load_messages(&a, PASS_LINK) : STATUS_NO_MEMORY;
    }
    // With no messages nothing is allocated, so a null pointer below can only mean that memory ran
    // out.
    if (failed == nullptr && a.count > 0) {
        read.keys = static_cast<uint64_t*>(mem_alloc_zeroed(a.count, sizeof(uint64_t)));
        if (read.keys == nullptr)
            failed = STATUS_NO_MEMORY;
        else
            count_listed_replies(a.messages, a.links, a.count, read.keys);
    }
    // NO_RECORD is no index, so it is ruled out before failed_record is used to look up the
    // message's number and offset.
    if (failed != nullptr) {
        if (strcmp(failed, STATUS_NO_MEMORY) == 0)
            *error = "not enough memory";
        else if (strcmp(failed, STATUS_READ_INDEX) == 0)
            *error = a.failed_error != 0 ? with_reason("can't read index file " + index_name)
                                         : "can't read index file " + index_name;
        else if (a.failed_record == NO_RECORD)
            *error = with_reason("can't read data file " + data_name);
        else
            *error = "can't read message " +
                     std::to_string(a.links[a.failed_record].message_number) + " at offset " +
                     std::to_string(a.messages[a.failed_record].frame_offset) + " of " + data_name;
        return false;
    }
    area->stale_records = a.in_base_header + a.stale;
    // Messages and links are appended together, so one index names the same message in both, as
    // check_unlinked needs. Skipping stale records shifts the later ones: if record 1 of 0 to 2 is
    // stale, record 2 ends up at index 1.
    for (uint32_t i = 0; i < a.count; ++i) {
        if (a.messages[i].flags & RECORD_STALE)
            continue;
        // take_squish_message does not set the number or the frame offset; both are filled in here
        // from the reader's records.
        TreeMessage& m = loaded[i];
        m.number = a.links[i].message_number;
        m.frame_offset = a.messages[i].frame_offset;
        area->messages.push_back(m);
        area->links.push_back(a.links[i]);
    }
    // The texts of the records' keys.
    arena_free(&area->arena);
    area->arena = a.arena;
    // The arena now belongs to `area`. Emptying the reader's copy keeps squish_free_area, run by
    // ~ReadArea, away from the texts just handed over.
    a.arena = EMPTY_ARENA;
    // A writer that took the lock while the area was read may have left it
    // half written.
    return tree_base_is_unlocked(files.data, data_name, error);
}
