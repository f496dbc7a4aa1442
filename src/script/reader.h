#pragma once
// The script line reader and the error report.
//
// The reader hands the tokenizer one character at a time from a line buffer,
// reading the next line itself when the current one is used up. It keeps the
// line number and the column, which the error report shows.
// Written by: nextChar/readLine only (and resetReader). Read by: the tokenizer
// (currentChar, atEnd) and reportError.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "script/warning.h"

// Longest piece of a line that one line read takes; a longer line is read in
// pieces, each of which counts as a line of its own.
inline constexpr int kLinePieceLength = 159;

struct ReaderState {
    // The current line as read, zero-terminated. A line feed that ends the
    // line stays in the text as its last character.
    std::array<unsigned char, 256> lineText{};
    // Index in lineText of the current character.
    int column = 0;
    // Line reads made in this pass, counting reads that found nothing.
    std::int64_t lineNumber = 0;
    // Always lineText[column]; a zero byte means the line is used up.
    unsigned char currentChar = 0;
    // Set by the first line read that finds no more text: the script has
    // ended and every further token is END.
    bool atEnd = false;
    // Whether the line feed at the end of lineText was added by the reader
    // (the script's last line has none).
    bool lineFeedAdded = false;
};

// One pass's script: the open stream, the reader's position in it, and the
// console that messages and the error report go to.
struct ScriptStream {
    std::FILE* file = nullptr;
    ReaderState reader;
    Console* console = nullptr;
    // When given, warnings about the script are gathered here (addWarning).
    std::vector<Warning>* warnings = nullptr;
};

// Adds a warning about `line` when the stream gathers warnings.
void addWarning(ScriptStream& script, std::int64_t line, std::string text);

// Empty line, column 0, line number 0, current character zero, not at end.
void resetReader(ReaderState& reader);

// Reads the next line (at most kLinePieceLength characters, up to and
// including a line feed) and makes its first character current.
void readLine(ScriptStream& script);

// Drops the rest of the current line, as a remark after ";" does: every
// piece of an overlong line up to the one that holds its line feed (each
// piece still counts as a line), then reads the next line.
void dropRestOfLine(ScriptStream& script);

// Moves to the next character of the script.
void nextChar(ScriptStream& script);

// Whether the current character is the zero byte after a piece that was cut
// at the read limit: the line goes on in the next piece.
bool atCutInLine(const ReaderState& reader);

// Prints the error position (line number, the line, a caret under the
// current character), then "Hint: HINT" on a line of its own when a hint is
// given, and ends the program: throws ProgramExit{1}.
[[noreturn]] void reportError(ScriptStream& script, std::string_view hint = {});

// Prints a message (printf-style), then the error report.
[[noreturn]] void scriptError(ScriptStream& script, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same with a hint after the report.
[[noreturn]] void scriptErrorWithHint(ScriptStream& script, std::string_view hint, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
