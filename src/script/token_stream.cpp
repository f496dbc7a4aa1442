#include "script/token_stream.h"

#include "script/tokenizer.h"

void advance(Token& token, ScriptStream& script) {
    for (;;) {
        nextToken(token, script);
        for (;;) {
            if (token.kind == TokenKind::LBRACE) {
                // A comment: everything up to the next "}" is dropped, ";"
                // and "{" included. The "{" was on the current line: its scan
                // never moves past the end of a line.
                const std::int64_t openedOn = script.reader.lineNumber;
                do {
                    nextToken(token, script);
                } while (token.kind != TokenKind::RBRACE && token.kind != TokenKind::END);
                if (token.kind == TokenKind::END) {
                    scriptError(script,
                                "\nComment not closed: the comment that begins on line %lld has no }\n",
                                static_cast<long long>(openedOn));
                }
                nextToken(token, script);
            }
            // A remark: the rest of the line after ";" is dropped.
            while (token.kind == TokenKind::SEMICOLON) {
                readLine(script);
                nextToken(token, script);
            }
            if (token.kind != TokenKind::LBRACE) break;
        }
        if (token.kind != TokenKind::UNDEFINED) return;
    }
}

void expect(Token& token, ScriptStream& script, TokenKind wanted) {
    advance(token, script);
    if (token.kind != wanted) scriptError(script, "\nUnexpected %s\n", token.text.c_str());
}
