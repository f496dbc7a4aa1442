// End-to-end: a segment's level, the background under the phased sound and
// 16-bit samples, measured in what real decoders (SoX, FFmpeg) read of the
// files: the loudness over time, the tones in the spectrum, the depth.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "process.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

// The build passes in the path of the program under test. It is a std::string because one test
// below splices it into a shell command.
const std::string kZimb = ZIMB_BINARY;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body:
// inside a helper it would leave the helper alone and the test would run on.
#define REQUIRE_TOOL(name, package)                                                                   \
    if (findTool(name).empty())                                                                       \
    GTEST_SKIP() << "'" << (name) << "' is not installed (Debian package " << (package) \
                 << "), so what it reads of our files is not checked"

#ifdef ZIMB_HAVE_SNDFILE
// A constant rather than a macro lets the tests choose with ordinary conditions, so the code for
// both kinds of build is compiled in either.
constexpr bool kSoundLibraries = true;
#else
constexpr bool kSoundLibraries = false;
#endif

#define REQUIRE_SOUND_LIBRARIES()                                                                    \
    if (!kSoundLibraries)                                                                            \
    GTEST_SKIP() << "this build has no libsndfile and libsamplerate, so it reads and writes no sound " \
                    "files but voice files and WAV"

// The program runs inside the temporary directory, so scripts, sounds and outputs can go by bare
// names, and messages that quote those names can be compared word for word.
ProcessResult zimb(const TempDir& dir, const std::vector<std::string>& args) {
    return runProgram(kZimb, args, dir.path);
}

// findTool gives an empty string for a tool that is not installed, so a test must pass
// REQUIRE_TOOL for the name before it calls this.
ProcessResult tool(const TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
    return runProgram(findTool(name), args, dir.path);
}

// Stereo frames as 16-bit values, left and right.
struct Sound {
    // A double holds a 16-bit value exactly, so samples may be compared for equality as well as
    // measured.
    std::vector<double> left;
    std::vector<double> right;
};

// Four bytes make one frame, the left sample first. The bound i + 3 drops an incomplete frame at
// the end, and empty input gives an empty Sound.
Sound fromS16le(const std::string& bytes) {
    Sound sound;
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
        // The low byte comes first. Both bytes go through unsigned char, or a negative char would
        // spread its sign over the other byte. Bytes 00 9C make 0x9C00 = 39936, which the cast to
        // int16_t turns into -25600.
        const auto value = [&](std::size_t at) {
            return static_cast<double>(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                                  (static_cast<unsigned char>(bytes[at + 1]) << 8)));
        };
        sound.left.push_back(value(i));
        sound.right.push_back(value(i + 2));
    }
    return sound;
}

// What FFmpeg decodes of `file`: 16-bit stereo at 22050 frames per second.
Sound decoded(const TempDir& dir, const std::string& file) {
    // The -y lets each call overwrite the decoded.raw of the call before. Forcing the rate and the
    // channels brings all containers to the same frames, so window positions counted in frames
    // mean the same time in each.
    const ProcessResult run = tool(dir, "ffmpeg", {"-v", "error", "-y", "-i", file, "-f", "s16le", "-ac", "2", "-ar",
                                                   "22050", "decoded.raw"});
    // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot stand in a
    // function that returns a value. After a failure the caller's own size check has to stop the
    // test.
    EXPECT_EQ(run.status, 0) << run.err;
    return fromS16le(readFile(dir / "decoded.raw"));
}

// The sum stops at the end of the samples but is still divided by the full count, so a window that
// runs past the end reads too quiet. The count must not be zero.
double rms(const std::vector<double>& samples, std::size_t from, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = from; i < from + count && i < samples.size(); ++i) sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// The amplitude of the sine of `hz` in `count` samples from `from`.
double amplitudeAt(const std::vector<double>& samples, std::size_t from, std::size_t count, double hz) {
    // This is one bin of a Fourier transform. A sine of amplitude A adds up to a magnitude of A *
    // count / 2 whatever its phase, hence the factor 2 / count at the end. Other tones cancel when
    // the window holds whole periods of them: 11025 frames hold 100 periods of 200 Hz and 500 of
    // 1000 Hz. Nothing checks the range, so from + count must lie within the samples.
    std::complex<double> sum;
    for (std::size_t i = 0; i < count; ++i) {
        const double angle = -2.0 * std::numbers::pi * hz * static_cast<double>(i) / 22050.0;
        sum += samples[from + i] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(count);
}

constexpr std::size_t kTenth = 2205;  // frames in a tenth of a second

// A tone of 200 Hz in both ears alike (amplitude 100 of the 8-bit scale's
// 128, 25600 in 16 bits), no beat displacement.
const std::string kToneSource = "source = mono\nsource = tone of 200 hz\n";

// Every container, and how many bits it is asked for.
struct Container {
    // The extension is part of the output's name, which is how zimb learns the format to write.
    std::string extension;
    // The tests that loop over the containers label a case "16-bit" as soon as this is not empty,
    // so another kind of option would need another label.
    std::vector<std::string> options;
};
// (Without libsndfile: the voice file and WAV only.)
const std::vector<Container> kContainers = kSoundLibraries
    ? std::vector<Container>{{"voc", {}}, {"wav", {}}, {"wav", {"--bits", "16"}}, {"flac", {}},
                             {"flac", {"-b", "16"}}, {"ogg", {}}, {"opus", {}}, {"mp3", {}}}
    : std::vector<Container>{{"voc", {}}, {"wav", {}}, {"wav", {"--bits", "16"}}};

// The options are taken by value, so the shared container list stays as it is while the quiet
// flag, the output and the script are added, in the order zimb expects them.
std::vector<std::string> withArgs(std::vector<std::string> options, const std::string& out,
                                  const std::string& script) {
    options.push_back("-q");
    options.push_back(out);
    options.push_back(script);
    return options;
}

// The level climbs by 5 points in each tenth of a second, so each window should be louder than the
// one before. The last tenth runs from 95 to 100 percent, which is where the mean of 0.975 in the
// final check comes from.
TEST(Level, AFadeFromNothingRisesInEveryTenthOfASecondInEveryContainer) {
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    TempDir dir;
    writeFile(dir / "fade.zb", kToneSource + "zimb from 8 hz vol 0 to 8 hz vol 100 for 2 seconds\n");
    for (const Container& c : kContainers) {
        SCOPED_TRACE(c.extension + (c.options.empty() ? "" : " 16-bit"));
        const std::string out = "fade." + c.extension;
        const ProcessResult run = zimb(dir, withArgs(c.options, out, "fade.zb"));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const Sound sound = decoded(dir, out);
        // Two seconds are nominally 44100 frames. The rendering may come out a few frames short,
        // so ten are allowed for here and in the position of the last window.
        ASSERT_GE(sound.left.size(), 20 * kTenth - 10);
        // Lossy encoders smear the first and last windows; the rest rises.
        const std::size_t first = c.extension == "voc" || c.extension == "wav" || c.extension == "flac" ? 0 : 1;
        // The loop compares windows up to number 18 with their predecessors; number 19 has its own
        // check below. For a lossy format it begins with 2 against 1, so window 0 takes no part.
        for (std::size_t w = first + 1; w < 19; ++w) {
            EXPECT_GT(rms(sound.left, w * kTenth, kTenth), rms(sound.left, (w - 1) * kTenth, kTenth)) << "window " << w;
        }
        // A quarter of a tenth is 551 frames, or 25 ms, in which the level gets to about 1.25
        // percent: a peak near 320 and an RMS well below it. The limit of 400 leaves room for what
        // a lossy encoder adds.
        EXPECT_LT(rms(sound.left, 0, kTenth / 4), 400.0);
        // The last tenth: near the full tone's 25600 / sqrt 2.
        EXPECT_NEAR(rms(sound.left, 19 * kTenth - 10, kTenth), 25600.0 / std::sqrt(2.0) * 0.975, 1200.0);
    }
}

// Both files go through the same encoder and decoder, and only their ratio is checked, so a gain
// that a codec applies to both cancels out.
TEST(Level, HalfTheLevelIsHalfTheAmplitudeInEveryContainer) {
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    TempDir dir;
    writeFile(dir / "full.zb", kToneSource + "zimb at 8 hz for 2 seconds\n");
    writeFile(dir / "half.zb", kToneSource + "zimb at 8 hz vol 50 for 2 seconds\n");
    for (const Container& c : kContainers) {
        SCOPED_TRACE(c.extension + (c.options.empty() ? "" : " 16-bit"));
        ASSERT_EQ(zimb(dir, withArgs(c.options, "full." + c.extension, "full.zb")).status, 0);
        ASSERT_EQ(zimb(dir, withArgs(c.options, "half." + c.extension, "half.zb")).status, 0);
        const Sound full = decoded(dir, "full." + c.extension);
        const Sound half = decoded(dir, "half." + c.extension);
        // The window is frames 16538 to 27562, clear of both ends of the file, where lossy
        // encoders are least exact.
        const std::size_t middle = 22050 - 5 * kTenth / 2;  // half a second around the midpoint
        // Pointers to members let one body measure both ears; half.*side picks the same channel
        // from each file.
        for (const auto side : {&Sound::left, &Sound::right}) {
            const double ratio = amplitudeAt(half.*side, middle, 5 * kTenth, 200.0) /
                                 amplitudeAt(full.*side, middle, 5 * kTenth, 200.0);
            EXPECT_NEAR(ratio, 0.5, 0.01);
        }
    }
}

TEST(Level, ASwellOfNCyclesHasNLoudestMoments) {
    REQUIRE_TOOL("sox", "sox");
    TempDir dir;
    // Seven seconds divide into one swell of 7 s, three of about 2.3 s or seven of 1 s, so even
    // the shortest is spread over about 20 of the windows below.
    for (const int cycles : {1, 3, 7}) {
        SCOPED_TRACE(cycles);
        writeFile(dir / "swell.zb", kToneSource + "zimb from 8 hz vol 20 to 8 hz vol 90 for 7 seconds " +
                                        std::to_string(cycles) + " cycles\n");
        ASSERT_EQ(zimb(dir, {"-q", "-b", "16", "swell.wav", "swell.zb"}).status, 0);
        ASSERT_EQ(tool(dir, "sox", {"swell.wav", "-t", "raw", "-e", "signed", "-b", "16", "-L", "swell.raw"}).status,
                  0);
        const Sound sound = fromS16le(readFile(dir / "swell.raw"));
        // RMS in 0.05 s windows (ten tone periods each).
        std::vector<double> loudness;
        // Only whole windows are taken. A partial one at the end would be divided by the full
        // count in rms and read as a false drop.
        for (std::size_t at = 0; at + kTenth / 2 <= sound.left.size(); at += kTenth / 2) {
            loudness.push_back(rms(sound.left, at, kTenth / 2));
        }
        int maxima = 0;
        for (std::size_t i = 1; i + 1 < loudness.size(); ++i) {
            // Strictly above the left neighbour but only at least equal to the right one, so a
            // peak shared by two equal windows counts once. The swell tops out at 90 percent, so a
            // floor of 80 percent keeps each peak and ignores ripples lower down.
            if (loudness[i] > loudness[i - 1] && loudness[i] >= loudness[i + 1] && loudness[i] > 0.8 * 25600.0 / std::sqrt(2.0))
                ++maxima;
        }
        EXPECT_EQ(maxima, cycles);
        // It starts and ends quiet, at the lower level.
        EXPECT_NEAR(loudness.front(), 0.2 * 25600.0 / std::sqrt(2.0), 800.0);
    }
}

// A background file of 1000 Hz at half of full scale, in the formats the
// file source reads, made by SoX.
// (A short decoded file is played from memory, a long one and a voice file
// as they are read.)
struct BackgroundFile {
    // The extension tells SoX which format to write, and the same name goes into the script.
    std::string name;
    // These options stand before the output name on the SoX command line and so describe the file.
    // The rates and channel counts differ on purpose, so that conversion to 22050 Hz stereo is
    // measured too.
    std::vector<std::string> soxFormat;
    // Three seconds outlast the two-second segment that plays the file, so no loop seam falls into
    // the measured window. It is text because it goes straight to SoX.
    std::string seconds = "3";
};
const std::vector<BackgroundFile> kBackgrounds = {
    {"bg.wav", {"-r", "44100", "-c", "2"}},           {"bg.flac", {"-r", "44100", "-c", "1"}},
    {"bg.voc", {"-r", "22050", "-c", "2", "-b", "8"}}, {"bg.ogg", {"-r", "44100", "-c", "2"}},
    {"bg.mp3", {"-r", "44100", "-c", "2"}},           {"long.flac", {"-r", "48000", "-c", "2"}, "60"},
};

TEST(Background, AToneAtShare30IsHeardAtItsLevelAndGoneAfterOffForEveryFileItCanBe) {
    REQUIRE_SOUND_LIBRARIES();
    REQUIRE_TOOL("sox", "sox");
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    TempDir dir;
    for (const BackgroundFile& bg : kBackgrounds) {
        SCOPED_TRACE(bg.name);
        // The -n stands for an empty input: the sound comes from the synth effect, which has to
        // follow the output name.
        std::vector<std::string> args = {"-n"};
        args.insert(args.end(), bg.soxFormat.begin(), bg.soxFormat.end());
        args.insert(args.end(), {bg.name, "synth", bg.seconds, "sine", "1000", "vol", "0.5"});
        const ProcessResult made = tool(dir, "sox", args);
        // A SoX without an encoder for one format fails the test for that file, but continue still
        // lets the remaining formats be checked.
        if (made.status != 0) {
            ADD_FAILURE() << "sox cannot write " << bg.name << ": " << made.err;
            continue;
        }
        // The first segment has the background at 30 percent and the second has none, so one
        // rendering shows both the mix and the return to the full tone.
        writeFile(dir / "bg.zb", kToneSource + "background = file " + bg.name +
                                     " at 30\nzimb at 8 hz for 2 seconds\nbackground = off\nzimb at 8 hz for 2 seconds\n");
        const ProcessResult run = zimb(dir, {"-b", "16", "out.wav", "bg.zb"});
        ASSERT_EQ(run.status, 0) << run.out;
        const Sound sound = decoded(dir, "out.wav");
        ASSERT_GE(sound.left.size(), 4u * 22050u - 10);
        // The first two checks measure the second half of the first second. The last two start a
        // tenth after the segment boundary, to let the ramp pass, and cover 0.8 s. All of these
        // windows hold whole periods of both tones, so neither leaks into the other's figure.
        for (const auto side : {&Sound::left, &Sound::right}) {
            // The background: 30 % of its 0.5 x 127 steps of 256.
            EXPECT_NEAR(amplitudeAt(sound.*side, 11025, 22050 / 2, 1000.0), 0.3 * 0.5 * 127 * 256, 250.0);
            // The phased sound: 70 % of its own.
            EXPECT_NEAR(amplitudeAt(sound.*side, 11025, 22050 / 2, 200.0), 0.7 * 25600, 600.0);
            // After "background = off" (and its ramp): the tone alone.
            EXPECT_LT(amplitudeAt(sound.*side, 2 * 22050 + kTenth, 8 * kTenth, 1000.0), 30.0);
            EXPECT_NEAR(amplitudeAt(sound.*side, 2 * 22050 + kTenth, 8 * kTenth, 200.0), 25600, 600.0);
        }
    }
}

TEST(Background, AChangeOfShareIsRampedNeverAStep) {
    REQUIRE_SOUND_LIBRARIES();
    REQUIRE_TOOL("sox", "sox");
    TempDir dir;
    // A background of silence at share 100: the phased sound's own share
    // falls to nothing, which must take a ramp, not one frame.
    ASSERT_EQ(tool(dir, "sox", {"-n", "-r", "22050", "-c", "2", "quiet.wav", "trim", "0", "2"}).status, 0);
    // Both scripts share this beginning, so the files can differ only from the second segment on.
    // At 50 Hz a period lasts 441 frames, which keeps the tone away from zero for long runs of
    // frames where the gain can be read.
    const std::string body = "source = mono\nsource = tone of 50 hz\nzimb at 8 hz for 1 second\n";
    writeFile(dir / "plain.zb", body + "zimb at 8 hz for 1 second\n");
    writeFile(dir / "ramp.zb", body + "background = file quiet.wav at 100\nzimb at 8 hz for 1 second\n");
    for (const std::string name : {"plain", "ramp"}) {
        ASSERT_EQ(zimb(dir, {"-q", "-b", "16", name + ".wav", name + ".zb"}).status, 0);
        ASSERT_EQ(tool(dir, "sox", {name + ".wav", "-t", "raw", "-e", "signed", "-b", "16", "-L", name + ".raw"}).status,
                  0);
    }
    const Sound plain = fromS16le(readFile(dir / "plain.raw"));
    const Sound ramp = fromS16le(readFile(dir / "ramp.raw"));
    // The loops below use one index for both files, so the lengths must agree before any frame is
    // compared.
    ASSERT_EQ(plain.left.size(), ramp.left.size());
    // The first segment's frames (one block: 22049) are the same; from
    // there the gain goes from 1 to 0 in steps no larger than a ramp's.
    const std::size_t boundary = 22049;
    // ASSERT stops at the first difference; EXPECT could report thousands of frames.
    for (std::size_t i = 0; i < boundary; ++i) ASSERT_EQ(plain.left[i], ramp.left[i]) << i;
    // The gain of the last frame that could be measured, and below it that frame's index. The
    // first segment plays at full share, so it starts from 1.
    double gain = 1.0;
    std::size_t last = boundary;
    int gainsSeen = 0;
    // The ramp takes 441 frames; the rest of the 600 let the gain settle at nothing, which is
    // checked after the loop.
    for (std::size_t i = boundary; i < boundary + 600; ++i) {
        if (std::fabs(plain.left[i]) < 8000) continue;  // near a zero the ratio says little
        const double now = ramp.left[i] / plain.left[i];
        // At most the ramp's slope (all of it in 441 frames, 20 ms).
        EXPECT_LT(std::fabs(now - gain), static_cast<double>(i - last) / 441.0 + 0.01) << "frame " << i;
        // Skipped frames widen the next allowance, because the limit grows with the distance from
        // the last measured frame: after a gap of 20 frames it is 20 / 441 + 0.01, about 0.055. A
        // cut within a single frame would show as a change near 1 and fail.
        gain = now;
        last = i;
        ++gainsSeen;
    }
    // Without this the loop could skip all its frames and pass without having measured anything.
    EXPECT_GT(gainsSeen, 100);
    EXPECT_LT(gain, 0.01);
    // From a fifth of a second after the boundary the sound must be gone, with less than one
    // 16-bit step left.
    EXPECT_LT(rms(ramp.left, boundary + 2 * kTenth, kTenth), 1.0);
}

TEST(Depth, SixteenBitFilesReadAsSixteenBitAndHoldTheBytesTimes256) {
    REQUIRE_TOOL("sox", "sox");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    TempDir dir;
    writeFile(dir / "s.zb", "zimb from 4 hz sep 30 to 8 hz sep 10 for 3 seconds\nzimb at 8 hz for 1 second 2 cycles\n");
    // The seed is the same here as for the 16-bit files below. The runs must make the same
    // choices, or the samples could not be compared one by one.
    ASSERT_EQ(zimb(dir, {"-q", "--seed", "7", "s.voc", "s.zb"}).status, 0);
    const std::string bytes = parseVocFile(readFile(dir / "s.voc")).samples();
    // Four seconds of two one-byte channels are nominally 176400 bytes. The limit of 176000 allows
    // for a slightly short rendering but catches an empty or cut one.
    ASSERT_GT(bytes.size(), 4u * 44000u);
    for (const std::string name : {"s.wav", "s.flac"}) {
        if (name == "s.flac" && !kSoundLibraries) continue;
        SCOPED_TRACE(name);
        const ProcessResult run = zimb(dir, {"-q", "--seed", "7", "--bits", "16", name, "s.zb"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(tool(dir, "soxi", {"-b", name}).out, "16\n");
        const ProcessResult probe = tool(dir, "ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                          "stream=sample_fmt,bits_per_raw_sample,bits_per_sample",
                                                          "-of", "default=nw=1", name});
        EXPECT_NE(probe.out.find("sample_fmt=s16"), std::string::npos) << probe.out;
        // FFmpeg reports the depth of PCM in a WAV as bits_per_sample and that of FLAC as
        // bits_per_raw_sample, so either field will do.
        EXPECT_TRUE(probe.out.find("bits_per_sample=16") != std::string::npos ||
                    probe.out.find("bits_per_raw_sample=16") != std::string::npos)
            << probe.out;
        ASSERT_EQ(tool(dir, "sox", {name, "-t", "raw", "-e", "signed", "-b", "16", "-L", "s.raw"}).status, 0);
        const Sound sound = fromS16le(readFile(dir / "s.raw"));
        // The voice file holds two bytes per frame, left then right. This check also keeps the
        // indexes 2 * i and 2 * i + 1 below within the bytes.
        ASSERT_EQ(2 * sound.left.size(), bytes.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < sound.left.size(); ++i) {
            // In unsigned 8-bit sound 128 is silence, so a byte of 228 must become 100 * 256 =
            // 25600, and 0 must become -32768. Mismatches are counted, so a broken file gives one
            // failure rather than one for each sample.
            differ += sound.left[i] != (static_cast<unsigned char>(bytes[2 * i]) - 128) * 256;
            differ += sound.right[i] != (static_cast<unsigned char>(bytes[2 * i + 1]) - 128) * 256;
        }
        EXPECT_EQ(differ, 0u);
    }
}

TEST(Level, FullLevelAndAnUnheardBackgroundLeaveEveryByteAsItWas) {
    REQUIRE_TOOL("sox", "sox");
    TempDir dir;
    // A voice file in zimb's own layout, which every build reads.
    ASSERT_EQ(tool(dir, "sox", {"-n", "-r", "22050", "-c", "2", "-b", "8", "bg.voc", "synth", "1", "sine", "300"}).status,
              0);
    const std::string body = "zimb from 4 hz sep 30 to 8 hz sep 10 for 3 seconds\nzimb at 8 hz for 2 seconds 3 cycles\n";
    writeFile(dir / "plain.zb", body);
    writeFile(dir / "full.zb", "zimb from 4 hz sep 30 vol 100 to 8 hz sep 10 for 3 seconds\n"
                               "zimb at 8 hz volume 100 for 2 seconds 3 cycles\n");
    // The background line comes before the same body, so at share 0 the file has to be opened and
    // played without changing a byte.
    writeFile(dir / "share0.zb", "background = file bg.voc at 0\n" + body);
    for (const std::string ext : {"voc", "wav"}) {
        SCOPED_TRACE(ext);
        ASSERT_EQ(zimb(dir, {"-q", "--seed", "3", "plain." + ext, "plain.zb"}).status, 0);
        ASSERT_EQ(zimb(dir, {"-q", "--seed", "3", "full." + ext, "full.zb"}).status, 0);
        ASSERT_EQ(zimb(dir, {"-q", "--seed", "3", "share0." + ext, "share0.zb"}).status, 0);
        // Compared with EXPECT_TRUE on ==, because EXPECT_EQ would print the whole binary files on
        // a mismatch.
        const std::string plain = readFile(dir / ("plain." + ext));
        EXPECT_TRUE(plain == readFile(dir / ("full." + ext)));
        EXPECT_TRUE(plain == readFile(dir / ("share0." + ext)));
    }
}

TEST(Level, TheSegmentLineSaysTheLevelOnlyWhereOneIsWritten) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb from 10 hz sep 20 vol 0 to 8 hz sep 20 vol 80 for 1 second\n"
                            "zimb at 8 hz for 1 second\n"
                            "zimb from 4 hz vol 40 to 4 hz vol 80 for 2 seconds 2 cycles\n"
                            "zimb at 4 hz vol 50 for 1 second\n");
    const ProcessResult run = zimb(dir, {"-q", "s.voc", "s.zb"});
    ASSERT_EQ(run.status, 0);
    // A sweep prints both ends of its level, a constant level prints one number, and a segment
    // with no level written prints none, although it plays at full level.
    EXPECT_EQ(withoutProgress(run.out),
              "File syntax is OK\n"
              "Opened s.voc\n"
              "10 Hz at 20 separation to 8 Hz at 20 separation for 1 second(s) level 0 to 80\n"
              "8 Hz at 20 separation to 8 Hz at 20 separation for 1 second(s)\n"
              "4 Hz at 20 separation to 4 Hz at 20 separation for 2 second(s) 2 Cycle(s) level 40 to 80\n"
              "4 Hz at 20 separation to 4 Hz at 20 separation for 1 second(s) level 50\n"
              "\n"
              "Closing output file\n");
}

TEST(Level, CheckWarnsOfAJumpASilentSegmentAndAShortLoop) {
    REQUIRE_SOUND_LIBRARIES();
    REQUIRE_TOOL("sox", "sox");
    TempDir dir;
    ASSERT_EQ(tool(dir, "sox", {"-n", "-r", "44100", "-c", "2", "short.wav", "synth", "0.5", "sine", "300"}).status, 0);
    // Warnings count the script's lines from 1, the background line included. The fourth line
    // sweeps on from the 20 before it and so makes no jump. The fifth writes no level and takes
    // over the 0 that the sweep ended on, which makes it the silent one.
    writeFile(dir / "s.zb", "background = file short.wav at 20\n"
                            "zimb at 8 hz vol 80 for 1 second\n"
                            "zimb at 8 hz vol 20 for 1 second\n"
                            "zimb to 8 hz vol 0 for 1 second\n"
                            "zimb at 8 hz for 1 second\n");
    const ProcessResult run = zimb(dir, {"--check", "s.zb"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Opening short.wav for background...OK\n"
              "File syntax is OK\n"
              "Warning on line 1: the background lasts 0.5 seconds, less than one: its loop will be heard\n"
              "Warning on line 3: the level jumps from 80 to 20 between segments, which clicks; sweep it with "
              "\"zimb to ... vol 20\" over a second or more\n"
              "Warning on line 5: the level is 0 for the whole segment: it is silent\n"
              "Total 0:00:04.00 in 4 segment(s); zimb would write 176475 bytes\n");
}

TEST(Level, BadLevelsSharesFilesAndDepthsAreRefusedAndNothingIsCreated) {
    TempDir dir;
    writeFile(dir / "text.txt", "this is no sound\n");
    struct Case {
        // Also used as the trace label, so a failure shows the script it came from.
        std::string script;
        std::vector<std::string> options;
        std::string out;  // standard output, or with `err` standard error
        // An empty out or err means that stream is not checked in this case.
        std::string err;
    };
    // The expected message depends on the build: without the sound libraries the refusal speaks of
    // voice files only.
    const std::string notSound = kSoundLibraries ? "Not a sound file ZIMB can read: text.txt\n"
                                                 : "text.txt is not a voice file, and this build of ZIMB reads no other";
    const std::vector<Case> cases = {
        {"zimb at 8 hz vol 101 for 1 second\n", {}, "\nLevel must be a number from 0 to 100\n", ""},
        {"zimb at 8 hz vol -1 for 1 second\n", {}, "\nLevel must be a number from 0 to 100\n", ""},
        {"zimb from 8 hz volume 100.5 to 8 hz for 1 second\n", {}, "\nLevel must be a number from 0 to 100\n", ""},
        {"background = file missing.wav at 30\nzimb at 8 hz for 1 second\n", {}, "File not found\n", ""},
        {"background = file text.txt at 30\nzimb at 8 hz for 1 second\n", {}, notSound, ""},
        {"background = file text.txt\nzimb at 8 hz for 1 second\n", {}, notSound, ""},
        {"background = rain\nzimb at 8 hz for 1 second\n", {}, "\nUnknown BACKGROUND = rain\n", ""},
        {"zimb at 8 hz for 1 second\n", {"--bits", "12"}, "", "zimb: --bits takes 8 or 16, not '12'\n"},
        {"zimb at 8 hz for 1 second\n", {"-b", "16"}, "",
         "zimb: a voice file holds 8-bit samples only; --bits 16 goes with wav or flac (ogg, opus and mp3 take "
         "the 16-bit mix whatever --bits says)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        writeFile(dir / "bad.zb", c.script);
        std::vector<std::string> args = c.options;
        // The output is a voice file in each case, which is what makes --bits 16 an error in the
        // last one.
        args.insert(args.end(), {"out.voc", "bad.zb"});
        const ProcessResult run = zimb(dir, args);
        EXPECT_EQ(run.status, 1);
        if (!c.out.empty()) {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        if (!c.err.empty()) {
            // rfind with position 0 matches only at the very start, so the message must come first
            // on standard error, whereas on standard output it may stand anywhere.
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        }
        // No case may create out.voc, so the one directory serves them all; a file left by one
        // case would also fail those after it.
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
}

}  // namespace

namespace {

TEST(Level, TheExampleSessionRendersOverTheRainItsOwnScriptMakes) {
    REQUIRE_SOUND_LIBRARIES();  // the rain is a WAV
    TempDir dir;
    for (const std::string name : {"rain.zb", "session.zb"}) {
        fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples" / name, dir / name);
    }
    // The session plays this file as its background, so it must be rendered first and into the
    // same directory, before even --check can open it.
    ASSERT_EQ(zimb(dir, {"-q", "rain.wav", "rain.zb"}).status, 0);
    const ProcessResult check = zimb(dir, {"--check", "session.zb"});
    ASSERT_EQ(check.status, 0);
    EXPECT_EQ(check.out.find("Warning"), std::string::npos) << check.out;
    const ProcessResult run = zimb(dir, {"-q", "--bits", "16", "session.wav", "session.zb"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(dir / "session.wav"));
}

}  // namespace

namespace {

TEST(Level, FilesNamedLikeTheNewWordsAreStillFiles) {
    REQUIRE_TOOL("sox", "sox");
    TempDir dir;
    // Voice files in zimb's own layout, named as the new keywords are.
    ASSERT_EQ(tool(dir, "sox", {"-n", "-r", "22050", "-c", "2", "-b", "8", "made.voc", "synth", "1", "sine", "300"}).status,
              0);
    // The copies have no extension, so neither the parser nor the file reader can be helped by
    // one.
    for (const std::string name : {"vol", "off", "background"}) fs::copy_file(dir / "made.voc", dir / name);
    writeFile(dir / "s.zb", "source = file vol\nbackground = file off at 20\nzimb at 8 hz for 1 second\n"
                            "background = file background at 20\nzimb at 8 hz for 1 second\n");
    const ProcessResult run = zimb(dir, {"-q", "out.voc", "s.zb"});
    EXPECT_EQ(run.status, 0) << run.out;
    // Had "off" after "file" been taken for the keyword, the background would have been switched
    // off and this line would not name it.
    EXPECT_NE(run.out.find("Background off at 20\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Background background at 20\n"), std::string::npos) << run.out;
}

TEST(Depth, ASixteenBitStreamOnStandardOutputReadsAsSixteenBit) {
    REQUIRE_TOOL("soxi", "sox");
    TempDir dir;
    writeFile(dir / "s.zb", "zimb from 8 hz vol 20 to 8 hz vol 90 for 2 seconds\n");
    // Going through cat makes standard output a pipe, which cannot be rewound to fill in the WAV
    // header afterwards. The shell returns cat's status, so what zimb wrote is judged by the
    // checks that follow. The quotes keep a path with spaces in one piece.
    ASSERT_EQ(runProgram("/bin/sh", {"-c", "'" + kZimb + "' -q -b 16 - s.zb | cat > out.wav"}, dir.path).status, 0);
    EXPECT_EQ(tool(dir, "soxi", {"-b", "out.wav"}).out, "16\n");
    // SoX writes the figures of its stat effect to standard error, hence stats.err.
    const ProcessResult stats = tool(dir, "sox", {"out.wav", "-n", "stat"});
    // The rendering is a few frames short of two seconds, so the length begins with 1.99. A header
    // with a wrong data size would show up here as another length.
    EXPECT_NE(stats.err.find("Length (seconds):      1.99"), std::string::npos) << stats.err;
}

}  // namespace

namespace {

// The height of a picture: an SVG's height attribute, a PNG's header field.
int pictureHeight(const std::string& bytes, bool png) {
    if (png) {
        // A PNG starts with an 8-byte signature, then the length, type and width of its first
        // chunk at 4 bytes each, so the height is in bytes 20 to 23. Anything shorter gives -1,
        // which the caller's check for a positive height rejects.
        if (bytes.size() < 24) return -1;
        int height = 0;
        // The highest byte comes first: 00 00 01 90 adds up to 1 * 256 + 144 = 400.
        for (int i = 20; i < 24; ++i) height = height * 256 + static_cast<unsigned char>(bytes[i]);
        return height;
    }
    // The first height in the text is taken, which must be that of the whole picture. The 8
    // skipped characters are the attribute's name, equals sign and quote, and stoi stops at the
    // first character that is no digit.
    const std::size_t at = bytes.find("height=\"");
    return at == std::string::npos ? -1 : std::stoi(bytes.substr(at + 8));
}

TEST(Level, ZimbplotDrawsTheLevelPanelInTheSvgAndThePng) {
    TempDir dir;
    writeFile(dir / "plain.zb", "zimb from 8 hz to 4 hz for 30 seconds\n");
    writeFile(dir / "level.zb", "zimb from 8 hz vol 0 to 4 hz vol 90 for 30 seconds\n");
    std::vector<std::string> kinds = {"svg"};
#ifdef ZIMB_HAVE_PNG
    kinds.push_back("png");
#endif
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        for (const std::string name : {"plain", "level"}) {
            // zimbplot takes the script first and the picture second, the reverse of zimb's order.
            const ProcessResult run = runProgram(ZIMBPLOT_BINARY, {name + ".zb", name + "." + kind}, dir.path);
            ASSERT_EQ(run.status, 0) << run.out << run.err;
        }
        const int plain = pictureHeight(readFile(dir / ("plain." + kind)), kind == "png");
        const int level = pictureHeight(readFile(dir / ("level." + kind)), kind == "png");
        EXPECT_GT(plain, 0);
        EXPECT_GE(level, plain + 90 + 28);  // the panel and the room for its name
    }
    // The SVG is text, so the panel can be looked for by its markup: present with a level in the
    // script, and its axis title absent without one. For the PNG the height is the only sign
    // checked.
    EXPECT_NE(readFile(dir / "level.svg").find("class=\"level\""), std::string::npos);
    EXPECT_EQ(readFile(dir / "plain.svg").find("Level (%)"), std::string::npos);
}

}  // namespace
