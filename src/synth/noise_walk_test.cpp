#include "synth/noise_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(NoiseWalk, AdvanceRandomJumpsAsManyDraws) {
    for (const std::uint64_t draws : {0ull, 1ull, 2ull, 8192ull, 1000003ull}) {
        Random stepped{0xdeadbeefu};
        for (std::uint64_t i = 0; i < draws; ++i) nextRandom(stepped);
        EXPECT_EQ(advanceRandom(Random{0xdeadbeefu}, draws).state, stepped.state) << draws;
    }
    // The generator's period is 2^32.
    EXPECT_EQ(advanceRandom(Random{7}, 1ull << 32).state, 7u);
}

// Many frames at a time are the walk one frame after the other, bit for
// bit, with the generator's state after every frame: at levels where the
// spans' walks meet the true one, where they seldom do (redraws near the
// band), for walks that hardly settle (the spans' walks do not meet it, and
// the one that runs away redraws in a span walked again), from the centre
// and from the band's edges, for short stretches, and for one whose spans
// are shorter, with frames after the last.
TEST(NoiseWalk, ManyFramesAreTheWalkInOrder) {
    auto scratch = std::make_unique<WalkScratch>();
    std::vector<double> values(kWalkFrames);
    std::vector<std::uint32_t> states(kWalkFrames);
    int cases = 0;
    std::vector<NoiseWalk> walks;
    for (const double level : {9.0, 0.0, 0.5, 3.0, 20.0, 60.0, 150.0, -9.0, 4000.0}) {
        walks.push_back({level, level * 0.5, 4160.0, 28.0, 228.0});
    }
    walks.push_back({0.5, 0.25, -12.5, 28.0, 228.0});
    walks.push_back({0.5, 0.224, -10.9, 28.0, 228.0});
    for (const NoiseWalk& walk : walks) {
        for (const double start : {128.0, 29.0, 226.0, 100.25}) {
            for (std::uint32_t seed = 1; seed <= (walk.level == 9.0 ? 24u : 3u); ++seed) {
                for (const int count : {kWalkFrames, 1, 4097, kWalkFrames / 2 + 5}) {
                    if (count != kWalkFrames && seed > 1) continue;
                    SCOPED_TRACE(testing::Message() << "level " << walk.level << " pull " << walk.pullDivisor << " start "
                                                    << start << " seed " << seed << " count " << count);
                    Random random{seed * 2654435761u};
                    double value = start;
                    Random inOrder = random;
                    double walked = start;
                    // (Nothing left from the case before can pass for a value.)
                    std::fill(values.begin(), values.end(), -1.0);
                    std::fill(states.begin(), states.end(), 0u);
                    walkNoise(walk, value, random, count, values.data(), states.data(), *scratch);
                    for (int i = 0; i < count; ++i) {
                        walked = nextNoiseValue(walk, inOrder, walked);
                        ASSERT_TRUE(sameBits(values[static_cast<std::size_t>(i)], walked)) << i;
                        ASSERT_EQ(states[static_cast<std::size_t>(i)], inOrder.state) << i;
                    }
                    EXPECT_TRUE(sameBits(value, walked));
                    EXPECT_EQ(random.state, inOrder.state);
                    ++cases;
                }
            }
        }
    }
    EXPECT_GT(cases, 100);
}
