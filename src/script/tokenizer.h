#pragma once
// The tokenizer: turns the reader's characters into tokens.

#include <string_view>

#include "script/reader.h"
#include "script/token.h"

// Scans one token starting at the reader's current character into `token`.
// On return the current character is the first one after the token.
void nextToken(Token& token, ScriptStream& script);

// The value of a number as the script writes it: the longest leading part
// that forms a decimal number (optional sign, digits, optional point and
// digits); 0 when there is none. Independent of the locale.
double scanNumberValue(std::string_view text);
