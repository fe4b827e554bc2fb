// Wildcard matching over zero-terminated byte strings.
//
// The pattern language:
//   *      any run of characters, also none; a run of stars acts as one
//   ?      any one character
//   \c     the character c taken literally
//   [...]  one character of a class: members, ranges a-z, "^" first negates;
//          a "]" or "-" as first member is ordinary, a "-" before the closing
//          "]" is ordinary, and there is no escape inside a class
//
// Besides MATCH and NO_MATCH the matcher answers MATCH_ABORT when the text
// ran out while pattern other than "*" was left. A star then stops trying
// later start positions (a shorter rest of the text cannot match either) and
// passes the abort up through every enclosing star, which keeps failed
// searches short. The recursion depth is the number of star runs.
#include "config/wildcard.h"

#include "platform/text.h"

namespace {

typedef const unsigned char* Bytes;

unsigned char fold_if(unsigned char c, bool fold) {
    return fold ? fold_ascii(c) : c;
}

// The class that starts at pattern[0] == '['. Sets *accepted for the text
// character c and returns the position after the closing "]", or null when
// the class is not closed before the end of the pattern.
Bytes match_class(Bytes pattern, unsigned char c, bool fold, bool* accepted) {
    Bytes p = pattern + 1;
    bool negated = false;
    if (*p == '^') {
        negated = true;
        ++p;
    }
    unsigned char wanted = fold_if(c, fold);
    bool member_found = false;
    unsigned char previous = 0;  // the last member, or the upper bound of the last range
    bool first = true;
    for (; *p != '\0'; ++p) {
        unsigned char m = *p;
        if (m == ']' && !first) {
            *accepted = member_found != negated;
            return p + 1;
        }
        if (m == '-' && !first) {
            if (p[1] == '\0')
                break;  // a trailing "-" of an unclosed class accepts nothing
            if (p[1] != ']') {
                unsigned char low = fold_if(previous, fold);
                unsigned char high = fold_if(p[1], fold);
                if (low <= wanted && wanted <= high)
                    member_found = true;
                previous = p[1];
                ++p;
                first = false;
                continue;
            }
        }
        if (fold_if(m, fold) == wanted)
            member_found = true;
        previous = m;
        first = false;
    }
    *accepted = member_found != negated;
    return nullptr;
}

int match_here(Bytes text, Bytes pattern, bool fold);

// The star at pattern[0]: the rest of the pattern is tried at every position
// of the text until it matches or aborts.
int match_star(Bytes text, Bytes pattern, bool fold) {
    while (*pattern == '*')
        ++pattern;
    if (*pattern == '\0')
        return MATCH;
    if (*text == '\0')
        return MATCH_ABORT;
    for (;;) {
        int result = match_here(text, pattern, fold);
        if (result != NO_MATCH)
            return result;
        ++text;
        if (*text == '\0')
            return MATCH_ABORT;
    }
}

int match_here(Bytes text, Bytes pattern, bool fold) {
    for (;;) {
        if (*pattern == '\0')
            return *text == '\0' ? MATCH : NO_MATCH;
        if (*text == '\0' && *pattern != '*')
            return MATCH_ABORT;
        switch (*pattern) {
            case '?':
                ++pattern;
                break;
            case '\\':
                // A backslash at the end of the pattern compares as the end
                // of the pattern, which no text character equals.
                if (pattern[1] == '\0')
                    return NO_MATCH;
                if (fold_if(pattern[1], fold) != fold_if(*text, fold))
                    return NO_MATCH;
                pattern += 2;
                break;
            case '[': {
                bool accepted = false;
                Bytes after = match_class(pattern, *text, fold, &accepted);
                // A class left open at the end of the pattern is malformed
                // and never matches, whether or not it accepts.
                if (after == nullptr || !accepted)
                    return NO_MATCH;
                pattern = after;
                break;
            }
            case '*':
                return match_star(text, pattern, fold);
            default:
                if (fold_if(*pattern, fold) != fold_if(*text, fold))
                    return NO_MATCH;
                ++pattern;
                break;
        }
        ++text;
    }
}

}  // namespace

int match_wildcard(const char* text, const char* pattern, char fold) {
    return match_here(reinterpret_cast<Bytes>(text), reinterpret_cast<Bytes>(pattern), fold != 0);
}
