#include "script/reader.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/exit.h"
#include "platform/shown_text.h"

void resetReader(ReaderState& reader) {
    reader = ReaderState{};
}

void readLine(ScriptStream& script) {
    ReaderState& reader = script.reader;
    // Read into a scratch buffer first: a read that finds nothing leaves the
    // previous line in place, so that the report at the end of the script
    // shows the last line.
    std::array<unsigned char, 256> piece{};
    int length = 0;
    bool endOfFile = false;
    int readError = 0;
    while (length < kLinePieceLength) {
        errno = 0;
        int c = std::getc(script.file);
        if (c == EOF) {
            endOfFile = true;
            readError = errno;
            break;
        }
        piece[length++] = static_cast<unsigned char>(c);
        if (c == '\n') break;
    }
    if (length > 0) {
        // A last line without a line feed is given one, so that it reads and
        // reports like every other line.
        reader.lineFeedAdded = endOfFile && length < kLinePieceLength;
        if (reader.lineFeedAdded) piece[length++] = '\n';
        piece[length] = 0;
        reader.lineText = piece;
    } else {
        reader.atEnd = true;
    }
    reader.column = 0;
    reader.currentChar = reader.lineText[0];
    ++reader.lineNumber;
    if (endOfFile && std::ferror(script.file)) {
        scriptError(script, "\nCannot read the script file: %s\n",
                    std::strerror(readError != 0 ? readError : EIO));
    }
}

void addWarning(ScriptStream& script, std::int64_t line, std::string text) {
    if (script.warnings != nullptr) script.warnings->push_back({line, std::move(text)});
}

void dropRestOfLine(ScriptStream& script) {
    for (;;) {
        // A piece without a line feed was cut at the read limit (or is the
        // last of the script): the line goes on in the next piece.
        const unsigned char* text = script.reader.lineText.data();
        const bool lineEnds = std::memchr(text, '\n', kLinePieceLength) != nullptr;
        readLine(script);
        if (lineEnds || script.reader.atEnd) return;
    }
}

void nextChar(ScriptStream& script) {
    ReaderState& reader = script.reader;
    // The last byte of the buffer is always a zero; the bound only keeps a
    // damaged state from walking off the end.
    if (reader.lineText[reader.column] == 0 ||
        reader.column + 1 >= static_cast<int>(reader.lineText.size())) {
        readLine(script);
        return;
    }
    ++reader.column;
    reader.currentChar = reader.lineText[reader.column];
}

bool atCutInLine(const ReaderState& reader) {
    return !reader.atEnd && reader.currentChar == 0 && reader.column == kLinePieceLength &&
           reader.lineText[kLinePieceLength - 1] != '\n';
}

void reportError(ScriptStream& script, std::string_view hint) {
    const ReaderState& reader = script.reader;
    std::ostream& out = script.console->out;
    print(out, "\nError on line %lld:\n", static_cast<long long>(reader.lineNumber));
    // The text up to its first zero byte: a zero byte ends the line for the
    // reader, so nothing after it was ever read as script.
    const unsigned char* text = reader.lineText.data();
    int length = 0;
    while (length < static_cast<int>(reader.lineText.size()) && text[length] != 0) ++length;
    const std::string_view line(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    // Control characters of the line are shown escaped, and the caret moved
    // by what their escapes add, so that it still stands under the current
    // character.
    print(out, "%s", shownLines(line).c_str());
    // A last line that had no line feed stands on its line as any other
    // does, also when a zero byte ends it before the line feed it was given.
    if (reader.lineFeedAdded && (length == 0 || text[length - 1] != '\n')) print(out, "\n");
    print(out, "%*s^\n", shownWidth(line, static_cast<std::size_t>(reader.column)), "");
    if (!hint.empty()) print(out, "Hint: %s\n", shownName(hint).c_str());
    out.flush();
    throw ProgramExit{1};
}

void scriptError(ScriptStream& script, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(script.console->out, format, args);
    va_end(args);
    reportError(script);
}

void scriptErrorWithHint(ScriptStream& script, std::string_view hint, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(script.console->out, format, args);
    va_end(args);
    reportError(script, hint);
}
