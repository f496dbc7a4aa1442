#include "synth/fast_sine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "interp/truncate.h"

namespace {

// Phases of every kind: small and large, negative, near the multiples of
// pi/2, up to the limit of the approximation and past it.
std::vector<double> testPhases() {
    std::vector<double> phases = {0.0, -0.0, 1e-300, -1e-12, 1.5707963267948966, 3.141592653589793,
                                  -3.141592653589793, 4.71, 6.28, 1e6, -1e6, 123456789.123,
                                  kFastSineLimit * 0.999, -kFastSineLimit * 0.999, kFastSineLimit, 1e300};
    // The fixed seed gives every test that calls this the same phases, so a failure can be
    // repeated.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Drawing the exponent evenly gives small and large phases equal weight. The top, 10^8.4
        // or about 2.51e8, stays below kFastSineLimit (about 2.68e8), so all of these take the
        // approximation.
        const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-3, 8.4)(random));
        phases.push_back(std::uniform_int_distribution<int>(0, 1)(random) ? magnitude : -magnitude);
    }
    // Even k lie next to the zeros of the sine, where its sign turns; odd k lie next to its
    // extrema, where round(x / pi) moves on to the next n.
    for (int k = -200; k <= 200; ++k) {
        const double multiple = k * 1.5707963267948966;
        phases.insert(phases.end(), {multiple, std::nextafter(multiple, 1e9), std::nextafter(multiple, -1e9)});
    }
    return phases;
}

// Phases at which value(sin(phase)) lies right at an integer, and at the
// doubles around them: the values the fast path must leave to std::sin.
template <typename Value>
std::vector<double> boundaryPhases(int low, int high, Value sineAt) {
    std::vector<double> phases;
    for (int k = low; k <= high; ++k) {
        const double sine = sineAt(k);
        // Written as a negation so that NaN is dropped too: a magnitude of 0 with centre 3 gives 0
        // / 0 at k = 3 and infinities at the other k.
        if (!(sine >= -1 && sine <= 1)) continue;
        // Within one turn a sine value is reached twice, once rising and once falling, at asin(s)
        // and pi - asin(s).
        for (double base : {std::asin(sine), 3.141592653589793 - std::asin(sine)}) {
            // Whole turns keep the sine but make n large, with either sign, so the reduction by pi
            // is tried at the boundaries as well.
            for (double turn : {0.0, 6.283185307179586 * 1000, -6.283185307179586 * 37}) {
                double x = base + turn;
                // Four doubles down, then nine pushed going up: the run covers the base phase and
                // four neighbours on each side.
                for (int step = 0; step < 4; ++step) x = std::nextafter(x, -1e9);
                for (int step = 0; step < 9; ++step, x = std::nextafter(x, 1e9)) phases.push_back(x);
            }
        }
    }
    return phases;
}

// A piece of a stepped oscillator's phases: each the last plus the step
// (which may grow by `growth` times itself each phase, as a sweep's does,
// but much faster).
std::vector<double> steppedPhases(double start, double step, int count, double growth = 0) {
    std::vector<double> phases(static_cast<std::size_t>(count));
    double x = start;
    for (double& phase : phases) {
        phase = x;
        x = x + step;
        step = step + step * growth;
    }
    return phases;
}

// settledSineValues as the program chooses it, and each of the two it
// chooses between (the fused one where the processor and the build have it).
struct Kernel {
    const char* name;
    bool (*run)(const double* phase, int count, double scale, double offset, double* values);
};

const Kernel kKernels[] = {
    {"chosen",
     [](const double* phase, int count, double scale, double offset, double* values) {
         settledSineValues(phase, count, scale, offset, values);
         return true;
     }},
    {"baseline",
     [](const double* phase, int count, double scale, double offset, double* values) {
         fast_sine_detail::baselineSettledSineValues(phase, count, scale, offset, values);
         return true;
     }},
    {"fused", fast_sine_detail::fusedSettledSineValues},
};

// Whether `value`, settled, lies within the settled sine's error of the
// library's value and truncates as it does (so does 255 less it); with an
// offset of 0 it has its sign.
void expectSettledLikeTheLibrarySine(double x, double value, double scale, double offset) {
    const double exact = std::sin(x) * scale + offset;
    EXPECT_LT(std::fabs(x), kFastSineLimit) << x;
    EXPECT_LE(std::fabs(value - exact),
              std::fabs(scale) * kSettledSineError + (std::fabs(scale) + std::fabs(offset)) * 0x1p-48)
        << x;
    EXPECT_EQ(truncateTo<std::int16_t>(value), truncateTo<std::int16_t>(exact)) << x;
    EXPECT_EQ(truncateTo<std::uint8_t>(value), truncateTo<std::uint8_t>(exact)) << x;
    EXPECT_EQ(truncateTo<std::uint8_t>(255.0 - value), truncateTo<std::uint8_t>(255.0 - exact)) << x;
    if (offset == 0) {
        EXPECT_EQ(value > 0, exact > 0) << x;
    }
}

// The same for each settled value of `phases`, by each kernel. Gives the
// least number settled by one.
int expectSettledLikeTheLibrarySine(const std::vector<double>& phases, double scale, double offset) {
    int leastSettled = static_cast<int>(phases.size());
    for (const Kernel& kernel : kKernels) {
        SCOPED_TRACE(kernel.name);
        std::vector<double> values(phases.size());
        if (!kernel.run(phases.data(), static_cast<int>(phases.size()), scale, offset, values.data())) continue;
        int settledCount = 0;
        for (std::size_t i = 0; i < phases.size(); ++i) {
            if (values[i] != values[i]) continue;
            ++settledCount;
            expectSettledLikeTheLibrarySine(phases[i], values[i], scale, offset);
            if (::testing::Test::HasFailure()) return settledCount;
        }
        leastSettled = std::min(leastSettled, settledCount);
    }
    return leastSettled;
}

// settledSineValues of `phases`, all at once.
std::vector<double> settled(const std::vector<double>& phases, double scale, double offset) {
    std::vector<double> values(phases.size());
    settledSineValues(phases.data(), static_cast<int>(phases.size()), scale, offset, values.data());
    return values;
}

}  // namespace

TEST(FastSine, WithinItsErrorOfTheLibrarySine) {
    for (const double x : testPhases()) {
        const double approximate = approximateSine(x);
        if (!(std::fabs(x) < kFastSineLimit)) {
            EXPECT_EQ(approximate, std::sin(x)) << x;
            continue;
        }
        ASSERT_LE(std::fabs(approximate - std::sin(x)), kSineError) << x;
    }
    // NaN never compares equal to itself, so these two inputs need isnan and cannot join the
    // equality check in the loop.
    EXPECT_TRUE(std::isnan(approximateSine(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(approximateSine(std::numeric_limits<double>::quiet_NaN())));
}

// Many phases at a time, in groups of lanes and one by one after them,
// are the one-by-one approximation where it is settled (in the baseline;
// the fused version's lie within the settled sine's error of the library's
// value, and truncate alike).
TEST(FastSine, SettledValuesAreTheOneSineWhereSettled) {
#ifdef ZIMB_PLAIN_SINE
    GTEST_SKIP() << "the plain frame step settles nothing";
#endif
    const std::vector<double> phases = testPhases();
    for (const Kernel& kernel : kKernels) {
        SCOPED_TRACE(kernel.name);
        // (The baseline takes the same IEEE operations as the one-by-one
        // approximation, lane by lane; the fused one leaves out roundings.)
        const bool sameOperations = kernel.name == std::string("baseline");
        for (const int count : {static_cast<int>(phases.size()), 3, 1}) {
            std::vector<double> values(phases.size());
            if (!kernel.run(phases.data(), count, 37.0, 0.5, values.data())) continue;
            int settledCount = 0;
            for (int i = 0; i < count; ++i) {
                const double x = phases[static_cast<std::size_t>(i)];
                const double value = values[static_cast<std::size_t>(i)];
                if (value != value) continue;
                ASSERT_LT(std::fabs(x), kFastSineLimit) << x;
                if (sameOperations) {
                    ASSERT_EQ(value, approximateSine(x) * 37.0 + 0.5) << x;
                } else {
                    expectSettledLikeTheLibrarySine(x, value, 37.0, 0.5);
                    ASSERT_FALSE(HasFailure());
                }
                ++settledCount;
            }
            EXPECT_GT(settledCount, count / 2);
        }
    }
}

TEST(FastSine, BeatDisplacementsAreThoseOfTheLibrarySine) {
    for (const std::int16_t separation : {std::int16_t{0}, std::int16_t{1}, std::int16_t{-1}, std::int16_t{37},
                                          std::int16_t{-250}, std::int16_t{32767}, std::int16_t{-32768}}) {
        SCOPED_TRACE(separation);
        std::vector<double> phases = testPhases();
        const std::vector<double> edges =
            boundaryPhases(-40, 40, [&](int k) { return separation == 0 ? 2.0 : static_cast<double>(k) / separation; });
        phases.insert(phases.end(), edges.begin(), edges.end());
        phases.insert(phases.end(), {std::numeric_limits<double>::infinity(), std::nan("")});
        const std::vector<double> products = settled(phases, separation, 0.0);
        for (std::size_t i = 0; i < phases.size(); ++i) {
            const double x = phases[i];
            int left = -1;
            int right = -1;
            beatDisplacements(products[i], x, separation, left, right);
            const double s = std::sin(x);
            ASSERT_EQ(left, s >= 0 ? truncateTo<std::int16_t>(separation * s) : 0) << x;
            ASSERT_EQ(right, s < 0 ? truncateTo<std::int16_t>(separation * -s) : 0) << x;
        }
    }
}

// The shift offsets and the tone's ring values: the value truncated, and
// 255 less it truncated, as with the library's sine.
TEST(FastSine, SettledValuesTruncateAsThoseOfTheLibrarySine) {
    struct Case {
        double scale;
        double offset;
    };
    const Case cases[] = {{100, 128}, {30, 0}, {-20, 0}, {0, 3}, {0, 2.5}, {0, 0}, {12.5, -7.25}, {150, 150},
                          {1e12, 5}, {5, 1e12}, {1e300, 0}, {-0.0, -0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        SCOPED_TRACE(c.offset);
        std::vector<double> phases = testPhases();
        const std::vector<double> edges =
            boundaryPhases(-200, 300, [&](int k) { return c.scale == 0 ? 2.0 : (k - c.offset) / c.scale; });
        phases.insert(phases.end(), edges.begin(), edges.end());
        // A tone's own phases: multiples of its step from 0, as the tone
        // statement starts them.
        for (double phase = 0.0; phase < 3000.0; phase = 0.0512 + phase) phases.push_back(phase);
        phases.insert(phases.end(), {std::numeric_limits<double>::infinity(), std::nan("")});
        const std::vector<double> values = settled(phases, c.scale, c.offset);
        for (std::size_t i = 0; i < phases.size(); ++i) {
            const double x = phases[i];
            const double value = values[i] == values[i] ? values[i] : exactSineValue(x, c.scale, c.offset);
            const double exact = std::sin(x) * c.scale + c.offset;
            ASSERT_EQ(truncateTo<std::int16_t>(value), truncateTo<std::int16_t>(exact)) << x;
            ASSERT_EQ(truncateTo<std::uint8_t>(value), truncateTo<std::uint8_t>(exact)) << x;
            ASSERT_EQ(truncateTo<std::uint8_t>(255.0 - value), truncateTo<std::uint8_t>(255.0 - exact)) << x;
        }
    }
}

// A piece of stepped phases whose truncated sines are judged steady from
// its first and last phase truncates alike at every phase with the library's sine:
// slow and fast oscillators, near the extremes and the zeros, large scales
// and offsets, negative steps, phases past the approximation's limit.
TEST(FastSine, SteadyTruncatedSinesAreThoseOfTheLibrarySine) {
    std::mt19937_64 random(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int steadyCount = 0;
    int cases = 0;
    for (int c = 0; c < 20000; ++c) {
        const double start = c % 50 == 0 ? kFastSineLimit * (unit(random) + 0.5) : (unit(random) - 0.3) * 2000.0;
        const double step = (unit(random) < 0.5 ? -1 : 1) * std::pow(10.0, -7 + 6 * unit(random));
        const double scale = (unit(random) - 0.5) * std::pow(10.0, 4 * unit(random));
        const double offset = c % 3 == 0 ? 0.0 : (unit(random) - 0.5) * 200.0;
        const int count = 1 + static_cast<int>(unit(random) * 256);
        std::vector<double> phase(static_cast<std::size_t>(count));
        double x = start;
        for (double& p : phase) {
            x = x + step;
            p = x;
        }
        std::int16_t value = 0;
        ++cases;
        if (!steadyTruncatedSine(phase.front(), phase.back(), scale, offset, value)) continue;
        ++steadyCount;
        for (const double p : phase) {
            ASSERT_EQ(value, truncateTo<std::int16_t>(std::sin(p) * scale + offset))
                << "phase " << p << " scale " << scale << " offset " << offset << " step " << step;
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::int16_t value = 0;
    EXPECT_FALSE(steadyTruncatedSine(1.0, nan, 10.0, 0.5, value));
    EXPECT_FALSE(steadyTruncatedSine(nan, 1.0, 10.0, 0.5, value));
#ifndef ZIMB_PLAIN_SINE
    EXPECT_GT(steadyCount, cases / 10);
#else
    EXPECT_EQ(steadyCount, 0);
#endif
}

// Pieces of phases that lie close together, as slow oscillators step them:
// large and small phases, across zero and the limits, steps up to and past
// the reach of one anchor, pieces of every length up to past 256, and
// random ones, some of them with a step that grows fast along the piece.
TEST(FastSine, SettledValuesOfClosePhasesAreThoseOfTheLibrarySine) {
#ifdef ZIMB_PLAIN_SINE
    GTEST_SKIP() << "the plain frame step settles nothing";
#endif
    struct Case {
        double start;
        double step;
        double scale;
        double offset;
    };
    constexpr double kEdge = 0x1p-8;  // a block's reach from its middle phase
    const Case cases[] = {
        {1e5, 7e-4, 40, 0},
        {-1e5, -7e-4, -50, 0},
        {98765.4321, 2.85e-3, 32767, 0},
        {1e8, 4.5e-4, -32768, 0},
        {1e8 + 0.5, 1.1e-3, 37, 0.5},
        {0.0, 7e-4, 30, 0},
        {-0.2, 1e-3, 25, 0},
        {0.05, -2e-4, 35, 0},
        {kFastSineLimit - 1 - 100 * 2e-3, 2e-3, 40, 0},
        {kFastSineLimit - 64 * 1e-3, 1e-3, 40, 0},
        {-kFastSineLimit + 50 * 1e-3, -1e-3, 40, 0},
        {2000.0, kEdge, 40, 0},
        {2000.0, std::nextafter(kEdge, 1.0), 40, 0},
        {2000.0, std::nextafter(kEdge, 0.0), 40, 0},
        {-3000.0, -1.2 * kEdge, 40, 0},
        {-3000.0, -1.9 * kEdge, 40, 0},
        {12.5, 1e-5, 100, 128},
        {54321.0, 3e-4, 12.5, -7.25},
        {777.0, 0.0512, 100, 128},
        {1e6, 0.0, 40, 0},
    };
    for (const Case& c : cases) {
        for (const int count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 33, 64, 100, 255, 256, 300, 1000}) {
            SCOPED_TRACE(testing::Message() << "start " << c.start << " step " << c.step << " scale " << c.scale
                                            << " offset " << c.offset << " count " << count);
            const int settledCount =
                expectSettledLikeTheLibrarySine(steppedPhases(c.start, c.step, count), c.scale, c.offset);
            ASSERT_FALSE(HasFailure());
            const double end = std::fabs(c.start) + count * std::fabs(c.step);
            if (count >= 64 && c.step != 0 && std::fabs(c.start) > 1 && end < kFastSineLimit - 1) {
                EXPECT_GT(settledCount, count / 2);
            }
        }
    }
    std::mt19937_64 random(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double scales[] = {1, -1, 37, -250, 32767, -32768, 100, 12.5};
    for (int c = 0; c < 3000; ++c) {
        const double start = (unit(random) < 0.5 ? -1 : 1) * std::pow(10.0, -3 + 11.4 * unit(random));
        const double step = (unit(random) < 0.5 ? -1 : 1) * std::pow(10.0, -5 + 3 * unit(random));
        const double scale = scales[c % 8];
        const double offset = c % 3 == 0 ? 0.0 : (unit(random) - 0.5) * 300.0;
        const int count = 1 + static_cast<int>(unit(random) * 300);
        const double growth = c % 4 == 0 ? 0.02 : 0.0;
        SCOPED_TRACE(testing::Message() << "start " << start << " step " << step << " scale " << scale
                                        << " offset " << offset << " count " << count << " growth " << growth);
        expectSettledLikeTheLibrarySine(steppedPhases(start, step, count, growth), scale, offset);
        ASSERT_FALSE(HasFailure());
    }
}

// Close phases whose values lie right at an integer, and a hair to either
// side, at each place of a block; and a NaN, an infinity or a phase far
// off among close ones.
TEST(FastSine, SettledValuesOfClosePhasesNearIntegersAreThoseOfTheLibrarySine) {
#ifdef ZIMB_PLAIN_SINE
    GTEST_SKIP() << "the plain frame step settles nothing";
#endif
    struct Case {
        double scale;
        double offset;
        double step;
    };
    const Case cases[] = {{37, 0, 7e-4}, {-32768, 0, 2.85e-3}, {100, 128, 1e-4}, {12.5, -7.25, 1.7e-3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " offset " << c.offset);
        const std::vector<double> edges = boundaryPhases(-40, 300, [&](int k) { return (k - c.offset) / c.scale; });
        for (std::size_t e = 0; e < edges.size(); ++e) {
            const int place = static_cast<int>(e % 32);
            std::vector<double> phases(32);
            for (int i = 0; i < 32; ++i) phases[static_cast<std::size_t>(i)] = edges[e] + (i - place) * c.step;
            expectSettledLikeTheLibrarySine(phases, c.scale, c.offset);
            ASSERT_FALSE(HasFailure()) << edges[e];
        }
    }
    for (const double odd : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 5.0, -1e5}) {
        for (int place = 0; place < 32; ++place) {
            std::vector<double> phases = steppedPhases(1e5, 7e-4, 32);
            phases[static_cast<std::size_t>(place)] = odd;
            SCOPED_TRACE(testing::Message() << odd << " at " << place);
            expectSettledLikeTheLibrarySine(phases, 40, 0);
            ASSERT_FALSE(HasFailure());
        }
    }
}
