#pragma once
// The token stream: the interpreter's only way into the script. Drops
// comments in braces, remarks after ";" and characters that begin no token.

#include <string_view>

#include "script/reader.h"
#include "script/token.h"

// Overwrites `token` with the next significant token: never UNDEFINED,
// LBRACE or SEMICOLON; END at the end of the script. When the stream
// gathers warnings, a number written with a decimal comma ("7,5") adds one.
void advance(Token& token, ScriptStream& script);

// advance, then demand `wanted`: otherwise prints "\nUnexpected %s\n" with the
// token's text and the error report, then the hint "expected WHAT after
// "..."" naming the token before (and the token found, when the message
// shows it blank), and ends the program. `what` says what is expected ("a
// number of Hz"); empty: the kind's own name.
void expect(Token& token, ScriptStream& script, TokenKind wanted, std::string_view what = {});

// Like expect(WORD) after the word "file": drops what advance drops, then
// reads a file name (scanFileName), whatever character it begins with. At
// the end of the script: the "Unexpected" report.
void expectFileName(Token& token, ScriptStream& script);
