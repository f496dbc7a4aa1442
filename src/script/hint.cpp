/*
 * Supplies the wording of hints as strings built from the arguments alone, with no state kept
 * between calls. nearestWord ranks its candidates by editDistance, while asWritten, namedIfBlank
 * and expectedText turn tokens and kinds into phrases that fit into a message.
 */
#include "script/hint.h"

#include <algorithm>
#include <vector>

namespace {

// Folds A to Z only, whatever the locale; other bytes compare as they are.
char foldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

std::string quoted(std::string_view word) {
    return joined({"\"", word, "\""});
}

int editDistance(std::string_view a, std::string_view b) {
    const std::size_t rows = a.size() + 1;
    const std::size_t columns = b.size() + 1;
    std::vector<int> d(rows * columns);
    // Cell (i, j) holds the distance from the first i characters of `a` to the first j of `b`. Row
    // 0 and column 0 are pure insertions and deletions, and must be filled before the loops that
    // build on them.
    const auto at = [&](std::size_t i, std::size_t j) -> int& { return d[i * columns + j]; };
    for (std::size_t i = 0; i < rows; ++i) at(i, 0) = static_cast<int>(i);
    for (std::size_t j = 0; j < columns; ++j) at(0, j) = static_cast<int>(j);
    for (std::size_t i = 1; i < rows; ++i) {
        for (std::size_t j = 1; j < columns; ++j) {
            const bool same = foldCase(a[i - 1]) == foldCase(b[j - 1]);
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
            // A swap costs one edit on top of the prefixes before both characters: "soruce" to
            // "source" is 1, where substitutions alone would make it 2.
            if (i > 1 && j > 1 && foldCase(a[i - 1]) == foldCase(b[j - 2]) &&
                foldCase(a[i - 2]) == foldCase(b[j - 1])) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(rows - 1, columns - 1);
}

std::string_view nearestWord(std::string_view word, std::initializer_list<std::string_view> candidates) {
    std::string_view nearest;
    // One above the largest distance accepted. The strict comparison below also keeps the earlier
    // of two equally near candidates.
    int best = 3;
    for (std::string_view candidate : candidates) {
        const int distance = editDistance(word, candidate);
        // As many edits as the word has letters would make any word near.
        if (distance < best && distance < static_cast<int>(std::max(word.size(), candidate.size()))) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

std::string asWritten(const Token& token) {
    if (token.kind == TokenKind::END) return "the end of the script";
    return quoted(token.written);
}

// Decides by the empty text, not by the kind, so a token that carries text gives nothing to add.
std::string namedIfBlank(const Token& token) {
    if (!token.text.empty()) return std::string();
    if (token.kind == TokenKind::END) return ", but the script ends there";
    return joined({", not ", asWritten(token)});
}

std::string expectedText(TokenKind kind) {
    switch (kind) {
        case TokenKind::NUMBER:
            return "a number";
        case TokenKind::WORD:
            return "a word";
        case TokenKind::EQUALS:
            return "\"=\"";
        case TokenKind::LBRACE:
            return "\"{\"";
        case TokenKind::RBRACE:
            return "\"}\"";
        case TokenKind::SEMICOLON:
            return "\";\"";
        case TokenKind::END:
            return "the end of the script";
        case TokenKind::UNDEFINED:
            return "a word";
        default:
            break;
    }
    // Kinds without a case above take their spelling from the keyword table; one that is not there
    // either becomes "a word".
    for (const Keyword& keyword : kKeywords) {
        if (keyword.kind == kind) return quoted(keyword.word);
    }
    return "a word";
}
