// Wildcard matching: "*", "?", "\" escapes and [...] classes with ranges and
// "^" negation, optional ASCII case folding.
#ifndef QUENTOR_CONFIG_WILDCARD_H
#define QUENTOR_CONFIG_WILDCARD_H

constexpr int MATCH = 1;
constexpr int NO_MATCH = 0;
constexpr int MATCH_ABORT = -1;

// Matches the whole `text` against the whole `pattern`. With `fold` non-zero
// ASCII capitals are folded on both sides. Never reads past either
// terminating zero.
int match_wildcard(const char* text, const char* pattern, char fold);

#endif
