#include "platform/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

void openClosedStandardStreams() {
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
    return out.st_rdev == err.st_rdev;
}
