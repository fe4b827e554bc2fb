// Area lines: keyword, tag, path and base type.
//
//   AREADEF     tag desc group type format path ...   (GoldED+)
//   ECHOAREA    tag path options/flags/links ...       (fidoconfig, squish.cfg)
//   DUPEAREA, BADAREA, NETAREA, NETMAILAREA, LOCALAREA  the same
//
// Keywords are compared without regard to ASCII case and must be followed by
// whitespace. Tag and path are the first two tokens (AREADEF: the first and
// the sixth); a quoted token may hold blanks. A path-position token that is
// an option (it begins with "-") or a link address (z:n/f) is no path. A line
// that gives no tag, or no path while it is no passthrough area, or whose
// tag or path exceeds 259 characters, is dropped: an area must never run
// under a name that the file does not give.
//
// The base type comes from the line and from what stands before it, by the
// rules of the program whose file is read:
//   fidoconfig  EchoArea, BadArea and DupeArea start from the defaults (the
//               AreaGroupDefaults of the first AreaGroup whose patterns match
//               the tag, else the last EchoAreaDefaults line; after any
//               EchoAreaDefaults line without -b that is *.MSG); LocalArea,
//               NetmailArea and NetArea start from nothing. Then "passthrough"
//               in the path position, and the options in order: -pass makes
//               it passthrough, -b Squish|Jam|Msg sets the type unless it is
//               passthrough already. Nothing at all: unstated.
//   squish.cfg  -0 passthrough; otherwise the last of -$... (Squish) and -f
//               (*.MSG); unstated when there is neither: the Squish tosser
//               takes such an area for *.MSG, but fidoconf's converter writes
//               its JAM areas so too, and only the area's files tell them
//               apart. The converter writes a passthrough area with the word
//               "passthrough" in the path position: with -0 that is no path.
//   GoldED+     AREADEF's format field: Squish, Jam, the *.MSG words (Fido,
//               Opus, *.MSG, FTS1, FTSC), the other formats GoldED+ accepts
//               (Hudson, Ezycom, PCBoard, ...) another type; a word GoldED+
//               does not accept states nothing: unstated.
//   unknown     unstated.
#include "config/area_config.h"

#include "config/config_text.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

enum KeywordKind {
    KEYWORD_AREADEF,
    KEYWORD_ECHOAREA,
    KEYWORD_DUPEAREA,
    KEYWORD_NETAREA,
    KEYWORD_BADAREA,
    KEYWORD_NETMAILAREA,
    KEYWORD_LOCALAREA,
};

struct Keyword {
    const char* word;
    KeywordKind kind;
};

// In the order they are tried.
const Keyword AREA_KEYWORDS[] = {
    {"AREADEF", KEYWORD_AREADEF},     {"ECHOAREA", KEYWORD_ECHOAREA},
    {"DUPEAREA", KEYWORD_DUPEAREA},   {"NETAREA", KEYWORD_NETAREA},
    {"BADAREA", KEYWORD_BADAREA},     {"NETMAILAREA", KEYWORD_NETMAILAREA},
    {"LOCALAREA", KEYWORD_LOCALAREA},
};

// AREADEF puts description, group and type between tag and format, and the
// format right before the path.
constexpr int AREADEF_BEFORE_FORMAT = 3;

// Finds the next token after *cursor: [*begin, *end) is its value, and
// *cursor is left behind it (behind the closing quote of a quoted token).
void find_token(const char** cursor, const char** begin, const char** end, bool* quoted) {
    const char* p = *cursor;
    while (is_space(*p))
        ++p;
    *quoted = *p == '"';
    if (*quoted) {
        ++p;
        *begin = p;
        while (*p != '\0' && *p != '"')
            ++p;
        *end = p;
        if (*p == '"')
            ++p;
    } else {
        *begin = p;
        while (*p != '\0' && !is_space(*p))
            ++p;
        *end = p;
    }
    *cursor = p;
}

// A run of non-whitespace bytes: the unit of options, flags and links.
struct Word {
    const char* begin;
    size_t length;
};

bool next_word(const char** cursor, Word* w) {
    const char* p = *cursor;
    while (is_space(*p))
        ++p;
    w->begin = p;
    while (*p != '\0' && !is_space(*p))
        ++p;
    w->length = static_cast<size_t>(p - w->begin);
    *cursor = p;
    return w->length > 0;
}

// The word equals `text` without regard to ASCII case.
bool word_is(const char* begin, size_t length, const char* text) {
    size_t i = 0;
    for (; i < length; ++i) {
        if (text[i] == '\0' || fold_ascii(static_cast<unsigned char>(begin[i])) !=
                                   fold_ascii(static_cast<unsigned char>(text[i])))
            return false;
    }
    return text[i] == '\0';
}

bool word_is(const Word& w, const char* text) {
    return word_is(w.begin, w.length, text);
}

bool word_begins(const Word& w, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= w.length || fold_ascii(static_cast<unsigned char>(w.begin[i])) !=
                                 fold_ascii(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// A link address as fidoconf tells it: it begins with a digit or "*" and has
// a ":" with a "/" somewhere after it (2:5020/1, 2:5020/1.5, *:*/*).
bool is_link(const char* begin, size_t length) {
    if (length == 0 || !((begin[0] >= '0' && begin[0] <= '9') || begin[0] == '*'))
        return false;
    size_t i = 0;
    while (i < length && begin[i] != ':')
        ++i;
    while (i < length && begin[i] != '/')
        ++i;
    return i < length;
}

bool is_option_or_link(const char* begin, size_t length) {
    return (length > 0 && begin[0] == '-') || is_link(begin, length);
}

// The words a quoted text runs over: from a word that begins with a quote to
// the word that ends with one. `first` is the word that begins it, past any
// prefix such as "-$n".
void skip_quoted_words(const char** cursor, const char* first_begin, size_t first_length) {
    bool closed = first_length >= 2 && first_begin[first_length - 1] == '"';
    Word w;
    while (!closed && next_word(cursor, &w))
        closed = w.begin[w.length - 1] == '"';
}

// fidoconfig options that take the next word as their argument (-b and -d
// are handled on their own).
const char* const OPTIONS_WITH_ARGUMENT[] = {
    "-p",      "-$m",     "-a",         "-g",           "-lr",   "-lw",
    "-tooOld", "-tooNew", "-dupeCheck", "-dupeHistory", "-scan",
};

AreaBaseType fidoconfig_type_word(const Word& w) {
    if (word_is(w, "Squish"))
        return AREA_TYPE_SQUISH;
    if (word_is(w, "Jam"))
        return AREA_TYPE_JAM;
    if (word_is(w, "Msg"))
        return AREA_TYPE_MSG;
    return AREA_TYPE_OTHER;
}

// Applies fidoconfig area options, in order, to *type. `passthrough_word`:
// the word "passthrough" counts anywhere (defaults lines).
void apply_fidoconfig_options(const char* cursor, AreaBaseType* type, bool passthrough_word) {
    Word w;
    while (next_word(&cursor, &w)) {
        if (word_is(w, "-pass") || (passthrough_word && word_is(w, "passthrough"))) {
            *type = AREA_TYPE_PASSTHROUGH;
        } else if (word_is(w, "-b")) {
            Word t;
            if (next_word(&cursor, &t) && *type != AREA_TYPE_PASSTHROUGH)
                *type = fidoconfig_type_word(t);
        } else if (word_is(w, "-d")) {
            Word d;
            if (next_word(&cursor, &d) && d.begin[0] == '"')
                skip_quoted_words(&cursor, d.begin, d.length);
        } else {
            for (const char* option : OPTIONS_WITH_ARGUMENT) {
                if (word_is(w, option)) {
                    next_word(&cursor, &w);
                    break;
                }
            }
        }
    }
}

// squish.cfg flags: -0 anywhere makes a passthru area; otherwise the last of
// -$... and -f decides, unstated when there is neither. A -$n"description"
// (as GoldED and fidoconf's converter write it) is passed over whole.
AreaBaseType squish_flags_type(const char* cursor) {
    bool passthru = false;
    AreaBaseType type = AREA_TYPE_UNSTATED;
    Word w;
    while (next_word(&cursor, &w)) {
        if (word_is(w, "-0")) {
            passthru = true;
        } else if (word_begins(w, "-$")) {
            type = AREA_TYPE_SQUISH;
            if (word_begins(w, "-$n\""))
                skip_quoted_words(&cursor, w.begin + 3, w.length - 3);
        } else if (word_is(w, "-f")) {
            type = AREA_TYPE_MSG;
        }
    }
    return passthru ? AREA_TYPE_PASSTHROUGH : type;
}

AreaBaseType golded_format_type(const char* begin, size_t length) {
    static const struct {
        const char* word;
        AreaBaseType type;
    } FORMATS[] = {
        {"Squish", AREA_TYPE_SQUISH},  {"Jam", AREA_TYPE_JAM},      {"Fido", AREA_TYPE_MSG},
        {"Opus", AREA_TYPE_MSG},       {"*.MSG", AREA_TYPE_MSG},    {"FTS1", AREA_TYPE_MSG},
        {"FTSC", AREA_TYPE_MSG},       {"Hudson", AREA_TYPE_OTHER}, {"QBBS", AREA_TYPE_OTHER},
        {"Goldbase", AREA_TYPE_OTHER}, {"Gold", AREA_TYPE_OTHER},   {"Ezycom", AREA_TYPE_OTHER},
        {"PCBoard", AREA_TYPE_OTHER},  {"PCB", AREA_TYPE_OTHER},    {"WildCat", AREA_TYPE_OTHER},
        {"WCat", AREA_TYPE_OTHER},     {"XBBS", AREA_TYPE_OTHER},   {"SMB", AREA_TYPE_OTHER},
        {"Sep", AREA_TYPE_OTHER},
    };
    for (const auto& f : FORMATS) {
        if (word_is(begin, length, f.word))
            return f.type;
    }
    return AREA_TYPE_UNSTATED;
}

// ---- fidoconfig defaults -------------------------------------------------------

// AreaGroup NAME pattern...: tags that match a pattern belong to the group.
bool read_area_group(AreaLines* a, const char* cursor) {
    Word name;
    if (!next_word(&cursor, &name))
        return true;
    const AreaGroup* g = find_or_add_area_group(&a->groups, name.begin, name.length);
    if (g == nullptr)
        return false;
    Word pattern;
    while (next_word(&cursor, &pattern)) {
        if (!add_area_group_pattern(&a->groups, g, pattern.begin, pattern.length))
            return false;
    }
    return true;
}

// AreaGroupDefaults NAME options...: the EchoAreaDefaults as they stand now,
// with these options applied, for the group's areas.
bool read_area_group_defaults(AreaLines* a, const char* cursor) {
    Word name;
    if (!next_word(&cursor, &name))
        return true;
    AreaGroup* g = find_or_add_area_group(&a->groups, name.begin, name.length);
    if (g == nullptr)
        return false;
    g->has_defaults = true;
    g->defaults = a->have_echo_defaults ? a->echo_defaults : AREA_TYPE_UNSTATED;
    apply_fidoconfig_options(cursor, &g->defaults, true);
    return true;
}

// EchoAreaDefaults replaces the defaults whole: *.MSG, then its own words; an
// empty line or one beginning with "off" leaves them at that.
void read_echo_defaults(AreaLines* a, const char* cursor) {
    a->have_echo_defaults = true;
    a->echo_defaults = AREA_TYPE_MSG;
    while (is_space(*cursor))
        ++cursor;
    if (after_prefix(cursor, "off") != nullptr)
        return;
    apply_fidoconfig_options(cursor, &a->echo_defaults, true);
}

// The type an area line of fidoconfig starts from.
AreaBaseType fidoconfig_start_type(const AreaLines* a, KeywordKind kind, const char* tag) {
    if (kind != KEYWORD_ECHOAREA && kind != KEYWORD_BADAREA && kind != KEYWORD_DUPEAREA)
        return AREA_TYPE_UNSTATED;
    const AreaGroup* g = area_group_of_tag(&a->groups, tag);
    if (g != nullptr)
        return g->has_defaults ? g->defaults : AREA_TYPE_UNSTATED;
    return a->have_echo_defaults ? a->echo_defaults : AREA_TYPE_UNSTATED;
}

bool append_entry(AreaLines* a, const char* tag, const char* path, AreaBaseType type) {
    AreaEntry* entry = static_cast<AreaEntry*>(mem_alloc(sizeof(AreaEntry)));
    if (entry == nullptr)
        return false;
    // Both fit: they come from token buffers of the same size.
    text_copy(entry->tag, sizeof entry->tag, tag);
    text_copy(entry->path, sizeof entry->path, path);
    entry->type = type;
    entry->next = nullptr;
    *a->tail = entry;
    a->tail = &entry->next;
    return true;
}

bool copy_value(const char* begin, const char* end, char* out, size_t size) {
    size_t length = static_cast<size_t>(end - begin);
    if (length >= size) {
        out[0] = '\0';
        return false;
    }
    for (size_t i = 0; i < length; ++i)
        out[i] = begin[i];
    out[length] = '\0';
    return true;
}

// ---- format detection ----------------------------------------------------------

// First words that only one program's files have.
const char* const GOLDED_WORDS[] = {
    "AREADEF",  "AREAFILE",    "AREASEP",    "USERNAME",
    "XLATPATH", "XLATCHARSET", "XLATIMPORT", "XLATEXPORT",
};
const char* const FIDOCONFIG_WORDS[] = {
    "set",
    "ifdef",
    "ifndef",
    "commentChar",
    "EchoAreaDefaults",
    "AreaGroup",
    "AreaGroupDefaults",
    "NetmailArea",
    "Link",
    "ImportLog",
    "EchoTossLog",
    "LinkWithImportLog",
    "LockFile",
    "AdvisoryLock",
    "Inbound",
    "ProtInbound",
    "LocalInbound",
    "TempInbound",
    "TempOutbound",
    "MsgBaseDir",
    "LogFileDir",
    "DupeHistoryDir",
    "NodelistDir",
    "FileArea",
    "FileAreaDefaults",
    "LinkDefaults",
};
const char* const SQUISH_WORDS[] = {
    "AreasBBS",      "NetFile",   "Compress",        "Routing",
    "KillIntransit", "LinkMsgid", "SaveControlInfo", "TinySeenbys",
};
const char* const DETECTED_AREA_WORDS[] = {
    "ECHOAREA", "DUPEAREA", "NETAREA", "BADAREA", "NETMAILAREA", "LOCALAREA",
};

struct FormatSigns {
    bool golded;
    bool fidoconfig;
    bool squish;
};

template <size_t N>
bool word_in(const Word& w, const char* const (&list)[N]) {
    for (const char* item : list) {
        if (word_is(w, item))
            return true;
    }
    return false;
}

// A bounded view of one line, for the scan that must not change the text.
struct LineView {
    const char* p;
    const char* end;
};

bool view_word(LineView* v, Word* w) {
    while (v->p < v->end && is_space(*v->p))
        ++v->p;
    w->begin = v->p;
    while (v->p < v->end && !is_space(*v->p))
        ++v->p;
    w->length = static_cast<size_t>(v->p - w->begin);
    return w->length > 0;
}

bool view_has_operator(LineView v) {
    for (const char* p = v.p; p + 1 < v.end; ++p) {
        if ((p[0] == '=' || p[0] == '!') && (p[1] == '=' || p[1] == '~'))
            return true;
    }
    return false;
}

void examine_line(LineView v, FormatSigns* signs) {
    Word first;
    if (!view_word(&v, &first))
        return;
    if (word_in(first, GOLDED_WORDS)) {
        signs->golded = true;
    } else if (word_in(first, FIDOCONFIG_WORDS)) {
        signs->fidoconfig = true;
    } else if (word_in(first, SQUISH_WORDS)) {
        signs->squish = true;
    } else if (word_is(first, "if") || word_is(first, "elseif") || word_is(first, "elif")) {
        // GoldED's IF takes one word; fidoconfig's compares.
        if (view_has_operator(v))
            signs->fidoconfig = true;
    } else if (word_in(first, DETECTED_AREA_WORDS)) {
        Word w;
        if (!view_word(&v, &w))  // the tag
            return;
        // "passthrough" in the path position is fidoconfig's, unless the
        // line has a Squish flag: fidoconf's converter writes passthrough
        // areas of a squish.cfg that way.
        bool passthrough_word = false;
        bool squish_flag = false;
        for (int position = 0; view_word(&v, &w); ++position) {
            if (position == 0 && word_is(w, "passthrough"))
                passthrough_word = true;
            else if (word_is(w, "-b") || word_is(w, "-pass"))
                signs->fidoconfig = true;
            else if (word_begins(w, "-$") || word_is(w, "-f") || word_is(w, "-0"))
                squish_flag = true;
        }
        if (passthrough_word && !squish_flag)
            signs->fidoconfig = true;
        if (squish_flag)
            signs->squish = true;
    }
}

}  // namespace

bool read_token(const char** cursor, char* token, size_t token_size) {
    const char* begin;
    const char* end;
    bool quoted;
    find_token(cursor, &begin, &end, &quoted);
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
    bool quoted;
    find_token(cursor, &begin, &end, &quoted);
}

bool read_area_line(AreaLines* a, const char* line) {
    const char* p = line;
    while (is_space(*p))
        ++p;

    if (a->format == CONFIG_FORMAT_FIDOCONFIG) {
        const char* rest;
        if ((rest = after_word(p, "EchoAreaDefaults")) != nullptr) {
            read_echo_defaults(a, rest);
            return true;
        }
        if ((rest = after_word(p, "AreaGroupDefaults")) != nullptr) {
            return read_area_group_defaults(a, rest);
        }
        if ((rest = after_word(p, "AreaGroup")) != nullptr) {
            return read_area_group(a, rest);
        }
    }

    const Keyword* keyword = nullptr;
    const char* cursor = nullptr;
    for (const Keyword& k : AREA_KEYWORDS) {
        cursor = after_prefix(p, k.word);
        if (cursor != nullptr) {
            keyword = &k;
            break;
        }
    }
    if (keyword == nullptr || !is_space(*cursor))
        return true;

    char tag[260];
    char path[260];
    bool fits = read_token(&cursor, tag, sizeof tag);

    const char* format_begin = nullptr;
    const char* format_end = nullptr;
    if (keyword->kind == KEYWORD_AREADEF) {
        for (int i = 0; i < AREADEF_BEFORE_FORMAT; ++i)
            skip_token(&cursor);
        bool quoted;
        find_token(&cursor, &format_begin, &format_end, &quoted);
    }

    const char* before_path = cursor;
    const char* path_begin;
    const char* path_end;
    bool quoted;
    find_token(&cursor, &path_begin, &path_end, &quoted);
    size_t path_length = static_cast<size_t>(path_end - path_begin);
    const char* options = cursor;
    bool passthrough_word = false;
    if (!quoted && is_option_or_link(path_begin, path_length)) {
        path[0] = '\0';
        options = before_path;
    } else if (!quoted && a->format == CONFIG_FORMAT_FIDOCONFIG &&
               keyword->kind != KEYWORD_AREADEF &&
               word_is(path_begin, path_length, "passthrough")) {
        path[0] = '\0';
        passthrough_word = true;
    } else {
        fits = copy_value(path_begin, path_end, path, sizeof path) && fits;
    }

    AreaBaseType type = AREA_TYPE_UNSTATED;
    if (keyword->kind == KEYWORD_AREADEF) {
        type = golded_format_type(format_begin, static_cast<size_t>(format_end - format_begin));
    } else if (a->format == CONFIG_FORMAT_FIDOCONFIG) {
        type =
            passthrough_word ? AREA_TYPE_PASSTHROUGH : fidoconfig_start_type(a, keyword->kind, tag);
        apply_fidoconfig_options(options, &type, false);
    } else if (a->format == CONFIG_FORMAT_SQUISH) {
        type = squish_flags_type(options);
        if (type == AREA_TYPE_PASSTHROUGH && !quoted &&
            word_is(path_begin, path_length, "passthrough"))
            path[0] = '\0';
    }

    if (!fits || tag[0] == '\0' || (path[0] == '\0' && type != AREA_TYPE_PASSTHROUGH))
        return true;
    return append_entry(a, tag, path, type);
}

void area_lines_init(AreaLines* a, AreaEntry** head) {
    *a = AreaLines();
    a->tail = head;
    while (*a->tail != nullptr)
        a->tail = &(*a->tail)->next;
    a->format = CONFIG_FORMAT_UNKNOWN;
}

void area_lines_free(AreaLines* a) {
    free_area_groups(&a->groups);
}

ConfigFormat detect_config_format(const char* text) {
    FormatSigns signs = {false, false, false};
    const char* p = text;
    while (*p != '\0' && !signs.golded) {
        LineView v = {p, p};
        while (*v.end != '\0' && *v.end != '\r' && *v.end != '\n')
            ++v.end;
        examine_line(v, &signs);
        p = v.end;
        while (*p == '\r' || *p == '\n')
            ++p;
    }
    if (signs.golded)
        return CONFIG_FORMAT_GOLDED;
    if (signs.fidoconfig)
        return CONFIG_FORMAT_FIDOCONFIG;
    if (signs.squish)
        return CONFIG_FORMAT_SQUISH;
    return CONFIG_FORMAT_UNKNOWN;
}

void free_area_list(AreaEntry* head) {
    while (head != nullptr) {
        AreaEntry* next = head->next;
        mem_free(head);
        head = next;
    }
}
