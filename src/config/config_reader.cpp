// The reader's state and helpers, the dispatch of one file's text by its
// format, and the reading of one text on its own (parse_area_config).
#include "config/config_reader.h"

#include "config/wildcard.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// Holds what one configuration read needs from start to end: a list tail, growable line buffers
// and a hash table of variables. reader_init must come first and reader_free last, with
// read_config_text between them, once per file. That function settles the format, then hands a
// fidoconfig text to its own line layer or walks the lines itself, passing includes to
// read_include and the rest to read_area_line. An include leads back into read_config_text with
// the same reader, so format, variables and failure state carry over between files.
bool space(char c) {
    return is_space_byte(static_cast<unsigned char>(c));
}

// FNV-1a over the case-folded bytes. The folding must stay the same as in name_equal, or two
// spellings of one name would start probing at different slots.
uint64_t hash_name(const char* name, size_t length) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= fold_ascii(static_cast<unsigned char>(name[i]));
        h *= 1099511628211ull;
    }
    return h;
}

bool name_equal(const char* stored, const char* name, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (stored[i] == '\0' || fold_ascii(static_cast<unsigned char>(stored[i])) !=
                                     fold_ascii(static_cast<unsigned char>(name[i])))
            return false;
    }
    // `name` is counted and `stored` is zero-terminated, so a stored name that merely begins with
    // `name` is turned down here: "OSX" does not equal "OS" with length 2.
    return stored[length] == '\0';
}

// The slot that holds `name`, or the free slot where it belongs.
ConfigVariable* find_slot(const VariableTable* t, const char* name, size_t length) {
    // The mask works only for a power-of-two capacity above zero; callers see to that before the
    // call. The probe ends because set_variable keeps at least half of the slots free.
    size_t mask = t->capacity - 1;
    size_t i = static_cast<size_t>(hash_name(name, length)) & mask;
    while (t->slots[i].name != nullptr && !name_equal(t->slots[i].name, name, length))
        i = (i + 1) & mask;
    return &t->slots[i];
}

bool grow_table(VariableTable* t) {
    size_t grown = t->capacity ? t->capacity * 2 : 16;
    ConfigVariable* slots =
        static_cast<ConfigVariable*>(mem_alloc_zeroed(grown, sizeof(ConfigVariable)));
    if (slots == nullptr)
        return false;
    VariableTable bigger = {slots, grown, t->used};
    // The entries move with their string pointers, so only the old slot array is freed. Deleted
    // variables move too, which is why `used` is carried over unchanged.
    for (size_t i = 0; i < t->capacity; ++i) {
        const ConfigVariable& v = t->slots[i];
        if (v.name != nullptr) {
            size_t length = 0;
            while (v.name[length] != '\0')
                ++length;
            *find_slot(&bigger, v.name, length) = v;
        }
    }
    mem_free(t->slots);
    *t = bigger;
    return true;
}

char* copy_bytes(const char* bytes, size_t length) {
    char* copy = static_cast<char*>(mem_alloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        copy[i] = bytes[i];
    copy[length] = '\0';
    return copy;
}

// Include names in squish.cfg and GoldED+ files: the rest of the line up to a
// ";" outside double quotes, without the blanks around it; a name wholly in
// double quotes loses them.
char* plain_include_name(char* rest) {
    while (is_blank(*rest))
        ++rest;
    bool in_quotes = false;
    for (char* p = rest; *p != '\0'; ++p) {
        if (*p == '"')
            in_quotes = !in_quotes;
        else if (*p == ';' && !in_quotes) {
            *p = '\0';
            break;
        }
    }
    char* end = trim_end(rest);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (end - rest >= 2 && rest[0] == '"' && end[-1] == '"') {
        end[-1] = '\0';
        ++rest;
    }
    return rest;
}

}  // namespace

bool buffer_append(TextBuffer* b, const char* bytes, size_t count) {
    // The `<=` leaves room for the terminator. A null buffer gets a block even for an empty
    // append, so callers use that to make `data` non-null.
    if (b->data == nullptr || b->capacity - b->length <= count) {
        size_t needed = b->length + count + 1;
        // The sum has wrapped around.
        if (needed < count)
            return false;
        size_t grown = b->capacity ? b->capacity : 256;
        // Doubles from 256, so 600 needed bytes give 1024; when doubling would overflow, the exact
        // need is taken.
        while (grown < needed)
            grown = grown * 2 > grown ? grown * 2 : needed;
        char* data = static_cast<char*>(mem_alloc(grown));
        if (data == nullptr)
            return false;
        for (size_t i = 0; i < b->length; ++i)
            data[i] = b->data[i];
        // The old block goes before `bytes` is read below, so `bytes` must not point into this
        // buffer.
        mem_free(b->data);
        b->data = data;
        b->capacity = grown;
    }
    for (size_t i = 0; i < count; ++i)
        b->data[b->length + i] = bytes[i];
    b->length += count;
    b->data[b->length] = '\0';
    return true;
}

// The block is kept, so the next line can reuse its capacity.
void buffer_clear(TextBuffer* b) {
    b->length = 0;
    if (b->data != nullptr)
        b->data[0] = '\0';
}

void buffer_free(TextBuffer* b) {
    mem_free(b->data);
    b->data = nullptr;
    b->length = 0;
    b->capacity = 0;
}

bool set_variable(ConfigReader* r, const char* name, size_t name_length, const char* value,
                  size_t value_length) {
    VariableTable* t = &r->variables;
    // Keeps the table at most half full: with 16 slots the ninth name gives 18 > 16 and doubles it
    // to 32. The first name always allocates, since the capacity starts at 0. The check comes
    // before find_slot because growing moves the slots.
    if ((t->used + 1) * 2 > t->capacity && !grow_table(t))
        return false;
    ConfigVariable* slot = find_slot(t, name, name_length);
    char* copy = nullptr;
    if (value != nullptr) {
        // The copy is made before the slot is touched, so a failed allocation leaves the former
        // value in place.
        copy = copy_bytes(value, value_length);
        if (copy == nullptr)
            return false;
    }
    if (slot->name == nullptr) {
        slot->name = copy_bytes(name, name_length);
        if (slot->name == nullptr) {
            mem_free(copy);
            return false;
        }
        // Counts names, not values: deleting or resetting a known variable leaves it alone.
        ++t->used;
    }
    mem_free(slot->value);
    slot->value = copy;
    return true;
}

const char* find_variable(const ConfigReader* r, const char* name, size_t name_length) {
    const VariableTable* t = &r->variables;
    if (t->capacity == 0)
        return nullptr;
    // A free slot and a deleted variable both hold a null value, so one result serves for both.
    return find_slot(t, name, name_length)->value;
}

bool pattern_matches(const char* text, const char* pattern) {
    return match_wildcard(text, pattern, 1) == MATCH;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A line shorter than `word` fails at its terminator, so nothing behind it is read.
const char* after_prefix(const char* line, const char* word) {
    for (; *word != '\0'; ++word, ++line) {
        if (fold_ascii(static_cast<unsigned char>(*line)) !=
            fold_ascii(static_cast<unsigned char>(*word)))
            return nullptr;
    }
    return line;
}

const char* after_word(const char* line, const char* word) {
    const char* rest = after_prefix(line, word);
    if (rest == nullptr || !(*rest == '\0' || is_blank(*rest)))
        return nullptr;
    return rest;
}

const char* skip_blanks(const char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

char* trim_end(char* begin) {
    char* end = begin;
    while (*end != '\0')
        ++end;
    while (end > begin && space(end[-1]))
        --end;
    *end = '\0';
    return end;
}

void reader_init(ConfigReader* r, AreaEntry** head) {
    *r = ConfigReader();
    r->tail = head;
    // Goes to the last null link, so that new areas follow those already in the caller's list.
    while (*r->tail != nullptr)
        r->tail = &(*r->tail)->next;
    r->format = CONFIG_FORMAT_UNKNOWN;
    r->comment_char = '#';
}

// Frees what the reader owns; the area list stays with the caller, and so do `config_dir` and
// `failed_name`.
void reader_free(ConfigReader* r) {
    for (size_t i = 0; i < r->group_count; ++i) {
        AreaGroupEntry& g = r->groups[i];
        for (size_t k = 0; k < g.pattern_count; ++k)
            mem_free(g.patterns[k]);
        mem_free(g.patterns);
        mem_free(g.name);
    }
    mem_free(r->groups);
    for (size_t i = 0; i < r->variables.capacity; ++i) {
        mem_free(r->variables.slots[i].name);
        mem_free(r->variables.slots[i].value);
    }
    mem_free(r->variables.slots);
    mem_free(r->conditions);
    buffer_free(&r->joined);
    buffer_free(&r->expanded);
    r->groups = nullptr;
    r->variables = VariableTable();
    r->conditions = nullptr;
}

void reader_fail(ConfigReader* r, const char* name) {
    // Only the first failure is recorded, so an outer file cannot replace the name of the include
    // that failed.
    if (!r->loading || r->failed)
        return;
    r->failed = true;
    // The name is for the message only: one too long to open is shown cut.
    size_t i = 0;
    // Written as `i + 1 < size` so that a size of 0 does not wrap around; a size of 4 keeps three
    // characters and the terminator.
    for (; name[i] != '\0' && i + 1 < r->failed_name_size; ++i)
        r->failed_name[i] = name[i];
    if (r->failed_name_size > 0)
        r->failed_name[i] = '\0';
}

void reader_out_of_memory(ConfigReader* r) {
    reader_fail(r, r->current_file != nullptr ? r->current_file : "");
}

void read_config_text(ConfigReader* r, char* text, const char* file_name) {
    // A format once known holds for the included files as well; while it is unknown, each further
    // file gets its chance to show it.
    if (r->format == CONFIG_FORMAT_UNKNOWN)
        r->format = detect_config_format(text);
    if (r->format == CONFIG_FORMAT_FIDOCONFIG) {
        read_fidoconfig_text(r, text, file_name);
        return;
    }
    char* cursor = text;
    // `failed` is tested per line, so a failed include also ends the files that include it.
    while (*cursor != '\0' && !r->failed) {
        char* line = next_line(&cursor);
        char* p = line;
        while (space(*p))
            ++p;
        const char* rest = after_word(p, "include");
        if (rest != nullptr) {
            // `p + (rest - p)` is `rest` as a writable pointer, needed because the name is cut in
            // place.
            read_include(r, plain_include_name(p + (rest - p)), file_name);
            continue;
        }
        read_area_line(r, line);
    }
}

void parse_area_config(char* text, AreaEntry** head) {
    ConfigReader r;
    reader_init(&r, head);
    // `loading` is still false here, so include lines have no effect and reader_fail does not stop
    // the reading.
    read_config_text(&r, text, nullptr);
    reader_free(&r);
}
