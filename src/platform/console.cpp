/*
 * Formats printf-style text onto streams and, where standard output or error is not a terminal,
 * gathers it in memory first. ConsoleStreams chooses the streams once, at construction. Text then
 * passes from print through vprint and the ostream into a ConsoleBuffer, whose writeOut makes the
 * write() calls. A flush reaches sync, which writes only when enough time has passed, so writeOut
 * must run once more at the end.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/signals.h"

void print(std::ostream& stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stream, format, args);
    va_end(args);
}

void vprint(std::ostream& stream, const char* format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up `args`, so a second pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // The returned length leaves out the terminating NUL: 511 characters fit in `small`, 512 need
    // a `large` of 513 bytes.
    if (static_cast<std::size_t>(length) < sizeof small) {
        stream.write(small, length);
    } else {
        std::vector<char> large(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        stream.write(large.data(), length);
    }
    va_end(again);
}

void openClosedStandardStreams() {
    // Ascending order matters: with the lower descriptors already open, the lowest free one is
    // `fd` itself.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() gives the lowest free descriptor: this one.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool cursorMovesFollowLines(int outFd, int errFd) {
    if (!::isatty(errFd)) return true;
    if (!::isatty(outFd)) return false;
    struct stat out {};
    struct stat err {};
    if (::fstat(outFd, &out) != 0 || ::fstat(errFd, &err) != 0) return true;
    // st_rdev names the terminal device itself, so two separately opened descriptors of one
    // terminal still match.
    return out.st_rdev == err.st_rdev;
}

namespace {

// How long gathered console text may wait before it is written.
constexpr auto kLongestWait = std::chrono::seconds(1);
// How long one poll of a console pipe's reader lasts at most.
constexpr int kLongestPollMs = 20;

bool isPipe(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

}  // namespace

ConsoleBuffer::ConsoleBuffer(int fd) : fd_(fd), pipe_(isPipe(fd)), lastWrite_(std::chrono::steady_clock::now()) {
    setp(buffer_, buffer_ + sizeof buffer_);
}

ConsoleBuffer::~ConsoleBuffer() { writeOut(); }

void ConsoleBuffer::writeOut() {
    const char* bytes = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
        std::size_t piece = left;
        if (pipe_) {
            // A piece the pipe has room for: no write waits where a stop
            // signal cannot end it.
            pollfd writable{fd_, POLLOUT, 0};
            const int ready = ::poll(&writable, 1, kLongestPollMs);
            // With no stop signal the same bytes are tried again, so a slow reader is waited for
            // without limit, in rounds of at most 20 ms.
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                if (stopSignalReceived() != 0) break;
                continue;
            }
            if (ready < 0 || (writable.revents & POLLOUT) == 0) break;
            // POLLOUT promises room for PIPE_BUF bytes, not for more. With a PIPE_BUF of 4096, a
            // full 65536-byte buffer takes 16 rounds.
            piece = std::min<std::size_t>(left, PIPE_BUF);
        }
        const ssize_t n = ::write(fd_, bytes, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the console is not the product: the rest is dropped
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    // Emptied even when the loop broke off: dropped text is not tried again, and overflow and
    // xsputn can count on free room afterwards.
    setp(buffer_, buffer_ + sizeof buffer_);
    lastWrite_ = std::chrono::steady_clock::now();
}

void ConsoleBuffer::writeIfDue() {
    if (pptr() != pbase() && std::chrono::steady_clock::now() - lastWrite_ >= kLongestWait) writeOut();
}

// Runs when a single character finds the buffer full. An eof argument carries no character, so
// not_eof reports success without storing one.
ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type c) {
    writeOut();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize ConsoleBuffer::xsputn(const char* bytes, std::streamsize count) {
    std::streamsize done = 0;
    while (done < count) {
        if (pptr() == epptr()) writeOut();
        // At least 1, since a full buffer was just emptied. With 30 bytes free, a count of 100
        // copies 30, writes out, then copies 70.
        const std::streamsize n = std::min<std::streamsize>(count - done, epptr() - pptr());
        std::memcpy(pptr(), bytes + done, static_cast<std::size_t>(n));
        pbump(static_cast<int>(n));
        done += n;
    }
    return done;
}

int ConsoleBuffer::sync() {
    // The time is checked only on a flush, so text followed by no flush waits for a full buffer or
    // the end.
    writeIfDue();
    return 0;
}

ConsoleStreams::ConsoleStreams() : out_(&std::cout), err_(&std::cerr) {
    const bool outTerminal = ::isatty(STDOUT_FILENO) != 0;
    const bool errTerminal = ::isatty(STDERR_FILENO) != 0;
    if (!outTerminal) {
        outBuffer_ = std::make_unique<ConsoleBuffer>(STDOUT_FILENO);
        ownOut_ = std::make_unique<std::ostream>(outBuffer_.get());
        out_ = ownOut_.get();
    }
    if (!errTerminal) {
        struct stat out {};
        struct stat err {};
        const bool oneFile = !outTerminal && ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                             out.st_dev == err.st_dev && out.st_ino == err.st_ino;
        // When both share one file errBuffer_ stays null, and the error stream writes into
        // outBuffer_.
        if (!oneFile) errBuffer_ = std::make_unique<ConsoleBuffer>(STDERR_FILENO);
        ownErr_ = std::make_unique<std::ostream>(oneFile ? outBuffer_.get() : errBuffer_.get());
        err_ = ownErr_.get();
    }
}

ConsoleStreams::~ConsoleStreams() {
    // Fixes the order, output before error: members are destroyed in reverse, which alone would
    // write errBuffer_ first.
    if (outBuffer_) outBuffer_->writeOut();
    if (errBuffer_) errBuffer_->writeOut();
}
