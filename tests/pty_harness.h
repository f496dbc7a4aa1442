#pragma once
// Runs a program on a new pseudo-terminal, as a person at a terminal would:
// keys are typed at chosen moments, signals sent, and everything the program
// writes to the terminal (cursor sequences included) is collected. A run
// never hangs: after its time limit the child is killed.
//
//     PtyRun run = runOnPty("/bin/cat", {}, "/tmp", {{.waitFor = "", .input = "hi\n"},
//                                                    {.waitFor = "hi\r\n", .input = "\x04"}});
//     EXPECT_TRUE(run.exited);
//
// The terminal starts in its usual mode (canonical, echo on, 80 x 24), so
// typed input is echoed into the output unless the program turns echo off.

#include <string>
#include <sys/types.h>
#include <vector>

// One step, carried out in this order: wait until `waitFor` has appeared in
// the output (searched after the end of the previous step's match; empty:
// no wait), wait `delayMs` more, then write `input` to the terminal and send
// `signal` (when not 0) to the child.
struct PtyStep {
    std::string waitFor{};
    int delayMs = 0;
    std::string input{};
    int signal = 0;
};

// The terminal's input flags at one moment.
struct PtyFlags {
    bool echo = false;
    bool canonical = false;
};

struct PtyRun {
    std::string error;   // the harness itself failed (no pty, no fork); else empty
    std::string output;  // every byte the child wrote to the terminal
    int stepsDone = 0;   // steps carried out; the others were still waiting at the end
    std::vector<PtyFlags> stepFlags;  // the flags when each step fired, before its input
    bool exited = false;              // ended by exit(); then exitStatus holds its status
    int exitStatus = -1;
    int termSignal = 0;               // the signal that killed the child, or 0
    bool timedOut = false;            // killed by the harness after the time limit
    PtyFlags finalFlags;              // the flags after the child ended
};

// A child forked onto a new terminal. In the child pid is 0 and the terminal
// is its standard input, output and error; in the parent, master is the
// terminal's other side.
struct PtyChild {
    pid_t pid = -1;
    int master = -1;
    std::string error;
};

// Runs `program` (a path; `args` without the program name) in `workDir` on a
// new terminal, carries out `steps`, and waits for the child to end, for at
// most `timeoutMs` in all.
PtyRun runOnPty(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                const std::vector<PtyStep>& steps, int timeoutMs = 10000);

// For tests of code inside this process: forks a child on a new terminal.
// The child (pid 0) runs the code under test and ends with _exit(); the
// parent hands the child to drivePty.
PtyChild forkOnPty();

// Carries out `steps` with a forked child, waits for it to end (killing it
// after `timeoutMs`), and closes the terminal.
PtyRun drivePty(PtyChild& child, const std::vector<PtyStep>& steps, int timeoutMs = 10000);
