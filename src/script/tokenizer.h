#pragma once
// The tokenizer: turns the reader's characters into tokens.

#include <string_view>

#include "script/reader.h"
#include "script/token.h"

// Scans one token starting at the reader's current character into `token`.
// On return the current character is the first one after the token.
void nextToken(Token& token, ScriptStream& script);

// Scans a file name starting at the reader's current character, which is
// neither a space, a control character, ";" nor "{": a WORD whose text is
// the name. The name is the run of characters up to a space, a control
// character (tab, line end), ";" or "{", whatever character it begins with;
// or, when it begins with a double quote, everything up to the next double
// quote on the same line (which may hold spaces; the quotes are not part of
// the name). A quote not closed on its line is a script error.
void scanFileName(Token& token, ScriptStream& script);

// The value of a number as the script writes it: the longest leading part
// that forms a decimal number (optional sign, digits, optional point and
// digits); 0 when there is none. Independent of the locale.
double scanNumberValue(std::string_view text);
