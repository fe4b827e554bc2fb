// The area configuration reader.
//
// The text is read once, front to back, in place. Each line is cut out by
// overwriting its line end with a zero byte; a run of CR and LF bytes counts
// as one line end, so blank lines vanish. Of a line only the area keyword at
// its start, the tag and the path are read:
//
//   AREADEF     tag desc group type format path ...   (four tokens passed over)
//   ECHOAREA    tag path ...
//   DUPEAREA    tag path ...
//   NETAREA     tag path ...
//   BADAREA     tag path ...
//   NETMAILAREA tag path ...
//
// Keywords are compared without regard to ASCII case and must be followed by
// whitespace. A line that gives no tag or no path, or one whose tag or path
// exceeds 259 characters, is dropped: an area must never run under a name
// that the file does not give.
#include "config/area_config.h"

#include "platform/platform.h"
#include "platform/text.h"

namespace {

struct Keyword {
    const char* word;
    bool is_areadef;
};

// In the order they are tried.
const Keyword AREA_KEYWORDS[] = {
    {"AREADEF", true},  {"ECHOAREA", false}, {"DUPEAREA", false},
    {"NETAREA", false}, {"BADAREA", false},  {"NETMAILAREA", false},
};

// AREADEF puts description, group, type and format between tag and path.
constexpr int AREADEF_PASSED_OVER = 4;

// Finds the next token after *cursor: [*begin, *end) is its value, and
// *cursor is left behind it (behind the closing quote of a quoted token).
void find_token(const char** cursor, const char** begin, const char** end) {
    const char* p = *cursor;
    while (is_space_byte(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '"') {
        ++p;
        *begin = p;
        while (*p != '\0' && *p != '"')
            ++p;
        *end = p;
        if (*p == '"')
            ++p;
    } else {
        *begin = p;
        while (*p != '\0' && !is_space_byte(static_cast<unsigned char>(*p)))
            ++p;
        *end = p;
    }
    *cursor = p;
}

// When `line` begins with `word` (ASCII case folded), the position after it;
// otherwise null.
const char* after_keyword(const char* line, const char* word) {
    for (; *word != '\0'; ++word, ++line) {
        if (fold_ascii(static_cast<unsigned char>(*line)) !=
            fold_ascii(static_cast<unsigned char>(*word))) {
            return nullptr;
        }
    }
    return line;
}

// Appends an entry for tag and path at *tail. A line whose entry cannot be
// allocated is dropped like any other line the reader cannot use.
void append_entry(AreaEntry*** tail, const char* tag, const char* path) {
    AreaEntry* entry = static_cast<AreaEntry*>(mem_alloc(sizeof(AreaEntry)));
    if (entry == nullptr)
        return;
    // Both fit: they come from token buffers of the same size.
    text_copy(entry->tag, sizeof entry->tag, tag);
    text_copy(entry->path, sizeof entry->path, path);
    entry->type = AREA_TYPE_UNSTATED;
    entry->next = nullptr;
    **tail = entry;
    *tail = &entry->next;
}

// Reads one zero-terminated line and appends its area, if it defines one.
void read_line(const char* line, AreaEntry*** tail) {
    while (is_space_byte(static_cast<unsigned char>(*line)))
        ++line;

    const Keyword* keyword = nullptr;
    const char* cursor = nullptr;
    for (const Keyword& k : AREA_KEYWORDS) {
        cursor = after_keyword(line, k.word);
        if (cursor != nullptr) {
            keyword = &k;
            break;
        }
    }
    if (keyword == nullptr || !is_space_byte(static_cast<unsigned char>(*cursor)))
        return;

    char tag[260];
    char path[260];
    bool fits = read_token(&cursor, tag, sizeof tag);
    if (keyword->is_areadef) {
        for (int i = 0; i < AREADEF_PASSED_OVER; ++i)
            skip_token(&cursor);
    }
    fits = read_token(&cursor, path, sizeof path) && fits;
    if (!fits || tag[0] == '\0' || path[0] == '\0')
        return;
    append_entry(tail, tag, path);
}

}  // namespace

bool read_token(const char** cursor, char* token, size_t token_size) {
    const char* begin;
    const char* end;
    find_token(cursor, &begin, &end);
    size_t length = static_cast<size_t>(end - begin);
    if (length >= token_size) {
        if (token_size > 0)
            token[0] = '\0';
        return false;
    }
    for (size_t i = 0; i < length; ++i)
        token[i] = begin[i];
    token[length] = '\0';
    return true;
}

void skip_token(const char** cursor) {
    const char* begin;
    const char* end;
    find_token(cursor, &begin, &end);
}

void parse_area_config(char* text, AreaEntry** head) {
    AreaEntry** tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;

    char* cursor = text;
    while (*cursor != '\0')
        read_line(next_line(&cursor), &tail);
}

void free_area_list(AreaEntry* head) {
    while (head != nullptr) {
        AreaEntry* next = head->next;
        mem_free(head);
        head = next;
    }
}
