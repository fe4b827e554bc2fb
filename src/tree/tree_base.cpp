// Loading a Squish area for quentor-tree (see tree_base.h).
#include "tree/tree_base.h"

#include <string.h>

#include "link/reply_id.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

std::string header_text(const uint8_t* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

bool ends_with_nocase(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t k = 0; k < n; ++k)
        if (fold_ascii(static_cast<unsigned char>(s[s.size() - n + k])) !=
            fold_ascii(static_cast<unsigned char>(suffix[k])))
            return false;
    return true;
}

// Parses the first `keyword` line of the control text into `id`, as the
// area pass does.
void parse_control_id(const char* control, const char* keyword, TreeId* id) {
    ReplyId parsed;
    memset(&parsed, 0, sizeof parsed);
    const char* found = strstr(control, keyword);
    if (found != nullptr)
        parse_reply_id(keyword, found, &parsed);
    id->text = parsed.text;
    id->serial = parsed.serial;
    id->address = parsed.address;
}

struct OpenFiles {
    FileHandle index = NO_FILE;
    FileHandle data = NO_FILE;
    ~OpenFiles() {
        file_close(&index);
        file_close(&data);
    }
};

int digits(const char* p, int count) {
    int value = 0;
    for (int k = 0; k < count; ++k) {
        if (p[k] < '0' || p[k] > '9')
            return -1;
        value = value * 10 + (p[k] - '0');
    }
    return value;
}

void append_number(std::string* out, int value, int width) {
    std::string digits = std::to_string(value);
    if (digits.size() < static_cast<size_t>(width))
        out->append(width - digits.size(), '0');
    *out += digits;
}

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

std::string format_dos_date(uint16_t date, uint16_t time) {
    int day = date & 0x1F, month = (date >> 5) & 0x0F, year = 1980 + (date >> 9);
    int minute = (time >> 5) & 0x3F, hour = time >> 11;
    if (day < 1 || month < 1 || month > 12 || hour > 23 || minute > 59)
        return std::string();
    return format_date(year, month, day, hour, minute);
}

std::string format_fts_date(const char* text, size_t size) {
    static const char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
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
    const char* m = strstr(MONTHS, std::string(p + 3, 3).c_str());
    if (m == nullptr || (m - MONTHS) % 3 != 0)
        return std::string();
    int year = digits(p + 7, 2);
    int hour = digits(p + 11, 2);
    int minute = digits(p + 14, 2);
    if (year < 0 || p[9] != ' ' || p[10] != ' ' || hour < 0 || hour > 23 || p[13] != ':' ||
        minute < 0 || minute > 59)
        return std::string();
    year += year < 80 ? 2000 : 1900;
    return format_date(year, static_cast<int>(m - MONTHS) / 3 + 1, day, hour, minute);
}

bool load_tree_area(const char* base, TreeArea* area, std::string* error) {
    std::string name = base;
    if (ends_with_nocase(name, ".sqd") || ends_with_nocase(name, ".sqi"))
        name.resize(name.size() - 4);
    area->name = name;
    area->messages.clear();
    const std::string index_name = name + ".sqi";
    const std::string data_name = name + ".sqd";

    OpenFiles files;
    files.index = file_open_any_case(index_name.c_str(), FILE_READ);
    if (!file_is_open(files.index)) {
        *error = "can't open index file " + index_name;
        return false;
    }
    uint64_t index_size = 0;
    if (!file_size(files.index, &index_size)) {
        *error = "can't read index file " + index_name;
        return false;
    }
    if (index_size % INDEX_ENTRY_SIZE != 0) {
        *error = "index file " + index_name + " is not a whole number of 12-byte entries";
        return false;
    }
    std::vector<uint8_t> index(static_cast<size_t>(index_size));
    if (index_size > 0 && file_read_at(files.index, index.data(), index.size(), 0) !=
                              static_cast<long>(index.size())) {
        *error = "can't read index file " + index_name;
        return false;
    }
    if (index.empty())
        return true;

    files.data = file_open_any_case(data_name.c_str(), FILE_READ);
    uint64_t data_size = 0;
    if (!file_is_open(files.data) || !file_size(files.data, &data_size)) {
        *error = "can't open data file " + data_name;
        return false;
    }

    std::vector<char> control;
    for (size_t at = 0; at < index.size(); at += INDEX_ENTRY_SIZE) {
        IndexEntry entry = load_index_entry(index.data() + at);
        if (entry.frame_offset == 0)
            continue;  // an unused index slot
        uint8_t frame[FRAME_READ_SIZE];
        uint64_t control_at = uint64_t{entry.frame_offset} + FRAME_READ_SIZE;
        bool ok = control_at <= data_size &&
                  file_read_at(files.data, frame, sizeof frame, entry.frame_offset) ==
                      static_cast<long>(sizeof frame);
        uint32_t control_length = ok ? load_u32(frame + FRAME_CONTROL_LENGTH) : 0;
        ok = ok && control_at + control_length <= data_size;
        if (ok) {
            control.assign(size_t{control_length} + 1, '\0');
            ok = control_length == 0 ||
                 file_read_at(files.data, control.data(), control_length, control_at) ==
                     static_cast<long>(control_length);
        }
        if (!ok) {
            *error = "can't read message " + std::to_string(entry.message_number) + " at offset " +
                     std::to_string(entry.frame_offset) + " of " + data_name;
            return false;
        }

        const uint8_t* header = frame + FRAME_HEADER_SIZE;
        TreeMessage m;
        m.number = entry.message_number;
        m.frame_offset = entry.frame_offset;
        m.reply_to = load_u32(header + HEADER_REPLY_TO);
        for (int k = 0; k < REPLY_SLOTS; ++k)
            m.replies[k] = load_u32(header + HEADER_REPLIES + 4 * k);
        m.from = header_text(header + HEADER_FROM_NAME, HEADER_NAME_SIZE);
        m.to = header_text(header + HEADER_TO_NAME, HEADER_NAME_SIZE);
        m.subject = header_text(header + HEADER_SUBJECT, HEADER_SUBJECT_SIZE);
        m.date = format_dos_date(load_u16(header + HEADER_DATE_WRITTEN),
                                 load_u16(header + HEADER_DATE_WRITTEN + 2));
        if (m.date.empty())
            m.date = format_fts_date(reinterpret_cast<const char*>(header + HEADER_FTS_DATE),
                                     HEADER_FTS_DATE_SIZE);
        m.charset = charset_of_control(control.data(), control_length);
        parse_control_id(control.data(), MSGID_KEYWORD, &m.msgid);
        parse_control_id(control.data(), REPLY_KEYWORD, &m.reply);
        if (m.msgid.address.net == 0)
            m.msgid.address = load_address(header + HEADER_ORIGIN);
        area->messages.push_back(std::move(m));
    }
    return true;
}
