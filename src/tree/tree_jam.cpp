// Loading a JAM area for quentor-tree (see tree_base.h), through the JAM
// pass's own reader (jam/jam_reader.h): the messages, their numbers and the
// identifiers their subfields give are the ones quentor -l reads, and the
// reader also hands over what the tree shows of each header (names,
// subject, date, CHRS line).
#include "tree/tree_jam.h"

#include <string.h>

#include <algorithm>

#include "jam/jam_reader.h"
#include "jam/jam_records.h"
#include "msgbase/area_status.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// The fixed header field DateWritten: Unix time, seconds since 1970.
constexpr size_t JAM_HEADER_DATE_WRITTEN = 36;

struct OpenFiles {
    FileHandle index = NO_FILE;
    FileHandle headers = NO_FILE;
    ~OpenFiles() {
        file_close(&index);
        file_close(&headers);
    }
};

// The civil date of a day counted from 1970-01-01.
void civil_from_days(int64_t days, int* year, int* month, int* day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// "YYYY-MM-DD HH:MM" of a JAM date (seconds since 1970, local time as the
// writer kept it); empty for 0, which writers leave in a date never set.
std::string format_jam_date(uint32_t seconds) {
    if (seconds == 0)
        return std::string();
    int year, month, day;
    civil_from_days(seconds / 86400, &year, &month, &day);
    uint32_t in_day = seconds % 86400;
    std::string out = std::to_string(year);
    auto two = [&out](uint32_t v) {
        out += static_cast<char>('0' + v / 10);
        out += static_cast<char>('0' + v % 10);
    };
    out += '-';
    two(static_cast<uint32_t>(month));
    out += '-';
    two(static_cast<uint32_t>(day));
    out += ' ';
    two(in_day / 3600);
    out += ':';
    two(in_day % 3600 / 60);
    return out;
}

// The names, subject and charset of a message from its subfields: the first
// subfield of each kind, and the first CHRS line among the FTSKLUDGE ones.
// The subfields end where one runs past `length`, as for the identifiers.
void show_fields(const uint8_t* subfields, size_t length, TreeMessage* m, std::string* kludges) {
    m->from[0] = m->to[0] = m->subject[0] = '\0';
    bool have_from = false, have_to = false, have_subject = false;
    kludges->clear();
    size_t at = 0;
    while (length - at >= JAM_SUBFIELD_HEADER_SIZE) {
        uint16_t kind = load_u16(subfields + at);
        uint32_t data_length = load_u32(subfields + at + JAM_SUBFIELD_DATA_LENGTH);
        size_t data_at = at + JAM_SUBFIELD_HEADER_SIZE;
        if (data_length > length - data_at)
            break;
        const uint8_t* data = subfields + data_at;
        at = data_at + data_length;
        if (kind == JAM_SUBFIELD_SENDERNAME && !have_from) {
            tree_copy_text(m->from, sizeof m->from, data, data_length);
            have_from = true;
        } else if (kind == JAM_SUBFIELD_RECEIVERNAME && !have_to) {
            tree_copy_text(m->to, sizeof m->to, data, data_length);
            have_to = true;
        } else if (kind == JAM_SUBFIELD_SUBJECT && !have_subject) {
            tree_copy_text(m->subject, sizeof m->subject, data, data_length);
            have_subject = true;
        } else if (kind == JAM_SUBFIELD_FTSKLUDGE && kludges->size() < CONTROL_TEXT_LIMIT) {
            // The kludge as the control line it stands for.
            size_t n = strnlen(reinterpret_cast<const char*>(data),
                               std::min<size_t>(data_length, CONTROL_TEXT_LIMIT));
            *kludges += '\x01';
            kludges->append(reinterpret_cast<const char*>(data), n);
        }
    }
}

// What quentor-tree shows of a header, taken as the reader loads it.
// What quentor-tree shows of each record that may be a message, by table
// position; record NO_RECORD where none was taken.
typedef std::vector<std::pair<uint32_t, TreeMessage>> Shown;

// Takes what quentor-tree shows of a message as the reader loads it (on the
// reader's threads: each call fills only its own position).
void take_jam_message(void* context, uint32_t position, uint32_t record, const uint8_t* header,
                      const uint8_t* subfields, size_t length) {
    std::pair<uint32_t, TreeMessage>& taken = (*static_cast<Shown*>(context))[position];
    TreeMessage& m = taken.second;
    memset(&m, 0, sizeof m);
    std::string date = format_jam_date(load_u32(header + JAM_HEADER_DATE_WRITTEN));
    memcpy(m.date, date.c_str(), date.size() + 1);
    std::string kludges;
    show_fields(subfields, length, &m, &kludges);
    m.charset = charset_of_control(kludges.c_str(), kludges.size());
    taken.first = record;
}

struct ReadArea {
    JamArea a;
    ~ReadArea() { jam_free_area(&a); }
};

}  // namespace

bool load_tree_jam_area(const std::string& name, TreeArea* area, std::string* error) {
    const std::string index_os_name = name + ".jdx";
    const std::string header_os_name = name + ".jhr";
    const std::string index_name = printable_argument(index_os_name);
    const std::string header_name = printable_argument(header_os_name);

    OpenFiles files;
    files.index = file_open_any_case(index_os_name.c_str(), FILE_READ);
    if (!file_is_open(files.index)) {
        *error = tree_error_with_reason("can't open index file " + index_name);
        return false;
    }
    uint64_t index_size = 0;
    if (!file_size(files.index, &index_size)) {
        *error = tree_error_with_reason("can't read index file " + index_name);
        return false;
    }
    if (index_size >= (uint64_t{1} << 32)) {
        *error = "index file " + index_name + " is too big (" + std::to_string(index_size) +
                 " bytes; a JAM index holds less than 4 GiB)";
        return false;
    }
    if (index_size % JAM_INDEX_RECORD_SIZE != 0) {
        *error = "index file " + index_name + " is not a whole number of 8-byte records";
        return false;
    }
    const uint32_t records = static_cast<uint32_t>(index_size / JAM_INDEX_RECORD_SIZE);
    // An empty index is an empty area, whatever the .jhr holds: quentor has
    // nothing to do there.
    if (records == 0)
        return true;

    files.headers = file_open_any_case(header_os_name.c_str(), FILE_READ);
    uint64_t header_size = 0;
    if (!file_is_open(files.headers) || !file_size(files.headers, &header_size)) {
        *error = tree_error_with_reason("can't open data file " + header_name);
        return false;
    }
    if (!tree_base_is_unlocked(files.headers, header_name, error))
        return false;

    // The pass's reader, as quentor -l reads the area.
    ReadArea read;
    JamArea& a = read.a;
    a.index = files.index;
    a.headers = files.headers;
    Shown shown;
    if (jam_read_index(&a, index_size) != nullptr) {
        *error = tree_error_with_reason("can't read index file " + index_name);
        return false;
    }
    if (jam_read_base_header(&a) != nullptr) {
        *error = "data file " + header_name + " does not begin with a JAM base header";
        return false;
    }
    area->base_number = a.base_number();
    const char* failed = STATUS_NO_MEMORY;
    if (jam_build_table(&a)) {
        shown.assign(a.count, std::make_pair(NO_RECORD, TreeMessage()));
        a.visit = take_jam_message;
        a.visit_context = &shown;
        failed = jam_load_messages(&a, PASS_LINK);
    }
    if (failed != nullptr) {
        if (strcmp(failed, STATUS_NO_MEMORY) == 0)
            *error = "not enough memory";
        else
            *error = "can't read message " + std::to_string(a.base_number() + a.failed_record) +
                     " at offset " + std::to_string(a.failed_offset) + " of " + header_name;
        return false;
    }
    area->stale_records = a.bad_offsets + a.no_signature + a.overlapping;
    area->message_at.assign(a.message_at, a.message_at + records);
    area->messages.resize(a.count);
    for (const auto& taken : shown) {
        if (taken.first == NO_RECORD)
            continue;
        uint32_t j = a.message_at[taken.first];
        if (j != NO_RECORD)
            area->messages[j] = taken.second;
    }
    for (uint32_t j = 0; j < a.count; ++j) {
        TreeMessage& m = area->messages[j];
        const JamMessage& r = a.messages[j];
        m.number = a.links[j].message_number;
        m.frame_offset = r.header_offset;
        m.reply_to = r.loaded[JAM_REPLY_TO];
        m.reply_first = r.loaded[JAM_REPLY_FIRST];
        m.reply_next = r.loaded[JAM_REPLY_NEXT];
        area->links.push_back(a.links[j]);
    }
    arena_free(&area->arena);
    area->arena = a.arena;
    a.arena = EMPTY_ARENA;
    // A writer that took the lock while the area was read may have left it
    // half written.
    return tree_base_is_unlocked(files.headers, header_name, error);
}
