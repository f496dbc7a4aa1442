// The keyboard, the terminal mode and the stop signals.

#include "platform/keyboard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/file.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "pty_harness.h"

namespace {

// A keyboard reading from a pipe that the test writes to.
struct PipeKeyboard {
    UniqueFd readEnd;
    UniqueFd writeEnd;
    Keyboard keyboard;

    PipeKeyboard() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        keyboard.fd = readEnd.get();
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

// Every key code waiting now.
std::vector<int> readAllKeys(Keyboard& keyboard) {
    std::vector<int> codes;
    while (keyWaiting(keyboard) && codes.size() < 1000) codes.push_back(readKey(keyboard));
    return codes;
}

struct KeyCase {
    std::string typed;
    std::vector<int> codes;
};

TEST(Keyboard, TellsKeysFromEscapeSequences) {
    const KeyCase cases[] = {
        {"a", {'a'}},
        {"q 1\r", {'q', ' ', '1', '\r'}},
        {"\x1b", {kEscKey}},
        {"\x1b\x1b", {kEscKey, kEscKey}},
        {"\x1b[A", {0, 'A'}},                  // arrow up
        {"\x1b[B\x1b[D", {0, 'B', 0, 'D'}},    // arrows down and left
        {"\x1bOP", {0, 'P'}},                  // F1 (keypad mode)
        {"\x1b[[A", {0, 'A'}},                 // F1 on the Linux console
        {"\x1b[15~", {0, '~'}},                // F5
        {"\x1b[1;5C", {0, 'C'}},               // Ctrl+Right
        {"\x1bx", {0, 'x'}},                   // Alt+x
        {std::string("\x1b\0", 2), {0, 256}},  // Alt with a NUL: the second code is not 0
        {"q\x1b[Aq\x1b", {'q', 0, 'A', 'q', kEscKey}},
        {"\x1b[", {0, '['}},  // a sequence whose rest never comes
    };
    for (const KeyCase& c : cases) {
        PipeKeyboard pipe;
        pipe.type(c.typed);
        EXPECT_EQ(readAllKeys(pipe.keyboard), c.codes) << testing::PrintToString(c.typed);
    }
}

TEST(Keyboard, ManyKeysAtOnce) {
    PipeKeyboard pipe;
    std::string typed;
    for (int i = 0; i < 150; ++i) typed += static_cast<char>('a' + i % 26);
    pipe.type(typed);
    std::vector<int> expected(typed.begin(), typed.end());
    EXPECT_EQ(readAllKeys(pipe.keyboard), expected);
}

TEST(Keyboard, NothingWaitingOnAnEmptyPipe) {
    PipeKeyboard pipe;
    EXPECT_FALSE(keyWaiting(pipe.keyboard));
    EXPECT_EQ(readKey(pipe.keyboard), -1);
    pipe.type("z");
    EXPECT_EQ(readAllKeys(pipe.keyboard), std::vector<int>{'z'});
    EXPECT_FALSE(keyWaiting(pipe.keyboard));
}

TEST(Keyboard, EndOfInputIsNoKey) {
    PipeKeyboard pipe;
    pipe.type("\x1b");
    pipe.writeEnd.reset();
    EXPECT_EQ(readAllKeys(pipe.keyboard), std::vector<int>{kEscKey});
    EXPECT_FALSE(keyWaiting(pipe.keyboard));
    EXPECT_FALSE(keyWaiting(pipe.keyboard));
}

TEST(Keyboard, NoKeyboard) {
    Keyboard none;
    EXPECT_FALSE(keyWaiting(none));
    UniqueFd devNull(::open("/dev/null", O_RDONLY));
    Keyboard empty;
    empty.fd = devNull.get();
    EXPECT_FALSE(keyWaiting(empty));
}

// The wait of a pause: it ends with a key, or when the time is up, also
// where no key can ever come.
TEST(Keyboard, WaitForKeyEndsWithAKeyOrTheTime) {
    PipeKeyboard pipe;
    EXPECT_FALSE(waitForKey(pipe.keyboard, 10));
    pipe.type(" ");
    EXPECT_TRUE(waitForKey(pipe.keyboard, 10000));
    EXPECT_TRUE(waitForKey(pipe.keyboard, 10000));  // still waiting, not read
    EXPECT_EQ(readKey(pipe.keyboard), ' ');
    pipe.writeEnd.reset();
    EXPECT_FALSE(waitForKey(pipe.keyboard, 10));
    EXPECT_FALSE(waitForKey(pipe.keyboard, 10));
    Keyboard none;
    EXPECT_FALSE(waitForKey(none, 10));
}

// A terminal pair opened in this process (not its controlling terminal).
struct TestTerminal {
    UniqueFd master;
    UniqueFd slave;
    TestTerminal() {
        int m = -1, s = -1;
        EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        master.reset(m);
        slave.reset(s);
    }
    termios mode() const {
        termios current{};
        EXPECT_EQ(::tcgetattr(slave.get(), &current), 0);
        return current;
    }
};

TEST(TerminalMode, KeysWithoutEchoWhileOnRestoredAfter) {
    TestTerminal terminal;
    const termios before = terminal.mode();
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        TerminalMode mode(terminal.slave.get());
        const termios on = terminal.mode();
        EXPECT_FALSE(on.c_lflag & ECHO);
        EXPECT_FALSE(on.c_lflag & ICANON);
        EXPECT_TRUE(on.c_lflag & ISIG);
        EXPECT_EQ(on.c_cc[VMIN], 0);
        EXPECT_EQ(on.c_cc[VTIME], 0);

        // Keys reach the keyboard without Enter, and nothing is echoed.
        const std::string typed = "k\x1b[A\x1b";
        ASSERT_EQ(::write(terminal.master.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        pollfd poller{terminal.slave.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&poller, 1, 5000), 1);
        Keyboard keyboard;
        keyboard.fd = terminal.slave.get();
        EXPECT_EQ(readAllKeys(keyboard), (std::vector<int>{'k', 0, 'A', kEscKey}));
        pollfd echoed{terminal.master.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&echoed, 1, 50), 0);
    }
    const termios after = terminal.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

TEST(TerminalMode, LeavesOtherFilesAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    struct sigaction before {}, during {};
    sigaction(SIGHUP, nullptr, &before);
    TerminalMode mode(readEnd.get());
    sigaction(SIGHUP, nullptr, &during);
    EXPECT_EQ(during.sa_handler, before.sa_handler);  // nothing to give back, nothing caught
}

void writeLine(const char* text) {
    if (::write(STDOUT_FILENO, text, std::strlen(text)) < 0) ::_exit(3);
}

// A child on its own terminal switches the mode and waits to be signalled.
PtyRun signalWhileOn(int signalNumber) {
    PtyChild child = forkOnPty();
    if (child.pid == 0) {
        TerminalMode mode(STDIN_FILENO);
        writeLine("ready\n");
        for (;;) ::pause();
    }
    return drivePty(child, {{.waitFor = "ready", .signal = signalNumber}});
}

TEST(TerminalMode, RestoredWhenASignalEndsTheProgram) {
    for (int signalNumber : {SIGHUP, SIGQUIT, SIGTERM, SIGINT}) {
        const PtyRun run = signalWhileOn(signalNumber);
        ASSERT_EQ(run.error, "");
        ASSERT_EQ(run.stepsDone, 1) << run.output;
        EXPECT_FALSE(run.stepFlags[0].echo);
        EXPECT_FALSE(run.stepFlags[0].canonical);
        EXPECT_EQ(run.termSignal, signalNumber);  // still ended by the signal itself
        EXPECT_TRUE(run.finalFlags.echo) << signalNumber;
        EXPECT_TRUE(run.finalFlags.canonical) << signalNumber;
    }
}

TEST(TerminalMode, CtrlCStopsWhenStopSignalsAreOn) {
    PtyChild child = forkOnPty();
    if (child.pid == 0) {
        {
            StopSignals signals;
            TerminalMode mode(STDIN_FILENO);
            writeLine("ready\n");
            while (stopSignalReceived() == 0) ::pause();
            writeLine(stopSignalReceived() == SIGINT ? "stopped by SIGINT\n" : "stopped by another signal\n");
        }
        ::_exit(0);
    }
    // Ctrl-C typed at the terminal, which still makes SIGINT.
    const PtyRun run = drivePty(child, {{.waitFor = "ready", .input = "\x03"}});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.output.find("stopped by SIGINT"), std::string::npos) << run.output;
    EXPECT_TRUE(run.finalFlags.echo);
    EXPECT_TRUE(run.finalFlags.canonical);
}

// Ctrl-Z needs job control: the child acts as a shell, running the code
// under test as a job in its own foreground process group, and reports when
// the job has stopped. (A process group with no shell is orphaned, and the
// kernel does not stop those.)
TEST(TerminalMode, GivenBackWhileStoppedTakenAgainOnContinue) {
    PtyChild child = forkOnPty();
    if (child.pid == 0) {
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            while (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) ::usleep(1000);
            {
                TerminalMode mode(STDIN_FILENO);
                // The stop held back until the wait: a Ctrl-Z that came
                // between the line and a plain pause() would leave the
                // continued job waiting for ever.
                sigset_t held;
                sigset_t before;
                sigemptyset(&held);
                sigaddset(&held, SIGTSTP);
                sigaddset(&held, SIGCONT);
                ::sigprocmask(SIG_BLOCK, &held, &before);
                writeLine("ready\n");
                ::sigsuspend(&before);  // returns once continued after the stop
                ::sigprocmask(SIG_SETMASK, &before, nullptr);
                writeLine("resumed\n");
                pollfd key{STDIN_FILENO, POLLIN, 0};
                ::poll(&key, 1, -1);
            }
            ::_exit(0);
        }
        std::signal(SIGTTOU, SIG_IGN);  // the shell sets the foreground group
        ::setpgid(job, job);
        ::tcsetpgrp(STDIN_FILENO, job);
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) ::_exit(1);
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        writeLine("stopped\n");
        char go;
        if (::read(STDIN_FILENO, &go, 1) != 1) ::_exit(2);
        ::tcsetpgrp(STDIN_FILENO, job);
        ::kill(job, SIGCONT);
        if (::waitpid(job, &status, 0) != job) ::_exit(3);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    const PtyRun run = drivePty(child, {{.waitFor = "ready", .input = "\x1a"},  // Ctrl-Z
                                        {.waitFor = "stopped", .input = "\n"},
                                        {.waitFor = "resumed", .input = "q"}});
    ASSERT_EQ(run.stepsDone, 3) << run.output;
    EXPECT_FALSE(run.stepFlags[0].echo);
    EXPECT_TRUE(run.stepFlags[1].echo);
    EXPECT_TRUE(run.stepFlags[1].canonical);
    EXPECT_FALSE(run.stepFlags[2].echo);
    EXPECT_FALSE(run.stepFlags[2].canonical);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.finalFlags.echo);
    EXPECT_TRUE(run.finalFlags.canonical);
}

TEST(StopSignals, RecordTheSignalInsteadOfEnding) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        sigaction(signalNumber, nullptr, &before);
        {
            StopSignals signals;
            EXPECT_EQ(stopSignalReceived(), 0);
            ::raise(signalNumber);
            EXPECT_EQ(stopSignalReceived(), signalNumber);
        }
        struct sigaction after {};
        sigaction(signalNumber, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
        StopSignals again;
        EXPECT_EQ(stopSignalReceived(), 0);  // a new scope starts with no record
    }
}

TEST(StopSignals, AnIgnoredSignalStaysIgnored) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &before);
    {
        StopSignals signals;
        ::raise(SIGINT);
        EXPECT_EQ(stopSignalReceived(), 0);
    }
    sigaction(SIGINT, &before, nullptr);
}

}  // namespace
