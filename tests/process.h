#pragma once
// Running the built program as a user would, for the end-to-end tests.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;     // exit status, or 128 + signal when killed by one
    std::string out;     // what it wrote to standard output
    std::string err;     // what it wrote to standard error
};

// Runs `program` with `args` in `directory`, standard input from /dev/null;
// kills it after `timeoutSeconds`.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& directory, int timeoutSeconds = 60);

// runProgram with standard output and error on one pipe, as `2>&1 |` gives
// them: all of it in `out`.
ProcessResult runProgramOnOnePipe(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& directory, int timeoutSeconds = 60);

// Runs `program` as runProgram does, with standard output going to the file
// `out` and standard error to `err` in `directory` (one open file for both
// where the names are the same, as a shell's 2>&1 gives it); the status, as
// ProcessResult holds it.
int runProgramInto(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& directory, const std::string& out, const std::string& err);

// Starts `program` with `args` in `directory`, standard input from
// /dev/null and standard output and error on `outFd` and `errFd`; its pid.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& directory, int outFd, int errFd);

// Waits up to `timeoutMs` for the started `child`: its exit status (128 +
// the signal that killed it), or -1 when it had not ended by then (it is
// then killed).
int waitForProgram(pid_t child, int timeoutMs);

// The path of the program `name` on the search path, or empty when it is not
// installed.
std::string findTool(const std::string& name);

// A fresh, empty directory under the system's temporary folder; removed by
// the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

void writeFile(const std::filesystem::path& path, const std::string& contents);
std::string readFile(const std::filesystem::path& path);

// Standard output without the progress lines ("mm:ss.hh  rate Hz") and with
// the trailing blanks of every line removed.
std::string withoutProgress(const std::string& out);
