// End-to-end: the output containers (voice file, WAV, FLAC, Ogg Vorbis,
// Opus, MP3) and the stream on standard output, checked by the decoders
// people have (SoX, FFmpeg, libsndfile's programs). A test that needs a tool
// that is not installed is skipped, naming it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "process.h"
#include "pty_harness.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;

std::string toolPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate.string();
    }
    return {};
}

#define REQUIRE_TOOL(name, package)                                                                  \
    if (toolPath(name).empty())                                                                      \
    GTEST_SKIP() << "'" << (name) << "' is not installed (Debian package " << (package) \
                 << "), so what it reads of our files is not checked"

ProcessResult zimb(const TempDir& dir, const std::vector<std::string>& args) {
    return runProgram(kZimb, args, dir.path);
}

// A shell command line in `dir`, with the program as $ZIMB.
ProcessResult shell(const TempDir& dir, const std::string& command, int timeoutSeconds = 60) {
    return runProgram("/bin/sh", {"-c", "ZIMB='" + kZimb + "'; " + command}, dir.path, timeoutSeconds);
}

// The WAV header that zimb writes for `dataSize` sample bytes.
std::string wavHeader(std::uint32_t dataSize) {
    std::string h = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](std::uint16_t v) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>(v >> 8);
    };
    u32(dataSize + 36);
    h += "WAVEfmt ";
    u32(16);
    u16(1);      // PCM
    u16(2);      // channels
    u32(22050);  // frames per second
    u32(44100);  // bytes per second
    u16(2);      // bytes per frame
    u16(8);      // bits per sample
    h += "data";
    u32(dataSize);
    return h;
}

const char* const kInputScript = "source = stereo\nsource = tone of 500 hz\nzimb from 3 hz sep 15 to 5 hz sep 5 for 1\n";

struct Script {
    const char* name;
    const char* text;
    std::vector<std::string> options;
};

// A tone with a shift, seeded noise swinging, and a voice file source (of
// input.voc, which the fixture renders first).
const std::vector<Script> kScripts = {
    {"tone", "source = stereo\nsource = tone of 300 hz\nsource = zimb of 0.5 hz from -10 to 10 theta 45\n"
             "zimb from 4 hz sep 20 to 8 hz sep 10 for 2.5 seconds\nzimb at 6 hz for 1\n", {}},
    {"noise", "source = noise at 12\nzimb to 6 hz sep 30 for 2 seconds 2 cycles\nzimb from 5 hz to 7 hz for 1.3\n",
     {"--seed", "7"}},
    {"voice file", "source = file input.voc\nsource = mono\nzimb from 6 hz sep 20 to 4 hz sep 40 for 3 seconds\n",
     {}},
};

// Renders `script` into `output` with the script's options; the status must be 0.
void render(const TempDir& dir, const Script& script, const std::string& output,
            std::vector<std::string> extra = {}) {
    writeFile(dir / "s.zb", script.text);
    std::vector<std::string> args = script.options;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(output);
    args.push_back("s.zb");
    const ProcessResult run = zimb(dir, args);
    ASSERT_EQ(run.status, 0) << script.name << " into " << output << "\n" << run.out << run.err;
}

// The voice file's samples of `script`, as the reference.
std::string voiceSamples(const TempDir& dir, const Script& script) {
    render(dir, script, "reference.voc");
    const VocFile file = parseVocFile(readFile(dir / "reference.voc"));
    EXPECT_TRUE(file.wellFormed) << file.problem;
    return file.samples();
}

// The sample bytes of the data chunk of a WAV file, walking its chunks.
std::string wavData(const std::string& bytes) {
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 4 + i])) << (8 * i);
        if (id == "data") return bytes.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

// One decoder of lossless files: the command that turns IN into unsigned
// 8-bit samples in OUT (raw, or a WAV for libsndfile's), and the one that
// prints the sample rate it reads.
struct Decoder {
    const char* tool;
    const char* package;
    const char* decode;  // {in} and {out} replaced
    bool wavOut;
    const char* rate;    // {in} replaced; its output holds the rate alone on a line, or as "Sample Rate : N"
};

const Decoder kSox = {"sox", "sox", "sox -V1 {in} -t u8 {out}", false, "soxi -r {in}"};
const Decoder kFfmpeg = {"ffmpeg", "ffmpeg", "ffmpeg -v error -i {in} -f u8 -y {out}", false,
                         "ffprobe -v error -show_entries stream=sample_rate -of default=nw=1:nk=1 {in}"};
const Decoder kLibsndfile = {"sndfile-convert", "sndfile-programs", "sndfile-convert -pcmu8 {in} {out}.wav", true,
                             "sndfile-info {in}"};

std::string replaced(std::string text, const std::string& in, const std::string& out) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

std::string decodeLossless(const TempDir& dir, const Decoder& decoder, const std::string& file) {
    fs::remove(dir / "decoded");
    fs::remove(dir / "decoded.wav");
    const ProcessResult run = shell(dir, replaced(decoder.decode, file, "decoded"));
    EXPECT_EQ(run.status, 0) << decoder.tool << " " << file << ": " << run.out << run.err;
    EXPECT_EQ(run.err, "") << decoder.tool << " " << file;
    return decoder.wavOut ? wavData(readFile(dir / "decoded.wav")) : readFile(dir / "decoded");
}

void expectRate22050(const TempDir& dir, const Decoder& decoder, const std::string& file) {
    const ProcessResult run = shell(dir, replaced(decoder.rate, file, ""));
    const bool found = run.out.find("\n22050\n") != std::string::npos || run.out.rfind("22050\n", 0) == 0 ||
                       run.out.find("Sample Rate : 22050\n") != std::string::npos;
    EXPECT_TRUE(found) << decoder.tool << " " << file << ":\n" << run.out;
}

// WAV (named in two cases) and FLAC hold exactly the voice file's samples at
// exactly 22050 frames a second, as `decoder` reads them.
void checkLossless(const Decoder& decoder) {
    TempDir dir;
    render(dir, {"input", kInputScript, {}}, "input.voc");
    for (const Script& script : kScripts) {
        SCOPED_TRACE(script.name);
        const std::string samples = voiceSamples(dir, script);
        std::vector<std::string> files = {"out.wav", "OUT.WAV"};
#ifdef ZIMB_HAVE_SNDFILE
        files.push_back("out.flac");
        files.push_back("Out.Flac");
#endif
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            render(dir, script, file);
            if (file.ends_with(".wav") || file.ends_with(".WAV")) {
                EXPECT_EQ(readFile(dir / file), wavHeader(static_cast<std::uint32_t>(samples.size())) + samples);
            }
            EXPECT_EQ(difference(decodeLossless(dir, decoder, file), samples), "");
            expectRate22050(dir, decoder, file);
        }
    }
}

#ifdef ZIMB_HAVE_SNDFILE

// --- Sound measures for the lossy containers ---------------------------------

struct Stereo {
    std::vector<double> left, right;  // around 0
};

Stereo stereoOf(const std::string& bytes) {
    Stereo s;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        s.left.push_back(static_cast<unsigned char>(bytes[i]) - 128.0);
        s.right.push_back(static_cast<unsigned char>(bytes[i + 1]) - 128.0);
    }
    return s;
}

std::complex<double> component(const std::vector<double>& x, std::size_t from, std::size_t count, double hz) {
    std::complex<double> sum;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i) {
        sum += x[i] * std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(i) / 22050);
    }
    return sum;
}

// The phase of the right ear against the left at `hz`, window by window of
// 20 ms: how the beat moves the sound between the ears.
std::vector<double> earPhases(const Stereo& s, double hz) {
    std::vector<double> phases;
    constexpr std::size_t kWindow = 441;
    for (std::size_t at = 0; at + kWindow <= s.left.size(); at += kWindow) {
        phases.push_back(std::arg(component(s.left, at, kWindow, hz) * std::conj(component(s.right, at, kWindow, hz))));
    }
    return phases;
}

#endif

}  // namespace

TEST(OutputFormats, SoxDecodesWavAndFlacToTheVoiceFilesSamples) {
    REQUIRE_TOOL("sox", "sox");
    checkLossless(kSox);
}

TEST(OutputFormats, FfmpegDecodesWavAndFlacToTheVoiceFilesSamples) {
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    checkLossless(kFfmpeg);
}

TEST(OutputFormats, LibsndfileDecodesWavAndFlacToTheVoiceFilesSamples) {
    REQUIRE_TOOL("sndfile-convert", "sndfile-programs");
    checkLossless(kLibsndfile);
}

// --format (and -t) picks the container whatever the name; the voice file
// is the default for any other name, byte for byte.
TEST(OutputFormats, FormatOptionAndOtherNames) {
    TempDir dir;
    const Script& tone = kScripts[0];
    render(dir, tone, "reference.voc");
    const std::string voice = readFile(dir / "reference.voc");
    const std::string samples = parseVocFile(voice).samples();
    for (const char* name : {"out", "out.txt", "out.VOC", ".wav", "wav"}) {
        render(dir, tone, name);
        EXPECT_EQ(readFile(dir / name), voice) << name;
    }
    render(dir, tone, "a.voc", {"--format", "wav"});
    EXPECT_EQ(readFile(dir / "a.voc"), wavHeader(static_cast<std::uint32_t>(samples.size())) + samples);
    render(dir, tone, "b.wav", {"-t", "VOC"});
    EXPECT_EQ(readFile(dir / "b.wav"), voice);
    render(dir, tone, "c.wav", {"--format=voc"});
    EXPECT_EQ(readFile(dir / "c.wav"), voice);

    const ProcessResult bad = zimb(dir, {"--format", "aiff", "d.aiff", "s.zb"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("zimb: --format takes one of voc, wav, flac, ogg, opus, mp3, not 'aiff'\nUsage: ", 0), 0u)
        << bad.err;
    EXPECT_FALSE(fs::exists(dir / "d.aiff"));
}

#ifdef ZIMB_HAVE_SNDFILE

// Vorbis, Opus and MP3, decoded by FFmpeg: as long as the voice file within
// 50 ms, the tone at its frequency, and the beat's swing of the phase
// between the ears where the voice file has it.
TEST(OutputFormats, LossyContainersKeepTheLengthTheToneAndTheBeat) {
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    TempDir dir;
    const Script beat = {"beat", "source = tone of 200 hz\nzimb at 4 hz sep 30 for 10 seconds\n", {}};
    const Stereo reference = stereoOf(voiceSamples(dir, beat));
    const std::vector<double> referencePhases = earPhases(reference, 200);
    struct Case {
        const char* file;
        double phaseError;  // the largest mean error of the ears' phase, radians
    };
    for (const Case& c : {Case{"out.ogg", 0.05}, Case{"out.oga", 0.05}, Case{"out.opus", 0.05}, Case{"out.mp3", 0.05}}) {
        SCOPED_TRACE(c.file);
        render(dir, beat, c.file);
        const ProcessResult run =
            shell(dir, std::string("ffmpeg -v error -i ") + c.file + " -f u8 -ac 2 -ar 22050 -y decoded");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const Stereo decoded = stereoOf(readFile(dir / "decoded"));
        EXPECT_NEAR(static_cast<double>(decoded.left.size()), static_cast<double>(reference.left.size()), 0.05 * 22050);

        // The tone: far above its neighbours, in both ears.
        for (const std::vector<double>* ear : {&decoded.left, &decoded.right}) {
            const double at200 = std::abs(component(*ear, 0, 22050, 200));
            EXPECT_GT(at200, 30 * std::abs(component(*ear, 0, 22050, 150)));
            EXPECT_GT(at200, 30 * std::abs(component(*ear, 0, 22050, 250)));
        }
        // The beat: the phase between the ears, window by window.
        const std::vector<double> phases = earPhases(decoded, 200);
        ASSERT_GE(phases.size(), referencePhases.size() - 2);
        double error = 0;
        double swing = 0;
        for (std::size_t i = 0; i + 2 < referencePhases.size(); ++i) {
            error += std::abs(std::arg(std::polar(1.0, phases[i] - referencePhases[i])));
            swing = std::max(swing, std::abs(std::arg(std::polar(1.0, phases[i] - phases[0]))));
        }
        EXPECT_LT(error / static_cast<double>(referencePhases.size() - 2), c.phaseError);
        EXPECT_GT(swing, 1.0);  // the beat moves the phase by more than a radian
    }
}

#else

// Built without libsndfile: the compressed containers are refused before
// anything is read or created, naming the library.
TEST(OutputFormats, CompressedContainersNeedLibsndfile) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    for (const char* file : {"out.flac", "out.ogg", "out.opus", "out.mp3"}) {
        const ProcessResult run = zimb(dir, {file, "s.zb"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(std::string("Cannot write output file ") + file + ": "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(" needs libsndfile, which this zimb was built without\n"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(dir / file));
    }
}

#endif

namespace {

std::vector<std::string> formatNames() {
#ifdef ZIMB_HAVE_SNDFILE
    return {"voc", "wav", "flac", "ogg", "opus", "mp3"};
#else
    return {"voc", "wav"};
#endif
}

// Whether FFmpeg decodes `file` to its end without a word, and how many
// frames it gives.
std::size_t framesFfmpegDecodes(const TempDir& dir, const std::string& file) {
    fs::remove(dir / "decoded");
    const ProcessResult run = shell(dir, "ffmpeg -v error -i " + file + " -f u8 -ac 2 -ar 22050 -y decoded");
    EXPECT_EQ(run.status, 0) << file << ": " << run.err;
    EXPECT_EQ(run.err, "") << file;
    return readFile(dir / "decoded").size() / 2;
}

}  // namespace

// "-": the stream on standard output (WAV unless --format names another),
// nothing else there; the console on standard error.
TEST(OutputFormats, StandardOutputCarriesTheStreamAndNothingElse) {
    TempDir dir;
    const Script& tone = kScripts[0];
    render(dir, tone, "reference.voc");
    const std::string voice = readFile(dir / "reference.voc");
    const std::string samples = parseVocFile(voice).samples();
    writeFile(dir / "s.zb", tone.text);

    const ProcessResult piped = shell(dir, "\"$ZIMB\" - s.zb 2>console.txt | cat >stream.wav");
    ASSERT_EQ(piped.status, 0);
    // Its sizes are the session's, as the checking pass reckons them.
    EXPECT_EQ(readFile(dir / "stream.wav"), wavHeader(static_cast<std::uint32_t>(samples.size())) + samples);
    const std::string console = readFile(dir / "console.txt");
    EXPECT_EQ(console.rfind("File syntax is OK\nOpened -\n", 0), 0u) << console;
    EXPECT_TRUE(console.ends_with("\nClosing output file\n")) << console;

    // Into a file, the stream gets its true lengths.
    ASSERT_EQ(shell(dir, "\"$ZIMB\" - s.zb 2>/dev/null >direct.wav").status, 0);
    EXPECT_EQ(readFile(dir / "direct.wav"), wavHeader(static_cast<std::uint32_t>(samples.size())) + samples);

    // A voice file on a pipe: each block pair once its length is known, the
    // very bytes of the file.
    ASSERT_EQ(shell(dir, "\"$ZIMB\" -t voc - s.zb 2>/dev/null | cat >stream.voc").status, 0);
    EXPECT_EQ(readFile(dir / "stream.voc"), voice);

    // The standard output is never the script or an input.
    const ProcessResult onScript = shell(dir, "\"$ZIMB\" - s.zb >>s.zb");
    EXPECT_EQ(onScript.status, 1);
    EXPECT_NE(onScript.err.find("Cannot create output file -: it is an input of the script\n"), std::string::npos);
    EXPECT_EQ(readFile(dir / "s.zb"), tone.text);
}

TEST(OutputFormats, SoxReadsTheStreamWhole) {
    REQUIRE_TOOL("sox", "sox");
    TempDir dir;
    const Script& tone = kScripts[0];
    const std::string samples = voiceSamples(dir, tone);
    writeFile(dir / "s.zb", tone.text);
    const ProcessResult run = shell(dir, "\"$ZIMB\" - s.zb 2>/dev/null | sox -t wav - -n stat 2>&1");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("WARN"), std::string::npos) << run.out;
    char expected[64];
    std::snprintf(expected, sizeof expected, "Length (seconds):  %12.6f\n", static_cast<double>(samples.size() / 2) / 22050);
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << run.out;
    const ProcessResult raw = shell(dir, "\"$ZIMB\" - s.zb 2>/dev/null | sox -t wav - -t u8 -");
    EXPECT_EQ(difference(raw.out, samples), "");
}

TEST(OutputFormats, FfmpegReadsEveryStreamWhole) {
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    TempDir dir;
    const Script& tone = kScripts[0];
    const std::string samples = voiceSamples(dir, tone);
    writeFile(dir / "s.zb", tone.text);
    // FFmpeg calls the last short packet of a WAV stream of unknown length
    // "corrupt"; it decodes all of it.
    const ProcessResult wav = shell(dir, "\"$ZIMB\" - s.zb 2>/dev/null | ffmpeg -v fatal -i - -f u8 -");
    EXPECT_EQ(difference(wav.out, samples), "");
    for (const std::string& format : formatNames()) {
        SCOPED_TRACE(format);
        ASSERT_EQ(shell(dir, "\"$ZIMB\" -t " + format + " - s.zb 2>/dev/null | cat >stream").status, 0);
        if (format == "wav") continue;
        const std::size_t frames = framesFfmpegDecodes(dir, "stream");
        // An MP3 stream cannot go back for its gapless tag: its decoder
        // gives the encoder's padding too.
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(samples.size() / 2),
                    (format == "mp3" ? 0.1 : 0.05) * 22050);
    }
}

// The reader of the stream going away ends the render in good order, as a
// broken pipe does: status 141, at once.
TEST(OutputFormats, StreamWhoseReaderGoesAwayEndsTheRender) {
    TempDir dir;
    writeFile(dir / "long.zb", "zimb at 5 hz for 60 minutes\n");
    for (const std::string& format : formatNames()) {
        SCOPED_TRACE(format);
        const ProcessResult run =
            shell(dir, "(\"$ZIMB\" -t " + format + " - long.zb 2>console.txt; echo $? >status.txt) | head -c 1000 >/dev/null",
                  30);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(readFile(dir / "status.txt"), "141\n");
        const std::string console = readFile(dir / "console.txt");
        EXPECT_NE(console.find("Early Exit"), std::string::npos) << console;
        EXPECT_EQ(console.find("Cannot write"), std::string::npos) << console;
    }
}

namespace {

// Whether `file` in `dir` is a complete, well-formed file of its container.
void expectWellFormed(const TempDir& dir, const std::string& file, const std::string& format) {
    const std::string bytes = readFile(dir / file);
    if (format == "voc") {
        const VocFile voc = parseVocFile(bytes);
        EXPECT_TRUE(voc.wellFormed) << voc.problem;
        EXPECT_GT(voc.frames(), 0u);
        return;
    }
    if (format == "wav") {
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 44), wavHeader(static_cast<std::uint32_t>(bytes.size() - 44)));
        EXPECT_EQ(bytes.size() % 2, 0u);
        return;
    }
    if (!toolPath("ffmpeg").empty()) {
        EXPECT_GT(framesFfmpegDecodes(dir, file), 0u);
    }
    if (!toolPath("sndfile-info").empty()) {
        const ProcessResult info = shell(dir, "sndfile-info " + file);
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find("Channels    : 2\n"), std::string::npos) << info.out;
    }
}

}  // namespace

// Esc and SIGTERM on a terminal: every container closed in good order.
TEST(OutputFormats, EarlyStopsLeaveWellFormedFiles) {
    TempDir dir;
    writeFile(dir / "long.zb", "zimb at 5 hz for 60 minutes\n");
    for (const std::string& format : formatNames()) {
        for (const bool esc : {true, false}) {
            SCOPED_TRACE(format + (esc ? ", Esc" : ", SIGTERM"));
            const std::string file = "stopped." + format;
            PtyStep stop{.waitFor = "00:02", .input = esc ? "\x1b" : "", .signal = esc ? 0 : SIGTERM};
            const PtyRun run = runOnPty(kZimb, {file, "long.zb"}, dir.path.string(), {stop}, 20000);
            ASSERT_EQ(run.error, "");
            ASSERT_TRUE(run.exited) << run.output;
            EXPECT_EQ(run.exitStatus, esc ? 0 : 128 + SIGTERM);
            EXPECT_NE(run.output.find("Closing output file"), std::string::npos);
            expectWellFormed(dir, file, format);
        }
    }
}

// A write that fails: the message and status 1 in every container.
TEST(OutputFormats, FullDiskIsReportedInEveryFormat) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 3 seconds\n");
    for (const std::string& format : formatNames()) {
        SCOPED_TRACE(format);
        const ProcessResult run = zimb(dir, {"-t", format, "/dev/full", "s.zb"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("\nCannot write output file /dev/full: No space left on device\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Closing output file"), std::string::npos);
    }
}

// A file that may grow no further (as on a full disk): the voice file and
// the WAV keep what decoders read whole, up to the last complete block pair
// or frame; a compressed file is removed.
TEST(OutputFormats, WriteFailureLeavesADecodableFileOrNone) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 20 seconds\n");
    for (const std::string& format : formatNames()) {
        SCOPED_TRACE(format);
        const std::string file = "cut." + format;
        // 200 KiB: some seconds of a voice file or WAV, part of a FLAC file.
        const ProcessResult run =
            shell(dir, "trap '' XFSZ; ulimit -f 200; exec \"$ZIMB\" --seed 3 " + file + " s.zb");
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find("\nCannot write output file " + file + ": File too large\n"), std::string::npos)
            << run.out;
        if (format == "voc" || format == "wav") {
            expectWellFormed(dir, file, format);
            EXPECT_LE(fs::file_size(dir / file), 200u * 1024);
        } else if (format == "flac") {
            EXPECT_FALSE(fs::exists(dir / file));
        }
    }
}

// Two renders into one file at once: the second refuses before it touches
// the file, under any of its names; the first goes on undisturbed.
TEST(OutputFormats, SecondRenderIntoTheSameFileIsRefused) {
    TempDir dir;
    writeFile(dir / "long.zb", "zimb at 5 hz for 60 minutes\n");
    writeFile(dir / "short.zb", "zimb at 5 hz for 1\n");
    const ProcessResult run = shell(dir,
                                    "\"$ZIMB\" out.wav long.zb >/dev/null 2>&1 & first=$!; "
                                    "while [ ! -s out.wav ]; do sleep 0.02; done; "
                                    "\"$ZIMB\" out.wav short.zb >second.txt 2>&1; echo $? >status.txt; "
                                    "ln out.wav other.wav; \"$ZIMB\" other.wav short.zb >third.txt 2>&1; "
                                    "echo $? >>status.txt; kill -TERM $first; wait $first; echo $? >>status.txt",
                                    30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir / "status.txt"), "1\n1\n143\n");
    EXPECT_EQ(readFile(dir / "second.txt"), "File syntax is OK\nOutput file out.wav is being written by another zimb\n");
    EXPECT_EQ(readFile(dir / "third.txt"), "File syntax is OK\nOutput file other.wav is being written by another zimb\n");
    expectWellFormed(dir, "out.wav", "wav");
}

namespace {

// The little-endian number of `count` bytes at `at`.
std::uint64_t littleEndian(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A FLAC stream's total frames, from its stream info (0: unknown).
std::uint64_t flacTotalFrames(const std::string& bytes) {
    if (bytes.size() < 26 || bytes.compare(0, 4, "fLaC") != 0) return 0;
    std::uint64_t total = static_cast<unsigned char>(bytes[21]) & 0x0F;
    for (int i = 22; i < 26; ++i) total = total << 8 | static_cast<unsigned char>(bytes[i]);
    return total;
}

// The bit rates (kbit/s) of an MPEG-2 layer III stream's frames, in order;
// empty when it is not one.
std::vector<int> mp3BitRates(const std::string& bytes) {
    static const int kRates[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    std::vector<int> rates;
    std::size_t at = 0;
    if (bytes.compare(0, 3, "ID3") == 0 && bytes.size() > 10) {
        at = 10 + ((bytes[6] & 0x7F) << 21 | (bytes[7] & 0x7F) << 14 | (bytes[8] & 0x7F) << 7 | (bytes[9] & 0x7F));
    }
    while (at + 4 <= bytes.size()) {
        const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
        const auto b2 = static_cast<unsigned char>(bytes[at + 2]);
        // Sync, MPEG-2, layer III, a rate, 22050 Hz.
        if (static_cast<unsigned char>(bytes[at]) != 0xFF || (b1 & 0xFE) != 0xF2 || kRates[b2 >> 4] == 0 ||
            ((b2 >> 2) & 3) != 0) {
            break;
        }
        const int rate = kRates[b2 >> 4];
        rates.push_back(rate);
        at += static_cast<std::size_t>(72 * rate * 1000 / 22050 + ((b2 >> 1) & 1));
    }
    return rates;
}

}  // namespace

// Written into a pipe, each stream declares the session's length where its
// container holds one, and players reckon the length right: a WAV's sizes,
// a FLAC's total frames, an MP3 at one bit rate. Each still decodes whole.
TEST(OutputFormats, StreamsCarryTheSessionsLength) {
    TempDir dir;
    // Half a minute in several blocks a segment.
    const Script session{"session", "source = tone of 300 hz\nzimb from 4 hz sep 20 to 8 hz sep 10 for 14.5 seconds\n"
                                    "zimb at 8 hz for 15.5\n", {}};
    const std::string samples = voiceSamples(dir, session);
    const std::size_t frames = samples.size() / 2;
    const double seconds = static_cast<double>(frames) / 22050;
    const bool browse = !findChromium().empty();
    writeFile(dir / "page.html", "<!doctype html><title>length</title>\n");
    for (const std::string format : {"wav", "flac", "mp3"}) {
        SCOPED_TRACE(format);
#ifndef ZIMB_HAVE_SNDFILE
        if (format != "wav") continue;
#endif
        const std::string file = "stream." + format;
        ASSERT_EQ(shell(dir, "\"$ZIMB\" --format " + format + " - s.zb 2>/dev/null | cat >" + file).status, 0);
        const std::string bytes = readFile(dir / file);
        if (format == "wav") {
            EXPECT_EQ(littleEndian(bytes, 40, 4), samples.size());
            EXPECT_EQ(littleEndian(bytes, 4, 4), samples.size() + 36);
            EXPECT_EQ(bytes.substr(44), samples);
        } else if (format == "flac") {
            EXPECT_EQ(flacTotalFrames(bytes), frames);
        } else {
            const std::vector<int> rates = mp3BitRates(bytes);
            ASSERT_GT(rates.size(), 1000u);
            EXPECT_EQ(std::count(rates.begin(), rates.end(), rates.front()), static_cast<long>(rates.size()));
        }
        // Whole in SoX and FFmpeg: every frame (the lossy one's length
        // within a tenth of a second).
        const std::size_t fromFfmpeg = framesFfmpegDecodes(dir, file);
        const ProcessResult sox = shell(dir, "sox " + file + " -t raw -e unsigned -b 8 - | wc -c");
        ASSERT_EQ(sox.status, 0) << sox.err;
        const std::size_t fromSox = std::stoul(sox.out) / 2;
        if (format == "mp3") {
            EXPECT_NEAR(static_cast<double>(fromFfmpeg) / 22050, seconds, 0.1);
            EXPECT_NEAR(static_cast<double>(fromSox) / 22050, seconds, 0.1);
        } else {
            EXPECT_EQ(fromFfmpeg, frames);
            EXPECT_EQ(fromSox, frames);
        }
        // A browser's player knows the length before it has played it.
        if (format == "wav" || !browse) continue;
        Browser browser;
        browser.open("file://" + fs::absolute(dir / "page.html").string());
        const JsonValue duration = browser.evaluate(
            "new Promise(done => { const audio = new Audio(); audio.onloadedmetadata = () => done(audio.duration);"
            " audio.onerror = () => done('error'); audio.src = " + jsonString(file) + "; })");
        ASSERT_EQ(duration.kind, JsonValue::Kind::NUMBER) << duration.text;
        EXPECT_NEAR(duration.number, seconds, 0.1);
    }
    if (!browse) GTEST_SKIP() << "chromium is not installed (Debian package chromium): no player's length";
}
