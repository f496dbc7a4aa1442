#pragma once
// What the fuzz targets share: a private working folder, so that every file
// name an input can give resolves there and nothing outside is touched, and
// a few small voice files in it for scripts to name.

#include <string>

// Creates a fresh folder under the system's temporary folder, makes it the
// working folder and writes the fixture files into it. The folder is removed
// when the process exits normally. Call once, from LLVMFuzzerInitialize.
void enterFuzzFolder();

// The names in the working folder, sorted: the fixtures and whatever the
// target itself wrote. A target compares it before and after each run.
std::string folderListing();

// Replaces `name` in the working folder with `size` bytes from `data`.
void writeFuzzFile(const std::string& name, const unsigned char* data, std::size_t size);

// Stops the process with a message: a finding that no sanitizer sees.
[[noreturn]] void fuzzFailure(const char* what);
