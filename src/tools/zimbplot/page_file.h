#pragma once
// A file that appears whole or not at all: written under a temporary name in
// the folder of its final one, then renamed into place. Until it is renamed
// the final name keeps what it held; a pending file that is not committed
// is removed (the destructor), so a failure or a stop leaves nothing behind.

#include <string>

struct PendingFile {
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    std::string path;      // the final name
    std::string tempPath;  // the temporary one; empty when there is none
    // The mode the file takes when it is renamed into place: that of the file
    // it replaces, else what the umask leaves of 0666.
    unsigned mode = 0;
};

// Creates an empty file under a new temporary name beside `path` (a name
// that is a symbolic link is replaced at the file it points to). False with
// errno set when the folder cannot take it, or when `path` is there and is
// no regular file (EISDIR for a folder, ESPIPE for anything else).
bool createPendingFile(PendingFile& file, const std::string& path);

// Writes `bytes` into the pending file (over whatever it holds); false with
// errno set on failure.
bool writePendingFile(const PendingFile& file, const std::string& bytes);

// Renames the pending file into place; false with errno set on failure (the
// temporary file is then still pending).
bool commitPendingFile(PendingFile& file);
