/*
 * Measures the text with a first vsnprintf pass, then prints it into a string of that size; a
 * formatting error gives an empty string.
 */
#include "platform/formatted.h"

#include <cstdarg>
#include <cstdio>

std::string formatted(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}
