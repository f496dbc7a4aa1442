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
    while (before.state != after.state && draws <= kMaxNoiseDraws + 1) {
        nextRandom(before);
        ++draws;
    }
    return draws;
}

// What the tone statement sets.
void selectTone(GeneratorState& gen, double frequency) {
    gen.toneFrequency = frequency;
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
    EXPECT_NEAR(pair.first, 128.0, 0.98 * 4.5 + 0.01);
}

TEST(NoiseSource, HugeLevelEndsAtTheBoundOfDraws) {
    GeneratorState gen;
    seedRandom(gen.random, 3);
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
    EXPECT_EQ(toneSource(gen).first, 128.0);
}

// Many frames at a time give exactly what as many single calls give, at
// every level (the redraws and the clamp included) and from any walk.
TEST(NoiseSource, ManyValuesAreTheSingleCalls) {
    for (const double level : {0.0, 9.0, 6.0, 150.0, 4000.0, 1e9}) {
        for (const double start : {128.0, 29.0, 200.0}) {
            SCOPED_TRACE(level);
            GeneratorState single;
            GeneratorState batch;
            for (GeneratorState* gen : {&single, &batch}) {
                seedRandom(gen->random, 99);
                gen->noiseLevel = level;
                gen->noiseHalfLevel = level * 0.5;
                gen->noiseValue = start;
            }
            // Huge levels redraw up to the bound for every frame.
            std::vector<double> values(level > 1000 ? 50 : 3000);
            noiseValues(batch, 28.0, 228.0, static_cast<int>(values.size()), values.data());
            for (const double value : values) ASSERT_EQ(value, noiseSource(single, 28.0, 228.0).first);
            EXPECT_EQ(batch.noiseValue, single.noiseValue);
            EXPECT_EQ(batch.random.state, single.random.state);
        }
    }
}

TEST(NoiseSource, AdvanceRandomJumpsAsManyDraws) {
    for (const std::uint64_t draws : {0ull, 1ull, 2ull, 8192ull, 1000003ull}) {
        Random stepped{0xdeadbeefu};
        for (std::uint64_t i = 0; i < draws; ++i) nextRandom(stepped);
        EXPECT_EQ(advanceRandom(Random{0xdeadbeefu}, draws).state, stepped.state) << draws;
    }
    // The generator's period is 2^32.
    EXPECT_EQ(advanceRandom(Random{7}, 1ull << 32).state, 7u);
}

// The walk worked chunk by chunk against the walk frame by frame: the same
// values to far below the sample scale, the same ring bytes, the same
// generator state; chunks near the band are the walk's own, redraws and all.
TEST(NoiseSource, ChunksFollowTheWalk) {
    struct Case {
        double level;
        double start;
        int chunks;
        int clear;  // how many of the chunks are worked apart
    };
    const Case cases[] = {
        {9.0, 128.0, 40, 40}, {9.0, 226.0, 3, 2},  // starts at the band's edge; the walk then moves in
        {0.0, 30.0, 3, 3},                         // no draws' width: a decay toward 128
        {150.0, 128.0, 3, 0},                      // candidates all over the band: redraws
        {-9.0, 128.0, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        GeneratorState single;
        GeneratorState chunked;
        for (GeneratorState* gen : {&single, &chunked}) {
            seedRandom(gen->random, 4242);
            gen->noiseLevel = c.level;
            gen->noiseHalfLevel = c.level * 0.5;
            gen->noiseValue = c.start;
        }
        NoiseChunks plan;
        planNoiseChunks(plan, chunked, 28.0, 228.0);
        ASSERT_TRUE(plan.apart);
        std::vector<double> local(kNoiseChunkFrames);
        std::vector<std::uint8_t> left(kNoiseChunkFrames);
        std::vector<std::uint8_t> right(kNoiseChunkFrames);
        int clear = 0;
        for (int chunk = 0; chunk < c.chunks; ++chunk) {
            const double start = chunked.noiseValue;
            const bool apart = noiseChunk(plan, chunked, kNoiseChunkFrames, local.data(),
                                          PhasingMode::INVERSE, left.data(), right.data());
            if (apart) {
                noiseChunkRingValues(plan, start, local.data(), 0, kNoiseChunkFrames, PhasingMode::INVERSE,
                                     left.data(), right.data());
            }
            clear += apart ? 1 : 0;
            for (int k = 0; k < kNoiseChunkFrames; ++k) {
                const double value = noiseSource(single, 28.0, 228.0).first;
                if (apart) {
                    ASSERT_NEAR(noiseChunkValue(plan, start, local.data(), k), value, 1e-10) << k;
                }
                const ChannelValues expected = channelValues(PhasingMode::INVERSE, {value, value});
                ASSERT_EQ(left[static_cast<std::size_t>(k)], expected.left) << k;
                ASSERT_EQ(right[static_cast<std::size_t>(k)], expected.right) << k;
            }
            ASSERT_EQ(chunked.random.state, single.random.state);
            ASSERT_NEAR(chunked.noiseValue, single.noiseValue, 1e-10);
        }
        EXPECT_EQ(clear, c.clear);
    }
    // Settings under which the start's share of a step could grow.
    GeneratorState gen;
    for (const double halfLevel : {5000.0, HUGE_VAL, std::nan("")}) {
        gen.noiseHalfLevel = halfLevel;
        NoiseChunks plan;
        planNoiseChunks(plan, gen, 28.0, 228.0);
        EXPECT_FALSE(plan.apart) << halfLevel;
    }
}

TEST(ToneSource, PhasesAreThoseOfTheSingleCalls) {
    GeneratorState single;
    GeneratorState batch;
    selectTone(single, 441);
    selectTone(batch, 441);
    std::vector<double> phases(1000);
    tonePhases(batch, static_cast<int>(phases.size()), phases.data());
    for (const double phase : phases) {
        ASSERT_EQ(std::sin(phase) * 100 + 128, toneSource(single).first);
    }
    EXPECT_EQ(batch.tonePhase, single.tonePhase);
}

TEST(ChannelValues, WholePairsGiveTheValuesOfTheirDoubles) {
    // Every pair a file source can give: bytes, and -1 past the end.
    for (int first = -1; first <= 255; ++first) {
        for (int second = -1; second <= 255; ++second) {
            const SourcePair pair{static_cast<double>(first), static_cast<double>(second)};
            const struct {
                ChannelValues whole;
                PhasingMode mode;
            } cases[] = {
                {wholeChannelValues<PhasingMode::INVERSE>(first, second), PhasingMode::INVERSE},
                {wholeChannelValues<PhasingMode::MONO>(first, second), PhasingMode::MONO},
                {wholeChannelValues<PhasingMode::STEREO>(first, second), PhasingMode::STEREO},
            };
            for (const auto& c : cases) {
                const ChannelValues expected = channelValues(c.mode, pair);
                ASSERT_EQ(c.whole.left, expected.left) << first << ' ' << second;
                ASSERT_EQ(c.whole.right, expected.right) << first << ' ' << second;
            }
        }
    }
}
