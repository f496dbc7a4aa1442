/*
 * Checks segment rendering by comparing the bytes of a finished voice file with values computed
 * independently in the tests. The fixture opens a file and seeds the generator; a test then picks
 * a source, optionally queues keys, calls render, and lets finish close the file and parse it. The
 * generator state is shared between fixture and renderer, so tests can also inspect the phase and
 * byte count left behind. Two groups of tests need no file: they call the channel and separation
 * arithmetic directly.
 */
#include "synth/renderer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "interp/truncate.h"
#include "output/voc_writer.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "process.h"
#include "voc_file.h"

namespace {

// Phase advance per frame for 1 Hz: 2 pi divided by 22050 frames a second. toneValues and
// selectTone use the same product, so their steps are equal to the last bit.
constexpr double kToneStepPerHz = 6.283185307 * 4.5351473922902495e-05;

void selectTone(GeneratorState& gen, double hz) {
    gen.sourceKind = SourceKind::TONE;
    gen.tonePhaseStep = hz * kToneStepPerHz;
    gen.tonePhase = 0.0;
}

// The tone's values, frame after frame, as the tone source gives them.
std::vector<std::uint8_t> toneValues(double hz, int count) {
    std::vector<std::uint8_t> values;
    double phase = 0.0;
    for (int i = 0; i < count; ++i) {
        // Stored before the phase moves, so element 0 belongs to phase 0 and is 128. The values
        // run from 28 to 228.
        values.push_back(truncateTo<std::uint8_t>(std::sin(phase) * 100 + 128));
        // Accumulated rather than computed as i times the step: the samples are compared exactly,
        // and a product would round differently from a running sum.
        phase = hz * kToneStepPerHz + phase;
    }
    return values;
}

// Renders segments into a voice file in a temporary folder and reads it back.
struct RenderFixture : ::testing::Test {
    // Declared first, hence destroyed last, after the output whose file lies in it.
    TempDir dir;
    GeneratorState gen;
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err};
    VoiceOutput output;
    Keyboard keyboard;
    int keyPipe[2] = {-1, -1};

    void SetUp() override {
        ASSERT_TRUE(createVoiceOutput(output, (dir / "out.voc").string()));
        writeVoiceHeader(output);
        seedRandom(gen.random, 1234);
    }
    void TearDown() override {
        if (keyPipe[0] >= 0) close(keyPipe[0]);
        if (keyPipe[1] >= 0) close(keyPipe[1]);
    }

    // Queues all keys in a pipe before rendering starts, so they are already waiting when the
    // keyboard is first read. The write end stays open until TearDown, so the reader meets no end
    // of file. Call it before render, and once per test, as a second call would overwrite the
    // descriptors TearDown closes.
    void pressKeys(const std::string& keys) {
        ASSERT_EQ(pipe(keyPipe), 0);
        ASSERT_EQ(write(keyPipe[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        keyboard.fd = keyPipe[0];
    }

    bool render(double startHz, std::int16_t startSep, double endHz, std::int16_t endSep, std::int32_t frames,
                double cycles = 0) {
        // The keyboard is passed only after pressKeys has set its descriptor; otherwise the target
        // gets a null pointer.
        RenderTarget target{&output, &console, keyboard.fd >= 0 ? &keyboard : nullptr, nullptr, {}};
        return renderSegment(gen, target, startHz, startSep, endHz, endSep, frames, cycles);
    }

    // The terminator must precede the close, and the close must precede the reading back. Nothing
    // can be rendered after this.
    VocFile finish() {
        writeTerminator(output);
        EXPECT_EQ(closeVoiceOutput(output), 0);
        return parseVocFile(readFile(dir / "out.voc"));
    }

    // Counts lines ending in " Hz". The segment's opening line has text after each " Hz", so it is
    // not counted.
    int progressLines() const {
        const std::string text = out.str();
        int lines = 0;
        for (std::size_t at = text.find(" Hz\n"); at != std::string::npos; at = text.find(" Hz\n", at + 1)) ++lines;
        return lines;
    }
};

}  // namespace

TEST(ChannelValues, FollowThePhasingMode) {
    struct Case {
        PhasingMode mode;
        SourcePair pair;
        int left;
        int right;
    };
    // The INVERSE rows fit a left value of the mean and a right value of 255 minus the mean,
    // truncated last: a mean of 100.5 gives 100 and 154, where truncating first would give 155.
    const Case cases[] = {
        {PhasingMode::INVERSE, {100.5, 100.5}, 100, 154},
        {PhasingMode::INVERSE, {28.0, 228.0}, 128, 127},
        {PhasingMode::MONO, {100.5, 200.5}, 150, 150},
        {PhasingMode::STEREO, {100.7, 3.2}, 100, 3},
        {PhasingMode::STEREO, {-1.0, 255.9}, 255, 255},  // low eight bits of -1
    };
    for (const Case& c : cases) {
        ChannelValues values = channelValues(c.mode, c.pair);
        EXPECT_EQ(values.left, c.left);
        EXPECT_EQ(values.right, c.right);
    }
}

TEST(Separation, SweepStepsTowardTheEndWithoutReachingIt) {
    EXPECT_EQ(sweepSeparation(0, 100, 441000, 441000), 0);
    // The third argument is the frames left: 44100 of 441000 are done, so a tenth of the way.
    EXPECT_EQ(sweepSeparation(0, 100, 396900, 441000), 10);
    EXPECT_EQ(sweepSeparation(0, 100, 396898, 441000), 11);  // -89.99... truncates toward zero
    EXPECT_EQ(sweepSeparation(0, 100, 4410, 441000), 99);
    // The distance left, 100 * 2 / 441000, truncates to 0, so a falling sweep is at its end value
    // slightly early.
    EXPECT_EQ(sweepSeparation(100, 0, 2, 441000), 0);
    // The span of -65535 does not fit 16 bits, nor the frame total a signed 32-bit integer. Half
    // the span truncates to -32767, and 32767 - 32767 is 0.
    EXPECT_EQ(sweepSeparation(-32768, 32767, 2000000000, 4000000000), 0);
}

TEST(Separation, CyclesStartNearTheLowerSetting) {
    // The start lies by the first argument, whichever of the two is larger.
    EXPECT_EQ(cycleSeparation(0, 100, kCycleStartPhase), 0);
    EXPECT_EQ(cycleSeparation(100, 0, kCycleStartPhase), 99);
}

TEST_F(RenderFixture, OneSecondIsOneBlockOf22049Frames) {
    selectTone(gen, 200);
    gen.phasingMode = PhasingMode::STEREO;
    EXPECT_FALSE(render(10, 0, 10, 0, 22050));
    const std::string line = "10 Hz at 0 separation to 10 Hz at 0 separation for 1 second(s) \n00:00.09  ";
    EXPECT_EQ(out.str().substr(0, line.size()), line);
    // 44098 bytes hold 11 full steps of 4000; the block's end adds the twelfth line.
    EXPECT_EQ(progressLines(), 12);  // every 4000 bytes, and at the block's end
    EXPECT_EQ(gen.bytesWritten, 44098);

    VocFile file = finish();
    ASSERT_TRUE(file.wellFormed) << file.problem;
    ASSERT_EQ(file.blocks.size(), 1u);
    EXPECT_EQ(file.blocks[0].length, 44100u);
    EXPECT_EQ(file.bytes.size(), 44139u);
    // With no beat displacement and no shift each ear hears the source 100
    // frames late; the pre-fill took the first 200 frames of the tone.
    const std::vector<std::uint8_t> tone = toneValues(200, 100 + 22049);
    const std::string samples = file.samples();
    for (int k = 0; k < 22049; ++k) {
        ASSERT_EQ(static_cast<std::uint8_t>(samples[2 * k]), tone[100 + k]) << k;
        ASSERT_EQ(static_cast<std::uint8_t>(samples[2 * k + 1]), tone[100 + k]) << k;
    }
}

TEST_F(RenderFixture, BlocksAreExtendedToEndNextToTheMidpoint) {
    selectTone(gen, 3);  // slow: the right sample is seldom near 128
    gen.phasingMode = PhasingMode::INVERSE;
    EXPECT_FALSE(render(4, 10, 8, 30, 22050 * 5));
    VocFile file = finish();
    ASSERT_TRUE(file.wellFormed) << file.problem;
    ASSERT_GE(file.blocks.size(), 3u);
    std::uint64_t lengths = 0;
    int extended = 0;
    for (std::size_t i = 0; i < file.blocks.size(); ++i) {
        const VocBlock& block = file.blocks[i];
        lengths += block.length;
        // The last block ends where the frames run out, wherever the sample then is.
        if (i + 1 == file.blocks.size()) continue;
        EXPECT_GE(block.length, 44100u);
        if (block.length > 44100u) ++extended;
        // A block holds length - 2 sample bytes, so offset length - 3 is the final one, a right
        // sample. The cast keeps values from 128 up from turning negative where char is signed.
        const int lastRight = static_cast<unsigned char>(file.bytes[block.samples + block.length - 3]);
        EXPECT_GE(lastRight, 126) << i;
        EXPECT_LE(lastRight, 129) << i;
    }
    // Without an extended block the midpoint checks above would prove little.
    EXPECT_GT(extended, 0);
    EXPECT_EQ(lengths, 2u * 22050 * 5);
    EXPECT_EQ(gen.bytesWritten, static_cast<std::int64_t>(lengths - 2 * file.blocks.size()));
}

TEST_F(RenderFixture, NoFramesWritesNoBlockButMovesTheSource) {
    selectTone(gen, 440);
    for (std::int32_t frames : {0, -5, -2147483647 - 1}) {
        const double phaseBefore = gen.tonePhase;
        EXPECT_FALSE(render(10, 0, 10, 0, frames));
        double expected = phaseBefore;
        // Even an empty segment refills the ring, one phase step per entry. Repeated addition
        // reproduces the rounding, which the exact comparison needs.
        for (int i = 0; i < kRingSize; ++i) expected = gen.tonePhaseStep + expected;
        EXPECT_EQ(gen.tonePhase, expected);
    }
    EXPECT_EQ(gen.bytesWritten, 0);
    VocFile file = finish();
    EXPECT_TRUE(file.wellFormed);
    EXPECT_TRUE(file.blocks.empty());
}

TEST_F(RenderFixture, NoiseIsTheMeanOfNeighbouringValues) {
    gen.phasingMode = PhasingMode::STEREO;
    EXPECT_FALSE(render(10, 0, 10, 0, 3000));
    VocFile file = finish();
    ASSERT_TRUE(file.wellFormed);

    GeneratorState replay;
    // The same seed as in SetUp, so the replay draws the same noise.
    seedRandom(replay.random, 1234);
    std::vector<int> noise;
    for (int i = 0; i < 200 + 3000; ++i) noise.push_back(truncateTo<std::uint8_t>(noiseSource(replay, 28, 228).first));
    const std::string samples = file.samples();
    // The first frame has no previous position and is not averaged.
    EXPECT_EQ(static_cast<std::uint8_t>(samples[0]), noise[100]);
    // 3000 frames asked for give 2999 written.
    for (int k = 1; k < 2999; ++k) {
        ASSERT_EQ(static_cast<std::uint8_t>(samples[2 * k]), (noise[99 + k] + noise[100 + k]) / 2) << k;
    }
}

TEST_F(RenderFixture, ShiftMovesTheEarsApart) {
    selectTone(gen, 200);
    gen.phasingMode = PhasingMode::STEREO;
    gen.shiftCentre = 5;  // a fixed offset: left 5 frames earlier, right 5 later
    EXPECT_FALSE(render(10, 0, 10, 0, 1000));
    const std::vector<std::uint8_t> tone = toneValues(200, 1200);
    const std::string samples = finish().samples();
    for (int k = 0; k < 999; ++k) {
        ASSERT_EQ(static_cast<std::uint8_t>(samples[2 * k]), tone[105 + k]) << k;
        ASSERT_EQ(static_cast<std::uint8_t>(samples[2 * k + 1]), tone[95 + k]) << k;
    }
}

TEST_F(RenderFixture, EscFinishesTheBlockAndStops) {
    selectTone(gen, 3);
    pressKeys("\x1b");
    EXPECT_TRUE(render(10, 20, 5, 20, 22050 * 3));
    EXPECT_NE(out.str().find("Early Exit                  \n"), std::string::npos);
    VocFile file = finish();
    ASSERT_TRUE(file.wellFormed);
    ASSERT_EQ(file.blocks.size(), 1u);
    EXPECT_EQ(file.blocks[0].length, 44100u);  // planned length, not extended
}

// A block of two frames planned, extended while a slow tone is away from the
// midpoint: Esc is seen at the first progress point, 2000 frames into the
// extension, and the block ends there.
TEST_F(RenderFixture, EscInsideAnExtensionEndsTheBlockAtThatPoint) {
    selectTone(gen, 3);
    gen.blockSize = 4;
    pressKeys("\x1b");
    EXPECT_TRUE(render(10, 20, 5, 20, 22050 * 3));
    EXPECT_EQ(progressLines(), 2);  // the point inside the block, and its end
    EXPECT_NE(out.str().find("Early Exit                  \n"), std::string::npos);
    VocFile file = finish();
    ASSERT_TRUE(file.wellFormed);
    ASSERT_EQ(file.blocks.size(), 1u);
    const VocBlock& last = file.blocks.back();
    // 2000 frames written: the length field counts the one frame more that
    // every block plans.
    EXPECT_EQ(last.length, 4002u);
    // Being away from the midpoint shows that Esc, not a suitable sample, ended the extension.
    const int lastRight = static_cast<unsigned char>(file.bytes[last.samples + last.length - 3]);
    EXPECT_TRUE(lastRight < 126 || lastRight > 129) << lastRight;
}

// A stop signal ends the segment with the block it came in, also when the
// blocks are too short to hold a progress point.
TEST_F(RenderFixture, StopSignalEndsAfterAShortBlock) {
    selectTone(gen, 200);
    gen.blockSize = 100;
    {
        // Must exist before the raise, since an unhandled SIGTERM would end the test process.
        StopSignals signals;
        ASSERT_EQ(raise(SIGTERM), 0);
        if (stopSignalReceived() == 0) GTEST_SKIP() << "SIGTERM is ignored here";
        EXPECT_TRUE(render(10, 20, 5, 20, 22050 * 60));
    }
    { StopSignals clearTheRecord; }  // later renders in this process run on
    EXPECT_NE(out.str().find("Early Exit                  \n"), std::string::npos);
    VocFile file = finish();
    ASSERT_TRUE(file.wellFormed);
    ASSERT_EQ(file.blocks.size(), 1u);
    EXPECT_GE(file.blocks[0].length, 100u);  // planned, and extended as usual
}

TEST_F(RenderFixture, OtherKeysChangeNothing) {
    selectTone(gen, 200);
    // The arrow and function key sequences begin with the Esc byte but must not count as Esc.
    pressKeys("a\x1b[A\x1bOP q");
    EXPECT_FALSE(render(10, 20, 5, 20, 22050 * 2));
    EXPECT_EQ(out.str().find("Early Exit"), std::string::npos);
    VocFile file = finish();
    // Each block writes one frame fewer than it plans.
    EXPECT_EQ(file.frames(), 2u * 22050 - file.blocks.size());
}
