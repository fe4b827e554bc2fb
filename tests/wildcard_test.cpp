// Tests of the wildcard matcher: the edge-case table, over-reads, and a
// brute-force comparison with a plain backtracking matcher.
#include "config/wildcard.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Turns a matcher result into text for the failure messages of both tests. The default branch
// matters because the random test also reports a value outside the three constants.
const char* result_name(int r) {
    switch (r) {
        case MATCH:
            return "MATCH";
        case NO_MATCH:
            return "NO_MATCH";
        case MATCH_ABORT:
            return "MATCH_ABORT";
        default:
            return "not a result";
    }
}

// Puts a text at the end of a readable page that is followed by an
// inaccessible one, so that reading a byte past its terminating zero faults.
struct GuardedText {
    // Maps two adjacent pages and then takes away all access to the second, so the boundary
    // between them lies at base + page.
    GuardedText() {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p =
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base = static_cast<char*>(p);
        if (mprotect(base + page, page, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
    }
    ~GuardedText() { munmap(base, 2 * page); }
    // The destructor unmaps the pages, so a copy would unmap the same range a second time.
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // Places the string so that its terminating zero is the last readable byte. With a 4096-byte
    // page, "abc" needs 4 bytes and starts at offset 4092, with its zero at 4095. The returned
    // pointer stays useful only until the next put, which writes over the same end of the page.
    const char* put(const std::string& s) {
        // Without this check a longer string would start before base, outside the mapping.
        if (s.size() + 1 > page)
            throw std::runtime_error("text too long for the guard page");
        char* at = base + page - (s.size() + 1);
        memcpy(at, s.c_str(), s.size() + 1);
        return at;
    }
    size_t page;
    char* base;
};

// Runs the matcher with both arguments against a guard page. Text and pattern need separate pages,
// since both must end at a boundary during the same call. The objects are static so that the
// mapping is done once and not on each of the many random rounds. The text comes first here,
// whereas the table rows below put the pattern first.
int guarded_match(const std::string& text, const std::string& pattern, bool fold) {
    static GuardedText text_page;
    static GuardedText pattern_page;
    return match_wildcard(text_page.put(text), pattern_page.put(pattern), fold ? 1 : 0);
}

// The rows fix which kind of failure is returned as well as success. "a*c" against "abcd" expects
// an abort because the star has tried the text to its end, while "fido.*" against "FIDO.GENERAL"
// without folding is a plain mismatch on the first byte.
TEST(Wildcard, EdgeCaseTable) {
    const struct {
        const char* pattern;
        const char* text;
        bool fold;
        int expected;
    } cases[] = {
        {"", "", true, MATCH},
        {"", "a", true, NO_MATCH},
        {"a", "", true, MATCH_ABORT},
        {"*", "", true, MATCH},
        {"fido.*", "FIDO.GENERAL", true, MATCH},
        {"fido.*", "FIDO.GENERAL", false, NO_MATCH},
        {"fido.*", "fido", true, MATCH_ABORT},
        {"*.*", "netmail", true, MATCH_ABORT},
        {"a*c", "abbc", true, MATCH},
        {"a*c", "abcd", true, MATCH_ABORT},
        {"*x", "abc", true, MATCH_ABORT},
        {"*a*b", "xaxx", true, MATCH_ABORT},
        {"*a*b", "xaxb", true, MATCH},
        {"**a", "ba", true, MATCH},
        {"a?c", "ac", true, MATCH_ABORT},
        {"?", "", true, MATCH_ABORT},
        {"\\*", "*", true, MATCH},
        {"\\*", "a", true, NO_MATCH},
        {"\\A", "a", true, MATCH},
        {"\\A", "a", false, NO_MATCH},
        {"a\\", "ab", true, NO_MATCH},
        {"[abc]", "b", true, MATCH},
        {"[abc]", "", true, MATCH_ABORT},
        {"[^abc]", "b", true, NO_MATCH},
        {"[!abc]", "!", true, MATCH},
        {"[a-c]x", "Bx", true, MATCH},
        {"[a-c]", "B", false, NO_MATCH},
        {"[A-z]", "_", true, NO_MATCH},
        {"[A-z]", "_", false, MATCH},
        {"[]]", "]", true, MATCH},
        {"[]a]", "a", true, MATCH},
        {"[]-a]", "_", true, MATCH},
        {"[-a]", "-", true, MATCH},
        {"[a-]", "-", true, MATCH},
        {"[^]]", "]", true, NO_MATCH},
        {"[^-]", "-", true, NO_MATCH},
        {"[z-a]", "m", true, NO_MATCH},
        {"[a-c-e]", "d", true, MATCH},
        {"[\\]", "\\", true, MATCH},
        {"[abc", "x", true, NO_MATCH},
        {"a[", "ab", true, NO_MATCH},
        {"[a-", "x", true, NO_MATCH},
        {"*[0-9]", "area7", true, MATCH},
        // Further behaviour at the edges.
        {"\xC0", "\xE0", true, NO_MATCH},
        {"\xC0", "\xE0", false, NO_MATCH},
        {"[\xC0-\xC1]", "\xE0", true, NO_MATCH},
        {"\xC0", "\xC0", true, MATCH},
        {"***", "", true, MATCH},
        {"***", "anything at all", true, MATCH},
        {"a\\", "a", true, MATCH_ABORT},
        {"[z-a]", "z", true, MATCH},
        {"[z-a]", "a", true, NO_MATCH},
        {"[^a-c]", "D", true, MATCH},
        {"[^a-c]", "B", true, NO_MATCH},
        {"[A-Z]", "q", true, MATCH},
        {"[a-z]", "Q", true, MATCH},
        {"[A-z]", "A", true, MATCH},
        {"[a-c-e]", "f", true, NO_MATCH},
        // The second range starts at the first one's upper bound, not at "-".
        {"[a-c-e]", "-", true, NO_MATCH},
        {"[b-c-e]", "a", true, NO_MATCH},
        {"[*?[]", "?", true, MATCH},
        {"[a^]", "^", true, MATCH},
        {"?\\?", "x?", true, MATCH},
        {"*.*", "fido.", true, MATCH},
        {"fido.*", "fido.", true, MATCH},
        // Without the abort this would try every way to place twelve stars.
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true,
         MATCH_ABORT},
    };
    // EXPECT_EQ does not end the test, so one run reports every row that fails.
    for (const auto& c : cases) {
        int got = guarded_match(c.text, c.pattern, c.fold);
        EXPECT_EQ(got, c.expected)
            << "pattern '" << c.pattern << "' text '" << c.text << "' fold " << c.fold << ": got "
            << result_name(got) << ", expected " << result_name(c.expected);
    }
}

// ---- Reference matcher ----------------------------------------------------
//
// A plain backtracking matcher, written from the pattern language alone: the
// pattern is first cut into elements, each with the set of bytes it accepts,
// and then matched by trying every split. It answers only yes or no.

unsigned char ref_fold(unsigned char c, bool fold) {
    // Folds ASCII letters only and ignores the locale, so bytes 0xC0 and 0xE0 stay different even
    // with fold set.
    return (fold && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// One pattern element. The table is indexed by the raw text byte, with folding already worked into
// it. A default element is no star and accepts no byte, so it can never be matched; ref_compile
// uses that for broken patterns.
struct RefElement {
    bool star = false;
    bool accepts[256] = {};
};

std::vector<RefElement> ref_compile(const std::string& pattern, bool fold) {
    std::vector<RefElement> elements;
    size_t i = 0;
    // Folds both sides, so with fold set the literal "A" accepts both "a" and "A".
    auto literal = [&](unsigned char l) {
        RefElement e;
        for (int c = 0; c < 256; ++c)
            e.accepts[c] = ref_fold(static_cast<unsigned char>(c), fold) == ref_fold(l, fold);
        elements.push_back(e);
    };
    while (i < pattern.size()) {
        unsigned char p = static_cast<unsigned char>(pattern[i]);
        if (p == '*') {
            RefElement e;
            e.star = true;
            elements.push_back(e);
            ++i;
        } else if (p == '?') {
            RefElement e;
            for (bool& a : e.accepts)
                a = true;
            elements.push_back(e);
            ++i;
        } else if (p == '\\') {
            if (i + 1 == pattern.size()) {
                elements.push_back(RefElement());  // accepts nothing
                return elements;
            }
            literal(static_cast<unsigned char>(pattern[i + 1]));
            i += 2;
        } else if (p == '[') {
            size_t j = i + 1;
            // Only "^" negates. A "!" is an ordinary member, which is why "[!abc]" matches "!".
            bool negated = j < pattern.size() && pattern[j] == '^';
            if (negated)
                ++j;
            std::vector<unsigned char> members;
            bool closed = false;
            for (; j < pattern.size(); ++j) {
                // A "]" closes the class only once there is a member, so in "[]a]" and "[^]]" the
                // first one is a member itself. A backslash has no special meaning here: "[\]" is
                // a complete class.
                if (pattern[j] == ']' && !members.empty()) {
                    closed = true;
                    break;
                }
                members.push_back(static_cast<unsigned char>(pattern[j]));
            }
            if (!closed) {
                // A class left open never matches.
                elements.push_back(RefElement());
                return elements;
            }
            RefElement e;
            for (int c = 0; c < 256; ++c) {
                unsigned char fc = ref_fold(static_cast<unsigned char>(c), fold);
                bool hit = false;
                for (size_t k = 0; k < members.size(); ++k) {
                    // A "-" forms a range only between two members; at either end it is literal.
                    // The lower bound was already tested alone in an earlier step or as the end of
                    // the previous range. In "[a-c-e]" the second "-" reuses "c" as its lower
                    // bound, giving a to c and c to e, so "d" matches and "-" does not.
                    if (members[k] == '-' && k > 0 && k + 1 < members.size()) {
                        unsigned char low = ref_fold(members[k - 1], fold);
                        // Folding the bounds moves the range. "[A-z]" spans 65 to 122 unfolded and
                        // includes "_" (95), but folded it spans 97 to 122 and leaves it out.
                        unsigned char high = ref_fold(members[k + 1], fold);
                        if (low <= fc && fc <= high)
                            hit = true;
                        // Skips the upper bound so that it is not tested alone. In "[z-a]" the
                        // range is empty, so "z" matches as a single member and "a" does not.
                        ++k;
                    } else if (ref_fold(members[k], fold) == fc) {
                        hit = true;
                    }
                }
                e.accepts[c] = hit != negated;
            }
            elements.push_back(e);
            i = j + 1;
        } else {
            literal(p);
            ++i;
        }
    }
    return elements;
}

// Matches the elements from ei against the text from ti, and succeeds only when both run out
// together. A star either takes nothing and moves to the next element, or takes one byte and
// stays. For "*b" against "ab" the empty star fails on "a", then the star takes "a" and "b"
// matches. The cost grows steeply with the number of stars, so inputs must stay short.
bool ref_match_from(const std::vector<RefElement>& e, size_t ei, const std::string& t, size_t ti) {
    if (ei == e.size())
        return ti == t.size();
    if (e[ei].star) {
        return ref_match_from(e, ei + 1, t, ti) ||
               (ti < t.size() && ref_match_from(e, ei, t, ti + 1));
    }
    // The length test must come first to keep the index in range, and the cast keeps bytes such as
    // 0xC0 from becoming negative indexes where char is signed.
    return ti < t.size() && e[ei].accepts[static_cast<unsigned char>(t[ti])] &&
           ref_match_from(e, ei + 1, t, ti + 1);
}

bool ref_match(const std::string& text, const std::string& pattern, bool fold) {
    return ref_match_from(ref_compile(pattern, fold), 0, text, 0);
}

TEST(Wildcard, AgreesWithReferenceOnRandomShortPatterns) {
    // Pattern bytes are weighted towards the special characters.
    const std::string pattern_bytes = "ab?*[]^-\\!A*[]-a\xC0\xE0";
    // Holds the special characters as plain text too, so that escapes and classes have something
    // to match, and both letter cases to exercise folding.
    const std::string text_bytes = "abAB-]^\\!_*?[\xC0\xE0";
    // The fixed seed and the plain modulo draws give the same cases on every run, so a failure can
    // be reproduced.
    std::mt19937 rng(20240611);
    auto random_string = [&](const std::string& alphabet, size_t max_length) {
        std::string s(rng() % (max_length + 1), ' ');
        for (char& c : s)
            c = alphabet[rng() % alphabet.size()];
        return s;
    };
    int mismatches = 0;
    // Stops after ten mismatches to keep the output of a broken matcher readable.
    for (int i = 0; i < 200000 && mismatches < 10; ++i) {
        std::string pattern = random_string(pattern_bytes, 8);
        std::string text = random_string(text_bytes, 6);
        bool fold = (rng() & 1) != 0;
        int got = guarded_match(text, pattern, fold);
        bool expected = ref_match(text, pattern, fold);
        bool ok =
            (got == MATCH) == expected && (got == MATCH || got == NO_MATCH || got == MATCH_ABORT);
        // An abort promises that no shorter rest of the text matches either:
        // that is what lets a star stop trying later positions.
        for (size_t k = 1; ok && got == MATCH_ABORT && k <= text.size(); ++k) {
            // The full text was compared above, so k starts at 1 and runs to the empty rest. An
            // abort for "a" against "ba" would be caught here, because the rest "a" matches.
            if (ref_match(text.substr(k), pattern, fold))
                ok = false;
        }
        if (!ok) {
            ++mismatches;
            ADD_FAILURE() << "pattern '" << pattern << "' text '" << text << "' fold " << fold
                          << ": got " << result_name(got) << ", reference "
                          << (expected ? "matches" : "does not match");
        }
    }
}

}  // namespace
