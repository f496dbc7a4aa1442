/*
 * Puts each row of a table through both text functions, then checks the width of prefixes,
 * including one longer than the text.
 */
#include "platform/shown_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(ShownText, ControlCharactersAreEscaped) {
    struct Case {
        std::string text;
        std::string name;   // shownName
        std::string lines;  // shownLines
    };
    // Rows four to six place a carriage return before a line feed, at the end and inside a line;
    // shownLines escapes only the last. "\x9b" and "2J" are separate literals because a hex escape
    // would take in the 2 as a further digit.
    const Case cases[] = {
        {"rain.voc", "rain.voc", "rain.voc"},
        {"a\tb", "a\tb", "a\tb"},
        {"\x1b]0;t\x07", "\\x1b]0;t\\x07", "\\x1b]0;t\\x07"},
        {"line\r\n", "line\\x0d\\x0a", "line\r\n"},
        {"piece\r", "piece\\x0d", "piece\r"},
        {"a\rb\n", "a\\x0db\\x0a", "a\\x0db\n"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
        // UTF-8 text stays; the C1 controls in UTF-8 do not.
        {"caf\xc3\xa9 \xc4\x80", "caf\xc3\xa9 \xc4\x80", "caf\xc3\xa9 \xc4\x80"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
        {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"back\\slash", "back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shownName(c.text), c.name);
        EXPECT_EQ(shownLines(c.text), c.lines);
    }
}

TEST(ShownText, WidthCountsTheEscapes) {
    EXPECT_EQ(shownWidth("abc", 2), 2);
    // The prefix is a, ESC and [, of which only ESC widens, to four columns.
    EXPECT_EQ(shownWidth("a\x1b[2Jb", 3), 1 + 4 + 1);
    EXPECT_EQ(shownWidth("a\tb", 3), 3);
    EXPECT_EQ(shownWidth("\xc2\x9bx", 3), 8 + 1);
    EXPECT_EQ(shownWidth("ab", 10), 2);
}
