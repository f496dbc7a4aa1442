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

#include <chrono>
#include <memory>
#include <streambuf>

// A console stream's buffer on a descriptor that is not a terminal (a file,
// a pipe, /dev/null): lines are gathered and written in large pieces, when
// the buffer is full, when a second has passed since the last write, and at
// the end, so that the progress lines of a long render cost a few writes.
// A flush alone does not write. Into a pipe or a socket, a write waits for
// room in a poll that a stop signal ends: what could not be written is then
// dropped (its reader does not read).
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(int fd);
    ~ConsoleBuffer() override;
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
    // Writes what is gathered.
    void writeOut();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;
    int sync() override;

private:
    void writeIfDue();
    int fd_;
    bool pipe_;  // a pipe or a socket: writes that can wait for a reader
    char buffer_[64 * 1024];
    std::chrono::steady_clock::time_point lastWrite_;
};

// The program's standard output and error as the console writes them: on
// a terminal std::cout and std::cerr, every byte at once as it comes;
// elsewhere through ConsoleBuffers, one shared by both where they are one
// file (`> log 2>&1`), so that their bytes keep their order.
class ConsoleStreams {
public:
    ConsoleStreams();
    ~ConsoleStreams();  // writes what is gathered
    ConsoleStreams(const ConsoleStreams&) = delete;
    ConsoleStreams& operator=(const ConsoleStreams&) = delete;
    std::ostream& out() { return *out_; }
    std::ostream& err() { return *err_; }

private:
    std::unique_ptr<ConsoleBuffer> outBuffer_;
    std::unique_ptr<ConsoleBuffer> errBuffer_;
    std::unique_ptr<std::ostream> ownOut_;
    std::unique_ptr<std::ostream> ownErr_;
    std::ostream* out_;
    std::ostream* err_;
};
