/*
 * Drives the pseudo-terminal harness with small system programs: each test gives runOnPty a
 * command and a list of steps, then compares the returned PtyRun with what the child and its
 * terminal must have produced. Expected output ends lines in \r\n because the terminal turns a
 * written newline into that pair. The tests share no state, since every run gets its own child and
 * terminal.
 */
#include "pty_harness.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

TEST(PtyHarness, TypesKeysAndCollectsTheOutput) {
    // The terminal echoes what is typed, and cat writes it again.
    const PtyRun run = runOnPty("/bin/cat", {}, "/", {{.input = "hello\n"},
                                                      {.waitFor = "hello\r\nhello\r\n", .delayMs = 20, .input = "\x04"}});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.stepsDone, 2);
    // The exact match also shows that Ctrl-D, typed at the start of a line, ends cat's input
    // without being echoed.
    EXPECT_EQ(run.output, "hello\r\nhello\r\n");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.finalFlags.echo);
    EXPECT_TRUE(run.finalFlags.canonical);
}

TEST(PtyHarness, SeesTheModeAProgramLeavesBehind) {
    // The shell prints "ready" only after stty has finished, so the step fires with the new mode
    // already set.
    const PtyRun run = runOnPty("/bin/sh", {"-c", "stty -echo -icanon; echo ready; exit 3"}, "/", {{.waitFor = "ready"}});
    EXPECT_EQ(run.output, "ready\r\n");
    EXPECT_EQ(run.stepsDone, 1);
    EXPECT_EQ(run.stepFlags.size(), 1u);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_FALSE(run.finalFlags.echo);
    EXPECT_FALSE(run.finalFlags.canonical);
}

TEST(PtyHarness, RawBytesReachTheProgram) {
    const PtyRun run = runOnPty("/bin/sh", {"-c", "stty raw -echo; echo ready; head -c 3 | od -An -tu1"}, "/",
                                {{.waitFor = "ready", .input = "\x1b[A"}});
    // These are the decimal values of ESC, [ and A. No newline is typed, so head gets them only
    // because raw mode does not wait for a full line.
    EXPECT_NE(run.output.find("27  91  65"), std::string::npos) << run.output;
    EXPECT_EQ(run.exitStatus, 0);
}

TEST(PtyHarness, RunsInTheWorkingDirectory) {
    const PtyRun run = runOnPty("/bin/pwd", {}, "/usr", {});
    EXPECT_EQ(run.output, "/usr\r\n");
}

TEST(PtyHarness, SignalsSentAndTyped) {
    // exec puts sleep in the shell's place under the same pid, so the signal ends the very process
    // the harness waits for.
    const PtyRun sent = runOnPty("/bin/sh", {"-c", "echo ready; exec sleep 30"}, "/",
                                 {{.waitFor = "ready", .signal = SIGTERM}});
    EXPECT_FALSE(sent.exited);
    EXPECT_EQ(sent.termSignal, SIGTERM);
    EXPECT_FALSE(sent.timedOut);
    // Ctrl-C at the terminal interrupts the foreground program.
    const PtyRun typed = runOnPty("/bin/sh", {"-c", "echo ready; exec sleep 30"}, "/",
                                  {{.waitFor = "ready", .input = "\x03"}});
    EXPECT_EQ(typed.termSignal, SIGINT);
}

TEST(PtyHarness, KillsAChildThatRunsTooLong) {
    // The text never appears, so only the 300 ms limit can end the run, long before sleep would.
    const PtyRun run = runOnPty("/bin/sh", {"-c", "exec sleep 30"}, "/", {{.waitFor = "never"}}, 300);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.termSignal, SIGKILL);
    EXPECT_EQ(run.stepsDone, 0);
}

TEST(PtyHarness, AProgramThatCannotRun) {
    // Both failures happen in the child after the fork, so they show as status 127 and terminal
    // output, not in run.error.
    const PtyRun missing = runOnPty("/nonexistent/program", {}, "/", {});
    EXPECT_TRUE(missing.exited);
    EXPECT_EQ(missing.exitStatus, 127);
    EXPECT_NE(missing.output.find("cannot run /nonexistent/program"), std::string::npos);
    const PtyRun nowhere = runOnPty("/bin/true", {}, "/nonexistent/dir", {});
    EXPECT_EQ(nowhere.exitStatus, 127);
    EXPECT_NE(nowhere.output.find("cannot enter /nonexistent/dir"), std::string::npos);
}

}  // namespace
