// Playing live (--play), on a real sound server: what the server's sink
// receives is recorded from its monitor with parec and compared with the
// file that zimb writes at the same time.
//
// The tests need a PulseAudio server (PulseAudio itself, or PipeWire's
// PulseAudio layer) whose default sink is a null sink at 22050 Hz and 2
// channels, so that nothing is resampled (.ci/run starts one of each and
// runs these tests on both); they are skipped where there is none, and
// never play on a real device. The server mixes in floating point: a recorded byte may differ
// from the played one by one step. Where a stream starts, ends or comes back
// from a pause, the monitor may lose a few milliseconds (up to its own
// latency, asked for here as 20 ms): it has handed out silence there already.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"
#include "pty_harness.h"
#include "sound_fixture.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;
constexpr std::size_t kBytesPerSecond = 44100;
constexpr int kSilence = 128;
// What the monitor may lose where a stream starts or ends, with room to
// spare: 50 ms, in whole frames.
constexpr std::size_t kLostTail = 2 * (22050 / 20);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Empty when a server is reachable whose default sink is a null sink (so
// that nothing is played on a real device) at 2 channels and 22050 Hz, so
// that nothing is resampled: PulseAudio's module-null-sink, or PipeWire's
// null audio sink behind its PulseAudio layer. Else why the tests cannot run.
// What `pactl list sinks` says of the default sink; empty when it cannot.
std::string defaultSinkDescription() {
    const std::string pactl = findTool("pactl");
    if (pactl.empty()) return {};
    const ProcessResult sink = runProgram(pactl, {"get-default-sink"}, fs::temp_directory_path(), 20);
    if (sink.status != 0) return {};
    const std::string name = sink.out.substr(0, sink.out.find('\n'));
    const ProcessResult sinks = runProgram(pactl, {"list", "sinks"}, fs::temp_directory_path(), 20);
    // The sinks' descriptions, each beginning with a line "Sink #N".
    const std::string& all = sinks.out;
    for (std::size_t at = all.find("Sink #"); at != std::string::npos;) {
        const std::size_t next = all.find("Sink #", at + 1);
        const std::string description = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        if (contains(description, "\tName: " + name + "\n")) return description;
    }
    return {};
}

std::string soundServerProblem() {
#ifndef ZIMB_HAVE_PULSE
    return "this build plays no sound (built without PulseAudio's client library)";
#endif
    const std::string pactl = findTool("pactl");
    if (pactl.empty() || findTool("parec").empty()) {
        return "pactl and parec are not installed (Debian package pulseaudio-utils)";
    }
    const ProcessResult sink = runProgram(pactl, {"get-default-sink"}, fs::temp_directory_path(), 20);
    if (sink.status != 0) return "no PulseAudio server is reachable (.ci/run starts one): " + sink.err;
    const std::string name = sink.out.substr(0, sink.out.find('\n'));
    const std::string description = defaultSinkDescription();
    const bool null = contains(description, "Driver: module-null-sink.c") ||
                      contains(description, "factory.name = \"support.null-audio-sink\"");
    if (null && contains(description, " 2ch 22050Hz\n")) return {};
    return "the default sink '" + name + "' is not a null sink at 2ch 22050Hz (.ci/run starts a server with one)";
}

#define REQUIRE_SOUND_SERVER()                                        \
    if (const std::string problem = soundServerProblem(); !problem.empty()) \
    GTEST_SKIP() << problem

// parec on the default sink's monitor, into a file, from construction until
// stop(). One recorder at a time has the sink, among all the test processes
// that run at once: two sessions played together would be mixed.
class Recorder {
public:
    explicit Recorder(const fs::path& file) : file_(file) {
        lock_ = open((fs::temp_directory_path() / "zimb-sound-server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0666);
        if (lock_ >= 0) flock(lock_, LOCK_EX);
        const std::string parec = findTool("parec");
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(125);
            dup2(fd, 1);
            execl(parec.c_str(), "parec", "-d", "@DEFAULT_MONITOR@", "--format=s16le", "--rate=22050",
                  "--channels=2", "--raw", "--latency-msec=20", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Recording once the first bytes (the sink's silence) come in.
        for (int i = 0; i < 200 && (!fs::exists(file) || fs::file_size(file) == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Recorder() {
        stop();
        if (lock_ >= 0) close(lock_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Records a little longer, for what the server still plays, then stops.
    // The recording as sample bytes: each 16-bit sample to the nearest
    // 8-bit one, so that silence (within half a step of 8 bits, 128 of 16)
    // is 128 and a server's full-scale filling is far from it.
    std::string stop() {
        if (pid_ > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        const std::string raw = readFile(file_);
        std::string bytes(raw.size() / 2, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const int sample = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                                         static_cast<unsigned char>(raw[2 * i + 1]) << 8);
            bytes[i] = static_cast<char>(std::clamp((sample + 32768 + 128) >> 8, 0, 255));
        }
        return bytes;
    }

private:
    fs::path file_;
    pid_t pid_ = -1;
    int lock_ = -1;
};

bool closeEnough(char a, char b) {
    return std::abs(static_cast<unsigned char>(a) - static_cast<unsigned char>(b)) <= 1;
}

// A stretch of the played bytes that the recording holds unchanged (within
// a step): played[from] to played[to - 1], at recording[at] onward.
struct Heard {
    bool found = false;
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t at = 0;
};

// The stretch around played[probe], whose next tenth of a second is looked
// for in the recording from `searchFrom` on, at a frame's start.
Heard heardAround(const std::string& recording, const std::string& played, std::size_t probe,
                  std::size_t searchFrom = 0) {
    probe -= probe % 2;
    const std::size_t length = std::min<std::size_t>(played.size() - probe, kBytesPerSecond / 10);
    for (std::size_t at = searchFrom - searchFrom % 2; at + length <= recording.size(); at += 2) {
        std::size_t n = 0;
        while (n < length && closeEnough(recording[at + n], played[probe + n])) ++n;
        if (n < length) continue;
        Heard heard{true, probe, probe, at};
        while (heard.from > 0 && heard.at > 0 && closeEnough(recording[heard.at - 1], played[heard.from - 1])) {
            --heard.from;
            --heard.at;
        }
        while (heard.to < played.size() && at + (heard.to - probe) < recording.size() &&
               closeEnough(recording[at + (heard.to - probe)], played[heard.to])) {
            ++heard.to;
        }
        return heard;
    }
    return {};
}

bool silent(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) == kSilence; });
}

// The played bytes as the recording holds them: stretches in order, silence
// before, between and after them. Between two stretches the server may have
// lost a few milliseconds (a pause, or a stall where the player fell behind
// on a busy machine).
struct Hearing {
    std::vector<Heard> stretches;
    std::string problem;  // what does not fit; empty when all does
    std::size_t gaps = 0;  // bytes of silence between the stretches

    std::size_t heardUpTo() const { return stretches.empty() ? 0 : stretches.back().to; }
    // The longest gap, and the played byte it comes before.
    std::pair<std::size_t, std::size_t> longestGap() const {
        std::pair<std::size_t, std::size_t> longest{0, 0};
        for (std::size_t i = 1; i < stretches.size(); ++i) {
            const std::size_t gap = stretches[i].at - end(stretches[i - 1]);
            if (gap > longest.first) longest = {gap, stretches[i - 1].to};
        }
        return longest;
    }
    static std::size_t end(const Heard& heard) { return heard.at + (heard.to - heard.from); }
};

Hearing hear(const std::string& recording, const std::string& played) {
    Hearing hearing;
    for (std::size_t next = 0, from = 0; next + kLostTail + kBytesPerSecond / 10 <= played.size();) {
        const Heard heard = heardAround(recording, played, next + kLostTail, from);
        if (!heard.found) break;
        hearing.stretches.push_back(heard);
        next = heard.to;
        from = Hearing::end(heard);
    }
    if (hearing.stretches.empty()) {
        hearing.problem = "the played bytes are not in the recording";
        return hearing;
    }
    const Heard& first = hearing.stretches.front();
    if (first.from > kLostTail) hearing.problem = "the first " + std::to_string(first.from) + " bytes are not heard";
    if (!silent(recording.substr(0, first.at))) hearing.problem = "sound before the played bytes";
    if (!silent(recording.substr(Hearing::end(hearing.stretches.back())))) {
        hearing.problem = "sound after the played bytes";
    }
    for (std::size_t i = 1; i < hearing.stretches.size(); ++i) {
        const Heard& before = hearing.stretches[i - 1];
        const Heard& after = hearing.stretches[i];
        if (after.from > before.to + kLostTail) {
            hearing.problem = std::to_string(after.from - before.to) + " bytes lost after byte " +
                              std::to_string(before.to);
        }
        if (!silent(recording.substr(Hearing::end(before), after.at - Hearing::end(before)))) {
            hearing.problem = "sound that was not played after byte " + std::to_string(before.to);
        }
        hearing.gaps += after.at - Hearing::end(before);
    }
    return hearing;
}

std::vector<int> leftChannel(const std::string& samples) {
    std::vector<int> left;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) left.push_back(static_cast<unsigned char>(samples[i]));
    return left;
}

// Every way to stop a play: Esc on the terminal, or a stop signal, and
// the status each gives.
struct Stop {
    const char* name;
    const char* input;
    int signal;
    int status;
};
const Stop kStops[] = {{"Esc", "\x1b", 0, 0}, {"SIGINT", "", SIGINT, 130}, {"SIGTERM", "", SIGTERM, 143}};

bool terminalGivenBack(const PtyRun& run) { return run.finalFlags.echo && run.finalFlags.canonical; }

const char kToneScript[] = "source = tone of 441 hz\nzimb from 4 hz sep 20 to 6 hz sep 30 for 3 seconds\n";

}  // namespace

TEST(Play, TheServerReceivesTheFilesSamplesAndTheConsoleIsARendersOwn) {
    REQUIRE_SOUND_SERVER();
    TempDir dir;
    writeFile(dir / "tone.zb", kToneScript);
    const ProcessResult render = runProgram(kZimb, {"rendered.voc", "tone.zb"}, dir.path);
    ASSERT_EQ(render.status, 0);

    Recorder recorder(dir / "rec.raw");
    const ProcessResult play = runProgram(kZimb, {"--play", "played.voc", "tone.zb"}, dir.path);
    const std::string recording = recorder.stop();
    ASSERT_EQ(play.status, 0) << play.out;
    std::string console = withoutProgress(render.out);
    console.replace(console.find("rendered.voc"), std::string("rendered.voc").size(), "played.voc");
    EXPECT_EQ(withoutProgress(play.out), console);
    EXPECT_EQ(readFile(dir / "played.voc"), readFile(dir / "rendered.voc"));

    const std::string samples = parseVocFile(readFile(dir / "played.voc")).samples();
    ASSERT_GT(samples.size(), 2 * kBytesPerSecond);
    const Hearing hearing = hear(recording, samples);
    ASSERT_EQ(hearing.problem, "");
    EXPECT_GE(hearing.heardUpTo(), samples.size() - kLostTail);
    // A stall of the player on a busy machine leaves a gap of silence; a
    // few short ones at most.
    EXPECT_LE(hearing.gaps, kBytesPerSecond / 4) << hearing.stretches.size() - 1 << " stalls";
    const Heard& heard = hearing.stretches.front();
    const std::vector<int> left = leftChannel(recording.substr(heard.at, heard.to - heard.from));
    EXPECT_NEAR(toneFrequency(left), 441.0, 1.0);
    EXPECT_EQ(peakLevel(left), peakLevel(leftChannel(samples.substr(heard.from, heard.to - heard.from))));
}

// A session with a level is mixed at 16 bits, and the sound device gets
// the mix at that depth, as a 16-bit file holds it: the recording matches
// the file's samples within the server's rounding, steps that bytes have not.
TEST(Play, AMixedSessionIsPlayedAtItsOwnDepth) {
    REQUIRE_SOUND_SERVER();
    // pactl names the sink's sample format before its channels and rate.
    if (contains(defaultSinkDescription(), ": u8 2ch ")) {
        GTEST_SKIP() << "the default sink holds 8-bit samples, which cannot show a 16-bit mix (.ci/run's sinks hold more)";
    }
    TempDir dir;
    writeFile(dir / "quiet.zb", "source = tone of 441 hz\nzimb from 4 hz sep 20 vol 30 to 6 hz sep 30 vol 30 for 2 seconds\n");
    Recorder recorder(dir / "rec.raw");
    const ProcessResult play = runProgram(kZimb, {"--bits", "16", "--play", "played.wav", "quiet.zb"}, dir.path);
    const std::string recording = recorder.stop();
    ASSERT_EQ(play.status, 0) << play.out;
    const std::string wav = readFile(dir / "played.wav");
    ASSERT_GT(wav.size(), 44u + 4 * 22050);
    std::vector<int> played;  // the file's 16-bit samples
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
        played.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) |
                                                   static_cast<unsigned char>(wav[i + 1]) << 8));
    }
    // Found in the recording as bytes (each sample to its nearest byte, as
    // the recorder gives them), then compared at 16 bits.
    std::string bytes(played.size(), '\0');
    for (std::size_t i = 0; i < played.size(); ++i) {
        bytes[i] = static_cast<char>(std::clamp((played[i] + 32768 + 128) >> 8, 0, 255));
    }
    // From the middle on, where the stretch was found (before it, a quiet
    // tone can pass for the silence before the play at 8 bits).
    const std::size_t probe = bytes.size() / 2 - bytes.size() / 2 % 2;
    const Heard heard = heardAround(recording, bytes, probe);
    ASSERT_TRUE(heard.found);
    const std::string raw = readFile(dir / "rec.raw");
    std::size_t between = 0;  // samples of the mix that lie between two bytes' values
    std::size_t compared = 0;
    for (std::size_t i = probe; i < std::min(heard.to, probe + kBytesPerSecond / 2); ++i) {
        const std::size_t r = heard.at + (i - heard.from);
        const int recorded = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * r]) |
                                                       static_cast<unsigned char>(raw[2 * r + 1]) << 8);
        EXPECT_LE(std::abs(recorded - played[i]), 4) << "sample " << i;
        if (played[i] % 256 != 0) ++between;
        ++compared;
    }
    ASSERT_GE(compared, kBytesPerSecond / 4);
    EXPECT_GT(between, compared / 2);
}

TEST(Play, WithoutAFileNothingIsWrittenAndTheSoundIsTheSame) {
    REQUIRE_SOUND_SERVER();
    TempDir dir;
    writeFile(dir / "tone.zb", "source = tone of 300 hz\nzimb at 5 hz sep 10 for 1 seconds\n");
    const ProcessResult render = runProgram(kZimb, {"rendered.voc", "tone.zb"}, dir.path);
    ASSERT_EQ(render.status, 0);
    fs::create_directory(dir / "play");
    fs::copy_file(dir / "tone.zb", dir / "play/tone.zb");

    Recorder recorder(dir / "rec.raw");
    const ProcessResult play = runProgram(kZimb, {"-p", "tone.zb"}, dir / "play");
    const std::string recording = recorder.stop();
    ASSERT_EQ(play.status, 0) << play.out;
    // The render's console without the file's two lines.
    std::string expected = withoutProgress(render.out);
    expected.erase(expected.find("Opened rendered.voc\n"), std::string("Opened rendered.voc\n").size());
    expected.erase(expected.rfind("Closing output file\n"));
    EXPECT_EQ(withoutProgress(play.out), expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "play"), fs::directory_iterator()), 1);

    const std::string samples = parseVocFile(readFile(dir / "rendered.voc")).samples();
    const Hearing hearing = hear(recording, samples);
    ASSERT_EQ(hearing.problem, "");
    EXPECT_GE(hearing.heardUpTo(), samples.size() - kLostTail);
    EXPECT_LE(hearing.gaps, kBytesPerSecond / 4) << hearing.stretches.size() - 1 << " stalls";
}

// Blocks of a tenth of a second, so that the file ends soon after the stop.
TEST(Play, EscOrAStopSignalStopsTheSoundAndLeavesAWellFormedFile) {
    REQUIRE_SOUND_SERVER();
    for (const Stop& stop : kStops) {
        SCOPED_TRACE(stop.name);
        TempDir dir;
        writeFile(dir / "s.zb", "blocksize = 4410\nsource = tone of 441 hz\nzimb at 5 hz sep 10 for 10 seconds\n");
        Recorder recorder(dir / "rec.raw");
        const PtyRun run =
            runOnPty(kZimb, {"--play", "out.voc", "s.zb"}, dir.path.string(),
                     {{.waitFor = "Opened out.voc"}, {.waitFor = "00:01.", .input = stop.input, .signal = stop.signal}},
                     30000);
        const std::string recording = recorder.stop();
        ASSERT_EQ(run.error, "");
        ASSERT_EQ(run.stepsDone, 2) << run.output;
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitStatus, stop.status);
        EXPECT_TRUE(contains(run.output, "Early Exit                  \r\n")) << run.output;
        EXPECT_TRUE(contains(run.output, "Closing output file"));
        EXPECT_TRUE(terminalGivenBack(run));

        const VocFile file = parseVocFile(readFile(dir / "out.voc"));
        ASSERT_TRUE(file.wellFormed) << file.problem;
        const double seconds = static_cast<double>(file.frames()) / 22050;
        EXPECT_GT(seconds, 0.9);
        EXPECT_LT(seconds, 2.0);
        // What was heard is the file's beginning; the sound stopped at once,
        // with what the server held still to play dropped, while the rest of
        // the block went into the file.
        const std::string samples = file.samples();
        const Hearing hearing = hear(recording, samples);
        ASSERT_EQ(hearing.problem, "");
        EXPECT_LT(hearing.heardUpTo(), samples.size() - kBytesPerSecond / 10);
        EXPECT_GT(hearing.heardUpTo(), kBytesPerSecond / 2);
        EXPECT_LE(hearing.gaps, kBytesPerSecond / 4) << hearing.stretches.size() - 1 << " stalls";
    }
}

TEST(Play, SpacePausesTheSoundButNotTheFileAndArrowsDoNothing) {
    REQUIRE_SOUND_SERVER();
    TempDir dir;
    writeFile(dir / "tone.zb", kToneScript);
    ASSERT_EQ(runProgram(kZimb, {"rendered.voc", "tone.zb"}, dir.path).status, 0);
    Recorder recorder(dir / "rec.raw");
    const PtyRun run = runOnPty(kZimb, {"--play", "out.voc", "tone.zb"}, dir.path.string(),
                                {{.waitFor = "Opened out.voc"},
                                 {.waitFor = "00:00.5", .input = "\x1b[A\x1bOB"},  // arrows do nothing
                                 {.waitFor = "00:01.", .input = " "},
                                 {.waitFor = "Paused   \r\n", .delayMs = 1000, .input = " "}},
                                30000);
    const std::string recording = recorder.stop();
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.stepsDone, 4) << run.output;
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(contains(run.output, "Early Exit"));
    EXPECT_TRUE(terminalGivenBack(run));
    EXPECT_EQ(readFile(dir / "out.voc"), readFile(dir / "rendered.voc"));

    // The recording: the samples up to the pause, at least half a second of
    // silence, then the rest of the samples.
    const std::string samples = parseVocFile(readFile(dir / "out.voc")).samples();
    const Hearing hearing = hear(recording, samples);
    ASSERT_EQ(hearing.problem, "");
    EXPECT_GE(hearing.heardUpTo(), samples.size() - kLostTail);
    const auto [pause, pausedAt] = hearing.longestGap();
    EXPECT_GE(pause, kBytesPerSecond / 2);
    // The space came once a second was rendered; the sound pauses at once,
    // with what the server held (up to a fifth of a second) played.
    EXPECT_GT(pausedAt, kBytesPerSecond * 3 / 4);
    EXPECT_LE(hearing.gaps - pause, kBytesPerSecond / 4) << hearing.stretches.size() - 2 << " stalls";
}

// A server of the test's own, which goes away while zimb plays on it: while
// zimb renders and waits for room, and while it waits for the end to be
// played (a session shorter than the server's buffer). Either way the play
// ends as for a stop, `Early Exit` first, and says so.
TEST(Play, AServerThatGoesAwayStopsThePlayAndIsReported) {
#ifndef ZIMB_HAVE_PULSE
    GTEST_SKIP() << "this build plays no sound (built without PulseAudio's client library)";
#endif
    const std::string pulseaudio = findTool("pulseaudio");
    if (pulseaudio.empty()) GTEST_SKIP() << "pulseaudio is not installed (Debian package pulseaudio)";
    const struct {
        const char* name;
        const char* script;
        std::uintmax_t killAt;  // file size that shows zimb plays
        bool stopFirst;         // stopped once zimb plays, killed a little later
        std::size_t leastFrames;
        std::size_t mostFrames;
    } cases[] = {
        {"while it renders", "source = tone of 441 hz\nzimb at 5 hz sep 10 for 10 seconds\n", 65536, false,
         22050 / 2, 5 * 22050},
        // (The file exists, empty, from before the render.)
        {"while the end plays", "source = tone of 441 hz\nzimb at 5 hz sep 10 for 0.15 seconds\n", 0, true,
         3306, 3306},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        const std::string env = findTool("env");
        const ProcessResult server = runProgram(
            env,
            {"XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "HOME=" + dir.path.string(), pulseaudio, "-n",
             "--daemonize=yes", "--exit-idle-time=-1", "--load=module-native-protocol-unix",
             "--load=module-null-sink sink_name=lost rate=22050 format=u8 channels=2"},
            dir.path, 20);
        ASSERT_EQ(server.status, 0) << server.err;
        // The server goes when the test does, however it ends.
        struct Server {
            pid_t pid;
            bool killed = false;
            ~Server() {
                if (!killed) kill(pid, SIGKILL);
            }
        } running{static_cast<pid_t>(std::stol(readFile(dir / "runtime/pulse/pid")))};
        ASSERT_GT(running.pid, 0);
        writeFile(dir / "s.zb", c.script);
        std::thread killer([&running, &dir, &c] {
            for (int i = 0; i < 2000; ++i) {
                std::error_code ignored;
                if (fs::file_size(dir / "out.voc", ignored) >= c.killAt && !ignored) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (c.stopFirst) {
                kill(running.pid, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            kill(running.pid, SIGKILL);
            running.killed = true;
        });
        const ProcessResult play = runProgram(
            env, {"PULSE_SERVER=unix:" + (dir / "runtime/pulse/native").string(), kZimb, "--play", "out.voc", "s.zb"},
            dir.path, 30);
        killer.join();
        EXPECT_EQ(play.status, 1);
        EXPECT_TRUE(contains(play.out, "Early Exit                  \n")) << play.out;
        EXPECT_LT(play.out.find("Early Exit"), play.out.find("Sound device lost"));
        EXPECT_TRUE(play.out.ends_with("\nClosing output file\nSound device lost: PulseAudio: Connection terminated\n"))
            << play.out;
        const VocFile file = parseVocFile(readFile(dir / "out.voc"));
        ASSERT_TRUE(file.wellFormed) << file.problem;
        EXPECT_GE(file.frames(), c.leastFrames);
        EXPECT_LE(file.frames(), c.mostFrames);
    }
}

// Runs wherever the tests run: the server named does not exist.
TEST(Play, WithoutAServerItSaysSoAndCreatesNothing) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 seconds\n");
    const std::string env = findTool("env");
    ASSERT_FALSE(env.empty());
    const std::string server = "PULSE_SERVER=unix:" + (dir / "no-server").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--play", "out.voc", "s.zb"}, std::vector<std::string>{"-p", "s.zb"}}) {
        std::vector<std::string> command{server, kZimb};
        command.insert(command.end(), args.begin(), args.end());
        const ProcessResult run = runProgram(env, command, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.starts_with("File syntax is OK\nNo sound device: ")) << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
#ifndef ZIMB_HAVE_PULSE
        EXPECT_EQ(run.out, "File syntax is OK\nNo sound device: this build of zimb plays no sound (it was built "
                           "without PulseAudio's client library)\n");
#endif
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
}

TEST(Play, OperandMistakesAreNamedWithTheUsage) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 seconds\n");
    const std::string usage =
        "Usage: zimb [OPTION]... OUTFILE SCRIPT.zb\n"
        "       zimb --check [OPTION]... SCRIPT.zb\n"
        "       zimb --play [OPTION]... [OUTFILE] SCRIPT.zb\n";
    const std::string operands = "zimb: --play takes the script, after the output file if there is one\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--play"}, operands + usage},
        {{"-p", "a.voc", "b.voc", "s.zb"}, operands + usage},
        {{"--play", "--check", "s.zb"}, "zimb: --check and --play do not go together\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProcessResult run = runProgram(kZimb, c.args, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    }
}

namespace {

// The process of the sound server that the tests play on: the peer of a
// connection to its socket (PULSE_SERVER's, else the runtime folder's).
pid_t soundServerProcess() {
    std::string path;
    if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && std::string(server).starts_with("unix:")) {
        path = std::string(server).substr(5);
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
        path = std::string(runtime) + "/pulse/native";
    }
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool found = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    close(fd);
    return found ? peer.pid : -1;
}

// The server stopped (SIGSTOP) from stop() until the end of the scope.
struct StoppedServer {
    pid_t pid;
    bool stopped = false;
    void stop() { stopped = kill(pid, SIGSTOP) == 0; }
    ~StoppedServer() {
        if (!stopped) return;
        kill(pid, SIGCONT);
        // Time to catch up with its clients, before the next test plays.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
};

}  // namespace

// A server that stops answering while zimb plays (its buffer full, zimb
// waiting for room): Esc and the stop signals end the play all the same,
// with the file beside it well formed. The server is the tests' own (each
// of them, as .ci/run runs these tests): while it is stopped, this test
// holds the sink as a recording test does, so no other test plays on it.
TEST(Play, EveryStopEndsAWaitOnAServerThatStoppedAnswering) {
    REQUIRE_SOUND_SERVER();
    const pid_t server = soundServerProcess();
    ASSERT_GT(server, 0) << "the sound server's process is not found from its socket";
    for (const Stop& stop : kStops) {
        SCOPED_TRACE(stop.name);
        TempDir dir;
        writeFile(dir / "s.zb", "blocksize = 4410\nsource = tone of 441 hz\nzimb at 5 hz sep 10 for 10 seconds\n");
        Recorder sinkHeld(dir / "rec.raw");
        PtyChild child = forkOnPty();
        ASSERT_EQ(child.error, "");
        if (child.pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(126);
            execl(kZimb.c_str(), kZimb.c_str(), "--play", "out.voc", "s.zb", static_cast<char*>(nullptr));
            _exit(127);
        }
        StoppedServer stopped{server};
        std::chrono::steady_clock::time_point stoppedAt;
        // Once zimb plays (its file has its first 64 KiB, 0.7 s), the server
        // stops; a second later the stop comes, while zimb waits for room.
        std::thread stopper([&] {
            for (int i = 0; i < 2000; ++i) {
                std::error_code ignored;
                if (fs::file_size(dir / "out.voc", ignored) >= 65536 && !ignored) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stopped.stop();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            stoppedAt = std::chrono::steady_clock::now();
            if (*stop.input != '\0') (void)!write(child.master, stop.input, std::strlen(stop.input));
            if (stop.signal != 0) kill(child.pid, stop.signal);
        });
        const PtyRun run = drivePty(child, {}, 15000);
        const auto endedAt = std::chrono::steady_clock::now();
        stopper.join();
        ASSERT_TRUE(stopped.stopped);
        ASSERT_EQ(run.error, "");
        EXPECT_FALSE(run.timedOut) << run.output;
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitStatus, stop.status);
        // The server would have held zimb for as long as it stays stopped.
        EXPECT_LT(endedAt - stoppedAt, std::chrono::seconds(3));
        EXPECT_TRUE(contains(run.output, "Early Exit                  \r\n")) << run.output;
        EXPECT_TRUE(contains(run.output, "Closing output file"));
        EXPECT_TRUE(terminalGivenBack(run));
        const VocFile file = parseVocFile(readFile(dir / "out.voc"));
        ASSERT_TRUE(file.wellFormed) << file.problem;
        EXPECT_GT(file.frames(), 22050u / 2);
        EXPECT_LT(file.frames(), 5u * 22050);
    }
}

// A server that takes the connection and never answers: zimb gives up
// after its own few seconds with the library's word for it, and a stop
// signal ends the wait at once with its own status. Nothing is created.
TEST(Play, AServerThatNeverAnswersIsGivenUpOnOrStopped) {
#ifndef ZIMB_HAVE_PULSE
    GTEST_SKIP() << "this build plays no sound (built without PulseAudio's client library)";
#endif
    const std::string env = findTool("env");
    ASSERT_FALSE(env.empty());
    const struct {
        const char* name;
        int signal;
        int status;
        const char* out;
    } cases[] = {{"no stop", 0, 1, "File syntax is OK\nNo sound device: PulseAudio: Timeout\n"},
                 {"SIGINT", SIGINT, 130, "File syntax is OK\n"},
                 {"SIGTERM", SIGTERM, 143, "File syntax is OK\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "s.zb", "zimb at 5 hz for 1 seconds\n");
        // Listening, never accepting: the system takes the connection.
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (dir / "mute").c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t zimb = startProgram(
            env, {"PULSE_SERVER=unix:" + (dir / "mute").string(), kZimb, "--play", "out.voc", "s.zb"}, dir.path, out, out);
        close(out);
        const auto started = std::chrono::steady_clock::now();
        if (c.signal != 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kill(zimb, c.signal);
        }
        const int status = waitForProgram(zimb, 40000);
        const auto took = std::chrono::steady_clock::now() - started;
        close(listener);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(readFile(dir / "out.txt"), c.out);
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
        // Well before the client library's own half a minute.
        EXPECT_LT(took, std::chrono::seconds(c.signal != 0 ? 4 : 15));
    }
}
