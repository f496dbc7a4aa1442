/*
 * Turns a failed file operation into words, from an errno value or from the file's type as stat()
 * reports it.
 */
#include "platform/file_reason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string fileKindReason(unsigned mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    const char* kind = "a special file";
    if (S_ISFIFO(mode)) kind = "a named pipe";
    if (S_ISCHR(mode)) kind = "a character device";
    if (S_ISBLK(mode)) kind = "a block device";
    if (S_ISSOCK(mode)) kind = "a socket";
    return std::string(kind) + ", not a regular file";
}

std::string readFailureReason(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return fileKindReason(status.st_mode);
    // O_NONBLOCK keeps the open from hanging should the path have become a named pipe since the
    // stat().
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? std::string() : std::strerror(errno);
    ::close(fd);
    // Both stat() and open() succeeded this time, so there is no errno to put into words.
    return "it cannot be read";
}

std::string errorReason(const std::string& path, int error) {
    struct stat status {};
    // If stat() fails here, the system's words for ESPIPE are used.
    if (error == ESPIPE && ::stat(path.c_str(), &status) == 0) return fileKindReason(status.st_mode);
    return std::strerror(error);
}
