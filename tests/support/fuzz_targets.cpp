// Test library: fuzz target bodies (see fuzz_targets.h).
#include "support/fuzz_targets.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "config/area_config.h"
#include "config/config_loader.h"
#include "config/wildcard.h"
#include "jam/jam_area_pass.h"
#include "link/reply_id.h"
#include "link/text_arena.h"
#include "main/import_log.h"
#include "msgbase/pass_options.h"
#include "platform/platform.h"
#include "squish/area_pass.h"
#include "squish/squish_records.h"
#include "support/jam_model.h"
#include "support/reply_match.h"

namespace {

typedef unsigned char uc;

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. The test is
// written out so that the locale has no say in it.
bool ws(uc c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
// Folds ASCII letters alone: 'A' (65) becomes 'a' (97), and bytes from 128 up stay as they are,
// whatever character set a tag or a path is in.
uc fold(uc c) {
    return c >= 'A' && c <= 'Z' ? static_cast<uc>(c + 32) : c;
}
bool hex_digit(uc c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The input up to its first zero byte, in a block of exactly that length
// plus the terminating zero, so that the sanitizer sees any read behind it.
struct Text {
    char* bytes;
    size_t length;
    Text(const uint8_t* data, size_t size) {
        // An empty input may come as a null pointer.
        const void* zero = size ? memchr(data, 0, size) : nullptr;
        // Everything from the first zero byte on is left out, so length is also what strlen of the
        // block gives.
        length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
        bytes = static_cast<char*>(malloc(length + 1));
        // memcpy must not get a null source, even for no bytes at all.
        if (length)
            memcpy(bytes, data, length);
        bytes[length] = '\0';
    }
    // The block belongs to this object; a copy would free it a second time, which is why copying
    // is deleted.
    ~Text() { free(bytes); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

std::string printable(const char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uc c = static_cast<uc>(p[i]);
        // The backslash is escaped too, as \x5c, so that a literal backslash in the input cannot
        // be mistaken for an escape in the report.
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}
std::string printable(const std::string& s) {
    return printable(s.data(), s.size());
}

// ---- lines (configuration text and import logs cut lines alike) ------------

// The line rule: a line ends at CR, LF or the end of the text; the byte that
// ends it becomes a zero, and every CR and LF right behind it is passed over.
// Gives the lines and changes `text` as the program must.
std::vector<std::string> model_lines(std::string* text) {
    // "a\r\n\r\nb" gives "a" and "b" and zeroes the first CR alone. A text that begins with a line
    // end gives one empty line first, because nothing stands before that line end to pass it over.
    std::vector<std::string> lines;
    size_t p = 0;
    const size_t end = text->size();
    while (p < end) {
        size_t start = p;
        while (p < end && (*text)[p] != '\r' && (*text)[p] != '\n')
            ++p;
        lines.push_back(text->substr(start, p - start));
        if (p < end) {
            (*text)[p] = '\0';
            ++p;
            while (p < end && ((*text)[p] == '\r' || (*text)[p] == '\n'))
                ++p;
        }
    }
    return lines;
}

// ---- wildcard matcher ---------------------------------------------------------

// The matcher as its rules read: "?", "\" escape, "[...]" classes, "*" with
// abort. A class left open at the end of the pattern never matches.
int model_match(const uc* t, const uc* p, bool f) {
    // Folding applies to both sides of every comparison, class members and range ends included.
    auto F = [f](uc c) { return f ? fold(c) : c; };
    for (;;) {
        if (*p == 0)
            return *t == 0 ? MATCH : NO_MATCH;
        // The text has run out while the pattern still wants a byte. MATCH_ABORT tells a "*"
        // further out to give up: starting later would leave even less text.
        if (*t == 0 && *p != '*')
            return MATCH_ABORT;
        // Several stars in a row mean the same as one, and a star at the end takes whatever is
        // left, including nothing.
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == 0)
                return MATCH;
            if (*t == 0)
                return MATCH_ABORT;
            // Tries the rest of the pattern at each text position, beginning with the star taking
            // nothing. Plain NO_MATCH moves on by one byte; MATCH and MATCH_ABORT are final. For
            // "*ab" on "aab" the first try fails at the second "a", and the next one matches "ab".
            for (;;) {
                int r = model_match(t, p, f);
                if (r != NO_MATCH)
                    return r;
                ++t;
                if (*t == 0)
                    return MATCH_ABORT;
            }
        }
        if (*p == '?') {
            ++p;
        } else if (*p == '\\') {
            // A backslash with nothing behind it matches no text at all. Otherwise the byte behind
            // it is compared as a plain one, so "\*" matches a star.
            if (p[1] == 0 || F(p[1]) != F(*t))
                return NO_MATCH;
            p += 2;
        } else if (*p == '[') {
            // q walks the class while p stays on its "[", so the pattern moves on only after the
            // class is known to be closed and to match.
            const uc* q = p + 1;
            bool negated = *q == '^';
            if (negated)
                ++q;
            // Marks the first member position, where "]" and "-" are ordinary members: "[]a]"
            // holds "]" and "a", and "[^]]" is anything but "]".
            const uc* first = q;
            uc c = F(*t);
            uc previous = 0;
            bool member = false;
            bool closed = false;
            while (*q != 0) {
                if (*q == ']' && q != first) {
                    closed = true;
                    ++q;
                    break;
                }
                // A "-" makes a range unless it is the first member or stands right before the
                // closing bracket, so "[a-]" holds "a" and "-".
                if (*q == '-' && q != first && q[1] != ']') {
                    // The pattern ends inside a range; closed stays false and the class fails as a
                    // whole.
                    if (q[1] == 0) {
                        ++q;
                        break;
                    }
                    // The lower end was already tested as a member of its own on the round before;
                    // this adds the bytes up to the upper end.
                    if (F(previous) <= c && c <= F(q[1]))
                        member = true;
                    // The upper end can begin another range: "[a-c-e]" covers a to c and then c to
                    // e.
                    previous = q[1];
                    q += 2;
                    continue;
                }
                if (F(*q) == c)
                    member = true;
                previous = *q;
                ++q;
            }
            // Fails for a byte outside a normal class and for one inside a negated class: in both
            // cases member and negated are equal.
            if (!closed || member == negated)
                return NO_MATCH;
            p = q;
        } else {
            if (F(*p) != F(*t))
                return NO_MATCH;
            ++p;
        }
        // Reached by the elements that take exactly one text byte; the star branch returns before
        // it.
        ++t;
    }
}

// ---- configuration reader ----------------------------------------------------

// The environment the configuration targets see.
const char* fuzz_env(const char* name) {
    // Names are compared with their letter case, as environment names are, while the variables in
    // ModelConfig::vars are found in any case. EMPTY is defined with no value, which tells "ifdef"
    // apart from a test of the value.
    if (strcmp(name, "HOME") == 0)
        return "/home/fido";
    if (strcmp(name, "FIDO") == 0)
        return "/var/spool/fido";
    if (strcmp(name, "EMPTY") == 0)
        return "";
    return nullptr;
}

struct ModelArea {
    std::string tag;
    std::string path;
    char type;  // U S J M P O
};

// The letters are indexed by the value of the type, so their order has to follow the enumeration.
// The range check comes first, because a damaged entry could hold any value.
char type_code(AreaBaseType t) {
    static const char CODES[] = "USJMPO";
    return t <= AREA_TYPE_OTHER ? CODES[t] : '?';
}

// Narrower than ws: the words of the configuration language end at a space or a tab, not at the
// other whitespace codes.
bool blank(uc c) {
    return c == ' ' || c == '\t';
}

std::string folded(const std::string& s) {
    std::string f = s;
    for (char& c : f)
        c = static_cast<char>(fold(static_cast<uc>(c)));
    return f;
}

// Compares whole strings, so a length difference is a mismatch.
bool same_nocase(const std::string& a, const char* b) {
    return folded(a) == folded(b);
}

bool begins_nocase(const std::string& s, const char* prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && same_nocase(s.substr(0, n), prefix);
}

// The rest after `word` at the start of `line` (case folded) when a blank or
// the end follows it; false otherwise.
bool after_word_model(const std::string& line, const char* word, std::string* rest) {
    size_t n = strlen(word);
    // The keyword must stand as a whole word: "set a=b" matches "set", "settings" does not.
    if (!begins_nocase(line, word) || (line.size() > n && !blank(static_cast<uc>(line[n]))))
        return false;
    *rest = line.substr(n);
    return true;
}

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && ws(static_cast<uc>(s[b])))
        ++b;
    while (e > b && ws(static_cast<uc>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Quotes mean nothing here: -d "My area" becomes three words, -d, "My and area" with the quotes
// still on them. model_options and model_squish_flags put such pieces together again.
std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> w;
    size_t p = 0;
    while (p < s.size()) {
        while (p < s.size() && ws(static_cast<uc>(s[p])))
            ++p;
        size_t start = p;
        while (p < s.size() && !ws(static_cast<uc>(s[p])))
            ++p;
        if (p > start)
            w.push_back(s.substr(start, p - start));
    }
    return w;
}

// One token from `line` at *at: whitespace first, then a quoted value (to the
// next quote or the end of the line, the closing quote passed over) or a
// plain one (to the next whitespace).
std::string model_token(const std::string& line, size_t* at, bool* quoted = nullptr) {
    // At the end of the line this gives an empty value with quoted false, so a missing token looks
    // like an empty one.
    size_t p = *at;
    while (p < line.size() && ws(static_cast<uc>(line[p])))
        ++p;
    size_t start;
    std::string value;
    // A quote counts only as the first byte of the value; inside a plain value it is an ordinary
    // character.
    bool q = p < line.size() && line[p] == '"';
    if (q) {
        start = ++p;
        while (p < line.size() && line[p] != '"')
            ++p;
        value = line.substr(start, p - start);
        // An unclosed quote takes the rest of the line, and then there is no closing quote to pass
        // over.
        if (p < line.size())
            ++p;
    } else {
        start = p;
        while (p < line.size() && !ws(static_cast<uc>(line[p])))
            ++p;
        value = line.substr(start, p - start);
    }
    // Lets the caller tell the bare word passthrough or a leading "-" from the same text given as
    // a quoted path.
    if (quoted)
        *quoted = q;
    *at = p;
    return value;
}

bool starts_with_folded(const std::string& line, size_t at, const char* word) {
    size_t n = strlen(word);
    // The position must not lie past the end of the line, since the unsigned difference would wrap
    // around.
    if (line.size() - at < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (fold(static_cast<uc>(line[at + i])) != fold(static_cast<uc>(word[i])))
            return false;
    return true;
}

// Patterns and defaults may come from different lines in either order. A group that has patterns
// but no defaults line gives its areas the type U.
struct ModelGroup {
    std::string name;
    std::vector<std::string> patterns;
    bool has_defaults = false;
    char defaults = 'U';
};

struct ModelConfig {
    ConfigFormat format = CONFIG_FORMAT_UNKNOWN;
    char comment = '#';
    bool builtins = false;
    std::map<std::string, std::string> vars;  // by folded name
    bool have_defaults = false;
    char defaults = 'U';
    std::vector<ModelGroup> groups;
    // One number per open conditional, the innermost last. A branch being read inside a read part
    // has 1, 2 and 4 set (7); one whose condition was false has 1; anything inside an unread part
    // starts at 0.
    std::vector<int> levels;  // bits: 1 lines around read, 2 branch read, 4 a branch taken,
                              // 8 the else was read
    std::vector<ModelArea> areas;
    size_t text_left = CONFIG_TEXT_MAX;  // what lines with variables may still expand to
    bool stopped = false;                // the expansion passed the bound: nothing more is read
};

// fidoconfig area options over `w` from index 0, applied to `type`.
void model_options(const std::vector<std::string>& w, char* type, bool passthrough_word) {
    // Their arguments are skipped unseen, so that an argument that looks like an option is not
    // taken for one: in "-a -pass" the second word belongs to -a and the area does not become
    // passthrough.
    static const char* const WITH_ARGUMENT[] = {"-p",         "-$m",          "-a",      "-g",
                                                "-lr",        "-lw",          "-tooOld", "-tooNew",
                                                "-dupeCheck", "-dupeHistory", "-scan"};
    for (size_t i = 0; i < w.size(); ++i) {
        const std::string& s = w[i];
        if (same_nocase(s, "-pass") || (passthrough_word && same_nocase(s, "passthrough"))) {
            *type = 'P';
        } else if (same_nocase(s, "-b")) {
            if (i + 1 < w.size()) {
                ++i;
                // Passthrough wins in either order: "-pass -b squish" and "-b squish -pass" both
                // give P. The same holds when P came in through the defaults.
                if (*type != 'P')
                    *type = same_nocase(w[i], "squish") ? 'S'
                            : same_nocase(w[i], "jam")  ? 'J'
                            : same_nocase(w[i], "msg")  ? 'M'
                                                        : 'O';
            }
        } else if (same_nocase(s, "-d")) {
            // The description was cut at its blanks by words_of, so the words are passed over
            // until one ends in a quote. Without that, a word such as -pass inside a description
            // would act as an option.
            if (i + 1 < w.size() && w[i + 1][0] == '"') {
                ++i;
                // A word that is a single quote opens the description but does not close it, hence
                // the length of at least 2.
                bool closed = w[i].size() >= 2 && w[i].back() == '"';
                while (!closed && i + 1 < w.size())
                    closed = w[++i].back() == '"';
            } else if (i + 1 < w.size()) {
                ++i;
            }
        } else {
            for (const char* option : WITH_ARGUMENT)
                if (same_nocase(s, option)) {
                    // Passes over the argument; if the option is the last word, the loop ends.
                    ++i;
                    break;
                }
        }
    }
}

char model_squish_flags(const std::vector<std::string>& w) {
    bool passthru = false;
    char type = 'U';
    for (size_t i = 0; i < w.size(); ++i) {
        // Remembered apart from the type, so that -0 decides whatever -$ and -f say before or
        // after it. Between those two the later one wins.
        if (same_nocase(w[i], "-0")) {
            passthru = true;
        } else if (begins_nocase(w[i], "-$")) {
            // The whole family counts, also with more letters behind the "$".
            type = 'S';
            if (begins_nocase(w[i], "-$n\"")) {
                // Leaves the value from its opening quote on. -$n"a b" arrives as the words -$n"a
                // and b", and the loop runs to the word that ends in a quote.
                std::string rest = w[i].substr(3);
                bool closed = rest.size() >= 2 && rest.back() == '"';
                while (!closed && i + 1 < w.size())
                    closed = w[++i].back() == '"';
            }
        } else if (same_nocase(w[i], "-f")) {
            type = 'M';
        }
    }
    return passthru ? 'P' : type;
}

// The pointer goes into a vector, so it is good until the next group is added. Names are found in
// any letter case, and the first spelling is kept.
ModelGroup* model_group(ModelConfig* c, const std::string& name, bool add) {
    for (ModelGroup& g : c->groups)
        if (folded(g.name) == folded(name))
            return &g;
    if (!add)
        return nullptr;
    c->groups.push_back(ModelGroup());
    c->groups.back().name = name;
    return &c->groups.back();
}

void model_area_line(ModelConfig* c, const std::string& line) {
    size_t p = 0;
    while (p < line.size() && ws(static_cast<uc>(line[p])))
        ++p;
    // The fidoconfig keywords are tested on this shortened copy, while the token reader below
    // works on the full line with p as its position.
    std::string text = line.substr(p);
    std::string rest;
    if (c->format == CONFIG_FORMAT_FIDOCONFIG) {
        if (after_word_model(text, "EchoAreaDefaults", &rest)) {
            // A defaults line starts over from M instead of adding to an earlier one. With "off"
            // no options are read, which leaves M in force; have_defaults is set either way.
            c->have_defaults = true;
            c->defaults = 'M';
            if (!begins_nocase(trimmed(rest), "off"))
                model_options(words_of(rest), &c->defaults, true);
            return;
        }
        if (after_word_model(text, "AreaGroupDefaults", &rest)) {
            std::vector<std::string> w = words_of(rest);
            if (w.empty())
                return;
            ModelGroup* g = model_group(c, w[0], true);
            g->has_defaults = true;
            // Takes the general defaults as they stand at this line, so an EchoAreaDefaults line
            // further down does not change a group that already has its own.
            g->defaults = c->have_defaults ? c->defaults : 'U';
            model_options(std::vector<std::string>(w.begin() + 1, w.end()), &g->defaults, true);
            return;
        }
        if (after_word_model(text, "AreaGroup", &rest)) {
            std::vector<std::string> w = words_of(rest);
            if (w.empty())
                return;
            ModelGroup* g = model_group(c, w[0], true);
            // Several AreaGroup lines for one name add up their patterns.
            g->patterns.insert(g->patterns.end(), w.begin() + 1, w.end());
            return;
        }
    }
    // The order matters below, where areas are told apart by index: 0 has its own syntax, and 1, 2
    // and 4 take part in groups and defaults.
    static const char* const KEYWORDS[] = {"AREADEF", "ECHOAREA",    "DUPEAREA", "NETAREA",
                                           "BADAREA", "NETMAILAREA", "LOCALAREA"};
    int found = -1;
    for (int k = 0; k < 7 && found < 0; ++k)
        if (starts_with_folded(line, p, KEYWORDS[k]))
            found = k;
    if (found < 0)
        return;
    p += strlen(KEYWORDS[found]);
    // A keyword without whitespace behind it is no area line, so neither "ECHOAREAS x" nor a lone
    // "ECHOAREA" gives an area.
    if (p >= line.size() || !ws(static_cast<uc>(line[p])))
        return;
    std::string tag = model_token(line, &p);
    std::string format;
    // AREADEF has three more tokens between the tag and the format, and none of them bears on the
    // result; the path follows the format.
    if (found == 0) {
        for (int k = 0; k < 3; ++k)
            model_token(line, &p);
        format = model_token(line, &p);
    }
    // Kept so that a token which turns out to be no path can be read again as an option.
    size_t before_path = p;
    bool quoted;
    std::string path = model_token(line, &p, &quoted);
    size_t options_at = p;
    bool passthrough_word = false;
    // A word such as 1:2/3 or *:2/3 is a link and not a path: it starts with a digit or a star and
    // has a colon with a slash somewhere behind it.
    bool is_link = !path.empty() && ((path[0] >= '0' && path[0] <= '9') || path[0] == '*') &&
                   path.find(':') != std::string::npos &&
                   path.find('/', path.find(':')) != std::string::npos;
    // The path was left out. The word is handed back to the options, or an area written as "tag
    // -pass" would lose its only option.
    if (!quoted && !path.empty() && (path[0] == '-' || is_link)) {
        path.clear();
        options_at = before_path;
    } else if (!quoted && c->format == CONFIG_FORMAT_FIDOCONFIG && found != 0 &&
               same_nocase(path, "passthrough")) {
        path.clear();
        passthrough_word = true;
    }
    // Starts behind the path, or at the word that was not a path after all.
    std::vector<std::string> options = words_of(line.substr(options_at));
    char type = 'U';
    if (found == 0) {
        // The comparison is on the whole word, so an unknown or empty format leaves the type at U,
        // while the known bases that are neither Squish, JAM nor *.msg give O.
        static const struct {
            const char* word;
            char type;
        } FORMATS[] = {{"squish", 'S'},  {"jam", 'J'},      {"fido", 'M'},    {"opus", 'M'},
                       {"*.msg", 'M'},   {"fts1", 'M'},     {"ftsc", 'M'},    {"hudson", 'O'},
                       {"qbbs", 'O'},    {"goldbase", 'O'}, {"gold", 'O'},    {"ezycom", 'O'},
                       {"pcboard", 'O'}, {"pcb", 'O'},      {"wildcat", 'O'}, {"wcat", 'O'},
                       {"xbbs", 'O'},    {"smb", 'O'},      {"sep", 'O'}};
        type = 'U';
        for (const auto& f : FORMATS)
            if (same_nocase(format, f.word))
                type = f.type;
    } else if (c->format == CONFIG_FORMAT_FIDOCONFIG) {
        // ECHOAREA, DUPEAREA and BADAREA. The other kinds begin at U and get their type from their
        // own options.
        bool uses_defaults = found == 1 || found == 2 || found == 4;
        type = 'U';
        bool grouped = false;
        if (uses_defaults)
            for (const ModelGroup& g : c->groups) {
                // The first group with a pattern that matches the tag decides, in the order in
                // which the groups first appeared; later groups are not looked at.
                for (const std::string& pattern : g.patterns)
                    if (model_match(reinterpret_cast<const uc*>(tag.c_str()),
                                    reinterpret_cast<const uc*>(pattern.c_str()), true) == MATCH) {
                        grouped = true;
                        // A matching group shuts out the general defaults, even when it has none
                        // of its own.
                        type = g.has_defaults ? g.defaults : 'U';
                        break;
                    }
                if (grouped)
                    break;
            }
        if (uses_defaults && !grouped && c->have_defaults)
            type = c->defaults;
        // Set before the options, where P stands against a later -b.
        if (passthrough_word)
            type = 'P';
        model_options(options, &type, false);
    } else if (c->format == CONFIG_FORMAT_SQUISH) {
        type = model_squish_flags(options);
        // The word counts as "no path" only together with -0; without the flag, an area whose path
        // reads passthrough keeps it as a path.
        if (type == 'P' && !quoted && same_nocase(path, "passthrough"))
            path.clear();
    }
    // An area needs a tag, both texts must fit in 259 bytes, and an empty path is allowed for
    // passthrough alone. Other lines are dropped without a trace, so they show up as a missing
    // area in the comparison.
    if (tag.empty() || tag.size() > 259 || path.size() > 259 || (path.empty() && type != 'P'))
        return;
    c->areas.push_back({tag, path, type});
}

// [NAME] and backquotes; false when the line is dropped, or the expansion
// passes what the text may still grow to (the reading then stops).
bool model_expand(ModelConfig* cp, const std::string& line, std::string* out) {
    const ModelConfig& c = *cp;
    out->clear();
    // Such a line is copied as it is and costs nothing of text_left; only lines with a bracket or
    // a backquote are charged.
    if (line.find('[') == std::string::npos && line.find('`') == std::string::npos) {
        *out = line;
        return true;
    }
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '`') {
            // Two backquotes enclose a command to run, and such a line is dropped whole. A single
            // backquote with no partner behind it is kept as a character.
            if (line.find('`', i + 1) != std::string::npos)
                return false;
            *out += '`';
            ++i;
        } else if (line[i] == '[') {
            size_t close = line.find(']', i + 1);
            // A bracket that is not closed is plain text, and so is everything behind it.
            if (close == std::string::npos) {
                *out += line.substr(i);
                break;
            }
            std::string name = line.substr(i + 1, close - i - 1);
            std::string value;
            // One special character in brackets stands for itself: "[[]" gives "[", and with "#"
            // as the comment character "[#]" gives "#".
            if (name.size() == 1 && (strchr("[`\"'", name[0]) || name[0] == c.comment)) {
                value = name;
            } else if (c.vars.count(folded(name))) {
                // Variables set in the text come before the environment, and a name found in
                // neither expands to nothing. The value is not expanded again, because i goes on
                // behind the bracket in the source line.
                value = c.vars.at(folded(name));
            } else if (const char* env = fuzz_env(name.c_str())) {
                value = env;
            }
            *out += value;
            i = close + 1;
        } else {
            *out += line[i++];
        }
        // Tested inside the loop, so a line with many references stops growing soon after it
        // passes the bound.
        if (out->size() > c.text_left)
            break;
    }
    if (out->size() > c.text_left) {
        // Ends the reading of the whole text, not just of this line.
        cp->stopped = true;
        return false;
    }
    cp->text_left -= out->size();
    return true;
}

bool model_evaluate(ModelConfig* c, const std::string& expression) {
    std::string text;
    // An expression that cannot be expanded counts as false.
    if (!model_expand(c, expression, &text))
        return false;
    size_t p = 0;
    while (p < text.size() && ws(static_cast<uc>(text[p])))
        ++p;
    text = text.substr(p);
    bool negate = false;
    std::string rest;
    // The word must come first and be followed by a blank or the end; it turns round the final
    // result.
    if (after_word_model(text, "not", &rest)) {
        negate = true;
        text = rest;
    }
    bool in_quotes = false;
    size_t op = 0;
    // Looks for the first "==", "!=", "=~" or "!~" outside quotes, so that an operator inside a
    // quoted operand does not split the expression.
    for (; op + 1 < text.size(); ++op) {
        if (text[op] == '"')
            in_quotes = !in_quotes;
        else if (!in_quotes && (text[op] == '=' || text[op] == '!') &&
                 (text[op + 1] == '=' || text[op + 1] == '~'))
            break;
    }
    // Without an operator the expression is false, also behind "not": the return comes before the
    // negation.
    if (op + 1 >= text.size())
        return false;
    // The quotes stay on the operands and take part in the comparison.
    std::string left = trimmed(text.substr(0, op));
    std::string right = trimmed(text.substr(op + 2));
    bool result;
    // For "==" the result is the equality itself, for "!=" its opposite, both without regard to
    // letter case.
    if (text[op + 1] == '=')
        result = (folded(left) == folded(right)) == (text[op] == '=');
    else  // inverted, as fidoconf has it
        result = (model_match(reinterpret_cast<const uc*>(left.c_str()),
                              reinterpret_cast<const uc*>(right.c_str()), true) == MATCH) ==
                 (text[op] == '!');
    // The inequality works as an exclusive or: "not" flips the result, and without it the result
    // passes unchanged.
    return result != negate;
}

// Looking at the innermost level is enough, because model_open gives bit 2 only when the level
// around it is read, and later branches check bit 1 before they set it.
bool model_active(const ModelConfig& c) {
    return c.levels.empty() || (c.levels.back() & 2);
}

void model_open(ModelConfig* c, bool value_if_read) {
    bool parent = model_active(*c);
    bool value = parent && value_if_read;
    // 6 is 2 and 4 together: the branch is read and counts as taken, so the elseif and else
    // branches behind it are skipped.
    c->levels.push_back((parent ? 1 : 0) | (value ? 6 : 0));
}

// Variables are found in any letter case, the environment only by the exact name. An environment
// variable with an empty value is defined.
bool model_defined(const ModelConfig& c, const std::string& name) {
    return c.vars.count(folded(name)) || fuzz_env(name.c_str()) != nullptr;
}

std::string skip_blanks_model(const std::string& s) {
    size_t p = 0;
    while (p < s.size() && blank(static_cast<uc>(s[p])))
        ++p;
    return s.substr(p);
}

bool model_condition(ModelConfig* c, const std::string& line) {
    std::string rest;
    if (after_word_model(line, "if", &rest)) {
        // The condition is left alone in an unread part: evaluating it would use up text_left and
        // could even stop the reading.
        model_open(c, model_active(*c) && model_evaluate(c, rest));
    } else if (after_word_model(line, "ifdef", &rest)) {
        model_open(c, model_defined(*c, skip_blanks_model(rest)));
    } else if (after_word_model(line, "ifndef", &rest)) {
        model_open(c, !model_defined(*c, skip_blanks_model(rest)));
    } else if (after_word_model(line, "elseif", &rest) || after_word_model(line, "elif", &rest)) {
        // Bit 1 is clear when the part around this conditional is not read; then none of its
        // branches can become active.
        if (!c->levels.empty() && (c->levels.back() & 1)) {
            // Once a branch was taken, the later ones are switched off and their conditions are
            // not evaluated.
            if (c->levels.back() & 4)
                c->levels.back() &= ~2;
            else if (model_evaluate(c, rest))
                c->levels.back() |= 6;
        }
    } else if (begins_nocase(line, "else")) {
        // A second else for the same conditional is passed over, and so is one with no conditional
        // open.
        if (!c->levels.empty() && !(c->levels.back() & 8)) {
            int& top = c->levels.back();
            top |= 8;
            if ((top & 1) && !(top & 4))
                top |= 6;
            else
                top &= ~2;
        }
    } else if (begins_nocase(line, "endif")) {
        // An endif too many is passed over.
        if (!c->levels.empty())
            c->levels.pop_back();
    } else {
        return false;
    }
    // True means that the line belonged to the conditionals and is used up, even if it had no
    // effect.
    return true;
}

void model_set(ModelConfig* c, const std::string& rest) {
    size_t equals = rest.find('=');
    // A line without "=" sets nothing.
    if (equals == std::string::npos)
        return;
    std::string name = trimmed(rest.substr(0, equals));
    if (name.empty())
        return;
    std::string v = rest.substr(equals + 1);
    size_t p = 0;
    while (p < v.size() && ws(static_cast<uc>(v[p])))
        ++p;
    std::string value;
    // A quoted value runs to the next quote that has no backslash before it, and text behind that
    // quote is ignored: "x\"y" z gives x"y. A backslash before another character stays in the
    // value.
    if (p < v.size() && v[p] == '"') {
        for (size_t i = p + 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"')
                ++i;
            value += v[i];
        }
    } else {
        value = trimmed(v.substr(p));
    }
    // An empty value removes the variable, the built-in ones included, so that "ifdef" no longer
    // finds it unless the environment has the name.
    if (value.empty())
        c->vars.erase(folded(name));
    else
        c->vars[folded(name)] = value;
}

void model_logical_line(ModelConfig* c, std::string line) {
    size_t p = 0;
    while (p < line.size() && ws(static_cast<uc>(line[p])))
        ++p;
    // As the first character behind the whitespace, the comment character takes the whole line,
    // whatever follows it.
    if (p < line.size() && line[p] == c->comment) {
        line.clear();
    } else {
        // Further on in the line it starts a comment only with a blank before it and a blank or
        // the end behind it: "a # b" is cut, "a#b" is kept. This lets paths and tags contain the
        // character.
        for (size_t q = p + 1; q < line.size(); ++q)
            if (line[q] == c->comment && blank(static_cast<uc>(line[q - 1])) &&
                (q + 1 == line.size() || blank(static_cast<uc>(line[q + 1])))) {
                line.resize(q);
                break;
            }
    }
    line = trimmed(line);
    // The order matters. Conditional lines are looked at even in an unread part, or the nesting
    // would get lost, and they come unexpanded, since model_evaluate does its own expansion. Other
    // lines are expanded after the active test, so unread ones cost no text_left.
    if (line.empty() || model_condition(c, line) || !model_active(*c))
        return;
    std::string text;
    if (!model_expand(c, line, &text))
        return;
    // Expansion can bring whitespace to either end, and the keyword tests below look at the very
    // first character.
    text = trimmed(text);
    std::string rest;
    if (after_word_model(text, "set", &rest)) {
        model_set(c, rest);
    } else if (after_word_model(text, "include", &rest)) {
        // followed only by the loader
    } else if (after_word_model(text, "commentChar", &rest)) {
        std::string v = skip_blanks_model(rest);
        // The new character must stand alone or be followed by whitespace, and must be one of the
        // five listed; otherwise the old one stays in force.
        if (!v.empty() && (v.size() == 1 || ws(static_cast<uc>(v[1]))) && strchr("!#$%;", v[0]))
            c->comment = v[0];
    } else {
        model_area_line(c, text);
    }
}

// Trims trailing whitespace; true (with the backslash dropped) when the line
// then ends in a blank and a backslash.
bool model_continued(std::string* line) {
    size_t e = line->size();
    while (e > 0 && ws(static_cast<uc>((*line)[e - 1])))
        --e;
    line->resize(e);
    if (e >= 2 && (*line)[e - 1] == '\\' && blank(static_cast<uc>((*line)[e - 2]))) {
        // The blank stays, which keeps the last word apart from the first word of the next line.
        line->resize(e - 1);
        return true;
    }
    return false;
}

// One whole text read as parse_area_config reads it; `format` as detected.
std::vector<ModelArea> model_config_text(const std::string& text, ConfigFormat format) {
    ModelConfig c;
    c.format = format;
    // The other formats know no variables, conditionals or continued lines: an area line is taken
    // as it stands, and include lines are left to the loader.
    if (format != CONFIG_FORMAT_FIDOCONFIG) {
        std::string copy = text;
        for (const std::string& line : model_lines(&copy)) {
            size_t p = 0;
            while (p < line.size() && ws(static_cast<uc>(line[p])))
                ++p;
            std::string rest;
            if (!after_word_model(line.substr(p), "include", &rest))
                model_area_line(&c, line);
        }
        return c.areas;
    }
    // The text itself counts against the bound, so what expansion may add is the remainder, or
    // nothing when the text fills the bound already.
    c.text_left = text.size() < CONFIG_TEXT_MAX ? CONFIG_TEXT_MAX - text.size() : 0;
    c.vars["os"] = "UNIX";
    c.vars["module"] = " ";
    std::vector<std::string> physical;
    // Here CR, LF or CR LF ends exactly one line and empty lines are kept, unlike in model_lines.
    // That matters for continued lines: an empty line behind a backslash is joined as the next
    // line and ends the continuation.
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && text[i] != '\r' && text[i] != '\n')
            ++i;
        physical.push_back(text.substr(start, i - start));
        if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        if (i < text.size())
            ++i;
    }
    for (size_t k = 0; k < physical.size() && !c.stopped; ++k) {
        std::string line = physical[k];
        bool more = model_continued(&line);
        // Joins as long as the piece just added ends in a blank and a backslash itself. On the
        // last line a backslash has nothing to join and is just dropped.
        while (more && k + 1 < physical.size()) {
            std::string next = physical[++k];
            more = model_continued(&next);
            line += next;
        }
        model_logical_line(&c, line);
    }
    return c.areas;
}

// ---- reply identifiers -----------------------------------------------------------

// Parses the value behind the 7-byte keyword at `found` by the four steps:
// value start, text copy, address scan, serial.
void model_parse_reply_id(const uc* found, ReplyId* id) {
    // The keyword is 7 bytes long, and the caller guarantees the terminating zero that ends the
    // scans below. The caller has also zeroed the identifier: an address or a serial that is not
    // found stays 0.
    const uc* start = found + 7;
    while (ws(*start))
        ++start;
    size_t copied = 0;
    // Copies at most 79 bytes and stops at a zero or a 0x01 byte. The bytes behind the copy are
    // the caller's zeroes, which end the text.
    while (copied < 79 && start[copied] > 0x01) {
        id->text[copied] = static_cast<char>(start[copied]);
        ++copied;
    }
    // The end of the copied text without its trailing whitespace; the stored text keeps that
    // whitespace. The serial is looked for before this point.
    const uc* trimmed = start + copied;
    while (trimmed > start && ws(trimmed[-1]))
        --trimmed;

    // The parts are 16 bits wide and wrap as they grow: 65537 is read as 6553 * 10 + 7 and kept as
    // 1.
    uint16_t part[4] = {0, 0, 0, 0};
    // The part being read: 1 zone, 2 net, 3 node, 4 point, and 0 once a separator came out of
    // order. "1:2/3.4" goes through 1 to 4; in "1/2" the slash comes in state 1 and gives 0.
    int state = 1;
    const uc* scan = start;
    // The zero byte is tested first, because strchr also finds the terminator of its list.
    while (*scan != 0 && strchr("1234567890:/.", *scan) != nullptr) {
        uc c = *scan++;
        if (c >= '0' && c <= '9')
            part[state - 1] = static_cast<uint16_t>(part[state - 1] * 10 + (c - '0'));
        else if (c == ':')
            state = state == 1 ? 2 : 0;
        else if (c == '/')
            state = state == 2 ? 3 : 0;
        else
            state = state == 3 ? 4 : 0;
        if (state == 0)
            break;
    }
    // A zone with its colon is enough for an address; the parts that did not follow are 0. A
    // number alone, or a separator out of order, leaves the address unset.
    if (state >= 2)
        id->address = NetAddress{part[0], part[1], part[2], part[3]};

    // Nothing is left behind the address that could be a serial.
    if (trimmed <= scan)
        return;
    // The serial is the run of hexadecimal digits at the very end, found by walking back from
    // there.
    const uc* run = trimmed;
    while (run > scan && hex_digit(run[-1]))
        --run;
    // A run that reaches right up to where the address scan stopped has no separator before it and
    // is no serial: "1:2/3 00ab" gives 0xab, "1:2/3ab" gives none.
    if (run == scan)
        return;
    size_t digits = static_cast<size_t>(trimmed - run);
    // More than 8 digits would not fit in 32 bits; such a run is refused as a whole and not cut.
    if (digits == 0 || digits > 8)
        return;
    uint32_t serial = 0;
    for (const uc* d = run; d < trimmed; ++d)
        serial = serial * 16 +
                 static_cast<uint32_t>(strchr("0123456789abcdef", fold(*d)) - "0123456789abcdef");
    id->serial = serial;
}

bool equal_folded(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (fold(static_cast<uc>(a[i])) != fold(static_cast<uc>(b[i])))
            return false;
    return true;
}

// "host 00ab" becomes "host ". A text made of hexadecimal digits alone becomes empty, which is why
// model_ids_match asks for a prefix longer than 0.
size_t hex_stripped(const char* text, size_t n) {
    while (n > 0 && hex_digit(static_cast<uc>(text[n - 1])))
        --n;
    return n;
}

// Serials agree, then equal addresses, equal texts (letter case aside) or
// equal non-empty hex-stripped prefixes of the same length.
bool model_ids_match(const ReplyId& m, const ReplyId& r) {
    if (m.serial != r.serial)
        return false;
    // The serials agree at this point, and then equal addresses are enough, whatever the texts
    // look like.
    if (addresses_equal(m.address, r.address))
        return true;
    size_t ml = strnlen(m.text, sizeof m.text);
    size_t rl = strnlen(r.text, sizeof r.text);
    if (ml == rl && equal_folded(m.text, r.text, ml))
        return true;
    // Covers the same serial written in two ways: "host 00ab" and "host AB" differ in length, but
    // both leave the 5 bytes "host " and so they match.
    size_t mp = hex_stripped(m.text, ml);
    size_t rp = hex_stripped(r.text, rl);
    return mp > 0 && mp == rp && equal_folded(m.text, r.text, mp);
}

std::string describe_id(const ReplyId& id) {
    char head[96];
    snprintf(head, sizeof head, "serial %08x address %u:%u/%u.%u text \"", id.serial,
             id.address.zone, id.address.net, id.address.node, id.address.point);
    return head + printable(id.text, strnlen(id.text, sizeof id.text)) + "\"";
}

std::string compare_ids(const char* what, const ReplyId& got, const ReplyId& want) {
    // Compares the bytes of the whole structure, padding included, so both sides must have been
    // cleared with memset before they were filled.
    if (memcmp(&got, &want, sizeof got) == 0)
        return "";
    // The text field must match to its last byte: the zero bytes behind the
    // text are part of the identifier.
    return std::string(what) + ": parsed " + describe_id(got) + ", expected " + describe_id(want) +
           (memcmp(got.text, want.text, sizeof got.text) != 0 ? " (the text fields differ)" : "");
}

// ---- the area pass on an in-memory base -------------------------------------------

enum FaultKind { FAULT_NONE, FAULT_EINTR, FAULT_SHORT, FAULT_FAIL };
// The fault byte of an input picks a value by number, and the OPS name tables in the targets
// follow this order. Inserting or moving one gives the inputs that exist another meaning.
enum FaultOp {
    OP_OPEN,
    OP_PREAD,
    OP_PWRITE,
    OP_FSTAT,
    OP_FDATASYNC,
    OP_LOCK,
    OP_ALLOC,
    OP_MAP,
    OP_COUNT
};

// One successful pwrite, or one run of changed bytes from a mapped window. A short write is
// recorded with the bytes that were really stored.
struct WriteRecord {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// Taken at the moment of a flush, so that the checks can tell afterwards whether writes or status
// text came before or after it.
struct SyncRecord {
    size_t writes_before;   // pwrite calls that had succeeded
    size_t console_before;  // console bytes printed
};

// A whole base in memory together with one planned fault and a record of what the pass did. The
// caller fills in the files and, if wanted, the fault; run_memory_pass uses it once, and then the
// checks read the writes, flushes, output and violation.
struct MemBase {
    std::vector<uint8_t> files[2];  // 0 the index, 1 the data file
    struct Fd {
        int file = -1;
        bool writable = false;
    } fds[8];
    // The windows of mapped files: each reserved range, and what it shows.
    // Stores into a window reach the file when it shows something else or
    // is released, as differing runs of bytes recorded as writes.
    struct Window {
        uint8_t* at = nullptr;
        size_t capacity = 0;
        int file = -1;  // shown file; -1 when none
        uint64_t offset = 0;
        size_t length = 0;
    } windows[4];
    FaultKind kind = FAULT_NONE;
    int op = 0;
    int nth = 0;
    int counts[OP_COUNT] = {};
    std::vector<WriteRecord> writes;
    std::vector<SyncRecord> syncs;
    std::string console;
    std::string errors;  // standard error
    // The first broken rule; empty as long as the pass behaved.
    std::string violation;
    long live_blocks = 0;
    // Set by m_lock and cleared when a descriptor of the data file is closed; a store into the
    // data file while it is false is a violation.
    bool sqd_locked = false;
    PassFlags flags = 0;
    bool jam = false;
    // Under -la a Squish index is opened for writing, to store the hashes of
    // the entries of readdressed replies; a JAM index never is.
    bool index_writable() const { return !jam && (flags & PASS_LINK) && (flags & PASS_FIX_ALL); }
};

// The functions of the call table get no context argument, so they find their base here. It is set
// while run_memory_pass runs the pass and null outside it.
MemBase* g_base = nullptr;
constexpr int FIRST_FD = 40;

void violate(const std::string& what) {
    // Keeps the first violation, since later ones are often just its consequences.
    if (g_base->violation.empty())
        g_base->violation = what;
}

// Whether the call can be interrupted by a signal: fstat and memory cannot,
// and an EINTR fault on them is a plain failure (a mapping neither).
bool interruptible(int op) {
    return op != OP_FSTAT && op != OP_ALLOC && op != OP_MAP;
}

// Counts the call; true when it is to fail now (errno set).
bool injected(int op) {
    // The call is counted whether or not a fault is planned. The planned one hits once, at its
    // exact number, so a retry after EINTR goes through.
    int n = ++g_base->counts[op];
    if (g_base->kind == FAULT_NONE || g_base->kind == FAULT_SHORT || g_base->op != op ||
        n != g_base->nth)
        return false;
    bool eintr = g_base->kind == FAULT_EINTR && interruptible(op);
    errno = eintr ? EINTR : (op == OP_ALLOC ? ENOMEM : EIO);
    return true;
}

// Compares with the count that injected has just raised, so it has to be asked after injected in
// the same call.
bool shortened(int op) {
    return g_base->kind == FAULT_SHORT && g_base->op == op && g_base->counts[op] == g_base->nth;
}

MemBase::Fd* fd_slot(int fd) {
    int k = fd - FIRST_FD;
    if (k < 0 || k >= 8 || g_base->fds[k].file < 0)
        return nullptr;
    return &g_base->fds[k];
}

bool ends_with(const char* s, const char* tail) {
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

int m_open(const char* path, int flags, unsigned) {
    if (injected(OP_OPEN))
        return -1;
    // The index (.sqi or .jdx) is file 0, the data file (.sqd or .jhr) file 1.
    int file = ends_with(path, "/area.sqi") || ends_with(path, "/area.jdx")   ? 0
               : ends_with(path, "/area.sqd") || ends_with(path, "/area.jhr") ? 1
                                                                              : -1;
    // A pass may change the bytes of a base but not create, empty or append to its files. The open
    // still goes on, and the violation ends up in the report.
    if (flags & (O_CREAT | O_TRUNC | O_APPEND))
        violate(std::string("open with O_CREAT/O_TRUNC/O_APPEND: ") + path);
    if (file < 0) {
        errno = ENOENT;
        return -1;
    }
    bool writable = (flags & O_ACCMODE) != O_RDONLY;
    if (file == 0 && writable && !g_base->index_writable())
        violate("the index file was opened for writing without -la");
    // Takes the lowest free slot, so descriptors run from 40 to 47 and a ninth open file fails
    // with EMFILE.
    for (int k = 0; k < 8; ++k) {
        if (g_base->fds[k].file < 0) {
            g_base->fds[k].file = file;
            g_base->fds[k].writable = writable;
            return FIRST_FD + k;
        }
    }
    errno = EMFILE;
    return -1;
}
int m_close(int fd) {
    MemBase::Fd* s = fd_slot(fd);
    if (s == nullptr) {
        violate("close of a descriptor that is not open");
        errno = EBADF;
        return -1;
    }
    // Closing any descriptor of a file drops the record locks a process holds on it under POSIX.
    // The model does the same, so a pass that closes a second descriptor too early is caught
    // writing without its lock.
    if (s->file == 1)
        g_base->sqd_locked = false;
    s->file = -1;
    return 0;
}
long m_read(int, void*, size_t) {
    violate("sequential read during the area pass");
    errno = EIO;
    return -1;
}
long m_pread(int fd, void* buffer, size_t count, uint64_t offset) {
    if (injected(OP_PREAD))
        return -1;
    MemBase::Fd* s = fd_slot(fd);
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Half the request, 10 bytes becoming 5. A request for 1 byte is left whole, because a result
    // of 0 would read as the end of the file.
    if (shortened(OP_PREAD) && count > 1)
        count /= 2;
    const std::vector<uint8_t>& f = g_base->files[s->file];
    // Reading at or behind the end gives 0 bytes and no error, as pread does.
    if (offset >= f.size())
        return 0;
    size_t n = std::min<uint64_t>(count, f.size() - offset);
    memcpy(buffer, f.data() + offset, n);
    return static_cast<long>(n);
}
long m_pwrite(int fd, const void* buffer, size_t count, uint64_t offset) {
    if (injected(OP_PWRITE))
        return -1;
    MemBase::Fd* s = fd_slot(fd);
    if (s == nullptr || !s->writable) {
        violate("write to a descriptor not open for writing");
        errno = EBADF;
        return -1;
    }
    // Taking the base lock has to come before the first write to the data file.
    if (s->file == 1 && !g_base->sqd_locked)
        violate("data file written without its base lock");
    if (shortened(OP_PWRITE) && count > 1)
        count /= 2;
    std::vector<uint8_t>& f = g_base->files[s->file];
    // Written as a subtraction after the offset is known to be in range, so that a huge offset
    // plus count cannot wrap around and pass the test.
    if (offset > f.size() || count > f.size() - offset) {
        violate("a write would make the data file longer");
        errno = EFBIG;
        return -1;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    if (count)
        memcpy(f.data() + offset, b, count);
    // Recorded after the store, with the count as shortened, so the list replays exactly what
    // reached the file.
    g_base->writes.push_back({offset, std::vector<uint8_t>(b, b + count)});
    return static_cast<long>(count);
}
int m_fstat(int fd, FileInfo* info) {
    if (injected(OP_FSTAT))
        return -1;
    MemBase::Fd* s = fd_slot(fd);
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    *info = FileInfo();
    info->size = g_base->files[s->file].size();
    info->is_directory = false;
    info->is_regular = true;
    info->device = 1;
    // The same device and inode as m_stat gives for the name, so a comparison of the open file
    // with its path finds them equal.
    info->inode = static_cast<uint64_t>(s->file) + 1;
    return 0;
}
int m_stat(const char* path, FileInfo* info) {
    int file = ends_with(path, "/area.sqi") || ends_with(path, "/area.jdx")   ? 0
               : ends_with(path, "/area.sqd") || ends_with(path, "/area.jhr") ? 1
                                                                              : -1;
    if (file < 0) {
        errno = ENOENT;
        return -1;
    }
    info->size = g_base->files[file].size();
    info->is_directory = false;
    info->is_regular = true;
    info->device = 1;
    info->inode = static_cast<uint64_t>(file) + 1;
    return 0;
}
int m_fdatasync(int fd) {
    if (fd_slot(fd) == nullptr || (fd_slot(fd)->file != 1 && !g_base->index_writable()))
        violate("flush of another file");
    // Noted before the planned fault is applied: a flush that fails was still asked for, and the
    // checks on its place among the writes hold for it too.
    g_base->syncs.push_back({g_base->writes.size(), g_base->console.size()});
    return injected(OP_FDATASYNC) ? -1 : 0;
}
int m_unlink(const char*) {
    violate("a file was deleted");
    errno = EPERM;
    return -1;
}
// The lock counts only if it is taken on the data file; on another file the pass would be guarding
// the wrong thing, which is a violation.
int m_lock(int fd) {
    if (injected(OP_LOCK))
        return -1;
    MemBase::Fd* s = fd_slot(fd);
    if (s == nullptr || s->file != 1)
        violate("base lock taken on another file");
    g_base->sqd_locked = true;
    return 0;
}
void* m_open_dir(const char*) {
    errno = ENOENT;
    return nullptr;
}
const char* m_read_dir(void*) {
    return nullptr;
}
int m_close_dir(void*) {
    return 0;
}
void* m_alloc(size_t size) {
    if (injected(OP_ALLOC))
        return nullptr;
    // malloc(0) may return null, which the program would take for a lack of memory.
    void* p = malloc(size ? size : 1);
    if (p)
        ++g_base->live_blocks;
    return p;
}
void m_release(void* block) {
    // Each release must answer one successful m_alloc. The number goes down without a look at the
    // block, so releases and allocations that do not pair up leave it different from 0.
    --g_base->live_blocks;
    free(block);
}
long m_console(const char* text, size_t length) {
    g_base->console.append(text, length);
    return static_cast<long>(length);
}
long m_error(const char* text, size_t length) {
    g_base->errors.append(text, length);
    return static_cast<long>(length);
}
const char* m_get_env(const char*) {
    return nullptr;
}

int m_getlk(int, long* holder) {
    *holder = 0;
    return 0;
}
// The passes run here are not timed: the clock stands still.
uint64_t m_clock() {
    return 0;
}
// No Squish or JAM pass flushes a whole file system.
int m_sync_filesystem(int) {
    violate("a flush of the whole file system");
    errno = EPERM;
    return -1;
}

// Finds a window by its first byte; an address inside a window is not accepted.
MemBase::Window* window_at(void* at) {
    for (MemBase::Window& w : g_base->windows)
        if (w.at != nullptr && w.at == at)
            return &w;
    return nullptr;
}
// Carries the stores made into the window into its file, as writes.
void commit_window(MemBase::Window* w) {
    if (w->file < 0)
        return;
    std::vector<uint8_t>& f = g_base->files[w->file];
    // Compares the window with the file and writes each run of differing bytes as one record: a
    // window 1 2 3 4 over a file 1 9 8 4 gives one write of the two bytes 2 3 at the second
    // position.
    for (size_t i = 0; i < w->length;) {
        uint64_t at = w->offset + i;
        // A mapping can reach past the end of its file; bytes there begin as zero and have no
        // place in the file, so one that is no longer zero was stored by mistake.
        if (at >= f.size()) {
            if (w->at[i] != 0)
                violate("a store beyond the end of a mapped file");
            ++i;
            continue;
        }
        if (w->at[i] == f[at]) {
            ++i;
            continue;
        }
        // The run ends at the next byte that agrees, at the end of the window or at the end of the
        // file, whichever comes first.
        size_t end = i;
        while (end < w->length && w->offset + end < f.size() && w->at[end] != f[w->offset + end])
            ++end;
        if (w->file == 1 && !g_base->sqd_locked)
            violate("data file written without its base lock");
        memcpy(f.data() + at, w->at + i, end - i);
        g_base->writes.push_back({at, std::vector<uint8_t>(w->at + i, w->at + end)});
        i = end;
    }
    // The window no longer shows the file, so a second call has nothing to carry over.
    w->file = -1;
}
void* m_reserve(size_t length) {
    for (MemBase::Window& w : g_base->windows) {
        if (w.at != nullptr)
            continue;
        // Clears what an earlier user of the slot left. The allocation below rounds its size up to
        // a whole multiple of the alignment, as aligned_alloc asks: with an alignment of 64, 100
        // bytes would become 128.
        w = MemBase::Window();
        // Aligned as the system's reservations need not be, so that the
        // window starts where the range does.
        w.at = static_cast<uint8_t*>(
            aligned_alloc(WINDOW_ALIGNMENT,
                          (length + WINDOW_ALIGNMENT - 1) / WINDOW_ALIGNMENT * WINDOW_ALIGNMENT));
        if (w.at == nullptr)
            return nullptr;
        // The length asked for and not the rounded size, so that m_map_at notices a mapping that
        // is larger than its reservation.
        w.capacity = length;
        memset(w.at, 0, length);
        return w.at;
    }
    violate("more than four mapped windows");
    errno = ENOMEM;
    return nullptr;
}
int m_map_at(void* at, size_t length, int fd, uint64_t offset) {
    MemBase::Window* w = window_at(at);
    if (w == nullptr || length > w->capacity) {
        violate("a mapping outside every reserved range");
        errno = EINVAL;
        return -1;
    }
    // What was stored through the old mapping goes to its file first; the clearing below would
    // lose it.
    commit_window(w);
    memset(w->at, 0, w->capacity);
    // No file: the range is just reserved again and reads as zeroes.
    if (fd < 0)
        return 0;
    // Placed after the commit, so a failed mapping does not undo stores made through the one
    // before it. It leaves the window empty, with file at -1.
    if (injected(OP_MAP))
        return -1;
    MemBase::Fd* s = fd_slot(fd);
    if (s == nullptr || !s->writable) {
        violate("a file mapped for writing that is not open for writing");
        errno = EACCES;
        return -1;
    }
    if (s->file == 0 && !g_base->index_writable())
        violate("the index file was mapped without -la");
    // The window gets a copy of the file's bytes, and the part behind the end of the file stays
    // zero. Stores are seen in the file only once commit_window runs, at the next mapping or at
    // the release.
    const std::vector<uint8_t>& f = g_base->files[s->file];
    if (offset < f.size())
        memcpy(w->at, f.data() + offset, std::min<uint64_t>(length, f.size() - offset));
    w->file = s->file;
    w->offset = offset;
    w->length = length;
    return 0;
}
// The release is the last chance for stores to reach the file, so they are carried over before the
// block is freed.
int m_unmap(void* at, size_t) {
    MemBase::Window* w = window_at(at);
    if (w == nullptr) {
        violate("unmap of a range that was not reserved");
        errno = EINVAL;
        return -1;
    }
    commit_window(w);
    free(w->at);
    *w = MemBase::Window();
    return 0;
}
int m_guard_bus_errors(bool) {
    return 0;
}
int m_start_writeout(int, uint64_t, uint64_t) {
    return 0;
}
long m_random_bytes(void* buffer, size_t length) {
    // Fixed bytes: the outcome of a pass must not depend on them anyway.
    memset(buffer, 0x5A, length);
    return static_cast<long>(length);
}

// An area pass has no business with descriptors, signals or the terminal.
int m_fd_flags(int) {
    violate("descriptor flags queried during the area pass");
    errno = EBADF;
    return -1;
}
int m_dup_above(int, int) {
    violate("a descriptor was duplicated during the area pass");
    errno = EBADF;
    return -1;
}
int m_signal_action(int, SignalDisposition, void (*)(int), SignalSet, SignalDisposition*) {
    violate("a signal disposition was changed during the area pass");
    errno = EINVAL;
    return -1;
}
int m_mask_signals(SignalSet, bool, SignalSet*) {
    violate("the signal mask was changed during the area pass");
    errno = EINVAL;
    return -1;
}
int m_catch_ending_signals(bool) {
    violate("the ending signals were caught during the area pass");
    errno = EINVAL;
    return -1;
}
int m_terminal_columns() {
    violate("the terminal was queried during the area pass");
    return -1;
}
long m_page_size() {
    return 4096;
}
// One processor and no threads: the pass does all its work itself.
int m_thread_start(uint64_t*, void* (*)(void*), void*, size_t) {
    return EAGAIN;
}
int m_thread_join(uint64_t) {
    violate("a thread was joined that was never started");
    return 0;
}
long m_cpu_count() {
    return 1;
}

PlatformCalls memory_calls() {
    // The entries start as null, which is what the check at the end looks for.
    PlatformCalls c{};
    c.open = m_open;
    c.close = m_close;
    c.read = m_read;
    c.pread = m_pread;
    c.pwrite = m_pwrite;
    c.fstat = m_fstat;
    c.stat = m_stat;
    c.fdatasync = m_fdatasync;
    c.unlink = m_unlink;
    c.lock_first_byte = m_lock;
    c.query_first_byte_lock = m_getlk;
    c.start_writeout = m_start_writeout;
    c.fd_flags = m_fd_flags;
    c.dup_above = m_dup_above;
    c.open_dir = m_open_dir;
    c.read_dir = m_read_dir;
    c.close_dir = m_close_dir;
    c.alloc = m_alloc;
    c.release = m_release;
    c.console_write = m_console;
    c.error_write = m_error;
    c.terminal_columns = m_terminal_columns;
    c.reserve = m_reserve;
    c.map_at = m_map_at;
    c.unmap = m_unmap;
    c.guard_bus_errors = m_guard_bus_errors;
    c.page_size = m_page_size;
    c.thread_start = m_thread_start;
    c.thread_join = m_thread_join;
    c.cpu_count = m_cpu_count;
    c.signal_action = m_signal_action;
    c.mask_signals = m_mask_signals;
    c.catch_ending_signals = m_catch_ending_signals;
    c.get_env = m_get_env;
    c.monotonic_ns = m_clock;
    c.random_bytes = m_random_bytes;
    c.sync_filesystem = m_sync_filesystem;
    // An entry added to the table must get a call here too.
#define QUENTOR_CHECK_FILLED(name) \
    if (c.name == nullptr)         \
        violate("no in-memory call for platform_calls." #name);
    QUENTOR_PLATFORM_CALL_NAMES(QUENTOR_CHECK_FILLED)
#undef QUENTOR_CHECK_FILLED
    return c;
}
const PlatformCalls MEMORY_CALLS = memory_calls();

// Runs one pass on the base in `base` (files and fault set by the caller),
// of the Squish format or, with `jam`, of the JAM format.
void run_memory_pass(MemBase* base, PassFlags flags, bool jam = false) {
    // Set before the pass starts, since index_writable decides by them whether the index may be
    // opened or mapped for writing.
    base->flags = flags;
    base->jam = jam;
    // The table of the caller is put back right after the pass, so the checks that follow, and a
    // second pass started by them, begin from the normal state.
    PlatformCalls saved = platform_calls;
    g_base = base;
    platform_calls = MEMORY_CALLS;
    if (jam)
        run_jam_area_pass("mem/", "area", flags);
    else
        run_area_pass("mem/", "area", flags);
    platform_calls = saved;
    g_base = nullptr;
    // The leaks are looked for after the pass, and an earlier violation is kept, as it is more
    // likely to be the cause.
    for (const MemBase::Fd& fd : base->fds)
        if (fd.file >= 0 && base->violation.empty())
            base->violation = "a file was left open";
    // Windows still held are freed without a commit: their stores never reach the file, and one
    // run does not leak into the next.
    for (MemBase::Window& w : base->windows)
        if (w.at != nullptr) {
            if (base->violation.empty())
                base->violation = "a mapped window was not released";
            free(w.at);
            w = MemBase::Window();
        }
    if (base->live_blocks != 0 && base->violation.empty())
        base->violation = "memory blocks were not released: " + std::to_string(base->live_blocks);
}

// split_output compares the status text with these byte for byte, spelling included. A new message
// of the pass must be added here, or its output is reported as unreadable.
const char* const STATUS_TEXTS[] = {
    "OK",
    "Nothing to do",
    "ERROR: Can't open index file",
    "ERROR: Can't gather information about index file",
    "ERROR: Index file is too big",
    "ERROR: Incorect index file size",
    "ERROR: Insufficient memory available",
    "ERROR: Can't read index file",
    "ERROR: Can't open data file",
    "ERROR: Can't read data file",
    "ERROR: Can't write data file",
    "ERROR: Can't write index file",
};
const std::string STATUS_OK = "OK";
const std::string STATUS_WRITE = "ERROR: Can't write data file";
const std::string STATUS_WRITE_INDEX = "ERROR: Can't write index file";

// The console text taken apart. With two numbers they are linked and total, with three they are
// fixed, linked and total, so linked and total are the last two in both forms.
struct PassOutput {
    bool has_counters = false;
    uint32_t numbers[3] = {0, 0, 0};
    int number_count = 0;
    std::string counters;
    std::string status;
};

// Splits the console text into link counters and status text. False when
// it is neither.
// A failed pass names the file and the cause in one line on standard error;
// a pass that ends well writes nothing there.
std::string cause_problem(const PassOutput& o, const std::string& errors) {
    bool failed = o.status.compare(0, 7, "ERROR: ") == 0;
    // Starts behind the 9 bytes of "quentor: " to find the colon that divides the file from the
    // cause.
    size_t colon = errors.find(": ", 9);
    // The only line feed must be the last byte, and at least one character of cause must stand
    // before it: in "quentor: f: x\n" the colon is at 10 and the size is 14, so 13 < 14 holds.
    bool one_line = errors.compare(0, 9, "quentor: ") == 0 && colon != std::string::npos &&
                    errors.find('\n') == errors.size() - 1 && colon + 3 < errors.size();
    if (failed ? !one_line : !errors.empty())
        return "standard error after \"" + o.status + "\": \"" + printable(errors) + "\"";
    return std::string();
}

bool split_output(const std::string& out, PassOutput* o) {
    size_t p = 0;
    while (p < out.size() && o->number_count < 3 && out[p] >= '0' && out[p] <= '9') {
        uint64_t v = 0;
        size_t start = p;
        // At most 11 digits are taken, which cannot overflow 64 bits; the test behind the loop
        // then refuses what does not fit in 32.
        while (p < out.size() && out[p] >= '0' && out[p] <= '9' && p - start < 11)
            v = v * 10 + static_cast<uint64_t>(out[p++] - '0');
        if (v > 0xFFFFFFFFu)
            return false;
        o->numbers[o->number_count++] = static_cast<uint32_t>(v);
        // A slash leads to the next number and a space ends the counters; anything else behind a
        // number makes the text unreadable.
        if (p < out.size() && out[p] == '/') {
            ++p;
            continue;
        }
        if (p < out.size() && out[p] == ' ') {
            ++p;
            break;
        }
        return false;
    }
    o->has_counters = o->number_count > 0;
    // One number alone is no form of the counters.
    if (o->has_counters && o->number_count < 2)
        return false;
    // Includes the space at the end, so its length is exactly what had been printed before the
    // status text. The flush checks count on that.
    o->counters = out.substr(0, p);
    o->status = out.substr(p);
    for (const char* s : STATUS_TEXTS)
        if (o->status == s)
            return true;
    return false;
}

// What the checks know about a base before a pass touches it. offsets, numbers and entries run in
// step: the same position in each describes the same message.
struct Layout {
    // The messages: entries whose offset lies past the base header and whose
    // frame begins with the frame signature, index order. Other entries are
    // unused or stale and no messages.
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> numbers;
    std::vector<size_t> entries;  // their index entries
    bool clean = false;           // frames apart, numbers not 0: exact link checks apply
};

Layout read_layout(const std::vector<uint8_t>& sqi, const std::vector<uint8_t>& sqd) {
    Layout l;
    // An index with a broken size gives no messages and is not clean, so the exact checks are
    // skipped.
    if (sqi.size() % INDEX_ENTRY_SIZE != 0)
        return l;
    for (size_t e = 0; e + INDEX_ENTRY_SIZE <= sqi.size(); e += INDEX_ENTRY_SIZE) {
        uint32_t off = load_u32(sqi.data() + e);
        // The sum is made in 64 bits, because an offset near the top of 32 bits would wrap and let
        // the read of the signature run past the file.
        if (off < 256 || uint64_t{off} + 4 > sqd.size() ||
            load_u32(sqd.data() + off) != FRAME_SIGNATURE)
            continue;
        l.offsets.push_back(off);
        l.numbers.push_back(load_u32(sqi.data() + e + 4));
        l.entries.push_back(e / INDEX_ENTRY_SIZE);
    }
    // Sorted copies show overlaps between neighbours; the original order is kept for the index.
    std::vector<uint32_t> sorted = l.offsets;
    std::sort(sorted.begin(), sorted.end());
    l.clean = true;
    for (size_t k = 0; k < sorted.size() && l.clean; ++k) {
        uint64_t off = sorted[k];
        if (off < 256 || off + FRAME_READ_SIZE > sqd.size()) {
            l.clean = false;
            break;
        }
        // The end of the part a pass reads: the fixed frame and header plus the control text whose
        // length the frame gives.
        uint64_t end = off + FRAME_READ_SIZE + load_u32(sqd.data() + off + FRAME_CONTROL_LENGTH);
        // Where frames overlap, a store for one message can change the bytes of another, and no
        // exact statement about links is possible. Two entries with the same offset fall under
        // this as well.
        if (k + 1 < sorted.size() && end > sorted[k + 1])
            l.clean = false;
    }
    // In a link field 0 means "no link", so a message numbered 0 could not be told from none.
    for (uint32_t n : l.numbers)
        if (n == 0)
            l.clean = false;
    return l;
}

// Which bytes of the data file a pass with these options may change.
std::vector<bool> changeable_bytes(const Layout& l, size_t sqd_size, PassFlags flags) {
    std::vector<bool> may(sqd_size, false);
    // The upper limit is part of the loop, since a frame near the end of the file can have link
    // fields that lie outside it.
    auto mark = [&](uint64_t from, size_t n) {
        for (uint64_t i = from; i < from + n && i < sqd_size; ++i)
            may[i] = true;
    };
    for (uint32_t off : l.offsets) {
        uint64_t h = uint64_t{off} + FRAME_HEADER_SIZE;
        // The reply_to field and the reply slots lie next to each other, 4 bytes each, so one mark
        // covers them.
        if (flags & (PASS_LINK | PASS_RESET))
            mark(h + HEADER_REPLY_TO, 4 + 4 * REPLY_SLOTS);
        // Under -la the addressee of a reply may be corrected, which makes the name field
        // changeable too.
        if ((flags & PASS_LINK) && (flags & PASS_FIX_ALL))
            mark(h + HEADER_TO_NAME, HEADER_NAME_SIZE);
    }
    return may;
}

// Both values go through unsigned long, so the formats must use %lu or %lx whatever the type of
// the argument. A format with one field simply ignores the second value.
std::string fmt(const char* format, unsigned long a, unsigned long b = 0) {
    char buffer[160];
    snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// The checks that hold for every pass, whatever the base and the faults.
std::string check_pass(const MemBase& run, const std::vector<uint8_t>& sqi,
                       const std::vector<uint8_t>& sqd, const Layout& l, PassFlags flags) {
    // Comes first: after a broken rule the other checks would just report its consequences.
    if (!run.violation.empty())
        return run.violation;
    PassOutput o;
    if (!split_output(run.console, &o))
        return "console text is no counters-and-status line: \"" + printable(run.console) + "\"";
    std::string cause = cause_problem(o, run.errors);
    if (!cause.empty())
        return cause;
    // A failed write still counts as having written back: counters are printed and part of the
    // headers may be changed. With any other error the data file must be untouched.
    bool write_failed = o.status == STATUS_WRITE || o.status == STATUS_WRITE_INDEX;
    bool wrote_back = o.status == STATUS_OK || write_failed;
    bool counters_due = (flags & PASS_LINK) && wrote_back;
    if (o.has_counters != counters_due)
        return "link counters " + std::string(o.has_counters ? "before" : "missing before") +
               " \"" + o.status + "\"";
    if (o.has_counters) {
        int want = (flags & PASS_FIX_ALL) ? 3 : 2;
        if (o.number_count != want)
            return "link counters of the wrong form: " + o.counters;
        uint32_t fixed = want == 3 ? o.numbers[0] : 0;
        // Counted from the end, since -la puts the number of readdressed replies in front.
        uint32_t linked = o.numbers[want - 2];
        uint32_t total = o.numbers[want - 1];
        if (total != l.offsets.size())
            return fmt("total %lu, but the index has %lu messages", total, l.offsets.size());
        if (linked > total || fixed > linked)
            return "impossible link counters: " + o.counters;
    }
    if (run.files[1].size() != sqd.size())
        return "the data file changed its length";
    if (!wrote_back && !run.writes.empty())
        return "a header was written although the pass ended with \"" + o.status + "\"";
    // Compares byte by byte against the map of link fields, which holds even if the pass broke off
    // in the middle.
    std::vector<bool> may = changeable_bytes(l, sqd.size(), flags);
    for (size_t i = 0; i < sqd.size(); ++i)
        if (run.files[1][i] != sqd[i] && !may[i])
            return fmt(
                "data file byte %lu changed (0x%02lx), which is no link field of an indexed header",
                i, sqd[i]);
    // The index: nothing but the hashes of messages' entries, only under -la,
    // each the hash of the addressee that the header holds now, bit 31 kept.
    if (run.files[0].size() != sqi.size())
        return "the index changed its length";
    std::vector<bool> hash_field(sqi.size(), false);
    for (size_t k = 0; k < l.entries.size(); ++k) {
        size_t at = l.entries[k] * INDEX_ENTRY_SIZE + INDEX_HASH;
        // Most entries keep their hash, and an unchanged one needs no further proof.
        if (memcmp(&run.files[0][at], &sqi[at], 4) == 0)
            continue;
        if (!((flags & PASS_LINK) && (flags & PASS_FIX_ALL)))
            return fmt("the hash of index entry %lu changed without -la", l.entries[k]);
        // Taken from the data file as the pass left it: the hash must belong to the addressee now
        // stored, not to the old one.
        const uint8_t* to = run.files[1].data() + l.offsets[k] + FRAME_HEADER_SIZE + HEADER_TO_NAME;
        uint32_t want = squish_name_hash(to, HEADER_NAME_SIZE) |
                        (load_u32(sqi.data() + at) & INDEX_HASH_RECEIVED);
        if (load_u32(run.files[0].data() + at) != want)
            return fmt("index entry %lu has the hash %lx", l.entries[k],
                       load_u32(run.files[0].data() + at)) +
                   fmt(", not the hash %lx of its header's addressee", want);
        for (size_t i = 0; i < 4; ++i)
            hash_field[at + i] = true;
    }
    // What is left are bytes that changed without being an allowed hash, such as an offset or a
    // message number.
    for (size_t i = 0; i < sqi.size(); ++i)
        if (run.files[0][i] != sqi[i] && !hash_field[i])
            return fmt("index byte %lu changed (0x%02lx), which is no hash of a message's entry", i,
                       sqi[i]);
    if (o.status == STATUS_OK && run.syncs.empty())
        return "\"OK\" without a flush of the data file";
    // A flush belongs to a pass that wrote back; one that ended with "Nothing to do" or an early
    // error must not have made any.
    if (!run.syncs.empty() && !write_failed && o.status != STATUS_OK)
        return "flush after \"" + o.status + "\"";
    // Holds for each flush, not just the last one: all the writes are done before it, and the
    // console shows the counters but no status yet. So "OK" cannot appear before the data is on
    // its way to the disk.
    for (const SyncRecord& s : run.syncs) {
        if (s.writes_before != run.writes.size())
            return "a header was written after the flush";
        if (s.console_before != o.counters.size())
            return "the status text came before the flush";
    }
    return "";
}

// Under -r alone the result is known exactly, whatever the layout: every
// indexed header, as it was before the pass, written back in index order
// with its links cleared.
std::string check_reset_result(const MemBase& run, const std::vector<uint8_t>& sqd, const Layout& l,
                               PassFlags flags) {
    PassOutput o;
    split_output(run.console, &o);
    // Asks for -r and nothing else, as linking in the same pass would fill the fields again.
    if (flags != PASS_RESET || o.status != STATUS_OK)
        return "";
    std::vector<uint8_t> want = sqd;
    for (uint32_t off : l.offsets) {
        size_t h = size_t{off} + FRAME_HEADER_SIZE;
        uint8_t header[MESSAGE_HEADER_SIZE];
        // Read from the base as it was, not from the copy being built. Where two headers overlap,
        // the later one brings back old bytes that the earlier one had cleared, and the expected
        // result must show that.
        memcpy(header, sqd.data() + h, MESSAGE_HEADER_SIZE);
        memset(header + HEADER_REPLY_TO, 0, 4 + 4 * REPLY_SLOTS);
        memcpy(want.data() + h, header, MESSAGE_HEADER_SIZE);
    }
    for (size_t i = 0; i < want.size(); ++i)
        if (run.files[1][i] != want[i])
            return fmt(
                "-r left byte %lu as 0x%02lx, not as a write-back of the headers in index order "
                "gives",
                i, run.files[1][i]);
    return "";
}

// Checks that need frames that lie apart: link counts match the fields that
// changed, links already present stay, -r clears every link, and a second
// pass changes nothing more.
std::string check_clean_pass(const MemBase& run, const std::vector<uint8_t>& sqd, const Layout& l,
                             PassFlags flags) {
    PassOutput o;
    split_output(run.console, &o);
    if (!l.clean || o.status != STATUS_OK)
        return "";
    const std::vector<uint8_t>& after = run.files[1];
    uint32_t linked = o.has_counters ? o.numbers[o.number_count - 2] : 0;
    uint32_t reply_tos = 0, slots = 0;
    for (uint32_t off : l.offsets) {
        size_t h = size_t{off} + FRAME_HEADER_SIZE;
        // Round 0 looks at reply_to, the others at the reply slots in turn.
        for (int k = 0; k <= REPLY_SLOTS; ++k) {
            size_t at = k == 0 ? h + HEADER_REPLY_TO : h + HEADER_REPLIES + 4 * (k - 1);
            // Under -r the old links are cleared before linking, so every link found afterwards
            // counts as new.
            uint32_t was = (flags & PASS_RESET) ? 0 : load_u32(sqd.data() + at);
            uint32_t now = load_u32(after.data() + at);
            if (was == now)
                continue;
            // A link that was there may stay but not be replaced.
            if (was != 0)
                return fmt("a link field holding %lu at byte %lu was overwritten", was, at);
            ++(k == 0 ? reply_tos : slots);
        }
    }
    // A reply its parent lists already keeps that slot: no slot changes for
    // it.
    uint32_t listed = 0;
    for (size_t k = 0; k < l.offsets.size() && !(flags & PASS_RESET); ++k) {
        size_t at = size_t{l.offsets[k]} + FRAME_HEADER_SIZE + HEADER_REPLY_TO;
        uint32_t parent = load_u32(after.data() + at);
        // Looks at replies that got their parent in this pass; one that had a parent before was
        // not counted as linked.
        if (load_u32(sqd.data() + at) != 0 || parent == 0)
            continue;
        bool found = false;
        for (size_t j = 0; j < l.offsets.size() && !found; ++j) {
            if (l.numbers[j] != parent)
                continue;
            size_t slots_at = size_t{l.offsets[j]} + FRAME_HEADER_SIZE + HEADER_REPLIES;
            // Searches the parent's slots as they were before the pass. Messages with the same
            // number are all tried, since the number does not say which one the reply was joined
            // to.
            for (int n = 0; n < REPLY_SLOTS && !found; ++n)
                found =
                    load_u32(sqd.data() + slots_at + 4 * static_cast<size_t>(n)) == l.numbers[k];
        }
        if (found)
            ++listed;
    }
    // Every linked reply changed one reply_to field and either took a new slot or was listed
    // before. With 5 linked and 2 listed already, 3 to 5 slots must have changed.
    if (reply_tos != linked || slots > linked || slots + listed < linked)
        return fmt("%lu replies linked, but %lu reply_to fields changed", linked, reply_tos) +
               fmt(" and %lu slots", slots) + fmt(" (%lu listed already)", listed);

    // The second pass gets the index the first one left, since -la may have stored new hashes
    // there, and it runs without a fault.
    MemBase again;
    again.files[0] = run.files[0];
    again.files[1] = after;
    run_memory_pass(&again, flags);
    if (!again.violation.empty())
        return "second pass: " + again.violation;
    if (again.files[1] != after)
        return "a second pass with the same options changed the base again";
    PassOutput o2;
    split_output(again.console, &o2);
    if (o2.status != STATUS_OK)
        return "second pass ended with \"" + o2.status + "\"";
    // Without -r the links are in place already and none may be counted again; with -r they are
    // cleared and made anew, so the counter may repeat.
    if (!(flags & PASS_RESET) && o2.has_counters && o2.numbers[o2.number_count - 2] != 0)
        return "a second -l pass linked again: " + o2.counters;
    return "";
}

// The environment of the configuration targets, for as long as it lives.
struct FuzzEnvironment {
    // Replaces the one entry get_env and puts it back at the end of the scope, also when a target
    // returns early with a failure.
    const char* (*saved)(const char*);
    FuzzEnvironment() : saved(platform_calls.get_env) { platform_calls.get_env = fuzz_env; }
    ~FuzzEnvironment() { platform_calls.get_env = saved; }
};

// Checks the entries of a list and gives them as models.
std::string list_of(const AreaEntry* head, std::vector<ModelArea>* out) {
    for (const AreaEntry* e = head; e != nullptr; e = e->next) {
        // Tested before the fields are used as strings, since without a zero byte the copy would
        // run past them.
        if (memchr(e->tag, 0, sizeof e->tag) == nullptr ||
            memchr(e->path, 0, sizeof e->path) == nullptr)
            return "an entry's tag or path is not zero-terminated";
        if (e->tag[0] == '\0')
            return "an entry has an empty tag";
        if (e->type > AREA_TYPE_OTHER)
            return "an entry has no valid type";
        if (e->path[0] == '\0' && e->type != AREA_TYPE_PASSTHROUGH)
            return "an area that is not passthrough has an empty path";
        out->push_back({e->tag, e->path, type_code(e->type)});
    }
    return "";
}

std::string compare_areas(const std::vector<ModelArea>& got, const std::vector<ModelArea>& want,
                          const char* what) {
    // The common part is compared first, so the report names the first area that differs; a mere
    // difference in number is told only when all the shared ones agree.
    for (size_t k = 0; k < got.size() && k < want.size(); ++k)
        if (got[k].tag != want[k].tag || got[k].path != want[k].path || got[k].type != want[k].type)
            return std::string(what) + ": area " + std::to_string(k) + " is " +
                   printable(got[k].tag) + " " + printable(got[k].path) + " " + got[k].type +
                   ", expected " + printable(want[k].tag) + " " + printable(want[k].path) + " " +
                   want[k].type;
    if (got.size() != want.size())
        return std::string(what) + ": got " + std::to_string(got.size()) + " areas, expected " +
               std::to_string(want.size());
    return "";
}

// ---- an in-memory file system for the include layer ---------------------------

// The files /cfg/main, /cfg/a and /cfg/b; the current directory is /cfg.
struct MemFiles {
    // Index 0 is main, 1 is a and 2 is b, the same order as in file_index and opens.
    std::string text[3];
    int opens[3] = {0, 0, 0};
    std::vector<std::string> tried;  // every name handed to open
    int open_fd[3] = {-1, -1, -1};   // descriptor -> file, for the 3 descriptors
    size_t position[3] = {0, 0, 0};
    int open_now = 0;
    // The highest number of files open at one time; load_in_memory accepts no more than 1.
    int most_open = 0;
    long live_blocks = 0;
    long fail_alloc = 0;  // this allocation fails (counted from 1), 0 none
    long allocs = 0;
};
MemFiles* g_files = nullptr;

// Takes the full name and the one relative to /cfg, so "a" and "/cfg/a" are the same file. The
// comparison minds the letter case.
int file_index(const char* name) {
    std::string n = name;
    if (n.compare(0, 5, "/cfg/") == 0)
        n = n.substr(5);
    static const char* const NAMES[] = {"main", "a", "b"};
    for (int i = 0; i < 3; ++i)
        if (n == NAMES[i])
            return i;
    return -1;
}
int f_open(const char* name, int, unsigned) {
    // Noted before the lookup, so names that do not exist are in the list too; load_in_memory
    // compares the name of a failed file with it.
    g_files->tried.push_back(name);
    int i = file_index(name);
    if (i < 0) {
        errno = ENOENT;
        return -1;
    }
    // Descriptors are 100 to 102, apart from the file's own index: the same file may be open
    // twice, each with its own position.
    for (int fd = 0; fd < 3; ++fd)
        if (g_files->open_fd[fd] < 0) {
            g_files->open_fd[fd] = i;
            g_files->position[fd] = 0;
            ++g_files->opens[i];
            g_files->most_open = std::max(g_files->most_open, ++g_files->open_now);
            return 100 + fd;
        }
    errno = EMFILE;
    return -1;
}
int f_slot(int fd) {
    int s = fd - 100;
    return s >= 0 && s < 3 && g_files->open_fd[s] >= 0 ? s : -1;
}
int f_close(int fd) {
    int s = f_slot(fd);
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    g_files->open_fd[s] = -1;
    --g_files->open_now;
    return 0;
}
long f_read(int fd, void* buffer, size_t count) {
    int s = f_slot(fd);
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    const std::string& t = g_files->text[g_files->open_fd[s]];
    // At the end of the text this comes to 0 bytes, which the reader takes as the end of the file.
    size_t n = std::min(count, t.size() - g_files->position[s]);
    memcpy(buffer, t.data() + g_files->position[s], n);
    g_files->position[s] += n;
    return static_cast<long>(n);
}
long f_pread(int, void*, size_t, uint64_t) {
    errno = EIO;
    return -1;
}
long f_pwrite(int, const void*, size_t, uint64_t) {
    errno = EIO;
    return -1;
}
int f_fstat(int fd, FileInfo* info) {
    int s = f_slot(fd);
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    info->size = g_files->text[g_files->open_fd[s]].size();
    info->is_directory = false;
    info->is_regular = true;
    info->device = 7;
    // Each file has its own inode under the one device, so that a file can be recognised however
    // it was named.
    info->inode = static_cast<uint64_t>(g_files->open_fd[s]) + 1;
    return 0;
}
int f_stat(const char*, FileInfo*) {
    errno = ENOENT;
    return -1;
}
int f_fail_fd(int) {
    errno = EIO;
    return -1;
}
int f_unlink(const char*) {
    errno = EPERM;
    return -1;
}
void* f_open_dir(const char*) {
    errno = ENOENT;
    return nullptr;
}
const char* f_read_dir(void*) {
    return nullptr;
}
int f_close_dir(void*) {
    return 0;
}
void* f_alloc(size_t size) {
    // The count starts at 1, so a fail_alloc of 0 is never reached and means no failure.
    if (++g_files->allocs == g_files->fail_alloc)
        return nullptr;
    void* p = malloc(size ? size : 1);
    if (p)
        ++g_files->live_blocks;
    return p;
}
void f_release(void* block) {
    --g_files->live_blocks;
    free(block);
}
long f_console(const char*, size_t length) {
    return static_cast<long>(length);
}

// The calls of the configuration reader go to the files above; every other
// call is null, so that a stray one ends the run as a finding.
PlatformCalls file_calls() {
    PlatformCalls c;
    memset(&c, 0, sizeof c);
    c.open = f_open;
    c.close = f_close;
    c.read = f_read;
    c.pread = f_pread;
    c.pwrite = f_pwrite;
    c.fstat = f_fstat;
    c.stat = f_stat;
    c.fdatasync = f_fail_fd;
    c.unlink = f_unlink;
    c.lock_first_byte = f_fail_fd;
    c.open_dir = f_open_dir;
    c.read_dir = f_read_dir;
    c.close_dir = f_close_dir;
    c.alloc = f_alloc;
    c.release = f_release;
    c.console_write = f_console;
    c.get_env = fuzz_env;
    return c;
}
const PlatformCalls FILE_CALLS = file_calls();

// A program-side name as the platform layer hands it to the OS.
std::string os_form(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

struct LoadOutcome {
    bool ok = false;
    std::string failed;
    std::vector<ModelArea> areas;
    std::string violation;
};

LoadOutcome load_in_memory(MemFiles* files) {
    LoadOutcome o;
    PlatformCalls saved = platform_calls;
    platform_calls = FILE_CALLS;
    g_files = files;
    AreaEntry* head = nullptr;
    // Static, so a name from an earlier load is still in it when the next one begins. The check
    // below for a name after a successful load therefore also shows whether the load clears it.
    static ConfigError failed;
    o.ok = load_area_config("/cfg/main", &head, &failed);
    o.failed = failed.name;
    // The areas are copied out before the list goes, and the list is freed while the in-memory
    // table is still in place, so that its releases are counted in live_blocks.
    o.violation = list_of(head, &o.areas);
    free_area_list(head);
    platform_calls = saved;
    g_files = nullptr;
    if (!o.violation.empty())
        return o;
    if (files->open_now != 0)
        o.violation = "a configuration file was left open";
    else if (files->most_open > 1)
        o.violation = "several configuration files were open at once";
    else if (files->live_blocks != 0)
        o.violation = "memory blocks were not released: " + std::to_string(files->live_blocks);
    else if (!o.ok && o.failed.size() < CONFIG_NAME_MAX - 1 && o.failed != "/cfg/main" &&
             std::find(files->tried.begin(), files->tried.end(), os_form(o.failed)) ==
                 files->tried.end())
        o.violation = "the failure names " + printable(o.failed) + ", which was never opened";
    else if (o.ok && !o.failed.empty())
        o.violation = "a name of a failed file after a load that succeeded";
    return o;
}

// Whether a line of the text (lines end at every CR and LF, as every line
// layer cuts them) begins, after its whitespace, with "include" in any case,
// or with "[", which expansion may turn into anything.
bool has_own_include_line(const std::string& t) {
    size_t i = 0;
    while (i < t.size()) {
        // Skips line ends together with other whitespace, so empty lines need no case of their
        // own.
        while (i < t.size() && ws(static_cast<uc>(t[i])))
            ++i;
        // Wide on purpose: "included" is caught too. A false alarm costs one comparison, a missed
        // include line would report a difference that is none.
        if (i < t.size() && (t[i] == '[' || begins_nocase(t.substr(i, 7), "include")))
            return true;
        while (i < t.size() && t[i] != '\r' && t[i] != '\n')
            ++i;
    }
    return false;
}

// The positions after each LF of the text, with 0 and the end.
std::vector<size_t> line_starts(const std::string& t) {
    // "a\nb" gives 0, 2 and 3; "a\nb\n" gives 0, 2 and 4, the end being a line start already. The
    // list is never empty, so its size can serve as a divisor.
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == '\n')
            starts.push_back(i + 1);
    if (starts.back() != t.size())
        starts.push_back(t.size());
    return starts;
}

}  // namespace

// ---- targets ---------------------------------------------------------------------

std::string fuzz_area_config(const uint8_t* data, size_t size) {
    FuzzEnvironment env;
    Text text(data, size);
    // Copied first, because the parser works in place and writes zero bytes into the text.
    std::string original(text.bytes, text.length);
    // Asked before parsing for the same reason: the model has to know the format of the untouched
    // text.
    ConfigFormat format = detect_config_format(text.bytes);
    std::vector<ModelArea> want = model_config_text(original, format);
    AreaEntry* head = nullptr;
    parse_area_config(text.bytes, &head);
    std::vector<ModelArea> got;
    std::string failure = list_of(head, &got);
    free_area_list(head);
    if (failure.empty())
        failure = compare_areas(got, want, "parse_area_config");
    // An include line may be treated in a way of its own in place, so texts that contain the word
    // are left out of this check.
    if (failure.empty() && format != CONFIG_FORMAT_FIDOCONFIG &&
        folded(original).find("include") == std::string::npos) {
        // Outside fidoconfig only the line ends are changed in place.
        std::string expected_text = original;
        model_lines(&expected_text);
        if (memcmp(text.bytes, expected_text.data(), text.length) != 0)
            failure = "the text was changed in other places than the line ends";
    }
    return failure;
}

std::string fuzz_config_files(const uint8_t* data, size_t size) {
    // The three bytes in front choose the cuts and the allocation that fails; the text begins
    // behind them.
    if (size < 3)
        return "";
    Text text(data + 3, size - 3);
    const std::string t(text.bytes, text.length);
    std::vector<size_t> starts = line_starts(t);
    // Four half bytes each pick a line start, the modulus keeping them in range: 15 with 4 starts
    // picks number 3. Cuts fall between lines, and equal cuts just leave a piece empty.
    size_t cuts[4] = {
        starts[(data[0] & 15) % starts.size()], starts[(data[0] >> 4) % starts.size()],
        starts[(data[1] & 15) % starts.size()], starts[(data[1] >> 4) % starts.size()]};
    // Sorted, they divide the text into five pieces in order.
    std::sort(cuts, cuts + 4);
    auto piece = [&](size_t from, size_t to) { return t.substr(from, to - from); };
    MemFiles files;
    // Main holds pieces 1 and 5 around "include a", a holds 2 and 4 around "include b", and b
    // holds 3, so following the includes gives the pieces in their old order. The empty line
    // before each include ends a continued line, which would otherwise swallow it.
    files.text[0] = piece(0, cuts[0]) + "\n\ninclude a\n" + piece(cuts[3], t.size());
    files.text[1] = piece(cuts[0], cuts[1]) + "\n\ninclude b\n" + piece(cuts[2], cuts[3]);
    files.text[2] = piece(cuts[1], cuts[2]);
    const std::string flat = piece(0, cuts[0]) + "\n\n" + piece(cuts[0], cuts[1]) + "\n\n" +
                             piece(cuts[1], cuts[2]) + "\n\n" + piece(cuts[2], cuts[3]) + "\n\n" +
                             piece(cuts[3], t.size());

    LoadOutcome clean = load_in_memory(&files);
    if (!clean.violation.empty())
        return clean.violation;

    // Each file read once, at its include line: the areas are those of the
    // three files' lines standing in place of their include lines. That
    // holds only when those are the include lines that were followed: a line
    // of the input that is an include line of its own (or may become one by
    // expansion) can make the loader follow that line instead, in another
    // branch of a conditional, where the flat text has no include at all.
    bool comparable =
        clean.ok && !has_own_include_line(t) && files.opens[0] == 1 && files.opens[1] == 1 &&
        files.opens[2] == 1 &&
        detect_config_format(files.text[0].c_str()) == detect_config_format(flat.c_str()) &&
        folded(t).find("configdir") == std::string::npos;
    if (comparable) {
        FuzzEnvironment env;
        // A block of its own, since the parser changes the text it is given.
        std::vector<char> block(flat.begin(), flat.end());
        block.push_back('\0');
        AreaEntry* head = nullptr;
        parse_area_config(block.data(), &head);
        std::vector<ModelArea> want;
        list_of(head, &want);
        free_area_list(head);
        std::string failure = compare_areas(clean.areas, want, "included files");
        if (!failure.empty())
            return failure;
    }

    // With one allocation failing, the reading either ends naming a file or
    // gives the same areas: never a list that lacks one.
    if (data[2] != 0) {
        // A fresh set of files, so the counts of opens and allocations start at 0 again.
        MemFiles faulty;
        for (int i = 0; i < 3; ++i)
            faulty.text[i] = files.text[i];
        // 1 to 255 picks the allocation that fails; when the load makes fewer than that, nothing
        // fails and the areas must simply be the same.
        faulty.fail_alloc = data[2];
        LoadOutcome o = load_in_memory(&faulty);
        if (!o.violation.empty())
            return "with allocation " + std::to_string(data[2]) + " failing: " + o.violation;
        // A load that reports failure is fine here, as its error name was checked already. One
        // that reports success must have found everything.
        if (o.ok && clean.ok) {
            std::string failure = compare_areas(o.areas, clean.areas, "with an allocation failing");
            if (!failure.empty())
                return failure;
        }
    }
    return "";
}

std::string fuzz_wildcard(const uint8_t* data, size_t size) {
    if (size < 1)
        return "";
    // The lowest bit of the first byte chooses folding, the other bits have no effect. Behind it
    // come the pattern, a zero byte and the text.
    bool fold_on = data[0] & 1;
    const uint8_t* rest = data + 1;
    size_t rest_size = size - 1;
    const void* zero = memchr(rest, 0, rest_size);
    // Without a zero byte everything is pattern, and it is matched against an empty text.
    size_t pattern_length =
        zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - rest) : rest_size;
    Text pattern(rest, pattern_length);
    size_t text_at = zero ? pattern_length + 1 : rest_size;
    Text text(rest + text_at, rest_size - text_at);
    int got = match_wildcard(text.bytes, pattern.bytes, fold_on ? 1 : 0);
    int want = model_match(reinterpret_cast<const uc*>(text.bytes),
                           reinterpret_cast<const uc*>(pattern.bytes), fold_on);
    // The three results are compared as they are, so an abort where the model gives a plain
    // mismatch is a finding too.
    if (got == want)
        return "";
    return "pattern \"" + printable(pattern.bytes, pattern.length) + "\" text \"" +
           printable(text.bytes, text.length) + "\" fold " + (fold_on ? "on" : "off") + ": got " +
           std::to_string(got) + ", expected " + std::to_string(want);
}

std::string fuzz_reply_id(const uint8_t* data, size_t size) {
    Text control(data, size);
    ReplyId ids[2];
    const char* keywords[2] = {MSGID_KEYWORD, REPLY_KEYWORD};
    for (int k = 0; k < 2; ++k) {
        // Clears the padding as well, which compare_ids needs, and leaves a zero identifier for a
        // keyword that is absent.
        memset(&ids[k], 0, sizeof ids[k]);
        // Searches by length and finds the first occurrence; the 7 is the length of the keyword
        // that the parser passes over.
        const char* found =
            static_cast<const char*>(memmem(control.bytes, control.length, keywords[k], 7));
        if (found == nullptr)
            continue;
        parse_reply_id(keywords[k], found, &ids[k]);
        ReplyId want;
        memset(&want, 0, sizeof want);
        model_parse_reply_id(reinterpret_cast<const uc*>(found), &want);
        std::string failure = compare_ids(k == 0 ? "MSGID" : "REPLY", ids[k], want);
        if (!failure.empty())
            return failure;
    }
    // The comparison, both ways, on the full identifiers and on their keys.
    bool want = model_ids_match(ids[0], ids[1]);
    // Asked in both directions, since a match must not depend on which identifier comes first.
    if (reply_ids_match(ids[0], ids[1]) != want || reply_ids_match(ids[1], ids[0]) != want)
        return "reply_ids_match of " + describe_id(ids[0]) + " and " + describe_id(ids[1]) +
               " should be " + (want ? "a match" : "no match");
    TextArena arena = EMPTY_ARENA;
    ReplyKey keys[2];
    std::string failure;
    // The keys are a compact form of the identifiers whose text lies in the arena. If one cannot
    // be made there is nothing to compare, but the arena is released in either case.
    if (make_reply_key(ids[0], &arena, &keys[0]) && make_reply_key(ids[1], &arena, &keys[1])) {
        if (reply_keys_match(keys[0], keys[1], arena) != want ||
            reply_keys_match(keys[1], keys[0], arena) != want)
            failure = "reply_keys_match differs from reply_ids_match for " + describe_id(ids[0]) +
                      " and " + describe_id(ids[1]);
    }
    arena_free(&arena);
    return failure;
}

std::string fuzz_import_log(const uint8_t* data, size_t size) {
    Text text(data, size);
    std::string model_text(text.bytes, text.length);
    std::vector<std::string> want = model_lines(&model_text);
    char* cursor = text.bytes;
    size_t k = 0;
    while (*cursor != '\0') {
        char* before = cursor;
        char* line = next_line(&cursor);
        // Tested before the line is used: a cursor that stands still would loop for ever, and one
        // past the end would read foreign memory.
        if (cursor <= before || cursor > text.bytes + text.length)
            return "the read cursor did not move forward inside the text";
        // The model's list is shorter than what the program reads; without this test the
        // comparison below would index past its end.
        if (k >= want.size())
            return "extra line \"" + printable(line) + "\"";
        if (want[k] != line)
            return "line " + std::to_string(k) + " is \"" + printable(line) + "\", expected \"" +
                   printable(want[k]) + "\"";
        ++k;
    }
    if (k != want.size())
        return "got " + std::to_string(k) + " lines, expected " + std::to_string(want.size());
    // Lengths agree because model_lines replaces bytes and adds none, so the whole block can be
    // compared.
    if (memcmp(text.bytes, model_text.data(), text.length) != 0)
        return "the text was changed in other places than the line ends";
    return "";
}

PassFlags fuzz_pass_flags(uint8_t bits) {
    // Bit 1 is reset, 2 link and 4 fix all; higher bits are ignored. 6 gives link with fix all,
    // the combination of -la.
    PassFlags flags = 0;
    if (bits & 1)
        flags |= PASS_RESET;
    if (bits & 2)
        flags |= PASS_LINK;
    if (bits & 4)
        flags |= PASS_FIX_ALL;
    return flags;
}

std::string fuzz_area_pass(const uint8_t* data, size_t size) {
    if (size < 5)
        return "";
    PassFlags flags = fuzz_pass_flags(data[0]);
    // The low two bits are the kind of fault, the six above them the call, taken modulo the 8
    // calls: 0x0A is kind 2 (short transfer) on call 2 (pwrite).
    FaultKind kind = static_cast<FaultKind>(data[1] & 3);
    int op = (data[1] >> 2) % OP_COUNT;
    // 0 to 255 becomes 1 to 256, as calls are counted from 1.
    int nth = data[2] + 1;
    // The low byte comes first, so 0x10 0x01 means 272. The size is cut to what the input holds,
    // and the rest becomes the data file, which may be empty.
    size_t sqi_size = std::min<size_t>(data[3] | (data[4] << 8), size - 5);
    std::vector<uint8_t> sqi(data + 5, data + 5 + sqi_size);
    std::vector<uint8_t> sqd(data + 5 + sqi_size, data + size);
    // Taken from the untouched files, so that the checks measure the pass against the base as it
    // was.
    Layout layout = read_layout(sqi, sqd);

    // The pass without a fault is checked in full first; its output, writes and files are then the
    // measure for the faulty one.
    MemBase clean;
    clean.files[0] = sqi;
    clean.files[1] = sqd;
    run_memory_pass(&clean, flags);
    std::string failure = check_pass(clean, sqi, sqd, layout, flags);
    if (failure.empty())
        failure = check_reset_result(clean, sqd, layout, flags);
    if (failure.empty())
        failure = check_clean_pass(clean, sqd, layout, flags);
    if (!failure.empty() || kind == FAULT_NONE)
        return failure;

    MemBase faulty;
    faulty.files[0] = sqi;
    faulty.files[1] = sqd;
    faulty.kind = kind;
    faulty.op = op;
    faulty.nth = nth;
    run_memory_pass(&faulty, flags);
    static const char* const OPS[] = {"open",      "pread", "pwrite", "fstat",
                                      "fdatasync", "lock",  "alloc",  "map"};
    static const char* const KINDS[] = {"", "EINTR", "short transfer", "failure"};
    std::string fault =
        std::string(KINDS[kind]) + " of " + OPS[op] + " call " + std::to_string(nth);
    failure = check_pass(faulty, sqi, sqd, layout, flags);
    if (!failure.empty())
        return "with " + fault + ": " + failure;
    // EINTR and short transfers are retried: neither may change the outcome.
    // Any other fault, a failed flush included, either shows in the status
    // text or changes nothing.
    PassOutput o;
    split_output(faulty.console, &o);
    // EINTR on fstat, an allocation or a mapping is delivered as a plain error and so counts as a
    // hard fault.
    bool hard = kind == FAULT_FAIL || (kind == FAULT_EINTR && !interruptible(op));
    // A hard fault that still ends in "OK" either never came, because fewer calls were made, or
    // was got over; both must leave the same result as a clean pass.
    bool transparent = !hard || o.status == STATUS_OK;
    if (transparent) {
        if (faulty.console != clean.console)
            return "with " + fault + ": printed \"" + printable(faulty.console) +
                   "\" instead of \"" + printable(clean.console) + "\"";
        if (faulty.files[1] != clean.files[1])
            return "with " + fault + ": the data file differs from a pass without the fault";
        return "";
    }
    // The headers written before a failure are those a pass without the
    // fault writes first, byte for byte.
    if (faulty.writes.size() > clean.writes.size())
        return "with " + fault + ": more writes than without it";
    // The clean pass has at least as many writes here, so the index is valid in both lists.
    for (size_t w = 0; w < faulty.writes.size(); ++w)
        if (faulty.writes[w].offset != clean.writes[w].offset ||
            faulty.writes[w].bytes != clean.writes[w].bytes)
            return "with " + fault + ": write " + std::to_string(w) +
                   " differs from a pass without the fault";
    return "";
}

// The JAM pass: the input layout of area_pass, with the .jdx as the index
// and the .jhr as the data file. What the pass leaves is checked against the
// JAM model (support/jam_model.h); a pass that got through leaves a base on
// which a second pass with the same options writes nothing.
std::string fuzz_jam_area_pass(const uint8_t* data, size_t size) {
    if (size < 5)
        return "";
    PassFlags flags = fuzz_pass_flags(data[0]);
    FaultKind kind = static_cast<FaultKind>(data[1] & 3);
    int op = (data[1] >> 2) % OP_COUNT;
    int nth = data[2] + 1;
    size_t jdx_size = std::min<size_t>(data[3] | (data[4] << 8), size - 5);
    std::vector<uint8_t> jdx(data + 5, data + 5 + jdx_size);
    std::vector<uint8_t> jhr(data + 5 + jdx_size, data + size);
    // Read before the pass, since its number of messages is what the total in the counters is
    // compared with.
    JamModelArea model = read_jam_model(jdx, jhr);

    // Used for the clean and for the faulty run; it compares with the input, not with the other
    // run.
    auto check = [&](const MemBase& run) -> std::string {
        if (!run.violation.empty())
            return run.violation;
        PassOutput o;
        if (!split_output(run.console, &o))
            return "console text is no counters-and-status line: \"" + printable(run.console) +
                   "\"";
        std::string cause = cause_problem(o, run.errors);
        if (!cause.empty())
            return cause;
        // Index write errors are not listed here: a JAM pass must leave the .jdx alone, so the
        // .jhr is the only file it writes.
        bool wrote_back = o.status == STATUS_OK || o.status == STATUS_WRITE;
        if (o.has_counters != ((flags & PASS_LINK) && wrote_back))
            return "link counters " + std::string(o.has_counters ? "before" : "missing before") +
                   " \"" + o.status + "\"";
        if (o.has_counters) {
            int want = (flags & PASS_FIX_ALL) ? 3 : 2;
            if (o.number_count != want)
                return "link counters of the wrong form: " + o.counters;
            // The first number of the long form counts readdressed replies, which a JAM pass has
            // to leave at 0.
            if (want == 3 && o.numbers[0] != 0)
                return "a JAM reply was counted as readdressed: " + o.counters;
            if (o.numbers[want - 1] != model.messages.size())
                return fmt("total %lu, but the area has %lu messages", o.numbers[want - 1],
                           model.messages.size());
            if (o.numbers[want - 2] > o.numbers[want - 1])
                return "impossible link counters: " + o.counters;
        }
        if (run.files[0] != jdx)
            return "the .jdx changed";
        if (!wrote_back && run.files[1] != jhr)
            return "the .jhr was written although the pass ended with \"" + o.status + "\"";
        if (wrote_back) {
            // The last argument says whether the pass finished. After a failed write the .jhr may
            // hold a part of the changes.
            std::string failure = check_jam_result(jdx, jhr, run.files[1], o.status == STATUS_OK);
            if (!failure.empty())
                return failure;
        }
        if (o.status == STATUS_OK) {
            // Looks at the last flush alone: earlier flushes may have further writes behind them,
            // which the Squish check does not allow.
            if (run.syncs.empty() || run.syncs.back().writes_before != run.writes.size())
                return "\"OK\" without a flush after the last write";
            if (run.syncs.back().console_before != o.counters.size())
                return "the status text came before the flush";
        }
        return "";
    };

    MemBase clean;
    clean.files[0] = jdx;
    clean.files[1] = jhr;
    run_memory_pass(&clean, flags, true);
    std::string failure = check(clean);
    if (!failure.empty())
        return failure;
    PassOutput o;
    split_output(clean.console, &o);
    if (o.status == STATUS_OK) {
        MemBase again;
        // The original .jdx will do, as the check above has shown that the pass did not change it.
        again.files[0] = jdx;
        again.files[1] = clean.files[1];
        run_memory_pass(&again, flags, true);
        if (!again.violation.empty())
            return "second pass: " + again.violation;
        // Stricter than a comparison of the files: writing the same bytes once more would be a
        // finding too.
        if (!again.writes.empty())
            return "a second pass with the same options wrote again";
    }
    if (kind == FAULT_NONE)
        return "";

    MemBase faulty;
    faulty.files[0] = jdx;
    faulty.files[1] = jhr;
    faulty.kind = kind;
    faulty.op = op;
    faulty.nth = nth;
    run_memory_pass(&faulty, flags, true);
    static const char* const OPS[] = {"open",      "pread", "pwrite", "fstat",
                                      "fdatasync", "lock",  "alloc",  "map"};
    static_assert(sizeof OPS / sizeof OPS[0] == OP_COUNT, "a name for every call");
    static const char* const KINDS[] = {"", "EINTR", "short transfer", "failure"};
    std::string fault =
        std::string(KINDS[kind]) + " of " + OPS[op] + " call " + std::to_string(nth);
    failure = check(faulty);
    if (!failure.empty())
        return "with " + fault + ": " + failure;
    // EINTR and short transfers are retried: they change nothing. A hard
    // fault shows in the status text or changes nothing; a failed flush is a
    // failed write.
    split_output(faulty.console, &o);
    bool hard = kind == FAULT_FAIL || (kind == FAULT_EINTR && !interruptible(op));
    if (!hard || o.status == STATUS_OK) {
        if (faulty.console != clean.console || faulty.files[1] != clean.files[1])
            return "with " + fault + ": printed \"" + printable(faulty.console) +
                   "\" instead of \"" + printable(clean.console) + "\", or wrote other bytes";
        return "";
    }
    // The writes made before a hard fault are those a pass without it makes
    // first, byte for byte.
    if (faulty.writes.size() > clean.writes.size())
        return "with " + fault + ": more writes than without it";
    for (size_t w = 0; w < faulty.writes.size(); ++w)
        if (faulty.writes[w].offset != clean.writes[w].offset ||
            faulty.writes[w].bytes != clean.writes[w].bytes)
            return "with " + fault + ": write " + std::to_string(w) +
                   " differs from a pass without the fault";
    return "";
}

// A body returns an empty string when its checks hold and otherwise the text of the finding. The
// names are how a target is told apart, so they should stay stable.
const FuzzTarget FUZZ_TARGETS[] = {
    {"area_config", fuzz_area_config},     {"wildcard", fuzz_wildcard},
    {"reply_id", fuzz_reply_id},           {"import_log", fuzz_import_log},
    {"area_pass", fuzz_area_pass},         {"config_files", fuzz_config_files},
    {"jam_area_pass", fuzz_jam_area_pass}, {"msg_area_pass", fuzz_msg_area_pass},
};
const size_t FUZZ_TARGET_COUNT = sizeof FUZZ_TARGETS / sizeof FUZZ_TARGETS[0];

// Builds what fuzz_area_pass and fuzz_jam_area_pass take apart; for the JAM target the index is
// the .jdx and the data file the .jhr.
std::vector<uint8_t> area_pass_input(uint8_t option_bits, uint8_t fault, uint8_t nth,
                                     const std::vector<uint8_t>& sqi,
                                     const std::vector<uint8_t>& sqd) {
    // Sized once and filled in place: the input is five header bytes, the
    // index, the data file.
    std::vector<uint8_t> in(5 + sqi.size() + sqd.size());
    in[0] = option_bits;
    in[1] = fault;
    // One less than the number of the call that is to fail: 0 stands for the first.
    in[2] = nth;
    // The index size takes two bytes, the low one first: 300 is stored as 44 and 1. An index of
    // more than 65535 bytes cannot be expressed, and the target would divide the input at another
    // place.
    in[3] = static_cast<uint8_t>(sqi.size());
    in[4] = static_cast<uint8_t>(sqi.size() >> 8);
    std::copy(sqi.begin(), sqi.end(), in.begin() + 5);
    std::copy(sqd.begin(), sqd.end(), in.begin() + 5 + static_cast<std::ptrdiff_t>(sqi.size()));
    return in;
}
