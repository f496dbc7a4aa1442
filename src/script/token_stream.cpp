#include "script/token_stream.h"

#include "script/hint.h"
#include "script/tokenizer.h"
#include "platform/shown_text.h"

namespace {

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The current token is the "{" of a comment: drops everything up to the
// next "}", ";" and "{" included. The "{" was on the current line: its scan
// never moves past the end of a line.
void dropComment(Token& token, ScriptStream& script) {
    const std::int64_t openedOn = script.reader.lineNumber;
    do {
        nextToken(token, script);
    } while (token.kind != TokenKind::RBRACE && token.kind != TokenKind::END);
    if (token.kind == TokenKind::END) {
        scriptError(script, "\nComment not closed: the comment that begins on line %lld has no }\n",
                    static_cast<long long>(openedOn));
    }
}

// A number followed by a comma and a digit, as in "7,5": two numbers for
// the script, which most likely meant a decimal point.
void noteDecimalComma(const Token& token, ScriptStream& script) {
    const ReaderState& reader = script.reader;
    if (script.warnings == nullptr || token.kind != TokenKind::NUMBER || reader.currentChar != ',') return;
    std::string after;
    for (int at = reader.column + 1;
         at < static_cast<int>(reader.lineText.size()) && isDigit(reader.lineText[at]); ++at) {
        after += static_cast<char>(reader.lineText[at]);
    }
    if (after.empty()) return;
    addWarning(script, reader.lineNumber,
               "\"" + token.written + "," + after + "\" reads as two numbers, " + token.written + " and " +
                   after + ": a decimal fraction is written with a point, \"" + token.written + "." + after +
                   "\"");
}

[[noreturn]] void unexpected(const Token& before, Token& token, ScriptStream& script, TokenKind wanted,
                             std::string_view what) {
    std::string hint = joined({"expected ", what.empty() ? expectedText(wanted) : std::string(what)});
    if (!before.written.empty()) hint += joined({" after ", asWritten(before)});
    hint += namedIfBlank(token);
    scriptErrorWithHint(script, hint, "\nUnexpected %s\n", shownName(token.text).c_str());
}

}  // namespace

void advance(Token& token, ScriptStream& script) {
    for (;;) {
        nextToken(token, script);
        for (;;) {
            if (token.kind == TokenKind::LBRACE) {
                dropComment(token, script);
                nextToken(token, script);
            }
            // A remark: the rest of the line after ";" is dropped.
            while (token.kind == TokenKind::SEMICOLON) {
                dropRestOfLine(script);
                nextToken(token, script);
            }
            if (token.kind != TokenKind::LBRACE) break;
        }
        if (token.kind != TokenKind::UNDEFINED) {
            noteDecimalComma(token, script);
            return;
        }
    }
}

void expect(Token& token, ScriptStream& script, TokenKind wanted, std::string_view what) {
    const Token before = token;
    advance(token, script);
    if (token.kind != wanted) unexpected(before, token, script, wanted, what);
}

void expectFileName(Token& token, ScriptStream& script) {
    const Token before = token;
    ReaderState& reader = script.reader;
    // What stands between the word before and the name is dropped as
    // advance drops it: spaces, line ends, comments and remarks.
    while (!reader.atEnd) {
        const unsigned char c = reader.currentChar;
        if (c == '{') {
            nextToken(token, script);
            dropComment(token, script);
        } else if (c == ';') {
            dropRestOfLine(script);
        } else if (c <= ' ') {
            nextChar(script);
        } else {
            scanFileName(token, script);
            return;
        }
    }
    nextToken(token, script);
    unexpected(before, token, script, TokenKind::WORD, "a file name");
}
