#pragma once
// The pieces of the hints that follow an error report: a token named as the
// script writes it, and the nearest of a few words to a misspelt one.

#include <initializer_list>
#include <string>
#include <string_view>

#include "script/token.h"

// The parts put together (by appending, which keeps GCC 12 from a false
// -Wrestrict warning on a chain of operator+ that begins with a literal).
std::string joined(std::initializer_list<std::string_view> parts);

// `"word"`.
std::string quoted(std::string_view word);

// The number of single-character insertions, deletions, substitutions and
// swaps of two neighbours that turn `a` into `b`, the case of A to Z
// ignored.
int editDistance(std::string_view a, std::string_view b);

// The first of `candidates` nearest to `word` when it lies within two edits
// of it (and the word is not all changed: "xy" is near no two-letter word);
// else empty.
std::string_view nearestWord(std::string_view word, std::initializer_list<std::string_view> candidates);

// `"..."` with the token as written in the script; the end of the script
// has no writing and gives "the end of the script".
std::string asWritten(const Token& token);

// For a token that the messages show with an empty text (a number, a sign,
// the end of the script): `, not "5"` or ", but the script ends there".
// Empty for a word or a keyword, which the message itself names.
std::string namedIfBlank(const Token& token);

// The word for a kind as a hint names what is expected: `"="`, `"of"`, "a
// number".
std::string expectedText(TokenKind kind);
