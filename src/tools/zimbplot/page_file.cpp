#include "tools/zimbplot/page_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/file.h"
#include "platform/formatted.h"

namespace {

// The file a name stands for: the target of a symbolic link, else the name.
std::string resolvedPath(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    return error ? path : target.string();
}

}  // namespace

PendingFile::~PendingFile() {
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
}

bool createPendingFile(PendingFile& file, const std::string& path) {
    file.path = resolvedPath(path);
    const std::filesystem::path final(file.path);
    struct stat existing;
    if (::stat(file.path.c_str(), &existing) == 0) {
        // Only a regular file is replaced: never a folder, a device or a pipe.
        if (!S_ISREG(existing.st_mode)) {
            errno = S_ISDIR(existing.st_mode) ? EISDIR : ESPIPE;
            return false;
        }
        file.mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        file.mode = 0666 & ~mask;
    }
    // A hidden name in the same folder, of this process: tried with the
    // next number while one is taken (left behind by a process of the same
    // number that was killed).
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(1, '.');
        name += final.filename().string();
        name += formatted(".%ld-%d.part", static_cast<long>(::getpid()), attempt);
        const std::string temp = (final.parent_path() / name).string();
        int fd;
        do {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return false;
        file.tempPath = temp;
        const int closed = ::close(fd);
        return closed == 0 || errno == EINTR;
    }
    errno = EEXIST;
    return false;
}

bool writePendingFile(const PendingFile& file, const std::string& bytes) {
    FilePtr stream(std::fopen(file.tempPath.c_str(), "wb"));
    if (!stream) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream.get()) == bytes.size();
    const int error = written ? 0 : errno;
    if (std::fclose(stream.release()) != 0) return false;
    errno = error;
    return written;
}

bool commitPendingFile(PendingFile& file) {
    if (::chmod(file.tempPath.c_str(), file.mode) != 0) return false;
    if (::rename(file.tempPath.c_str(), file.path.c_str()) != 0) return false;
    file.tempPath.clear();
    return true;
}
