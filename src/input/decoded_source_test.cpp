#include "input/decoded_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "process.h"
#include "sound_fixture.h"

#ifdef ZIMB_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

Frame next(InputFile& input) {
    const InputFrame frame = nextInputFrame(input);
    return {frame.first, frame.second};
}

[[maybe_unused]] std::vector<Frame> take(InputFile& input, std::size_t count) {
    std::vector<Frame> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) frames.push_back(next(input));
    return frames;
}

}  // namespace

TEST(DecodedSource, SampleScaleIsSymmetricAroundTheMidpoint) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x;
        int byte;
    };
    const Case cases[] = {
        {0.0f, 128},  {1.0f, 255},      {-1.0f, 1},       {1.5f, 255},  {-7.0f, 1}, {inf, 255}, {-inf, 1},
        {nan, 128},   {0.5f, 192},      {-0.5f, 64},      {0.25f, 160}, {-0.25f, 96},
        {0.003f, 128}, {-0.003f, 128},  // less than half a step
    };
    for (const Case& c : cases) EXPECT_EQ(decodedSampleByte(c.x), c.byte) << c.x;
    // x and -x are always equally far from 128 (0.5 and -0.5 above lie
    // exactly halfway between two steps).
    for (int i = 0; i <= 2540; ++i) {
        const float x = static_cast<float>(i) / 2540.0f;
        EXPECT_EQ(decodedSampleByte(x) + decodedSampleByte(-x), 256) << x;
    }
}

// Each format, rate and channel count comes out at 22050 frames per second:
// the tone at its frequency, each channel at its level, and the file over
// and over, each pass frame for frame the same.
TEST(DecodedSource, SoundFilesGiveTheirToneAt22050FramesPerSecond) {
#ifndef ZIMB_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile and libsamplerate";
#else
    struct Case {
        const char* name;
        int format;
        int rate;
        std::vector<double> levels;
        double hz;
        int levelTolerance;  // sample steps
    };
    const Case cases[] = {
        {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.8, 0.3}, 441, 1},
        {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, {0.5}, 300, 1},
        {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, {0.6, 0.2}, 441, 4},
        {"tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, {0.7, 0.35}, 600, 4},
        {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, {0.7, 0.4}, 441, 4},
        {"at-22050.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050, {0.7, 0.4}, 441, 2},
        {"upsampled.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, {0.9}, 200, 1},
        {"three-channels.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32000, {0.5, 0.25, 0.9}, 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // 1.01 seconds: the tone does not fit the file a whole number of
        // times, so the pass length shows in the frames.
        const std::int64_t fileFrames = c.rate + c.rate / 100;
        ASSERT_TRUE(writeToneFile((dir / c.name).string(), c.format, c.rate, c.levels, c.hz, fileFrames));
        InputFile input;
        ASSERT_EQ(openInputFile(input, (dir / c.name).string()), InputOpenResult::OK);
        ASSERT_TRUE(input.decoded);

        const auto pass = static_cast<std::size_t>(std::llround(static_cast<double>(fileFrames) * 22050 / c.rate));
        // The pass may differ by a frame from the exact ratio (the resampler's
        // last output frame), or by a few where a codec pads the ends.
        constexpr std::size_t kPassTolerance = 2;
        const std::vector<Frame> frames = take(input, 3 * pass + 2 * kPassTolerance);
        // The first pass, less its ends (the resampler's and codec's edges).
        const std::vector<Frame> first(frames.begin() + 200, frames.begin() + static_cast<std::ptrdiff_t>(pass - 200));
        expectTone(first, c.hz, c.hz * 0.002, c.levels, c.levelTolerance);
        EXPECT_NE(repeatPeriod(frames, pass - kPassTolerance, pass + kPassTolerance), 0u)
            << "no repetition within " << kPassTolerance << " frames of " << pass;
    }
#endif
}

// What cannot be read as sound is refused when it is opened, and a file cut
// short gives what it still holds.
TEST(DecodedSource, OpeningRefusesWhatHoldsNoSound) {
    TempDir dir;
    const std::string text = (dir / "notes.txt").string();
    writeFile(text, "rain, surf and wind\n");
    InputFile input;
#ifndef ZIMB_HAVE_SNDFILE
    EXPECT_EQ(openInputFile(input, text), InputOpenResult::NO_DECODER);
    EXPECT_FALSE(input.fd);
    EXPECT_FALSE(decodesSoundFiles());
#else
    EXPECT_TRUE(decodesSoundFiles());
    const std::string wav = (dir / "whole.wav").string();
    ASSERT_TRUE(writeToneFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.5, 0.5}, 441, 44100));
    const std::string bytes = readFile(wav);
    ASSERT_EQ(bytes.size(), 44u + 4 * 44100);
    struct Case {
        const char* name;
        std::string contents;
        InputOpenResult result;
    };
    const Case cases[] = {
        {"text", "rain, surf and wind\n", InputOpenResult::UNREADABLE},
        {"short text", "hi", InputOpenResult::UNREADABLE},
        {"WAV cut inside its header", bytes.substr(0, 30), InputOpenResult::REFUSED},  // the decoder says why
        {"WAV header only", bytes.substr(0, 44), InputOpenResult::NO_FRAMES},
        {"WAV cut inside its samples", bytes.substr(0, 44 + 4 * 1000 + 2), InputOpenResult::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(text, c.contents);
        ASSERT_EQ(openInputFile(input, text), c.result);
        EXPECT_EQ(bool(input.fd), c.result == InputOpenResult::OK);
        EXPECT_EQ(bool(input.decoded), c.result == InputOpenResult::OK);
    }
    // The 1000 whole frames that are left come out as 500, over and over.
    const std::vector<Frame> frames = take(input, 2000);
    EXPECT_NE(repeatPeriod(frames, 499, 501), 0u);
#endif
}

// A file that loses its frames while open gives silence instead of hanging.
TEST(DecodedSource, FileEmptiedWhileOpenGivesSilence) {
#ifndef ZIMB_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile and libsamplerate";
#else
    TempDir dir;
    const std::string wav = (dir / "a.wav").string();
    ASSERT_TRUE(writeToneFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.5, 0.5}, 441, 200000));
    InputFile input;
    ASSERT_EQ(openInputFile(input, wav), InputOpenResult::OK);
    take(input, 30000);
    writeFile(wav, "");
    int calls = 0;
    for (; calls < 200000 && next(input) != Frame{128, 128}; ++calls) {
    }
    ASSERT_LT(calls, 200000);
    for (const Frame& frame : take(input, 10000)) ASSERT_EQ(frame, (Frame{128, 128}));
#endif
}

// Opening a voice file after a decoded one reads the voice file as such.
TEST(DecodedSource, AVoiceFileAfterASoundFileIsReadAsAVoiceFile) {
#ifndef ZIMB_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile and libsamplerate";
#else
    TempDir dir;
    const std::string wav = (dir / "a.wav").string();
    ASSERT_TRUE(writeToneFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.5, 0.5}, 441, 4410));
    std::string voice("Creative Voice File\x1a\x1a\x00\x0a\x01\x29\x11", 26);
    voice += std::string("\x08\x04\x00\x00\x54\xe9\x00\x01\x01\x06\x00\x00\xe9\x00\x11\x22\x33\x44\x00", 19);
    writeFile(dir / "b.voc", voice);
    InputFile input;
    ASSERT_EQ(openInputFile(input, wav), InputOpenResult::OK);
    take(input, 100);
    ASSERT_EQ(openInputFile(input, (dir / "b.voc").string()), InputOpenResult::OK);
    EXPECT_FALSE(input.decoded);
    EXPECT_EQ(take(input, 4), (std::vector<Frame>{{0x11, 0x22}, {0x33, 0x44}, {0x11, 0x22}, {0x33, 0x44}}));
#endif
}
