#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"

namespace {

// Writes all of `bytes` to `fd`; 0 or the errno value.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Writes into what `path` names as it stands (a device, a FIFO).
int writeInPlace(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno;
    int error = writeAll(fd.get(), bytes);
    if (fd.reset() != 0 && error == 0) error = errno;
    return error;
}

// The folder part of `path`, with its closing slash ("" for a bare name),
// and the name after it.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}


constexpr int kMostLinks = 16;

int replaceAt(const std::string& path, std::string_view bytes, int links) {
    if (path.empty()) return ENOENT;
    struct stat link;
    const bool exists = ::lstat(path.c_str(), &link) == 0;
    if (exists && S_ISDIR(link.st_mode)) return EISDIR;
    if (exists && S_ISLNK(link.st_mode)) {
        // A link is followed to the file it names, which is replaced there;
        // the link stays. (Replacing the link itself would, for one, turn
        // /dev/stdout into a file.)
        if (links >= kMostLinks) return ELOOP;
        struct stat target;
        if (::stat(path.c_str(), &target) == 0) {
            if (S_ISDIR(target.st_mode)) return EISDIR;
            if (!S_ISREG(target.st_mode)) return writeInPlace(path, bytes);
            char* real = ::realpath(path.c_str(), nullptr);
            if (real == nullptr) return errno;
            const std::string resolved = real;
            std::free(real);
            return replaceAt(resolved, bytes, links + 1);
        }
        if (errno != ENOENT) return errno;
        // A link to a file that does not exist yet: the file is made where
        // the link points.
        std::string pointed(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), pointed.data(), pointed.size());
        if (length < 0) return errno;
        pointed.resize(static_cast<std::size_t>(length));
        if (pointed.empty()) return ENOENT;
        if (pointed[0] != '/') pointed = folderOf(path) + pointed;
        return replaceAt(pointed, bytes, links + 1);
    }
    if (exists && !S_ISREG(link.st_mode)) return writeInPlace(path, bytes);
    bool keepMode = false;
    mode_t keptMode = 0;
    if (exists) {
        // An existing file that its owner keeps from being written stays.
        if (::access(path.c_str(), W_OK) != 0) return errno;
        keepMode = true;
        keptMode = link.st_mode & 0777;
    }

    std::string temporary;
    UniqueFd fd(createFileBeside(path, temporary));
    if (!fd) return errno;
    int error = writeAll(fd.get(), bytes);
    if (error == 0 && keepMode && ::fchmod(fd.get(), keptMode) != 0) error = errno;
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (fd.reset() != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

}  // namespace

int createFileBeside(const std::string& path, std::string& temporary) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[8] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            for (std::size_t i = 0; i < sizeof random; ++i) {
                random[i] = static_cast<std::uint8_t>(::getpid() * 31 + attempt * 7 + static_cast<int>(i));
            }
        }
        std::string suffix;
        for (const std::uint8_t byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
        temporary = folderOf(path) + "." + nameOf(path) + "." + suffix + ".part";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int replaceFile(const std::string& path, std::string_view bytes) { return replaceAt(path, bytes, 0); }
