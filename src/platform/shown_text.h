#pragma once
// Text from the user (a file name, an argument, a line of the script) as it
// is shown on the console: a control character would act on the terminal
// (set its title, clear the screen, move the cursor), so each is shown as
// \xNN instead. Tab stays as it is. Printable bytes, and bytes of 128 and
// above (UTF-8 text), are shown as they are, except the two-byte UTF-8
// forms of the C1 controls U+0080 to U+009F. A backslash stays as it is.

#include <string>
#include <string_view>

// A name or an argument: every control character but tab escaped.
std::string shownName(std::string_view text);

// Lines of text: as shownName, but a line feed, and a carriage return just
// before a line feed or at the very end, stay as they are.
std::string shownLines(std::string_view text);

// How many columns `text` takes when shown by shownLines: the width of the
// first `bytes` bytes, to put a caret under the next one.
int shownWidth(std::string_view text, std::size_t bytes);
