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
//     followed for their structure inside branches that are not read; a
//     second `else` of one `if` is passed over;
//   - `[NAME]` is replaced by the set variable NAME (`set NAME=VALUE`, names
//     without regard to case), else by the environment variable NAME, else by
//     nothing; [OS] is UNIX, [module] a single blank, [configdir] the main
//     file's directory; [[], [`], ["], ['] and [c] for the comment character c
//     give that character;
//   - `include NAME` reads the file NAME (relative names from the current
//     directory) at that point: the name goes up to the loader.
//
// The lines that hold variables may expand, all together, to the bytes
// *text_left allows; a line that would pass it ends the reading
// (LINES_TOO_LARGE), so that no chain of `set` lines can make the text
// explode.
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
#include "config/fidoconfig_lines.h"

#include <string.h>

#include "config/wildcard.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

bool space(char c) {
    return is_space(c);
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

bool ensure_builtins(FidoconfigLines* f) {
    if (f->builtins_set)
        return true;
    VariableTable* v = &f->variables;
    bool ok = set_variable(v, "OS", 2, "UNIX", 4) && set_variable(v, "module", 6, " ", 1);
    if (ok && f->config_dir != nullptr)
        ok = set_variable(v, "configdir", 9, f->config_dir, strlen(f->config_dir));
    f->builtins_set = ok;
    return ok;
}

// The value of [NAME]; `name` is writable and its byte at `length` (the
// closing bracket) may be zeroed for a moment.
const char* lookup(const FidoconfigLines* f, char* name, size_t length) {
    static const char ESCAPES[] = "[`\"'";
    static char one[2];
    if (length == 1 && (strchr(ESCAPES, name[0]) != nullptr || name[0] == f->comment_char)) {
        one[0] = name[0];
        one[1] = '\0';
        return one;
    }
    const char* value = find_variable(&f->variables, name, length);
    if (value != nullptr)
        return value;
    char kept = name[length];
    name[length] = '\0';
    value = env_value(name);
    name[length] = kept;
    return value != nullptr ? value : "";
}

// Appends to the expansion within the bytes the text may still grow by.
bool append_expanded(FidoconfigLines* f, const char* bytes, size_t count) {
    TextBuffer* out = &f->expanded;
    if (count > *f->text_left - out->length) {
        f->failure = LINES_TOO_LARGE;
        return false;
    }
    if (!buffer_append(out, bytes, count)) {
        f->failure = LINES_NO_MEMORY;
        return false;
    }
    return true;
}

// The line with its variables expanded: the line itself when it has nothing
// to expand, else the layer's expansion buffer, whose length is then taken off
// *text_left. Null when the line must be dropped because it holds a
// backquoted command, or when the expansion failed (f->failure says why).
char* expand(FidoconfigLines* f, char* line) {
    if (strchr(line, '[') == nullptr && strchr(line, '`') == nullptr)
        return line;
    TextBuffer* out = &f->expanded;
    buffer_clear(out);
    bool ok = append_expanded(f, "", 0);
    char* p = line;
    while (ok && *p != '\0') {
        if (*p == '`') {
            if (strchr(p + 1, '`') != nullptr)
                return nullptr;  // a command: never run
            ok = append_expanded(f, p, 1);
            ++p;
        } else if (*p == '[') {
            char* close = strchr(p + 1, ']');
            if (close == nullptr) {
                ok = append_expanded(f, p, strlen(p));
                break;
            }
            const char* value = lookup(f, p + 1, static_cast<size_t>(close - (p + 1)));
            ok = append_expanded(f, value, strlen(value));
            p = close + 1;
        } else {
            char* run = p;
            while (*p != '\0' && *p != '[' && *p != '`')
                ++p;
            ok = append_expanded(f, run, static_cast<size_t>(p - run));
        }
    }
    if (!ok)
        return nullptr;
    *f->text_left -= out->length;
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
bool evaluate(FidoconfigLines* f, char* expression) {
    char* text = expand(f, expression);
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
        result = (match_wildcard(left, right, 1) == MATCH) == (kind[0] == '!');
    return result != negate;
}

bool current_active(const FidoconfigLines* f) {
    return f->condition_depth == 0 ||
           (f->conditions[f->condition_depth - 1] & CONDITION_ACTIVE) != 0;
}

void push_condition(FidoconfigLines* f, uint8_t bits) {
    if (f->condition_depth == f->condition_capacity) {
        size_t grown = f->condition_capacity ? f->condition_capacity * 2 : 16;
        uint8_t* levels = static_cast<uint8_t*>(mem_alloc(grown));
        if (levels == nullptr) {
            f->failure = LINES_NO_MEMORY;
            return;
        }
        for (size_t i = 0; i < f->condition_depth; ++i)
            levels[i] = f->conditions[i];
        mem_free(f->conditions);
        f->conditions = levels;
        f->condition_capacity = grown;
    }
    f->conditions[f->condition_depth++] = bits;
}

bool defined(const FidoconfigLines* f, const char* name) {
    return find_variable(&f->variables, name, strlen(name)) != nullptr ||
           env_value(name) != nullptr;
}

// Opens a level for an if, ifdef or ifndef whose value `test` gives when the
// lines around it are read.
template <typename Test>
void open_condition(FidoconfigLines* f, Test test) {
    bool parent = current_active(f);
    bool value = parent && test();
    uint8_t bits = parent ? CONDITION_PARENT_ACTIVE : 0;
    if (value)
        bits |= CONDITION_ACTIVE | CONDITION_TAKEN;
    push_condition(f, bits);
}

// Handles a conditional statement; false when the line is none.
bool read_condition(FidoconfigLines* f, char* line) {
    const char* rest;
    if ((rest = after_word(line, "if")) != nullptr) {
        char* expression = line + (rest - line);
        open_condition(f, [&] { return evaluate(f, expression); });
        return true;
    }
    if ((rest = after_word(line, "ifdef")) != nullptr) {
        open_condition(f, [&] { return defined(f, skip_blanks(rest)); });
        return true;
    }
    if ((rest = after_word(line, "ifndef")) != nullptr) {
        open_condition(f, [&] { return !defined(f, skip_blanks(rest)); });
        return true;
    }
    uint8_t* top = f->condition_depth ? &f->conditions[f->condition_depth - 1] : nullptr;
    if ((rest = after_word(line, "elseif")) != nullptr ||
        (rest = after_word(line, "elif")) != nullptr) {
        if (top != nullptr && (*top & CONDITION_PARENT_ACTIVE)) {
            if (*top & CONDITION_TAKEN)
                *top &= static_cast<uint8_t>(~CONDITION_ACTIVE);
            else if (evaluate(f, line + (rest - line)))
                *top |= CONDITION_ACTIVE | CONDITION_TAKEN;
        }
        return true;
    }
    if (after_prefix(line, "else") != nullptr) {
        // A second else of one if is passed over, as fidoconf passes it.
        if (top != nullptr && !(*top & CONDITION_ELSE_SEEN)) {
            *top |= CONDITION_ELSE_SEEN;
            if ((*top & CONDITION_PARENT_ACTIVE) && !(*top & CONDITION_TAKEN))
                *top |= CONDITION_ACTIVE | CONDITION_TAKEN;
            else
                *top &= static_cast<uint8_t>(~CONDITION_ACTIVE);
        }
        return true;
    }
    if (after_prefix(line, "endif") != nullptr) {
        if (f->condition_depth > 0)
            --f->condition_depth;
        return true;
    }
    return false;
}

// set NAME=VALUE: blanks around both trimmed; a VALUE in double quotes loses
// them (\" inside stands for a quote); an empty VALUE deletes NAME.
void read_set(FidoconfigLines* f, char* rest) {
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
    if (!set_variable(&f->variables, name, static_cast<size_t>(name_end - name),
                      value_length ? value : nullptr, value_length))
        f->failure = LINES_NO_MEMORY;
}

void read_comment_char(FidoconfigLines* f, const char* rest) {
    const char* p = skip_blanks(rest);
    if (p[0] != '\0' && (p[1] == '\0' || space(p[1])) && strchr("!#$%;", p[0]) != nullptr)
        f->comment_char = p[0];
}

// False when the sink stopped the reading.
bool read_logical_line(FidoconfigLines* f, char* line, const LineSink* sink) {
    strip_comment(line, f->comment_char);
    while (space(*line))
        ++line;
    trim_end(line);
    if (*line == '\0' || read_condition(f, line) || !current_active(f))
        return true;
    char* text = expand(f, line);
    if (text == nullptr)
        return true;
    while (space(*text))
        ++text;
    trim_end(text);
    const char* rest;
    if ((rest = after_word(text, "set")) != nullptr)
        read_set(f, text + (rest - text));
    else if ((rest = after_word(text, "include")) != nullptr)
        return sink->include(sink->context, skip_blanks(rest));
    else if ((rest = after_word(text, "commentChar")) != nullptr)
        read_comment_char(f, rest);
    else
        return sink->line(sink->context, text);
    return true;
}

}  // namespace

void fidoconfig_lines_init(FidoconfigLines* f, const char* config_dir, size_t* text_left) {
    *f = FidoconfigLines();
    f->comment_char = '#';
    f->config_dir = config_dir;
    f->text_left = text_left;
    f->failure = LINES_DONE;
}

void fidoconfig_lines_free(FidoconfigLines* f) {
    free_variables(&f->variables);
    mem_free(f->conditions);
    buffer_free(&f->joined);
    buffer_free(&f->expanded);
    f->conditions = nullptr;
}

LinesResult read_fidoconfig_text(FidoconfigLines* f, char* text, const LineSink* sink) {
    if (!ensure_builtins(f))
        return LINES_NO_MEMORY;
    char* cursor = text;
    bool go_on = true;
    while (go_on && *cursor != '\0' && f->failure == LINES_DONE) {
        char* line = next_physical_line(&cursor);
        if (!cut_continuation(line)) {
            go_on = read_logical_line(f, line, sink);
            continue;
        }
        TextBuffer* joined = &f->joined;
        buffer_clear(joined);
        bool ok = buffer_append(joined, line, strlen(line));
        bool more = true;
        while (more && *cursor != '\0') {
            char* next = next_physical_line(&cursor);
            more = cut_continuation(next);
            ok = ok && buffer_append(joined, next, strlen(next));
        }
        if (!ok)
            return LINES_NO_MEMORY;
        go_on = read_logical_line(f, joined->data, sink);
    }
    if (f->failure != LINES_DONE)
        return f->failure;
    return go_on ? LINES_DONE : LINES_STOPPED;
}
