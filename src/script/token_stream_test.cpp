/*
 * Checks which tokens advance and expect deliver, and what is printed when a script has the wrong
 * token or leaves a comment open. Texts run through a TestScript, and describe turns tokens into
 * strings so that a whole script's tokens compare as one line. Failures go through reportOf, whose
 * result holds message, report and hint, and so also fixes where the reader stood when the error
 * came.
 */
#include "script/token_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "script/test_script.h"

namespace {

// Numbers and punctuation have an empty text, so punctuation shows as the kind alone and a number
// gets its value instead: "200hz" gives "NUMBER=200 HZ:hz".
std::string describe(const Token& token) {
    std::string seen = tokenKindName(token.kind);
    if (!token.text.empty()) seen += ":" + token.text;
    if (token.kind == TokenKind::NUMBER) {
        char number[64];
        std::snprintf(number, sizeof number, "=%g", token.value);
        seen += number;
    }
    return seen;
}

// The tokens advance gives up to END, then two more calls.
std::string advanceAll(std::string_view text) {
    TestScript test(text);
    Token token;
    std::string seen;
    for (int guard = 0; guard < 1000; ++guard) {
        advance(token, test.script);
        if (!seen.empty()) seen += ' ';
        seen += describe(token);
        if (token.kind == TokenKind::END) {
            // END must repeat: once the reader is at its end, nextToken gives END without reading
            // on.
            for (int again = 0; again < 2; ++again) {
                advance(token, test.script);
                seen += ' ';
                seen += describe(token);
            }
            return seen;
        }
    }
    ADD_FAILURE() << "no END";
    return seen;
}

TEST(TokenStream, DropsCommentsRemarksAndCharactersThatBeginNoToken) {
    struct Case {
        std::string text;
        std::string tokens;
    };
    // A comment ends at the first "}" however many "{" it holds, so "{ a { b } c }" leaves "c" and
    // a "}". Whichever opens first wins: a ";" inside braces starts no remark, and a "{" inside a
    // remark opens no comment. In the long cases "x ;" and 156 characters fill a piece of 159, so
    // the "y", or the line feed alone, falls into the second piece and must still be dropped.
    const Case cases[] = {
        {"", "END END END"},
        {"{ a { b } c }\n", "WORD:c RBRACE END END END"},
        {"{ one ; two } x\n", "WORD:x END END END"},
        {"mono ; { note\nstereo\n", "MONO:mono STEREO:stereo END END END"},
        {"for ; note\n10 seconds\n", "FOR:for NUMBER=10 SECONDS:seconds END END END"},
        {"{a}{b} ; c\n{d} ;e\n;\n x ; y\n", "WORD:x END END END"},
        {"{ only }\n; remark\n\n  \t \r\n{ more\n;still a comment\n}\n", "END END END"},
        {"!\t\"\\ \x01\xfe x\n", "WORD:x END END END"},
        {"a } b\n", "WORD:a RBRACE WORD:b END END END"},
        {"zimb;at\nfor{}in", "ZIMB:zimb FOR:for IN:in END END END"},
        {"x;", "WORD:x END END END"},
        {"source=tone of 200hz\n", "SOURCE:source EQUALS TONE:tone OF:of NUMBER=200 HZ:hz END END END"},
        // A ";" drops the rest of its line, however many pieces an
        // overlong line is read in.
        {"x ;" + std::string(156, ' ') + "y\n", "WORD:x END END END"},
        {"x ;" + std::string(400, 'r') + " zimb\nmono\n", "WORD:x MONO:mono END END END"},
        {"x ;" + std::string(156, 'r') + "\nmono\n", "WORD:x MONO:mono END END END"},
        {"x ;" + std::string(200, 'r'), "WORD:x END END END"},
    };
    for (const Case& c : cases) EXPECT_EQ(advanceAll(c.text), c.tokens) << c.text;
}

TEST(TokenStream, ExpectGivesTheWantedToken) {
    TestScript test("blocksize = 512\n");
    Token token;
    advance(token, test.script);
    // expect advances before it compares, so the token already read is not checked again; a
    // failure would name it in the hint.
    expect(token, test.script, TokenKind::EQUALS);
    expect(token, test.script, TokenKind::NUMBER);
    EXPECT_EQ(token.value, 512.0);
    EXPECT_TRUE(test.out.str().empty());
}

// The report after `advances` calls of advance and then expect(EQUALS).
std::string unexpectedReport(std::string_view text, int advances) {
    TestScript test(text);
    Token token;
    // The last token read here becomes the "after ..." of the hint. With 0 advances the token is
    // still blank, and the hint leaves that part out.
    for (int i = 0; i < advances; ++i) advance(token, test.script);
    return reportOf(test, [&] { expect(token, test.script, TokenKind::EQUALS); });
}

TEST(TokenStream, UnexpectedReports) {
    struct Case {
        std::string text;
        int advances;
        std::string report;
        std::string hint;  // the line after the report, without "Hint: "
    };
    const std::string longName = "a_name_much_longer_than_nineteen_characters.voc";
    // The caret stands under the character after the offending token: "source fred" is 11
    // characters, so 11 spaces precede it. A number or "}" has an empty text, which leaves
    // "Unexpected" blank, so the hint adds "not ...". In the last case 318 spaces fill two pieces
    // of 159, and "bad" opens piece 3.
    const Case cases[] = {
        {"source fred\n", 1, "\nUnexpected fred\n\nError on line 1:\nsource fred\n           ^\n",
         "expected \"=\" after \"source\""},
        {"source HERTZ\n", 1, "\nUnexpected HERTZ\n\nError on line 1:\nsource HERTZ\n            ^\n",
         "expected \"=\" after \"source\""},
        {"source 42 x\n", 1, "\nUnexpected \n\nError on line 1:\nsource 42 x\n         ^\n",
         "expected \"=\" after \"source\", not \"42\""},
        {"source }\n", 1, "\nUnexpected \n\nError on line 1:\nsource }\n        ^\n",
         "expected \"=\" after \"source\", not \"}\""},
        {"file " + longName + "\n", 1,
         "\nUnexpected " + longName + "\n\nError on line 1:\nfile " + longName + "\n" +
             std::string(5 + longName.size(), ' ') + "^\n",
         "expected \"=\" after \"file\""},
        // At the end the report names the line after the last one and shows
        // the last line again, caret under its first character.
        {"x\nblocksize\n", 2, "\nUnexpected \n\nError on line 3:\nblocksize\n^\n",
         "expected \"=\" after \"blocksize\", but the script ends there"},
        {"x\nblocksize", 2, "\nUnexpected \n\nError on line 3:\nblocksize\n^\n",
         "expected \"=\" after \"blocksize\", but the script ends there"},
        {"x\nblocksize ; remark", 2, "\nUnexpected \n\nError on line 3:\nblocksize ; remark\n^\n",
         "expected \"=\" after \"blocksize\", but the script ends there"},
        {"", 0, "\nUnexpected \n\nError on line 1:\n^\n", "expected \"=\", but the script ends there"},
        // The third piece of a 400-character line counts as line 3.
        {std::string(318, ' ') + "bad" + std::string(79, ' ') + "\n", 0,
         "\nUnexpected bad\n\nError on line 3:\nbad" + std::string(79, ' ') + "\n   ^\n", "expected \"=\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unexpectedReport(c.text, c.advances), c.report + "Hint: " + c.hint + "\n") << c.text;
    }
}

TEST(TokenStream, CaretStandsRightAfterTheLastTokenRead) {
    // Without a line feed in the script the reader adds one, so both texts must give the same
    // report, with the caret at column 9 + 1 + 3 = 13.
    for (const char* text : {"blocksize 100\n", "blocksize 100"}) {
        TestScript test(text);
        Token token;
        advance(token, test.script);
        advance(token, test.script);
        ASSERT_EQ(token.kind, TokenKind::NUMBER);
        const std::string report = reportOf(test, [&] { reportError(test.script); });
        EXPECT_EQ(report, "\nError on line 1:\nblocksize 100\n" + std::string(13, ' ') + "^\n") << text;
    }
}

TEST(TokenStream, ACommentOpenAtTheEndIsAnError) {
    struct Case {
        std::string text;
        int tokensBefore;
        std::string report;
    };
    // The message names the line of the opening "{"; the report gives the line count at the end,
    // which is one higher than the last line because the read that finds nothing counts. In the
    // second case neither ";" nor the second "{" changes the opening line, which stays 1.
    const Case cases[] = {
        {"x\n{ open\n\n", 1, "\nComment not closed: the comment that begins on line 2 has no }\n"
                             "\nError on line 4:\n\n^\n"},
        {"x {\n;\n{\n", 1, "\nComment not closed: the comment that begins on line 1 has no }\n"
                           "\nError on line 4:\n{\n^\n"},
        {"x {a} b { c", 2, "\nComment not closed: the comment that begins on line 1 has no }\n"
                           "\nError on line 2:\nx {a} b { c\n^\n"},
    };
    for (const Case& c : cases) {
        TestScript test(c.text);
        Token token;
        for (int i = 0; i < c.tokensBefore; ++i) {
            advance(token, test.script);
            ASSERT_EQ(token.kind, TokenKind::WORD) << c.text;
        }
        EXPECT_EQ(reportOf(test, [&] { advance(token, test.script); }), c.report) << c.text;
    }
}

TEST(TokenStream, CommentLineNumbersGoBeyondSixteenBits) {
    TestScript test(std::string(70000, '\n') + "{\n");
    Token token;
    // A single advance call passes all 70000 empty lines, since line feeds and the zero bytes
    // after them scan as UNDEFINED and are dropped.
    const std::string report = reportOf(test, [&] { advance(token, test.script); });
    EXPECT_EQ(report, "\nComment not closed: the comment that begins on line 70001 has no }\n"
                      "\nError on line 70002:\n{\n^\n");
}

}  // namespace
