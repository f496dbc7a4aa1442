/*
 * Checks the hint helpers by direct calls: distances from a table, the choice among short lists of
 * script words, and the phrases for tokens built by hand.
 */
#include "script/hint.h"

#include <gtest/gtest.h>

TEST(Hint, EditDistance) {
    const struct {
        const char* a;
        const char* b;
        int distance;
    } cases[] = {
        {"source", "source", 0}, {"Source", "source", 0}, {"soruce", "source", 1},     {"sourc", "source", 1},
        {"sorce", "source", 1},  {"zmb", "zimb", 1},      {"blcksze", "blocksize", 2}, {"", "at", 2},
        {"hello", "zimb", 5},    {"ab", "ba", 1},
    };
    // The two words are added to a failure's output, since the loop would otherwise not tell which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(editDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
}

TEST(Hint, NearestWordWithinTwoEdits) {
    const auto statement = {std::string_view("zimb"), std::string_view("source"),
                            std::string_view("blocksize")};
    EXPECT_EQ(nearestWord("soruce", statement), "source");
    // With case folded, only the last letter differs, which is one edit.
    EXPECT_EQ(nearestWord("ZIMM", statement), "zimb");
    EXPECT_EQ(nearestWord("blocksiz", statement), "blocksize");
    EXPECT_EQ(nearestWord("hello", statement), "");
    // A word all changed is near nothing, however short.
    const auto second = {std::string_view("from"), std::string_view("at"), std::string_view("of"),
                         std::string_view("to")};
    // "xy" is two edits from "at", "of" and "to", within the limit but equal to the word length,
    // so all are turned down.
    EXPECT_EQ(nearestWord("xy", second), "");
    EXPECT_EQ(nearestWord("fro", second), "from");
    // One insertion makes "at", below the longer length of 2; "of" and "to" need two edits and
    // fail that test.
    EXPECT_EQ(nearestWord("a", second), "at");
}

TEST(Hint, TokensNamedAsWritten) {
    // The value is 7.5 but the script wrote 7.50, and the hint must quote the writing.
    Token number{TokenKind::NUMBER, "", 7.5, "7.50"};
    EXPECT_EQ(namedIfBlank(number), ", not \"7.50\"");
    Token equals{TokenKind::EQUALS, "", 0, "="};
    EXPECT_EQ(namedIfBlank(equals), ", not \"=\"");
    Token end{TokenKind::END, "", 0, ""};
    EXPECT_EQ(namedIfBlank(end), ", but the script ends there");
    Token word{TokenKind::WORD, "rain", 0, "rain"};
    EXPECT_EQ(namedIfBlank(word), "");
    EXPECT_EQ(asWritten(word), "\"rain\"");
    EXPECT_EQ(expectedText(TokenKind::OF), "\"of\"");
    // The hint shows the keyword's spelling from the table, which differs from the name of the
    // kind.
    EXPECT_EQ(expectedText(TokenKind::SECONDS), "\"secs\"");
    EXPECT_EQ(expectedText(TokenKind::NUMBER), "a number");
}
