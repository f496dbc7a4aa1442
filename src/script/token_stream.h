#pragma once
// The token stream: the interpreter's only way into the script. Drops
// comments in braces, remarks after ";" and characters that begin no token.

#include "script/reader.h"
#include "script/token.h"

// Overwrites `token` with the next significant token: never UNDEFINED,
// LBRACE or SEMICOLON; END at the end of the script.
void advance(Token& token, ScriptStream& script);

// advance, then demand `wanted`: otherwise prints "\nUnexpected %s\n" with the
// token's text and the error report, and ends the program.
void expect(Token& token, ScriptStream& script, TokenKind wanted);
