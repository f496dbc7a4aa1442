#include "synth/running_sums.h"

#include "synth/fast_sine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit for bit: the same double, the sign of a zero and NaNs included.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expectSteps(double start, double step, int count) {
    std::vector<double> got(static_cast<std::size_t>(count));
    double value = start;
    stepRepeatedly(value, step, count, got.data());
    double x = start;
    for (int i = 0; i < count; ++i) {
        x = x + step;
        ASSERT_TRUE(sameBits(got[static_cast<std::size_t>(i)], x))
            << "step " << i << ": " << got[i] << " " << x;
    }
    EXPECT_TRUE(sameBits(value, x));
    EXPECT_TRUE(sameBits(advanceRepeatedly(start, step, count), x));
}

void expectRunning(double start, const std::vector<double>& increments) {
    const int count = static_cast<int>(increments.size());
    std::vector<double> got(increments.size());
    double value = start;
    addRunning(value, increments.data(), count, got.data());
    double x = start;
    for (int i = 0; i < count; ++i) {
        x = x + increments[static_cast<std::size_t>(i)];
        ASSERT_TRUE(sameBits(got[static_cast<std::size_t>(i)], x)) << "increment " << i;
    }
    EXPECT_TRUE(sameBits(value, x));
    double end = start;
    addRunningEnd(end, increments.data(), count, got.data());
    EXPECT_TRUE(sameBits(end, x));
}

}  // namespace

TEST(RunningSums, RepeatedStepsAreThoseOfThePlainLoop) {
    struct Case {
        double start;
        double step;
        int count;
    };
    const Case cases[] = {
        {0.0, 0.1, 3000000},                        // through some twenty binades
        {0.0, 180 * 6.283185307 / 22050, 2000000},  // a tone's phase
        {3.0, -1e-6, 4000000},                      // down through 2, 1, 0.5, ..., and across 0
        {-0.0, 0.0, 10},                            // -0 + 0 is +0
        {1.0, 0x1p-53, 100},                        // halfway: stays at 1 (even)
        {1.0 + 0x1p-52, 0x1p-53, 100},              // halfway from an odd value: goes up by 2 spacings
        {1e15, 0.3, 100000},                        // increments of whole spacings
        {1e17, 1.0, 1000},                          // a step below the spacing: nothing moves
        {0x1p60, -0x1p8, 100000},                   // exactly to a binade edge
        {5.0, HUGE_VAL, 5},
        {std::nan(""), 1.0, 5},
        {1e300, 1e299, 200},
        {1e-310, 1e-311, 200},  // subnormals
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.step);
        expectSteps(c.start, c.step, c.count);
    }
}

TEST(RunningSums, RunningSumsAreThoseOfThePlainLoop) {
    std::mt19937_64 random(7);
    const auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    // A beat phase under a sweeping rate, from 0 and from far out.
    for (const double start : {0.0, 12345.678, -3e6, 1e9}) {
        std::vector<double> rates(300000);
        double rate = 0.0028;
        for (double& r : rates) {
            r = rate;
            rate = rate - 1.3e-9;
        }
        SCOPED_TRACE(start);
        expectRunning(start, rates);
    }
    // Increments of mixed signs and sizes, around binade edges.
    for (const double start : {1.0, 1024.0 - 1e-9, 0.5, -2.0}) {
        std::vector<double> increments(50000);
        for (double& d : increments) d = uniform(-1e-3, 1.2e-3);
        SCOPED_TRACE(start);
        expectRunning(start, increments);
    }
    // Halfway cases: increments of exactly half a spacing.
    std::vector<double> halves(1000, 0x1p-53 * 1024);
    expectRunning(1024.0, halves);
    expectRunning(1024.0 + 0x1p-42, halves);
    // NaN, infinities, huge increments.
    std::vector<double> odd(500, 0.01);
    odd[100] = std::nan("");
    expectRunning(3.0, odd);
    odd[100] = HUGE_VAL;
    odd[101] = -HUGE_VAL;
    expectRunning(3.0, odd);
    odd[100] = 1e300;
    odd[101] = -1e300;
    expectRunning(3.0, odd);
}

// Increments known only to within a tolerance: where roundIncrements is
// sure of their rounding, the run over its replacements (the others taken
// exactly) is the plain loop over the exact increments.
TEST(RunningSums, SureRoundingsStandForIncrementsKnownToATolerance) {
    std::mt19937_64 random(11);
    const auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    for (const double start : {3.0e4, 1.0e5, 5.0, -2.0e6}) {  // each run stays in its binade
        for (const double tolerance : {1e-15, 1e-12}) {
            SCOPED_TRACE(testing::Message() << start << " within " << tolerance);
            const int count = 4000;
            std::vector<double> exact(count);
            std::vector<double> known(count);
            for (int i = 0; i < count; ++i) {
                exact[static_cast<std::size_t>(i)] = uniform(1e-4, 5e-4);
                known[static_cast<std::size_t>(i)] =
                    exact[static_cast<std::size_t>(i)] + uniform(-tolerance, tolerance);
            }
            std::vector<int> unsure(count);
            int unsureCount = 0;
            ASSERT_TRUE(roundIncrements(start, tolerance, known.data(), count, unsure.data(), unsureCount));
            for (int k = 0; k < unsureCount; ++k) {
                known[static_cast<std::size_t>(unsure[static_cast<std::size_t>(k)])] =
                    exact[static_cast<std::size_t>(unsure[static_cast<std::size_t>(k)])];
            }
            std::vector<double> got(count);
            double value = start;
            ASSERT_TRUE(addRunningFast(value, known.data(), count, got.data()));
            double x = start;
            for (int i = 0; i < count; ++i) {
                x = x + exact[static_cast<std::size_t>(i)];
                ASSERT_TRUE(sameBits(got[static_cast<std::size_t>(i)], x)) << i;
            }
            EXPECT_TRUE(sameBits(value, x));
        }
    }
}

// A sweep's beat: where the rates formed on the way give an end, it is the
// plain loop's over the clamped walk; elsewhere the beat is left as it was.
TEST(RunningSums, SweepEndsAreThoseOfThePlainLoop) {
    struct Case {
        const char* name;
        double beat;
        double walk;
        double step;
        double limit;
        int count;
        bool fast;  // whether the fast way must take it
    };
    const double rate = 10 * 6.283185307 / 22050;
    const Case cases[] = {
        {"falling", 12345.678, rate, -1.3e-11, 0.0011, 4095, true},
        {"rising", 1e5, rate, 2e-12, 0.01, 4095, true},
        {"clamped partway", 12345.678, rate, -1e-7, rate - 2e-4, 4095, true},
        {"rising past its limit", 1e5, rate, 1e-7, rate + 1e-4, 4095, true},
        {"the walk through a binade edge", 3000.0, 0x1p-9 + 1e-9, -1e-12, 0.0, 4095, true},
        {"a short run", 7.5, rate, -1e-9, 0.0, 3, true},
        {"the beat through a binade edge", 4096.0 - 1.0, rate, -1e-11, 0.0, 4095, false},
        {"across zero", -1.0, rate, -1e-9, -1.0, 4095, false},
        {"a step of NaN", 1.0e4, rate, std::nan(""), 0.0, 100, false},
        {"rates of NaN", 1.0e4, std::nan(""), 1e-9, 0.0, 100, false},
        {"halfway increments", 1024.0, 0x1p-43, 0.0, 1.0, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double x = c.beat;
        double walk = c.walk;
        for (int k = 0; k < c.count; ++k) {
            walk = walk + c.step;
            double d = walk;
            if (c.step >= 0) {
                d = d > c.limit ? c.limit : d;
            } else {
                d = d < c.limit ? c.limit : d;
            }
            x = x + d;
        }
        double value = c.beat;
        const bool fast = addSweepEndFast(value, c.walk, c.step, c.limit, c.count);
        EXPECT_TRUE(sameBits(value, fast ? x : c.beat)) << value << " " << x;
        if (c.fast) {
            EXPECT_TRUE(fast);
        }
    }
}

namespace {

struct SineTable {
    std::vector<double> exact;  // the exact sines
};

double exactRate(const void* context, int index) {
    const auto& table = *static_cast<const SineTable*>(context);
    const double scale = 0.0028 - 0.0011;
    const double offset = 0.0028 + 0.0011;
    return (scale * table.exact[static_cast<std::size_t>(index)] + offset) * 0.5;
}

}  // namespace

// Rates formed from approximate sines: where the fast way gives an end, it
// is the plain loop's over the exact rates, the unsure ones taken exactly.
TEST(RunningSums, SineRateEndsAreThoseOfThePlainLoopOverTheExactRates) {
    std::mt19937_64 random(5);
    const double scale = 0.0028 - 0.0011;
    const double offset = 0.0028 + 0.0011;
    const int count = 4095;
    struct Case {
        const char* name;
        double start;
        double sineError;  // how far the approximate sines are off
        double tolerance;  // how far their rates may be off
        bool fast;
    };
    const Case cases[] = {
        {"close sines", 12345.678, 1e-17, 1e-15, true},
        {"sines off by up to the tolerance", 3.0e4, 1e-12, 1e-15, true},
        {"a wide tolerance: many taken exactly", 3.0e4, 1e-17, 3e-13, true},
        {"far out", 1e7, 1e-17, 1e-15, true},
        {"through a binade edge", 8192.0 - 2.0, 1e-17, 1e-15, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SineTable table;
        std::vector<double> approximate(count);
        double phase = 0.3;
        for (int i = 0; i < count; ++i) {
            phase = phase + 4.7e-4;
            table.exact.push_back(std::sin(phase));
            approximate[static_cast<std::size_t>(i)] =
                table.exact.back() + std::uniform_real_distribution<double>(-c.sineError, c.sineError)(random);
        }
        double x = c.start;
        for (int i = 0; i < count; ++i) x = x + exactRate(&table, i);
        double value = c.start;
        const SineRates rates{approximate.data(), scale, offset, c.tolerance, ExactRates{exactRate, &table}};
        const bool fast = addSineRatesEndFast(value, rates, count);
        EXPECT_TRUE(sameBits(value, fast ? x : c.start)) << value << " " << x;
        if (c.fast) {
            EXPECT_TRUE(fast);
        }
    }
}

// Rates from the sines of stepped phases, the sines formed on the way: where
// the fast way gives an end, it is the plain loop's over the exact rates.
TEST(RunningSums, SteppedSineRateEndsAreThoseOfThePlainLoopOverTheExactRates) {
    // Rates between 0.0011 and 0.0028; the same falling; and rates that
    // pass zero where sin is -0.128 (at a phase of -0.12835).
    static constexpr double risingScale = 0.0028 - 0.0011;
    static constexpr double risingOffset = 0.0028 + 0.0011;
    static constexpr double throughZeroScale = 0.0039;
    static constexpr double throughZeroOffset = 0.0039 * 0.128;
    struct Case {
        const char* name;
        double start;
        double phaseBefore;
        double step;
        int count;
        bool fast;
        double scale = risingScale;
        double offset = risingOffset;
    };
    const Case cases[] = {
        {"slow phases", 12345.678, 0.3, 4.75e-7, 4095, true},
        {"phases at a quarter turn", 3.0e4, 1.5707963267948966 - 1e-4, 5e-8, 4095, true},
        {"falling phases far out", 1e7, 2.0e5, -1e-6, 1023, true},
        {"phases spread past 2^-11: to the fifth power", 3.0e4, 0.7, 2e-6, 4095, true},
        {"phases spread too wide", 3.0e4, 0.3, 4.7e-4, 4095, false},
        {"phases through a binade edge", 3.0e4, 2.0 - 1e-4, 1e-7, 4095, false},
        {"beat through a binade edge", 8192.0 - 2.0, 0.3, 4.75e-7, 4095, false},
        {"falling rates", 3.0e4, 0.3, 4.75e-7, 4095, true, -risingScale, -risingOffset},
        {"rates through zero", 3.0e4, -0.1290, 3e-7, 4095, false, throughZeroScale, throughZeroOffset},
        {"rates just above zero", 3.0e4, -0.1280, 3e-7, 4095, true, throughZeroScale, throughZeroOffset},
        {"rates just below zero", 3.0e4, -0.1300, 3e-7, 4095, true, throughZeroScale, throughZeroOffset},
        {"rates large against the beat", 0.03, 0.3, 4.75e-7, 4095, false},
        // All above zero, but too curved for their bounds to tell.
        {"rates at their least, just above zero", 3.0e4, -1.5707963267948966 - 2048 * 2e-6, 2e-6, 4095, true,
         0.0039, 0.0039 * (1 + 1e-6)},
    };
    const auto expectPlainEnd = [](const Case& c) {
        double phase = c.phaseBefore;
        double x = c.start;
        for (int i = 0; i < c.count; ++i) {
            phase = phase + c.step;
            x = x + (c.scale * std::sin(phase) + c.offset) * 0.5;
        }
        double value = c.start;
        const bool fast = addSteppedSineRatesEndFast(value, c.phaseBefore, c.step, c.scale, c.offset, c.count);
        EXPECT_TRUE(sameBits(value, fast ? x : c.start)) << value << " " << x;
        return fast;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expectPlainEnd(c), c.fast);
    }
    // Random runs: beats from 2^-8 to 2^20, rates of either sign up to
    // 2^-6 of a turn a frame; every other run's rates near zero at its
    // middle, passing it or not.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int fastRuns = 0;
    for (int k = 0; k < 300; ++k) {
        const double size = std::ldexp(1.0, -static_cast<int>(6 + unit(random) * 24));
        const double start = std::ldexp(1.0 + unit(random), static_cast<int>(unit(random) * 28) - 8);
        const int count = 64 + static_cast<int>(unit(random) * 4032);
        const double spread = std::ldexp(1.0 + unit(random), -8 - static_cast<int>(unit(random) * 12));
        const double step = (k % 4 < 2 ? 1 : -1) * spread / count;
        const double phaseBefore = (unit(random) - 0.5) * 20;
        const double scale = size * (unit(random) - 0.5);
        const double middle = std::sin(phaseBefore + count / 2 * step);
        const double offset = k % 2 ? size * (unit(random) * 2 - 1)
                                    : -scale * middle + scale * spread * (unit(random) - 0.5);
        const Case c{"random", start, phaseBefore, step, count, false, scale, offset};
        SCOPED_TRACE(testing::Message() << "random run " << k);
        fastRuns += expectPlainEnd(c) ? 1 : 0;
    }
    EXPECT_GT(fastRuns, 100);
}

// The tolerance that comes with the rates bounds how far they lie from the
// exact ones, for spreads up to the widest taken (to the third power and to
// the fifth), far phases and rates of every size; and it lies far inside
// the sines' own error, which is what lets the beat take so few rates
// exactly.
TEST(RunningSums, SteppedSineRatesLieWithinTheirToleranceOfTheExactOnes) {
    struct Case {
        double phaseBefore;
        double step;
        int count;
        bool formed;
    };
    std::vector<Case> cases = {
        {0.3, 4.75e-7, 511, true},   {1e5, -3e-6, 512, true},          {-2.5, 2e-6, 4095, true},
        {0.7, 0x1p-20, 4095, true},  {4.71, 0x1p-18, 4095, true},       {3.0e4, -0x1p-20, 4095, true},
        {0.3, 4.7e-4, 511, false},   {2.0 - 1e-5, 1e-7, 511, false},
    };
    const std::size_t fixedCases = cases.size();
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 200; ++k) {
        // Phases anywhere up to 2^20, spreads from 2^-24 to 2^-7.
        const double phase = std::ldexp(unit(random), static_cast<int>(unit(random) * 20)) * (k % 2 ? 1 : -1);
        const int count = 64 + static_cast<int>(unit(random) * 4032);
        const double spread = std::ldexp(1.0 + unit(random), -8 - static_cast<int>(unit(random) * 17));
        cases.push_back({phase, spread / (count / 2 + 1) * (k % 3 ? 1 : -1), count, true});
    }
    const double rates[][2] = {{0.0028, 0.0011}, {6.28 * 40 / 22050, 6.28 * 0.5 / 22050}, {1e-9, 3e-9}};
    for (const auto& ends : rates) {
        const double scale = ends[0] - ends[1];
        const double offset = ends[0] + ends[1];
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[k];
            std::vector<double> formedRates(static_cast<std::size_t>(c.count), -1.0);
            double increment = 0.0;
            double tolerance = -1.0;
            const bool formed = steppedSineRates(c.phaseBefore, c.step, scale, offset, c.count,
                                                 formedRates.data(), increment, tolerance);
            // (A random run may meet a binade edge.)
            if (k < fixedCases) {
                EXPECT_EQ(formed, c.formed) << c.phaseBefore;
            }
            if (!formed) continue;
            ASSERT_LT(tolerance, kSineError * std::fabs(scale) / 20) << c.phaseBefore << ' ' << c.step;
            double phase = c.phaseBefore;
            for (int i = 0; i < c.count; ++i) {
                phase = phase + c.step;
                ASSERT_EQ(phase, c.phaseBefore + (i + 1) * increment) << i;
                const double exact = (scale * std::sin(phase) + offset) * 0.5;
                ASSERT_LE(std::fabs(formedRates[static_cast<std::size_t>(i)] - exact), tolerance)
                    << c.phaseBefore << ' ' << c.step << ' ' << i;
            }
        }
    }
}
