/*
 * Puts new contents under a file name in one step: createPendingFile makes an empty temporary file
 * beside the target, writePendingFile fills it by name, and commitPendingFile renames it over the
 * target. The calls must come in that order, sharing the names and mode kept in PendingFile. After
 * a failure before the rename, the destructor unlinks the temporary file.
 */
#include "tools/zimbplot/page_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/file.h"
#include "platform/replace_file.h"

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
    struct stat existing;
    if (::stat(file.path.c_str(), &existing) == 0) {
        // Only a regular file is replaced: never a folder, a device or a pipe.
        if (!S_ISREG(existing.st_mode)) {
            errno = S_ISDIR(existing.st_mode) ? EISDIR : ESPIPE;
            return false;
        }
        file.mode = existing.st_mode & 07777;
    } else {
        // umask() tells the mask only by setting it, so it is put back at once; a mask of 022
        // gives 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        file.mode = 0666 & ~mask;
    }
    std::string temp;
    UniqueFd fd(createFileBeside(file.path, temp));
    if (!fd) return false;
    file.tempPath = temp;
    // Private until it is committed with its mode.
    if (::fchmod(fd.get(), 0600) != 0) return false;
    return fd.reset() == 0 || errno == EINTR;
}

bool writePendingFile(const PendingFile& file, const std::string& bytes) {
    FilePtr stream(std::fopen(file.tempPath.c_str(), "wb"));
    if (!stream) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream.get()) == bytes.size();
    // fclose may change errno, so the error of fwrite is kept and put back.
    const int error = written ? 0 : errno;
    if (std::fclose(stream.release()) != 0) return false;
    errno = error;
    return written;
}

bool commitPendingFile(PendingFile& file) {
    // The mode is set first, so the final name never shows up with 0600.
    if (::chmod(file.tempPath.c_str(), file.mode) != 0) return false;
    if (::rename(file.tempPath.c_str(), file.path.c_str()) != 0) return false;
    // With no temporary name left, the destructor unlinks nothing.
    file.tempPath.clear();
    return true;
}
