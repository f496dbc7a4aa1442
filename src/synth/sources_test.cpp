/*
 * Checks the noise and tone sources by the values they return and by how many random integers the
 * noise consumes. The count comes from replaying a copy of the generator, so a test has to save
 * that copy before the call it measures. The tone test sets phase and step through selectTone and
 * then follows the phase that toneSource carries from frame to frame.
 */
#include "synth/sources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "interp/state.h"

namespace {

// The integers taken from the generator between two of its states.
int drawsBetween(Random before, const Random& after) {
    int draws = 0;
    // States that never meet end the loop at kMaxNoiseDraws + 2, one more than a noise value can
    // use, so the callers' checks fail instead of hanging.
    while (before.state != after.state && draws <= kMaxNoiseDraws + 1) {
        nextRandom(before);
        ++draws;
    }
    return draws;
}

// What the tone statement sets.
void selectTone(GeneratorState& gen, double frequency) {
    gen.toneFrequency = frequency;
    // The last factor is 1/22050, so 5512.5 gives a quarter turn for each frame.
    gen.tonePhaseStep = frequency * 6.283185307 * 4.5351473922902495e-05;
    gen.tonePhase = 0.0;
}

}  // namespace

TEST(NoiseDraw, LiesStrictlyBetweenZeroAndTheLevel) {
    Random random;
    seedRandom(random, 12345);
    for (int i = 0; i < 100000; ++i) {
        const Random before = random;
        // Scaled to the modulus, a draw is one of the half-way points k + 0.5.
        const double scaled = drawNoise(random, 29183.0) - 0.5;
        ASSERT_EQ(drawsBetween(before, random), 1);
        ASSERT_GE(scaled, -1e-9);
        ASSERT_LE(scaled, 29182.0 + 1e-9);
        ASSERT_NEAR(scaled, std::round(scaled), 1e-7);

        const double negative = drawNoise(random, -3.0);
        ASSERT_LT(negative, 0.0);
        ASSERT_GT(negative, -3.0);
        ASSERT_EQ(drawNoise(random, 0.0), 0.0);
    }
}

TEST(NoiseSource, StaysInItsBandAtAnyLevel) {
    const double levels[] = {0.0, 9.0, 500.0, -500.0, 1e12, std::numeric_limits<double>::infinity()};
    for (double level : levels) {
        SCOPED_TRACE(level);
        GeneratorState gen;
        seedRandom(gen.random, 7);
        gen.noiseLevel = level;
        gen.noiseHalfLevel = level * 0.5;
        for (int frame = 0; frame < 2000; ++frame) {
            const Random before = gen.random;
            const SourcePair pair = noiseSource(gen, kNoiseLow, kNoiseHigh);
            // The band of 28 to 228 shrinks by 2% toward 128, which gives 30 to 226, and the
            // dither adds less than 0.01 either way.
            ASSERT_GE(pair.first, 29.99);
            ASSERT_LE(pair.first, 226.01);
            ASSERT_EQ(pair.first, pair.second);
            ASSERT_EQ(gen.noiseValue, pair.first);
            // At least one candidate and the dither.
            const int draws = drawsBetween(before, gen.random);
            ASSERT_GE(draws, 2);
            ASSERT_LE(draws, kMaxNoiseDraws + 1);
        }
    }
}

TEST(NoiseSource, DefaultLevelFromTheCentreTakesOneCandidate) {
    GeneratorState gen;
    seedRandom(gen.random, 99);
    const Random before = gen.random;
    const SourcePair pair = noiseSource(gen, kNoiseLow, kNoiseHigh);
    EXPECT_EQ(drawsBetween(before, gen.random), 2);
    // The candidate lies within half a level, 4.5, of the centre; smoothing scales that by 0.98
    // and the dither accounts for the last 0.01.
    EXPECT_NEAR(pair.first, 128.0, 0.98 * 4.5 + 0.01);
}

TEST(NoiseSource, HugeLevelEndsAtTheBoundOfDraws) {
    GeneratorState gen;
    seedRandom(gen.random, 3);
    // Neighbouring draws now lie about 34 million apart against a band 200 wide, so from 128 just
    // the middle one of the 29183 draws could land inside. The fixed seed keeps the count
    // repeatable.
    gen.noiseLevel = 1e12;
    gen.noiseHalfLevel = 0.5e12;
    const Random before = gen.random;
    noiseSource(gen, kNoiseLow, kNoiseHigh);
    EXPECT_EQ(drawsBetween(before, gen.random), kMaxNoiseDraws + 1);
}

TEST(NoiseSource, LevelZeroDecaysTowardTheCentre) {
    GeneratorState gen;
    gen.noiseLevel = 0.0;
    gen.noiseHalfLevel = 0.0;
    gen.noiseValue = 200.0;
    // 200 is 72 above the centre, and one frame leaves 98% of that: 198.56.
    EXPECT_NEAR(noiseSource(gen, kNoiseLow, kNoiseHigh).first, 128.0 + 0.98 * 72.0, 0.01);
    // From the centre only the dither moves it: less than 0.01 a frame, and
    // with the 2% pull never more than 0.01 / 0.02 in all.
    gen.noiseValue = 128.0;
    EXPECT_NEAR(noiseSource(gen, kNoiseLow, kNoiseHigh).first, 128.0, 0.01);
    for (int frame = 0; frame < 10000; ++frame) {
        ASSERT_NEAR(noiseSource(gen, kNoiseLow, kNoiseHigh).first, 128.0, 0.5);
    }
}

TEST(ToneSource, QuarterOfTheFrameRate) {
    GeneratorState gen;
    gen.tonePhase = 1.234;  // an earlier tone
    selectTone(gen, 5512.5);
    const double expected[] = {128.0, 228.0, 128.0, 28.0};
    for (int frame = 0; frame < 12; ++frame) {
        const SourcePair pair = toneSource(gen);
        EXPECT_NEAR(pair.first, expected[frame % 4], 1e-6) << "frame " << frame;
        EXPECT_EQ(pair.first, pair.second);
    }
    selectTone(gen, 5512.5);
    // Selecting the tone again resets the phase, and the sine of 0 is exactly 0, so this
    // comparison needs no tolerance.
    EXPECT_EQ(toneSource(gen).first, 128.0);
}
