// The line layer of husky fidoconfig, as fidoconf reads its files:
//
//   - a line ending in a blank and "\" goes on on the next physical line
//     (the backslash is dropped, the blanks on both sides are kept);
//   - the comment character ("#", changed by `commentChar` to one of
//     ! # $ % ;) starts a comment when it is the first non-blank character,
//     or when a blank stands before it and a blank or the end of the line
//     after it; quotes do not protect it;
//   - `if [not] A op B`, `ifdef NAME`, `ifndef NAME`, `elseif`/`elif`,
//     `else`, `endif` choose the lines that are read; they nest, and they are
//     followed for their structure inside branches that are not read;
//   - `[NAME]` is replaced by the set variable NAME (`set NAME=VALUE`, names
//     without regard to case), else by the environment variable NAME, else by
//     nothing; [OS] is UNIX, [module] a single blank, [configdir] the main
//     file's directory; [[], [`], ["], ['] and [c] for the comment character c
//     give that character;
//   - `include NAME` reads the file NAME (relative names from the current
//     directory) at that point.
//
// The comparisons of `if`: == and != compare without regard to ASCII case;
// =~ and !~ match the right side as a pattern, and are inverted exactly as
// fidoconf has them: =~ is true when the left side does NOT match, !~ when
// it does.
//
// A backquoted command (`cmd`) would make fidoconf run it and put its output
// in the line. quentor never runs it: a line that holds one is dropped (an
// `if` that holds one counts as false), so no file can make it run a
// command.
#include <string.h>

#include "config/config_reader.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

bool space(char c) {
    return is_space_byte(static_cast<unsigned char>(c));
}

// Cuts the next physical line out of the text: every CR LF, LF or CR ends
// exactly one line (so blank lines stay, and end a continued line).
char* next_physical_line(char** cursor) {
    char* line = *cursor;
    char* p = line;
    while (*p != '\0' && *p != '\r' && *p != '\n')
        ++p;
    if (*p == '\r') {
        *p++ = '\0';
        if (*p == '\n')
            ++p;
    } else if (*p == '\n') {
        *p++ = '\0';
    }
    *cursor = p;
    return line;
}

// Trims the line's trailing whitespace; when it then ends in a blank and a
// backslash, drops the backslash and answers true.
bool cut_continuation(char* line) {
    char* end = trim_end(line);
    if (end - line >= 2 && end[-1] == '\\' && is_blank(end[-2])) {
        end[-1] = '\0';
        return true;
    }
    return false;
}

void strip_comment(char* line, char c) {
    char* p = line;
    while (space(*p))
        ++p;
    if (*p == c) {
        *line = '\0';
        return;
    }
    for (char* q = p; *q != '\0'; ++q) {
        if (*q == c && q > p && is_blank(q[-1]) && (q[1] == '\0' || is_blank(q[1]))) {
            *q = '\0';
            return;
        }
    }
}

bool ensure_builtins(ConfigReader* r) {
    if (r->builtins_set)
        return true;
    bool ok = set_variable(r, "OS", 2, "UNIX", 4) && set_variable(r, "module", 6, " ", 1);
    if (ok && r->config_dir != nullptr)
        ok = set_variable(r, "configdir", 9, r->config_dir, strlen(r->config_dir));
    r->builtins_set = ok;
    return ok;
}

// The value of [NAME]; `name` is writable and its byte at `length` (the
// closing bracket) may be zeroed for a moment.
const char* lookup(const ConfigReader* r, char* name, size_t length) {
    static const char ESCAPES[] = "[`\"'";
    static char one[2];
    if (length == 1 && (strchr(ESCAPES, name[0]) != nullptr || name[0] == r->comment_char)) {
        one[0] = name[0];
        one[1] = '\0';
        return one;
    }
    const char* value = find_variable(r, name, length);
    if (value != nullptr)
        return value;
    char kept = name[length];
    name[length] = '\0';
    value = env_value(name);
    name[length] = kept;
    return value != nullptr ? value : "";
}

// The line with its variables expanded: the line itself when it has nothing
// to expand, else the reader's expansion buffer. Null when the line must be
// dropped: it holds a backquoted command, it would grow too long, or memory
// ran out.
char* expand(ConfigReader* r, char* line) {
    if (strchr(line, '[') == nullptr && strchr(line, '`') == nullptr)
        return line;
    size_t limit = strlen(line);
    if (limit < CONFIG_EXPANDED_LINE_MAX)
        limit = CONFIG_EXPANDED_LINE_MAX;
    TextBuffer* out = &r->expanded;
    buffer_clear(out);
    bool ok = buffer_append(out, "", 0);
    char* p = line;
    while (ok && *p != '\0') {
        if (*p == '`') {
            if (strchr(p + 1, '`') != nullptr)
                return nullptr;  // a command: never run
            ok = buffer_append(out, p, 1);
            ++p;
        } else if (*p == '[') {
            char* close = strchr(p + 1, ']');
            if (close == nullptr) {
                ok = buffer_append(out, p, strlen(p));
                break;
            }
            const char* value = lookup(r, p + 1, static_cast<size_t>(close - (p + 1)));
            size_t length = strlen(value);
            if (length > limit - out->length)
                return nullptr;
            ok = buffer_append(out, value, length);
            p = close + 1;
        } else {
            char* run = p;
            while (*p != '\0' && *p != '[' && *p != '`')
                ++p;
            ok = buffer_append(out, run, static_cast<size_t>(p - run));
        }
        if (out->length > limit)
            return nullptr;
    }
    if (!ok) {
        reader_out_of_memory(r);
        return nullptr;
    }
    return out->data;
}

// Cuts [begin, end) of blanks at both sides; gives the new begin and zeroes
// the new end.
char* trim_range(char* begin, char* end) {
    while (begin < end && space(*begin))
        ++begin;
    while (end > begin && space(end[-1]))
        --end;
    *end = '\0';
    return begin;
}

// `[not] LEFT op RIGHT`, the line expanded first. No operator, or a command
// in it: false.
bool evaluate(ConfigReader* r, char* expression) {
    char* text = expand(r, expression);
    if (text == nullptr)
        return false;
    while (space(*text))
        ++text;
    bool negate = false;
    const char* after_not = after_word(text, "not");
    if (after_not != nullptr) {
        negate = true;
        text += after_not - text;
    }
    bool in_quotes = false;
    char* op = text;
    for (; *op != '\0'; ++op) {
        if (*op == '"') {
            in_quotes = !in_quotes;
        } else if (!in_quotes && (op[0] == '=' || op[0] == '!') && (op[1] == '=' || op[1] == '~')) {
            break;
        }
    }
    if (*op == '\0')
        return false;
    char kind[2] = {op[0], op[1]};
    char* right_end = op + 2;
    while (*right_end != '\0')
        ++right_end;
    char* right = trim_range(op + 2, right_end);
    char* left = trim_range(text, op);
    bool result;
    if (kind[1] == '=')
        result = text_equal_nocase(left, right) == (kind[0] == '=');
    else  // as fidoconf has it: =~ when it does not match, !~ when it does
        result = pattern_matches(left, right) == (kind[0] == '!');
    return result != negate;
}

bool current_active(const ConfigReader* r) {
    return r->condition_depth == 0 ||
           (r->conditions[r->condition_depth - 1] & CONDITION_ACTIVE) != 0;
}

void push_condition(ConfigReader* r, uint8_t bits) {
    if (r->condition_depth == r->condition_capacity) {
        size_t grown = r->condition_capacity ? r->condition_capacity * 2 : 16;
        uint8_t* levels = static_cast<uint8_t*>(mem_alloc(grown));
        if (levels == nullptr) {
            reader_out_of_memory(r);
            return;
        }
        for (size_t i = 0; i < r->condition_depth; ++i)
            levels[i] = r->conditions[i];
        mem_free(r->conditions);
        r->conditions = levels;
        r->condition_capacity = grown;
    }
    r->conditions[r->condition_depth++] = bits;
}

bool defined(const ConfigReader* r, const char* name) {
    return find_variable(r, name, strlen(name)) != nullptr || env_value(name) != nullptr;
}

// Opens a level for an if, ifdef or ifndef whose value `test` gives when the
// lines around it are read.
template <typename Test>
void open_condition(ConfigReader* r, Test test) {
    bool parent = current_active(r);
    bool value = parent && test();
    uint8_t bits = parent ? CONDITION_PARENT_ACTIVE : 0;
    if (value)
        bits |= CONDITION_ACTIVE | CONDITION_TAKEN;
    push_condition(r, bits);
}

// Handles a conditional statement; false when the line is none.
bool read_condition(ConfigReader* r, char* line) {
    const char* rest;
    if ((rest = after_word(line, "if")) != nullptr) {
        char* expression = line + (rest - line);
        open_condition(r, [&] { return evaluate(r, expression); });
        return true;
    }
    if ((rest = after_word(line, "ifdef")) != nullptr) {
        open_condition(r, [&] { return defined(r, skip_blanks(rest)); });
        return true;
    }
    if ((rest = after_word(line, "ifndef")) != nullptr) {
        open_condition(r, [&] { return !defined(r, skip_blanks(rest)); });
        return true;
    }
    uint8_t* top = r->condition_depth ? &r->conditions[r->condition_depth - 1] : nullptr;
    if ((rest = after_word(line, "elseif")) != nullptr ||
        (rest = after_word(line, "elif")) != nullptr) {
        if (top != nullptr && (*top & CONDITION_PARENT_ACTIVE)) {
            if (*top & CONDITION_TAKEN)
                *top &= static_cast<uint8_t>(~CONDITION_ACTIVE);
            else if (evaluate(r, line + (rest - line)))
                *top |= CONDITION_ACTIVE | CONDITION_TAKEN;
        }
        return true;
    }
    if (after_prefix(line, "else") != nullptr) {
        if (top != nullptr) {
            if ((*top & CONDITION_PARENT_ACTIVE) && !(*top & CONDITION_TAKEN))
                *top |= CONDITION_ACTIVE | CONDITION_TAKEN;
            else
                *top &= static_cast<uint8_t>(~CONDITION_ACTIVE);
        }
        return true;
    }
    if (after_prefix(line, "endif") != nullptr) {
        if (r->condition_depth > 0)
            --r->condition_depth;
        return true;
    }
    return false;
}

// set NAME=VALUE: blanks around both trimmed; a VALUE in double quotes loses
// them (\" inside stands for a quote); an empty VALUE deletes NAME.
void read_set(ConfigReader* r, char* rest) {
    char* name = rest;
    while (space(*name))
        ++name;
    char* equals = strchr(name, '=');
    if (equals == nullptr)
        return;
    char* name_end = equals;
    while (name_end > name && space(name_end[-1]))
        --name_end;
    if (name_end == name)
        return;
    char* value = equals + 1;
    while (space(*value))
        ++value;
    char* value_end;
    if (*value == '"') {
        char* from = value + 1;
        char* to = value;
        while (*from != '\0' && *from != '"') {
            if (from[0] == '\\' && from[1] == '"')
                ++from;
            *to++ = *from++;
        }
        value_end = to;
    } else {
        value_end = trim_end(value);
    }
    size_t value_length = static_cast<size_t>(value_end - value);
    if (!set_variable(r, name, static_cast<size_t>(name_end - name), value_length ? value : nullptr,
                      value_length))
        reader_out_of_memory(r);
}

void read_comment_char(ConfigReader* r, const char* rest) {
    const char* p = skip_blanks(rest);
    if (p[0] != '\0' && (p[1] == '\0' || space(p[1])) && strchr("!#$%;", p[0]) != nullptr)
        r->comment_char = p[0];
}

void read_logical_line(ConfigReader* r, char* line, const char* file_name) {
    strip_comment(line, r->comment_char);
    while (space(*line))
        ++line;
    trim_end(line);
    if (*line == '\0' || read_condition(r, line) || !current_active(r))
        return;
    char* text = expand(r, line);
    if (text == nullptr)
        return;
    while (space(*text))
        ++text;
    trim_end(text);
    const char* rest;
    if ((rest = after_word(text, "set")) != nullptr)
        read_set(r, text + (rest - text));
    else if ((rest = after_word(text, "include")) != nullptr)
        read_include(r, skip_blanks(rest), file_name);
    else if ((rest = after_word(text, "commentChar")) != nullptr)
        read_comment_char(r, rest);
    else
        read_area_line(r, text);
}

}  // namespace

void read_fidoconfig_text(ConfigReader* r, char* text, const char* file_name) {
    if (!ensure_builtins(r))
        reader_out_of_memory(r);
    char* cursor = text;
    while (*cursor != '\0' && !r->failed) {
        char* line = next_physical_line(&cursor);
        if (!cut_continuation(line)) {
            read_logical_line(r, line, file_name);
            continue;
        }
        TextBuffer* joined = &r->joined;
        buffer_clear(joined);
        bool ok = buffer_append(joined, line, strlen(line));
        bool more = true;
        while (more && *cursor != '\0') {
            char* next = next_physical_line(&cursor);
            more = cut_continuation(next);
            ok = ok && buffer_append(joined, next, strlen(next));
        }
        if (!ok) {
            reader_out_of_memory(r);
            continue;
        }
        read_logical_line(r, joined->data, file_name);
    }
}
