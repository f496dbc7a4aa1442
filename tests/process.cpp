/*
 * Runs programs in child processes for tests and gives back their status and output, with helpers
 * for finding tools, temporary folders and text files. Each launcher forks, and its child places
 * standard output and error before entering execIn, which never returns. The parent then either
 * reads pipes until they end and reaps the child, reaps it directly, or hands back the pid. A pid
 * from startProgram still has to be reaped, which waitForProgram does.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

// In the child, its standard output and error in place: standard input from
// /dev/null, `directory` as the working directory, then `program`.
[[noreturn]] void execIn(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& directory) {
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // The directory changes before execv, so a relative `program` is looked up from `directory`,
    // and execv does not search PATH. Status 126 means the directory could not be entered, 127
    // that the program could not be started.
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit rather than exit, so the child does not flush stdio buffers or run exit handlers
    // copied from the test process.
    _exit(127);
}

// Waits for `child`: its exit status, or 128 + the signal that killed it.
int waitFor(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// runProgram, with both streams on the first pipe where `onePipe` (the
// second then stays empty).
ProcessResult runOnPipes(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& directory, int timeoutSeconds, bool onePipe) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        dup2(outPipe[1], 1);
        dup2(onePipe ? outPipe[1] : errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        execIn(program, args, directory);
    }
    // The parent must drop its write ends, or the reads below would never see end of file and the
    // loop would not finish.
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // Both pipes are watched together, since a child blocked on one full pipe would never finish
    // the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    bool killed = false;
    while (open > 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            // The loop goes on after the kill to collect what is still in the pipes. The 200 ms
            // poll limit lets a silent child be noticed soon after its deadline.
            kill(child, SIGKILL);
            killed = true;
        }
        if (poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN, and the read is still needed to see
            // its end.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    result.status = waitFor(child);
    return result;
}

}  // namespace

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& directory, int timeoutSeconds) {
    return runOnPipes(program, args, directory, timeoutSeconds, false);
}

ProcessResult runProgramOnOnePipe(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& directory, int timeoutSeconds) {
    return runOnPipes(program, args, directory, timeoutSeconds, true);
}

int runProgramInto(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& directory, const std::string& out, const std::string& err) {
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        const int outFd = open((directory / out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd =
            err == out ? outFd : open((directory / err).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0) _exit(125);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execIn(program, args, directory);
    }
    return waitFor(child);
}

pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& directory, int outFd, int errFd) {
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        execIn(program, args, directory);
    }
    return child;
}

int waitForProgram(pid_t child, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // The child is checked before the clock, so one that has already ended gives its status
        // even with a timeout of 0.
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (ended < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Reaps the killed child so no zombie stays; the result is -1 here, not 137.
            waitpid(child, nullptr, 0);
            return -1;
        }
        poll(nullptr, 0, 5);
    }
}

std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        // Directories can pass the X_OK test too, where it means they may be searched.
        if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
            return candidate.string();
        }
    }
    return {};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zimb-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Gives the owner access again in case a test took it away, as removal must list and change
    // the folder. Errors go to `ignored` so the destructor does not throw for them.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary);
    file << contents;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    contents << file.rdbuf();
    return contents.str();
}

std::string withoutProgress(const std::string& out) {
    static const std::regex progress(R"(^\d+:\d\d\.\d\d  +\S+ Hz$)");
    std::istringstream lines(out);
    std::string line;
    std::string kept;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, progress)) continue;
        // For "ab  " the last non-blank is at 1, so erasing starts at 2. A line of blanks gives
        // npos, which wraps to 0 when 1 is added, and the whole line is cleared.
        line.erase(line.find_last_not_of(' ') + 1);
        kept += line + "\n";
    }
    return kept;
}
