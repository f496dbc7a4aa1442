/*
 * Cuts the reader's characters into tokens and turns the text of numbers into doubles. nextToken
 * skips spaces, picks a scan by the current character and leaves the reader on the first character
 * not taken, where the next call goes on. The position between calls is kept in script.reader.
 * scanFileName takes the place of nextToken where a name is due, because a name may hold
 * characters that would end or split a word.
 */
#include "script/tokenizer.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace {

// Signs and points count anywhere, so "1.2.3" is scanned as one token; its value comes from the
// leading part, 1.2.
bool isNumberChar(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
}

bool isLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Punctuation ends a word without a space before it.
bool isPunctuation(unsigned char c) {
    return c == ';' || c == '=' || c == '{' || c == '}';
}

char foldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameWord(std::string_view written, std::string_view keyword) {
    if (written.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Only the written side is folded, so the keywords in the table must be in lower case.
        if (foldCase(written[i]) != keyword[i]) return false;
    }
    return true;
}

void scanNumber(Token& token, ScriptStream& script) {
    std::string digits;
    while (isNumberChar(script.reader.currentChar)) {
        digits += static_cast<char>(script.reader.currentChar);
        nextChar(script);
    }
    token.kind = TokenKind::NUMBER;
    token.value = scanNumberValue(digits);
    token.written = std::move(digits);
}

void scanWord(Token& token, ScriptStream& script) {
    for (;;) {
        unsigned char c = script.reader.currentChar;
        if (isPunctuation(c)) break;
        token.text += static_cast<char>(c);
        nextChar(script);
        // Ends the word at a space, a control character, the zero byte after the line or "!" (33).
        // Digits and signs after the first letter stay in the word.
        if (script.reader.currentChar <= 33) break;
    }
    token.kind = TokenKind::WORD;
    token.written = token.text;
    for (const Keyword& keyword : kKeywords) {
        if (sameWord(token.text, keyword.word)) {
            token.kind = keyword.kind;
            token.value = keyword.value;
            return;
        }
    }
}

}  // namespace

double scanNumberValue(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    const std::size_t begin = at;
    std::size_t wholeDigits = 0;
    while (at < text.size() && isDigit(text[at])) ++at, ++wholeDigits;
    const std::size_t wholeEnd = at;
    std::size_t fractionDigits = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t afterPoint = at + 1;
        while (afterPoint + fractionDigits < text.size() && isDigit(text[afterPoint + fractionDigits])) {
            ++fractionDigits;
        }
        if (wholeDigits + fractionDigits > 0) at = afterPoint + fractionDigits;
    }
    // No digit at all, as in "-" or ".", gives 0. "5." and ".5" pass, since one digit on either
    // side is enough.
    if (wholeDigits + fractionDigits == 0) return 0.0;

    double value = 0.0;
    const std::from_chars_result result =
        std::from_chars(text.data() + begin, text.data() + at, value, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double. Any significant digit before
        // the point means at least 1, so too large: infinity. Otherwise the
        // number is too close to zero and becomes zero.
        bool significantWhole = false;
        // from_chars leaves value unchanged here, so the size is judged from the text: 1 followed
        // by 400 zeros becomes infinity, while "0." followed by 400 zeros and a 1 becomes 0.
        for (std::size_t i = begin; i < wholeEnd; ++i) {
            if (text[i] != '0') significantWhole = true;
        }
        value = significantWhole ? HUGE_VAL : 0.0;
    } else if (result.ec != std::errc{}) {
        value = 0.0;
    }
    return negative ? -value : value;
}

void nextToken(Token& token, ScriptStream& script) {
    ReaderState& reader = script.reader;
    // After the read that finds nothing, the reader shows the last line again from its first
    // character; without this check that line would be scanned a second time.
    if (reader.atEnd) {
        token.kind = TokenKind::END;
        token.text.clear();
        token.value = 0.0;
        token.written.clear();
        return;
    }
    while (reader.currentChar == ' ') nextChar(script);

    token.value = 0.0;
    token.text.clear();
    token.written.clear();
    token.kind = TokenKind::UNDEFINED;
    switch (reader.currentChar) {
        case '{': token.kind = TokenKind::LBRACE; break;
        case '}': token.kind = TokenKind::RBRACE; break;
        case '=': token.kind = TokenKind::EQUALS; break;
        case ';': token.kind = TokenKind::SEMICOLON; break;
        default: break;
    }
    if (isNumberChar(reader.currentChar)) {
        scanNumber(token, script);
        return;
    }
    if (isLetter(reader.currentChar)) {
        scanWord(token, script);
        return;
    }
    // Reached by the four marks above and by characters that begin no token, among them the line
    // feed and the zero byte; stepping past the zero byte is what reads the next line.
    token.written = static_cast<char>(reader.currentChar);
    nextChar(script);
}

// The caller must already have skipped blanks, comments and remarks: an unquoted name stops at a
// blank, ";" or "{" and would come out empty. Keywords are not looked up, so a file named "tone"
// stays a WORD.
void scanFileName(Token& token, ScriptStream& script) {
    ReaderState& reader = script.reader;
    token.kind = TokenKind::WORD;
    token.text.clear();
    token.value = 0.0;
    // A name runs on across the read limit of a long line, to the real end
    // of its line; each piece still counts as a line.
    if (reader.currentChar == '"') {
        nextChar(script);
        while (reader.currentChar != '"') {
            // Must come before the next test, which would take the zero byte at the cut for the
            // end of the line.
            if (atCutInLine(reader)) {
                nextChar(script);
                continue;
            }
            if (reader.atEnd || reader.currentChar == 0 || reader.currentChar == '\n') {
                scriptErrorWithHint(script, "a name in double quotes begins and ends on one line",
                                    "\nFile name not closed: no \" after the name\n");
            }
            token.text += static_cast<char>(reader.currentChar);
            nextChar(script);
        }
        nextChar(script);
        token.written = "\"" + token.text + "\"";
        return;
    }
    for (;;) {
        if (atCutInLine(reader)) {
            nextChar(script);
            // At the end the reader shows the last piece again, which would otherwise be added to
            // the name a second time.
            if (reader.atEnd) break;
            continue;
        }
        if (reader.currentChar <= ' ' || reader.currentChar == ';' || reader.currentChar == '{') break;
        token.text += static_cast<char>(reader.currentChar);
        nextChar(script);
    }
    token.written = token.text;
}
