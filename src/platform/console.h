#pragma once
// The console: where the program's text goes. Messages and the progress line
// go to `out`; the cursor-movement sequences of the progress line go to `err`.
// Tests hand in string streams; the program hands in std::cout and std::cerr.

#include <ostream>

struct Console {
    std::ostream& out;
    std::ostream& err;
};

#include <cstdarg>

// printf-style formatting (C locale conversions) onto a stream.
void print(std::ostream& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint(std::ostream& stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
