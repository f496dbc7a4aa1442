// A stream on standard output whose reader stops reading: every stop (a
// stop signal, Esc) still ends the render at once, with the stop's own
// status, whatever the stream is (a pipe, a socket). The readers here never
// read and never go away, so a render that ends at all has heard its stop.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "process.h"
#include "pty_harness.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;

// A minute of sound: far more than any pipe or socket holds.
const char kMinuteScript[] = "zimb at 5 hz sep 10 for 60 seconds\n";

// A container written as it comes, and one an encoder writes.
#ifdef ZIMB_HAVE_SNDFILE
const char* const kStreamFormats[] = {"wav", "flac"};
#else
const char* const kStreamFormats[] = {"wav"};
#endif

// The two ends of a stream that is never read.
struct Stream {
    int reader = -1;
    int writer = -1;
    ~Stream() {
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
    }
};

bool openStream(Stream& stream, bool socket) {
    int ends[2];
    if (socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 : pipe(ends) != 0) return false;
    stream.reader = ends[0];
    stream.writer = ends[1];
    return true;
}

}  // namespace

TEST(StreamStops, AStopSignalEndsAWriteThatWaitsForItsReader) {
    const struct {
        const char* name;
        bool socket;
        int signal;
    } cases[] = {{"pipe, SIGTERM", false, SIGTERM}, {"pipe, SIGINT", false, SIGINT},
                 {"pipe, SIGHUP", false, SIGHUP},   {"socket, SIGTERM", true, SIGTERM},
                 {"socket, SIGINT", true, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "s.zb", kMinuteScript);
        for (const char* format : kStreamFormats) {
            SCOPED_TRACE(format);
            Stream stream;
            ASSERT_TRUE(openStream(stream, c.socket));
            const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(err, 0);
            const pid_t zimb = startProgram(kZimb, {"-q", "--format", format, "-", "s.zb"}, dir.path, stream.writer, err);
            close(err);
            close(stream.writer);
            stream.writer = -1;
            // The render fills the stream within milliseconds (its console
            // lines, in a file, are written at the end).
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kill(zimb, c.signal);
            EXPECT_EQ(waitForProgram(zimb, 5000), 128 + c.signal);
            EXPECT_EQ(readFile(dir / "err.txt"),
                      "File syntax is OK\nOpened -\n"
                      "5 Hz at 10 separation to 5 Hz at 10 separation for 60 second(s) \n"
                      "Early Exit                  \n\nClosing output file\n");
        }
    }
}

// Esc at the terminal while the sound goes to a named pipe that nobody reads.
TEST(StreamStops, EscEndsAWriteThatWaitsForItsReader) {
    TempDir dir;
    writeFile(dir / "s.zb", kMinuteScript);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const PtyRun run = runOnPty("/bin/sh", {"-c", "exec \"$0\" - s.zb > fifo", kZimb}, dir.path.string(),
                                {{.waitFor = "for 60 second(s) \r\n", .delayMs = 500, .input = "\x1b"}}, 10000);
    close(reader);
    ASSERT_EQ(run.error, "");
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    // (The block in which Esc came still shows its progress.)
    const std::size_t stop = run.output.find("Early Exit                  \r\n");
    EXPECT_NE(stop, std::string::npos) << run.output;
    EXPECT_TRUE(run.output.ends_with("\r\nClosing output file\r\n")) << run.output;
    EXPECT_TRUE(run.finalFlags.echo && run.finalFlags.canonical);
}

// The console on a pipe that nobody reads (standard output into a player
// of the text that hangs): a stop signal still ends the render at once, and
// the file is whole.
TEST(StreamStops, AStopSignalEndsAConsoleWriteThatWaitsForItsReader) {
    TempDir dir;
    // Half an hour: far more progress lines than a pipe holds.
    writeFile(dir / "s.zb", "zimb at 5 hz sep 10 for 30 minutes\n");
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Stream console;
        ASSERT_TRUE(openStream(console, false));
        const pid_t zimb = startProgram(kZimb, {"out.voc", "s.zb"}, dir.path, console.writer, console.writer);
        close(console.writer);
        console.writer = -1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kill(zimb, signal);
        EXPECT_EQ(waitForProgram(zimb, 5000), 128 + signal);
        const VocFile file = parseVocFile(readFile(dir / "out.voc"));
        EXPECT_TRUE(file.wellFormed) << file.problem;
    }
}
