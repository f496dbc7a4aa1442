#pragma once
// Writing a whole file in place of another, for results that are written
// at once (a picture, a page): the bytes go to a new file beside the target,
// which takes the target's name only when every byte is written. A failure
// leaves the old file as it was and removes only the new file made for it.
//
// The target's name:
// - a regular file is replaced (its permission bits kept);
// - a symbolic link is replaced by the new file; the file it points at is
//   never written;
// - a symbolic link to a device, a FIFO or a socket, or such a node itself
//   (/dev/stdout, a pipe): written in place, as it is; never removed;
// - a folder: refused.

#include <string>
#include <string_view>

// 0 when `path` holds exactly `bytes`; otherwise the errno value of what
// failed (EISDIR for a folder), the file at `path` untouched.
int replaceFile(const std::string& path, std::string_view bytes);
