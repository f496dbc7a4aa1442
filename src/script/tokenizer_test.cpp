#include "script/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "script/test_script.h"

namespace {

// Every token of a script up to END, as "KIND", "KIND:text", "KIND=value",
// "KIND:text=value" (a time unit); "?" for UNDEFINED.
std::string tokensOf(std::string_view text) {
    TestScript test(text);
    Token token;
    std::string seen;
    // The cap makes a tokenizer that never reaches END fail the test instead of hanging it.
    for (int guard = 0; guard < 1000; ++guard) {
        nextToken(token, test.script);
        if (!seen.empty()) seen += ' ';
        if (token.kind == TokenKind::UNDEFINED) {
            seen += '?';
            // One Token is reused for the whole script, so these checks catch text or a value left
            // over from the token before.
            EXPECT_TRUE(token.text.empty());
            EXPECT_EQ(token.value, 0.0);
            continue;
        }
        seen += tokenKindName(token.kind);
        if (!token.text.empty()) seen += ":" + token.text;
        // A zero value is shown for a NUMBER only: "-" gives NUMBER=0, while a WORD gets no "=0".
        if (token.value != 0.0 || token.kind == TokenKind::NUMBER) {
            char number[64];
            // %g keeps six significant digits, so tests that need the exact value compare
            // token.value itself.
            std::snprintf(number, sizeof number, "=%g", token.value);
            seen += number;
        }
        if (token.kind == TokenKind::END) return seen;
    }
    ADD_FAILURE() << "no END";
    return seen;
}

TEST(Tokenizer, Tokens) {
    // The script is a std::string because one case holds a zero byte, which would cut a C string
    // short.
    struct Case {
        std::string text;
        std::string tokens;
    };
    // Each line ends with two UNDEFINED tokens: its line feed and the zero
    // byte that follows it.
    const Case cases[] = {
        {"", "? END"},
        {"10hz\n", "? NUMBER=10 HZ:hz ? ? END"},
        {"hz10\n", "? WORD:hz10 ? ? END"},
        {"1e3\n", "? NUMBER=1 WORD:e3 ? ? END"},
        {"- .\n", "? NUMBER=0 NUMBER=0 ? ? END"},
        {"1.2.3 10-20 +5 .5 -.5\n", "? NUMBER=1.2 NUMBER=10 NUMBER=5 NUMBER=0.5 NUMBER=-0.5 ? ? END"},
        {"HERTZ Seconds MIN cps\n", "? HZ:HERTZ SECONDS:Seconds=1 SECONDS:MIN=60 HZ:cps ? ? END"},
        {"hours hour HRS hr\n", "? SECONDS:hours=3600 SECONDS:hour=3600 SECONDS:HRS=3600 SECONDS:hr=3600 ? ? END"},
        {"hz,\n", "? WORD:hz, ? ? END"},
        {"mono;\n", "? MONO:mono SEMICOLON ? ? END"},
        {"x=y\n", "? WORD:x EQUALS WORD:y ? ? END"},
        {"{a}\n", "? LBRACE WORD:a RBRACE ? ? END"},
        {"a!b\n", "? WORD:a ? WORD:b ? ? END"},
        {"c:\\sounds\\rain.voc\n", "? WORD:c:\\sounds\\rain.voc ? ? END"},
        {"\"rain.voc\"\n", "? ? WORD:rain.voc\" ? ? END"},
        {"\\rain 9lives .voc\n", "? ? WORD:rain NUMBER=9 WORD:lives NUMBER=0 WORD:voc ? ? END"},
        {"\t\r\n", "? ? ? ? ? END"},
        {"   \n", "? ? ? END"},
        // A zero byte ends the line; "b" is never seen.
        {std::string("a\0b\n", 4), "? WORD:a ? END"},
        // A word never runs on into the next line.
        {"ab\ncd\n", "? WORD:ab ? ? WORD:cd ? ? END"},
        // A last line without a line feed is read like any other.
        {"zimb at", "? ZIMB:zimb AT:at ? ? END"},
        // Codes from 128 continue a word but begin none.
        {"caf\xe9\xff \xe9t\xe9\n", "? WORD:caf\xe9\xff ? WORD:t\xe9 ? ? END"},
        {"blocksize Blocks bLoCk separation seperation cyc\n",
         "? BLOCKSIZE:blocksize BLOCKSIZE:Blocks BLOCKSIZE:bLoCk SEP:separation SEP:seperation CYCLES:cyc ? ? END"},
        {"hzz h sourcefile\n", "? WORD:hzz WORD:h WORD:sourcefile ? ? END"},
        {"a_very_long_file_name_of_thirty.voc\n", "? WORD:a_very_long_file_name_of_thirty.voc ? ? END"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, LongWordsAndNumbersAreKeptWhole) {
    const std::string word = "w" + std::string(150, 'x');
    EXPECT_EQ(tokensOf(word + "\n"), "? WORD:" + word + " ? ? END");

    // The number is 153 characters long. Its .5 is far below the spacing of doubles near 1e150, so
    // it leaves the value unchanged.
    TestScript test("1" + std::string(150, '0') + ".5\n");
    Token token;
    nextToken(token, test.script);
    nextToken(token, test.script);
    EXPECT_EQ(token.kind, TokenKind::NUMBER);
    EXPECT_EQ(token.value, 1e150);
}

TEST(Tokenizer, AWordAcrossThePieceLimitIsSplit) {
    // The 157 spaces and "ab" make 159 characters, where the piece ends; the zero byte closing it
    // gives the "?" between the two halves of the word.
    const std::string text = std::string(157, ' ') + "abcd\n";
    EXPECT_EQ(tokensOf(text), "? WORD:ab ? WORD:cd ? ? END");
}

TEST(Tokenizer, AfterTheEndEveryTokenIsEnd) {
    TestScript test("x\n");
    Token token;
    // Five calls use up the script exactly: the zero byte, x, the line feed, the zero byte after
    // it, then END.
    for (int i = 0; i < 5; ++i) nextToken(token, test.script);
    ASSERT_EQ(token.kind, TokenKind::END);
    // Spoils the token so that the next END has to clear both fields itself.
    token.text = "stale";
    token.value = 3;
    nextToken(token, test.script);
    EXPECT_EQ(token.kind, TokenKind::END);
    EXPECT_TRUE(token.text.empty());
    EXPECT_EQ(token.value, 0.0);
}

TEST(Tokenizer, TheCurrentCharacterIsTheOneAfterTheToken) {
    TestScript test("blocksize=100;\n");
    Token token;
    nextToken(token, test.script);  // the zero byte before line 1
    nextToken(token, test.script);
    EXPECT_EQ(test.script.reader.currentChar, '=');
    nextToken(token, test.script);
    nextToken(token, test.script);
    EXPECT_EQ(token.value, 100.0);
    EXPECT_EQ(test.script.reader.currentChar, ';');
    // Nine letters, "=" and three digits come before the ";", so 13 is its index counted from 0.
    EXPECT_EQ(test.script.reader.column, 13);
}

TEST(NumberValue, LongestLeadingDecimalNumber) {
    struct Case {
        const char* text;
        double value;
    };
    // At most one sign counts, so "--5" and "+-5" have no leading number and give 0. The 23-digit
    // case is larger than a 64-bit integer can hold.
    const Case cases[] = {
        {"", 0},          {"-", 0},         {"+", 0},       {".", 0},        {"-.", 0},
        {"+.", 0},        {"5.", 5},        {"007", 7},     {"0.1", 0.1},    {"-12.25", -12.25},
        {"+.5", 0.5},     {"1.2.3", 1.2},   {"10-20", 10},  {"1e3", 1},      {"--5", 0},
        {"+-5", 0},       {"-+5", 0},       {"..5", 0},     {"3+", 3},       {"12345678901234567890123", 12345678901234567890123.0},
    };
    for (const Case& c : cases) EXPECT_EQ(scanNumberValue(c.text), c.value) << c.text;
    // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(scanNumberValue("-0")));
}

TEST(NumberValue, OutOfRangeLikeTheCLibrary) {
    // 1e400 is above the largest double (about 1.8e308) and becomes infinite; 1e-401 is below the
    // smallest denormal (about 4.9e-324) and becomes a zero that keeps its sign; 1e-321 is still
    // held as a denormal.
    const std::string huge = "1" + std::string(400, '0');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    const std::string denormal = "0." + std::string(320, '0') + "1";
    EXPECT_EQ(scanNumberValue(huge), HUGE_VAL);
    EXPECT_EQ(scanNumberValue("-" + huge + ".5"), -HUGE_VAL);
    EXPECT_EQ(scanNumberValue("0" + huge), HUGE_VAL);
    EXPECT_EQ(scanNumberValue(tiny), 0.0);
    EXPECT_TRUE(std::signbit(scanNumberValue("-" + tiny)));
    EXPECT_EQ(scanNumberValue(denormal), 1e-321);
}

}  // namespace

// A file name as the "file" clause reads it, starting at its first
// character: the name, then the token that follows it.
TEST(Tokenizer, FileNames) {
    // The name lacks the quotes and the written form keeps them, so the two differ only in the
    // quoted cases.
    struct Case {
        std::string text;
        std::string name;
        std::string written;
        std::string next;  // the kind of the token after the name
    };
    // "=", "}" and "!" stay inside a file name although nextToken ends a word at them, and a
    // leading digit does not turn the name into a NUMBER.
    const Case cases[] = {
        {"/data/rain.voc\n", "/data/rain.voc", "/data/rain.voc", "UNDEFINED"},
        {"./x.voc zimb\n", "./x.voc", "./x.voc", "ZIMB"},
        {"../x.voc;remark\n", "../x.voc", "../x.voc", "SEMICOLON"},
        {"~/x.voc{c}\n", "~/x.voc", "~/x.voc", "LBRACE"},
        {"2024rain.voc\ttab\n", "2024rain.voc", "2024rain.voc", "UNDEFINED"},
        {"\"my rain.voc\"zimb\n", "my rain.voc", "\"my rain.voc\"", "ZIMB"},
        {"\"\" mono\n", "", "\"\"", "MONO"},
        {"a=b}c!\n", "a=b}c!", "a=b}c!", "UNDEFINED"},
        {"c:\\sounds\\rain.voc\r\n", "c:\\sounds\\rain.voc", "c:\\sounds\\rain.voc", "UNDEFINED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TestScript test(c.text);
        nextChar(test.script);  // to the first character
        Token token;
        scanFileName(token, test.script);
        EXPECT_EQ(token.kind, TokenKind::WORD);
        EXPECT_EQ(token.text, c.name);
        EXPECT_EQ(token.written, c.written);
        nextToken(token, test.script);
        // Where UNDEFINED is expected, the very next token is judged; otherwise UNDEFINED tokens
        // are passed over first.
        while (token.kind == TokenKind::UNDEFINED && c.next != "UNDEFINED" && token.kind != TokenKind::END) {
            nextToken(token, test.script);
        }
        EXPECT_EQ(tokenKindName(token.kind), c.next);
    }
}

TEST(Tokenizer, AQuotedFileNameEndsOnItsLine) {
    TestScript test("\"rain\n.voc\"\n");
    nextChar(test.script);
    Token token;
    EXPECT_EQ(reportOf(test, [&] { scanFileName(token, test.script); }),
              "\nFile name not closed: no \" after the name\n\nError on line 1:\n\"rain\n     ^\n"
              "Hint: a name in double quotes begins and ends on one line\n");
}
