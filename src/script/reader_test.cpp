#include "script/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "script/test_script.h"

namespace {

std::string currentLine(const ReaderState& reader) {
    return reinterpret_cast<const char*>(reader.lineText.data());
}

// The characters nextChar hands out, with the line number after each, until
// the script ends.
std::string walk(TestScript& test) {
    std::string seen;
    // Steps are capped so that a reader that never reaches the end fails the test and does not
    // hang it.
    for (int guard = 0; guard < 100; ++guard) {
        nextChar(test.script);
        if (test.script.reader.atEnd) return seen + "END@" + std::to_string(test.script.reader.lineNumber);
        const unsigned char c = test.script.reader.currentChar;
        EXPECT_EQ(c, test.script.reader.lineText[test.script.reader.column]);
        seen += c == 0 ? std::string("0") : c == '\n' ? std::string("n") : std::string(1, static_cast<char>(c));
        seen += std::to_string(test.script.reader.lineNumber) + " ";
    }
    ADD_FAILURE() << "no end";
    return seen;
}

TEST(Reader, StartsWithAnEmptyLineAndReadsLineOneOnTheFirstStep) {
    TestScript test("ab\n");
    // TestScript has already reset the reader, so stale values go in first; otherwise the checks
    // of these two fields would pass without a working reset.
    test.script.reader.lineNumber = 7;
    test.script.reader.atEnd = true;
    resetReader(test.script.reader);
    EXPECT_EQ(test.script.reader.lineNumber, 0);
    EXPECT_EQ(test.script.reader.column, 0);
    EXPECT_EQ(test.script.reader.currentChar, 0);
    EXPECT_FALSE(test.script.reader.atEnd);
    EXPECT_EQ(test.script.reader.lineText[0], 0);
}

TEST(Reader, HandsOutEachCharacterThenTheLineEndThenTheNextLine) {
    struct Case {
        std::string text;
        std::string walk;
    };
    const Case cases[] = {
        {"", "END@1"},
        {"ab\nc\n", "a1 b1 n1 01 c2 n2 02 END@3"},
        {"\n\n", "n1 01 n2 02 END@3"},
        // A last line without a line feed gets one.
        {"ab\ncd", "a1 b1 n1 01 c2 d2 n2 02 END@3"},
        // A zero byte ends its line: what follows it up to the line feed is
        // never handed out.
        {std::string("ab\0cd\nef", 8), "a1 b1 01 e2 f2 n2 02 END@3"},
        {"\r\n", "\r1 n1 01 END@2"},
    };
    for (const Case& c : cases) {
        TestScript test(c.text);
        EXPECT_EQ(walk(test), c.walk) << c.text;
    }
}

TEST(Reader, ReadsLongLinesInPiecesThatCountAsLines) {
    struct Case {
        std::string text;
        std::vector<std::size_t> pieces;  // length of each read, line feed included
    };
    // The limit of 159 includes the line feed: 400 characters and their line feed are 401, read as
    // 159 + 159 + 83. A last piece short of the limit gets a line feed added, so 160 characters
    // give 159 and then 1 + 1 = 2.
    const Case cases[] = {
        {std::string(158, 'x') + "\n", {159}},
        {std::string(159, 'x') + "\n", {159, 1}},
        {std::string(400, 'x') + "\n", {159, 159, 83}},
        {std::string(158, 'x'), {159}},  // line feed added
        {std::string(159, 'x'), {159}},  // a full piece gets none
        {std::string(160, 'x'), {159, 2}},
    };
    for (const Case& c : cases) {
        TestScript test(c.text);
        std::vector<std::size_t> pieces;
        for (;;) {
            readLine(test.script);
            // The read that finds nothing leaves the previous piece in lineText, so pushing before
            // this check would record that piece twice.
            if (test.script.reader.atEnd) break;
            pieces.push_back(currentLine(test.script.reader).size());
            EXPECT_EQ(test.script.reader.lineNumber, static_cast<std::int64_t>(pieces.size()));
        }
        EXPECT_EQ(pieces, c.pieces) << c.text.size();
        EXPECT_EQ(test.script.reader.lineNumber, static_cast<std::int64_t>(c.pieces.size() + 1));
    }
}

TEST(Reader, AReadThatFindsNothingKeepsTheLastLineAndCountsALine) {
    TestScript test("last\n");
    readLine(test.script);
    // Moves to column 2, so the checks below show that the empty read sets the column back to 0.
    nextChar(test.script);
    nextChar(test.script);
    readLine(test.script);
    EXPECT_TRUE(test.script.reader.atEnd);
    EXPECT_EQ(currentLine(test.script.reader), "last\n");
    EXPECT_EQ(test.script.reader.column, 0);
    EXPECT_EQ(test.script.reader.currentChar, 'l');
    EXPECT_EQ(test.script.reader.lineNumber, 2);
}

TEST(Reader, ReportShowsLineNumberLineAndCaretUnderTheCurrentCharacter) {
    TestScript test("a\tbc\n");
    readLine(test.script);
    for (int i = 0; i < 3; ++i) nextChar(test.script);
    const std::string report = reportOf(test, [&] { reportError(test.script); });
    // One space per character, tab included.
    EXPECT_EQ(report, "\nError on line 1:\na\tbc\n   ^\n");
}

TEST(Reader, ReportOfAPieceWithoutLineFeedPutsTheCaretOnTheSameConsoleLine) {
    const std::string piece(159, 'x');
    TestScript test(piece + "yz\n");
    readLine(test.script);
    nextChar(test.script);
    const std::string report = reportOf(test, [&] { reportError(test.script); });
    EXPECT_EQ(report, "\nError on line 1:\n" + piece + " ^\n");
}

TEST(Reader, ReportPrintsTheLineUpToItsZeroByte) {
    TestScript test(std::string("ab\0cd\n", 6));
    readLine(test.script);
    const std::string report = reportOf(test, [&] { reportError(test.script); });
    EXPECT_EQ(report, "\nError on line 1:\nab^\n");
}

TEST(Reader, LineNumbersGoBeyondSixteenBits) {
    // 70001 is above 65535, so a 16-bit line counter would wrap and print another number.
    TestScript test(std::string(70000, '\n') + "x\n");
    for (int i = 0; i < 70001; ++i) readLine(test.script);
    EXPECT_FALSE(test.script.reader.atEnd);
    const std::string report = reportOf(test, [&] { reportError(test.script); });
    EXPECT_EQ(report, "\nError on line 70001:\nx\n^\n");
}

TEST(Reader, ScriptErrorPrintsTheMessageBeforeTheReport) {
    TestScript test("zimb\n");
    readLine(test.script);
    const std::string report = reportOf(test, [&] { scriptError(test.script, "\nUnknown %s %d\n", "thing", 42); });
    EXPECT_EQ(report, "\nUnknown thing 42\n\nError on line 1:\nzimb\n^\n");
}

TEST(Reader, AFailingReadIsAScriptError) {
    // Reading a directory fails without reaching an end of file.
    TestScript test("");
    FilePtr directory(std::fopen("/", "rb"));
    ASSERT_TRUE(directory);
    test.script.file = directory.get();
    const std::string report = reportOf(test, [&] { nextChar(test.script); });
    EXPECT_EQ(report, "\nCannot read the script file: Is a directory\n\nError on line 1:\n^\n");
}

}  // namespace
