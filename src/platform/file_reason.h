#pragma once
// The reasons that messages about files end with: the system's words for
// the error ("Permission denied", "Is a directory"), or what a file that is
// no regular file is ("a named pipe, not a regular file").

#include <string>

// What kind of file `mode` (st_mode) is, as a reason: "a named pipe, not a
// regular file"; for a directory the system's "Is a directory".
std::string fileKindReason(unsigned mode);

// Why `path` cannot be opened for reading as a regular file, looked at
// afresh: the system's reason, or the kind of file it is. Empty when there
// is no such file (ENOENT), which the messages say in their own words.
std::string readFailureReason(const std::string& path);

// The reason for `error` (an errno value) about `path`: the system's words;
// for ESPIPE (a pipe or socket refused), the kind of file it is.
std::string errorReason(const std::string& path, int error);
