#include "pty_harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, output still on its way through the terminal
// is collected until the terminal reports its other side closed, or until
// nothing more has come for this long (another process may still hold it).
constexpr auto kDrainQuiet = std::chrono::milliseconds(200);

int millisecondsUntil(Clock::time_point moment) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(moment - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

PtyFlags flagsOf(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return {};
    return {(mode.c_lflag & ECHO) != 0, (mode.c_lflag & ICANON) != 0};
}

// The child starts clean whatever the test process has set up: default
// signal actions, nothing blocked, and no core files from signals that dump.
void resetChildProcess() {
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) std::signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

void writeText(int fd, const char* text) {
    if (::write(fd, text, std::strlen(text)) < 0) return;
}

// Reads what the terminal has; false once its other side is closed.
bool readOutput(int master, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // EIO: no process has the terminal open any more
    }
}

// Writes all of `input` to the non-blocking master before `deadline`,
// collecting output meanwhile so that a child echoing it cannot block.
void writeInput(int master, const std::string& input, Clock::time_point deadline, std::string& output) {
    std::size_t done = 0;
    while (done < input.size() && Clock::now() < deadline) {
        const ssize_t put = ::write(master, input.data() + done, input.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        pollfd poller{master, POLLOUT, 0};
        ::poll(&poller, 1, 10);
        readOutput(master, output);
    }
}

void recordStatus(PtyRun& run, int status) {
    if (WIFEXITED(status)) {
        run.exited = true;
        run.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.termSignal = WTERMSIG(status);
    }
}

}  // namespace

PtyChild forkOnPty() {
    PtyChild child;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        child.error = std::string("forkpty: ") + std::strerror(errno);
        return child;
    }
    child.pid = pid;
    if (pid == 0) {
        resetChildProcess();
        return child;
    }
    child.master = master;
    return child;
}

PtyRun runOnPty(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                const std::vector<PtyStep>& steps, int timeoutMs) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string cannotEnter = "pty harness: cannot enter " + workDir + "\n";
    const std::string cannotRun = "pty harness: cannot run " + program + "\n";

    PtyChild child = forkOnPty();
    if (child.pid == 0) {
        if (::chdir(workDir.c_str()) != 0) {
            writeText(STDERR_FILENO, cannotEnter.c_str());
            ::_exit(127);
        }
        ::execv(program.c_str(), argv.data());
        writeText(STDERR_FILENO, cannotRun.c_str());
        ::_exit(127);
    }
    return drivePty(child, steps, timeoutMs);
}

PtyRun drivePty(PtyChild& child, const std::vector<PtyStep>& steps, int timeoutMs) {
    PtyRun run;
    if (child.pid <= 0) {
        run.error = child.error.empty() ? "no child" : child.error;
        return run;
    }
    const int master = child.master;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    std::size_t searchFrom = 0;        // where the next step's text is looked for
    bool textSeen = false;             // the current step's text has appeared
    Clock::time_point readyAt{};       // the end of the current step's delay
    bool childDone = false;
    bool terminalOpen = true;
    Clock::time_point lastOutput = Clock::now();

    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;

        // A step whose text came just before the child ended still counts:
        // its input and signal then go nowhere.
        while (static_cast<std::size_t>(run.stepsDone) < steps.size()) {
            const PtyStep& step = steps[static_cast<std::size_t>(run.stepsDone)];
            if (!textSeen) {
                const std::size_t found = run.output.find(step.waitFor, searchFrom);
                if (found == std::string::npos) break;
                searchFrom = found + step.waitFor.size();
                textSeen = true;
                readyAt = now + std::chrono::milliseconds(step.delayMs);
            }
            if (Clock::now() < readyAt) break;
            run.stepFlags.push_back(flagsOf(master));
            if (!childDone) {
                writeInput(master, step.input, deadline, run.output);
                if (step.signal != 0) ::kill(child.pid, step.signal);
            }
            ++run.stepsDone;
            textSeen = false;
        }

        if (!childDone) {
            int status = 0;
            if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
                recordStatus(run, status);
                childDone = true;
                lastOutput = Clock::now();  // the drain starts now
            }
        }
        if (childDone && (!terminalOpen || Clock::now() - lastOutput >= kDrainQuiet)) break;

        int waitMs = std::min(millisecondsUntil(deadline), 10);
        if (textSeen) waitMs = std::min(waitMs, millisecondsUntil(readyAt));
        if (terminalOpen) {
            pollfd poller{master, POLLIN, 0};
            if (::poll(&poller, 1, waitMs) > 0) {
                const std::size_t before = run.output.size();
                terminalOpen = readOutput(master, run.output);
                if (run.output.size() != before) lastOutput = Clock::now();
            }
        } else {
            ::poll(nullptr, 0, waitMs);
        }
    }

    if (!childDone) {
        run.timedOut = true;
        ::kill(-child.pid, SIGKILL);
        ::kill(child.pid, SIGKILL);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        recordStatus(run, status);
        readOutput(master, run.output);
    }
    run.finalFlags = flagsOf(master);
    ::close(master);
    child.master = -1;
    return run;
}
