#pragma once
// Writing a whole file in place of another, for results that are written
// at once (a picture, a page): the bytes go to a new file beside the target,
// which takes the target's name only when every byte is written. A failure
// leaves the old file as it was and removes only the new file made for it.
//
// The target's name:
// - a regular file is replaced (its permission bits kept);
// - a symbolic link is followed: the file it names is replaced (or made)
//   where it lies, and the link stays;
// - a device, a FIFO or a socket, by its name or through a link
//   (/dev/stdout on a pipe or a terminal): written in place, as it is;
//   never removed;
// - a folder: refused.

#include <string>
#include <string_view>

// Creates a new, empty file beside `path`, under a hidden name of its own
// made of the target's and random letters, exclusively (never anyone else's
// file), and names it in `temporary`. Its descriptor, open for writing, or
// -1 with errno set when none can be made. For a result written in steps
// (zimbplot's page and its sound) that is renamed into place at the end.
int createFileBeside(const std::string& path, std::string& temporary);

// 0 when `path` holds exactly `bytes`; otherwise the errno value of what
// failed (EISDIR for a folder), the file at `path` untouched.
int replaceFile(const std::string& path, std::string_view bytes);
