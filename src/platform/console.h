#pragma once
// The console: where the program's text goes. Messages and the progress line
// go to `out`; the cursor-movement sequences of the progress line go to `err`.
// Tests hand in string streams; the program hands in std::cout and std::cerr.
//
// The console is not the product: a stream that fails (a pipe whose reader
// has gone; SIGPIPE is ignored) drops what follows, and nothing stops or
// fails for it. Only the output file's own errors end a render.

#include <ostream>

struct Console {
    std::ostream& out;
    std::ostream& err;
    // Whether the progress line is shown at all (not with --quiet).
    bool progress = true;
    // Whether the progress line's cursor movements are written: not when
    // they would reach a terminal that the lines they move over never went
    // to (standard output redirected, standard error on the terminal).
    bool cursorMoves = true;
};

#include <cstdarg>

// printf-style formatting (C locale conversions) onto a stream.
void print(std::ostream& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint(std::ostream& stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes the place of a standard stream (and
// gets the console's text written into it).
void openClosedStandardStreams();

// Whether the cursor movements written to `errFd` land where the lines they
// move over went, written to `outFd`: true unless `errFd` is a terminal that
// `outFd` is not (standard output redirected to a file or a pipe while
// standard error still shows on the terminal). Movements into a file or a
// pipe are kept, as the lines there are.
bool cursorMovesFollowLines(int outFd, int errFd);
