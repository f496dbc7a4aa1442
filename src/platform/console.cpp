/*
 * Formats text in memory first, then hands it to the stream in one unformatted write; when
 * formatting fails, nothing is written.
 */
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void print(std::ostream& stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stream, format, args);
    va_end(args);
}

void vprint(std::ostream& stream, const char* format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs this copy: 511 characters fit
    // small, 512 do not.
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        stream.write(small, length);
    } else {
        std::vector<char> large(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        stream.write(large.data(), length);
    }
    va_end(again);
}
