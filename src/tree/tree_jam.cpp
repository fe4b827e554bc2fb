// Loading a JAM area for quentor-tree (see tree_base.h).
//
// The messages are those of quentor's JAM pass: every .jdx record whose
// header offset is not 0xFFFFFFFF and leaves room for the 76 fixed bytes of a
// header inside the .jhr behind its 1,024-byte base header, whose number
// (base number + position) fits 32 bits, whose header begins with the
// signature and has the deleted bit clear, and whose fixed bytes overlap no
// other such header. The subfields of a header end at its subfield length,
// at the end of the .jhr and at the next indexed header (in the order of the
// header offsets), whichever comes first: they are what quentor reads the
// identifiers from, so its link records are the ones quentor -l makes.
//
// Headers are read in the order of their offsets. Only headers that can be
// messages have their subfields read, and those subfields end where the next
// header begins (headers that share an offset are no messages and have no
// subfields read), so the load reads each byte of the .jhr about once and
// the first 2 KiB behind each header offset, however the .jdx points into
// it.
#include <string.h>

#include <algorithm>

#include "jam/jam_identifiers.h"
#include "jam/jam_records.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "tree/tree_base.h"

namespace {

// JAM subfields that quentor-tree shows (see jam.md).
constexpr uint16_t JAM_SUBFIELD_SENDERNAME = 2;
constexpr uint16_t JAM_SUBFIELD_RECEIVERNAME = 3;
constexpr uint16_t JAM_SUBFIELD_SUBJECT = 6;
// The fixed header field DateWritten: Unix time, seconds since 1970.
constexpr size_t JAM_HEADER_DATE_WRITTEN = 36;

// .jdx records read at a time.
constexpr size_t INDEX_CHUNK_RECORDS = 8192;
// The fixed bytes and the subfields of nearly every header come with one read.
constexpr size_t FIRST_READ = 2048;

struct Candidate {
    uint32_t header_offset;
    uint32_t record;  // position in the .jdx
};

struct OpenFiles {
    FileHandle index = NO_FILE;
    FileHandle headers = NO_FILE;
    ~OpenFiles() {
        file_close(&index);
        file_close(&headers);
    }
};

void copy_text(char* out, size_t capacity, const uint8_t* data, size_t length) {
    size_t n = 0;
    while (n < length && n + 1 < capacity && data[n] != 0)
        ++n;
    memcpy(out, data, n);
    out[n] = '\0';
}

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
            copy_text(m->from, sizeof m->from, data, data_length);
            have_from = true;
        } else if (kind == JAM_SUBFIELD_RECEIVERNAME && !have_to) {
            copy_text(m->to, sizeof m->to, data, data_length);
            have_to = true;
        } else if (kind == JAM_SUBFIELD_SUBJECT && !have_subject) {
            copy_text(m->subject, sizeof m->subject, data, data_length);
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

// Reads the rest of a header: bytes [offset, offset + length) of the .jhr
// into `buffer`, whose first `have` bytes hold the start already, with one
// writable byte behind them. False when they cannot be read.
bool read_header_rest(FileHandle file, uint64_t offset, size_t have, size_t length,
                      std::vector<uint8_t>* buffer) {
    if (buffer->size() < length + 1)
        buffer->resize(length + 1);  // keeps the bytes read
    if (length <= have)
        return true;
    long got = file_read_at(file, buffer->data() + have, length - have, offset + have);
    return got == static_cast<long>(length - have);
}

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
    uint8_t base_header[JAM_BASE_HEADER_SIZE];
    if (file_read_at(files.headers, base_header, sizeof base_header, 0) !=
            static_cast<long>(sizeof base_header) ||
        !jam_signature_at(base_header)) {
        *error = "data file " + header_name + " does not begin with a JAM base header";
        return false;
    }
    const uint32_t base = load_u32(base_header + JAM_BASE_NUMBER);
    area->base_number = base;

    // The records that may name a message, in .jdx order.
    std::vector<Candidate> candidates;
    {
        std::vector<uint8_t> chunk(INDEX_CHUNK_RECORDS * JAM_INDEX_RECORD_SIZE);
        for (uint64_t at = 0; at < index_size; at += chunk.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), index_size - at));
            if (file_read_at(files.index, chunk.data(), n, at) != static_cast<long>(n)) {
                *error = tree_error_with_reason("can't read index file " + index_name);
                return false;
            }
            for (size_t e = 0; e < n; e += JAM_INDEX_RECORD_SIZE) {
                uint32_t k = static_cast<uint32_t>((at + e) / JAM_INDEX_RECORD_SIZE);
                uint32_t offset = load_u32(chunk.data() + e + JAM_INDEX_HEADER_OFFSET);
                if (offset == JAM_NO_HEADER)
                    continue;  // a number without a message
                if (offset < JAM_BASE_HEADER_SIZE ||
                    uint64_t{offset} + JAM_HEADER_SIZE > header_size ||
                    uint64_t{base} + k > 0xFFFFFFFFu) {
                    ++area->stale_records;
                    continue;
                }
                candidates.push_back(Candidate{offset, k});
            }
        }
    }
    const uint32_t count = static_cast<uint32_t>(candidates.size());

    // The order of the header offsets (ties in .jdx order).
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&candidates](uint32_t a, uint32_t b) {
        return candidates[a].header_offset != candidates[b].header_offset
                   ? candidates[a].header_offset < candidates[b].header_offset
                   : a < b;
    });

    enum : uint8_t { NO_MESSAGE = 0, IS_MESSAGE = 1, OVERLAPS = 2 };
    std::vector<uint8_t> state(count, 0);
    std::vector<TreeMessage> loaded(count);
    std::vector<LinkRecord> links(count);
    std::vector<uint8_t> buffer(FIRST_READ + 1);
    std::string kludges;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t i = order[k];
        const uint64_t offset = candidates[i].header_offset;
        const uint64_t next = k + 1 < count ? candidates[order[k + 1]].header_offset : 0;
        const bool shares_offset = (k + 1 < count && next == offset) ||
                                   (k > 0 && candidates[order[k - 1]].header_offset == offset);
        size_t first = static_cast<size_t>(std::min<uint64_t>(FIRST_READ, header_size - offset));
        long got = file_read_at(files.headers, buffer.data(), first, offset);
        if (got < static_cast<long>(JAM_HEADER_SIZE)) {
            *error = "can't read message " + std::to_string(base + candidates[i].record) +
                     " at offset " + std::to_string(offset) + " of " + header_name;
            return false;
        }
        const uint8_t* header = buffer.data();
        if (!jam_signature_at(header) ||
            (load_u32(header + JAM_HEADER_ATTRIBUTE) & JAM_ATTRIBUTE_DELETED) != 0) {
            // A header without the signature names no message; a deleted
            // one is a message that is gone.
            if (!jam_signature_at(header))
                ++area->stale_records;
            continue;
        }
        state[i] = IS_MESSAGE;
        TreeMessage& m = loaded[i];
        memset(&m, 0, sizeof m);
        m.number = base + candidates[i].record;
        m.frame_offset = candidates[i].header_offset;
        uint32_t fields[3];
        load_jam_reply_fields(header, fields);
        m.reply_to = fields[JAM_REPLY_TO];
        m.reply_first = fields[JAM_REPLY_FIRST];
        m.reply_next = fields[JAM_REPLY_NEXT];
        std::string date = format_jam_date(load_u32(header + JAM_HEADER_DATE_WRITTEN));
        memcpy(m.date, date.c_str(), date.size() + 1);
        m.charset = CHARSET_UNSET;

        LinkRecord& link = links[i];
        memset(&link, 0, sizeof link);
        link.message_number = m.number;
        link.reply_to = m.reply_to;
        link.parent = NO_RECORD;
        // A reply field holds 0 for "none": a message numbered 0 is never a parent.
        link.free_slots = m.number == 0 ? 0 : LINK_SLOTS_UNLIMITED;

        // A header that shares its offset with another one overlaps it and
        // is no message: its subfields are not read.
        if (shares_offset)
            continue;
        uint64_t end = offset + JAM_HEADER_SIZE + load_u32(header + JAM_HEADER_SUBFIELD_LENGTH);
        end = std::min(end, header_size);
        if (next > offset && end > next)
            end = next;
        if (end < offset + JAM_HEADER_SIZE)
            end = offset + JAM_HEADER_SIZE;
        const size_t length = static_cast<size_t>(end - offset - JAM_HEADER_SIZE);
        if (!read_header_rest(files.headers, offset, static_cast<size_t>(got),
                              JAM_HEADER_SIZE + length, &buffer)) {
            *error = tree_error_with_reason("can't read message " + std::to_string(m.number) +
                                            " at offset " + std::to_string(offset) + " of " +
                                            header_name);
            return false;
        }
        uint8_t* subfields = buffer.data() + JAM_HEADER_SIZE;
        show_fields(subfields, length, &m, &kludges);
        m.charset = charset_of_control(kludges.c_str(), kludges.size());
        ReplyId msgid, reply;
        parse_jam_identifiers(subfields, length, &msgid, &reply);
        if (!make_reply_key(msgid, &area->arena, &link.msgid) ||
            !make_reply_key(reply, &area->arena, &link.reply)) {
            *error = "not enough memory";
            return false;
        }
    }

    // Messages whose fixed bytes overlap are no messages, all of them.
    uint32_t last = NO_RECORD;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t i = order[k];
        if (state[i] == NO_MESSAGE)
            continue;
        if (last != NO_RECORD &&
            candidates[i].header_offset - candidates[last].header_offset < JAM_HEADER_SIZE) {
            state[last] = OVERLAPS;
            state[i] = OVERLAPS;
        }
        last = i;
    }

    area->message_at.assign(records, NO_RECORD);
    for (uint32_t i = 0; i < count; ++i) {
        if (state[i] == OVERLAPS)
            ++area->stale_records;
        if (state[i] != IS_MESSAGE)
            continue;
        area->message_at[candidates[i].record] = static_cast<uint32_t>(area->messages.size());
        area->messages.push_back(loaded[i]);
        area->links.push_back(links[i]);
    }
    // A writer that took the lock while the area was read may have left it
    // half written.
    return tree_base_is_unlocked(files.headers, header_name, error);
}
