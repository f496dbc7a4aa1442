/*
 * Compares the fast sine with std::sin: approximateSine and nearbySines must stay within an error
 * bound, while the truncating kernels must give exactly the integers that std::sin gives.
 * testPhases supplies a broad sample, and boundaryPhases adds phases where a scaled sine sits on
 * an integer, found by inverting the kernel's formula. The kernel tests join both sets, size the
 * work area and outputs to the joined count, and work out each expected value with std::sin and
 * truncateTo. The tests of steadyShift and nearbySines build stepped runs instead, because those
 * functions rely on phases that move one way.
 */
#include "synth/fast_sine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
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

TEST(FastSine, ManySinesAreTheOneSine) {
    const std::vector<double> phases = testPhases();
    std::vector<double> sines(phases.size());
    approximateSines(phases.data(), static_cast<int>(phases.size()), sines.data());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (std::fabs(phases[i]) < kFastSineLimit) {
            // Exact equality, not closeness: it carries the error bound shown for the single sine
            // over to the vector form. The 21219 phases are three more than a multiple of
            // kSineLanes, so a remainder is covered too.
            ASSERT_EQ(sines[i], approximateSine(phases[i])) << phases[i];
        } else {
            ASSERT_TRUE(std::isnan(sines[i])) << phases[i];  // left to std::sin
        }
    }
}

TEST(FastSine, BeatOffsetsAreThoseOfTheLibrarySine) {
    for (const std::int16_t separation : {std::int16_t{0}, std::int16_t{1}, std::int16_t{-1}, std::int16_t{37},
                                          std::int16_t{-250}, std::int16_t{32767}, std::int16_t{-32768}}) {
        SCOPED_TRACE(separation);
        std::vector<double> phases = testPhases();
        // The value is separation * sin, so integer k is reached at sin = k / separation. A
        // separation of 0 has no such phase, and 2.0, being outside the sine's range, makes
        // boundaryPhases skip every k without dividing by zero.
        const std::vector<double> edges =
            boundaryPhases(-40, 40, [&](int k) { return separation == 0 ? 2.0 : static_cast<double>(k) / separation; });
        phases.insert(phases.end(), edges.begin(), edges.end());
        const int count = static_cast<int>(phases.size());
        std::vector<double> sines(phases.size());
        std::vector<double> work(phases.size());
        std::vector<std::int16_t> left(phases.size());
        std::vector<std::int16_t> right(phases.size());
        // beatOffsets reads these sines alongside the phases, so both must come from the same
        // array in the same order; phases beyond the limit arrive as NaN.
        approximateSines(phases.data(), count, sines.data());
        beatOffsets(sines.data(), phases.data(), count, work.data(), separation, left.data(), right.data());
        for (int i = 0; i < count; ++i) {
            const double s = std::sin(phases[static_cast<std::size_t>(i)]);
            // A sine of -0.0 counts as >= 0 and belongs to the left side. With separation -250 and
            // s = 0.5, left is -125 and right is 0.
            ASSERT_EQ(left[static_cast<std::size_t>(i)], s >= 0 ? truncateTo<std::int16_t>(separation * s) : 0)
                << phases[static_cast<std::size_t>(i)];
            ASSERT_EQ(right[static_cast<std::size_t>(i)], s < 0 ? truncateTo<std::int16_t>(separation * -s) : 0)
                << phases[static_cast<std::size_t>(i)];
        }
    }
}

TEST(FastSine, ShiftOffsetsAreThoseOfTheLibrarySine) {
    struct Case {
        double magnitude;
        double centre;
    };
    // With magnitude 1e12 the margin (K + 1) * kSineTolerance is about 931, and no value is more
    // than 0.5 from an integer, so the rule in the header leaves every phase to std::sin.
    const Case cases[] = {{30, 0}, {-20, 0}, {0, 3}, {12.5, -7.25}, {150, 150}, {1e12, 5}, {1e300, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magnitude);
        std::vector<double> phases = testPhases();
        // Solves sin * magnitude + centre = k for the sine: with 12.5 and -7.25, k = -1 gives 6.25
        // / 12.5 = 0.5.
        const std::vector<double> edges = boundaryPhases(-200, 200, [&](int k) { return (k - c.centre) / c.magnitude; });
        phases.insert(phases.end(), edges.begin(), edges.end());
        const int count = static_cast<int>(phases.size());
        std::vector<double> work(phases.size());
        std::vector<std::int16_t> offsets(phases.size());
        shiftOffsets(phases.data(), count, work.data(), c.magnitude, c.centre, offsets.data());
        for (int i = 0; i < count; ++i) {
            const double x = phases[static_cast<std::size_t>(i)];
            ASSERT_EQ(offsets[static_cast<std::size_t>(i)], truncateTo<std::int16_t>(std::sin(x) * c.magnitude + c.centre))
                << x;
        }
    }
}

TEST(FastSine, ToneValuesAreThoseOfTheLibrarySine) {
    std::vector<double> phases = testPhases();
    // The tone runs from 28 to 228. The outer k, 27 and 229, ask for sines of -1.01 and 1.01 and
    // are dropped, so both extremes are sure to be included.
    const std::vector<double> edges = boundaryPhases(27, 229, [](int k) { return (k - 128) / 100.0; });
    phases.insert(phases.end(), edges.begin(), edges.end());
    // The tone's own phases: multiples of its step from 0, as the tone
    // statement starts them.
    for (double phase = 0.0; phase < 3000.0; phase = 0.0512 + phase) phases.push_back(phase);
    const int count = static_cast<int>(phases.size());
    std::vector<double> work(phases.size());
    std::vector<std::uint8_t> left(phases.size());
    std::vector<std::uint8_t> right(phases.size());
    for (bool inverse : {false, true}) {
        toneRingValues(phases.data(), count, work.data(), inverse, left.data(), right.data());
        for (int i = 0; i < count; ++i) {
            const double value = std::sin(phases[static_cast<std::size_t>(i)]) * 100 + 128;
            ASSERT_EQ(left[static_cast<std::size_t>(i)], truncateTo<std::uint8_t>(value));
            // The subtraction comes before the truncation: a value of 100.5 gives left 100 and
            // right 154, not 255 - 100 = 155.
            ASSERT_EQ(right[static_cast<std::size_t>(i)],
                      inverse ? truncateTo<std::uint8_t>(255.0 - value) : truncateTo<std::uint8_t>(value));
        }
    }
}

// Runs of phases that step one way: where steadyShift finds one offset for
// the ends, every phase of the run has that offset.
TEST(FastSine, SteadyShiftsHoldForEveryPhaseOfTheRun) {
    std::mt19937_64 random(5);
    const auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    int steady = 0;
    int unsteady = 0;
    for (int round = 0; round < 3000; ++round) {
        const double magnitude = uniform(-120, 120);
        const double centre = uniform(-40, 40);
        // An ordinary run spans at most about 0.15 radians and often stays steady; every third
        // round may span up to about 15, more than two turns, which must be refused.
        const double step = uniform(-3e-4, 3e-4) * (round % 3 == 0 ? 100 : 1);
        double phase = uniform(-1e4, 1e4);
        std::vector<double> phases(512);
        for (double& p : phases) {
            p = phase;
            phase = phase + step;
        }
        std::int16_t offset = 0;
        if (!steadyShift(phases.front(), phases.back(), magnitude, centre, offset)) {
            // A refusal is only counted, since steadyShift may decline a run whose offsets happen
            // to agree; only a true result makes a promise to be checked.
            ++unsteady;
            continue;
        }
        ++steady;
        for (const double p : phases) {
            ASSERT_EQ(offset, truncateTo<std::int16_t>(std::sin(p) * magnitude + centre)) << p;
        }
    }
    // Both ways are taken.
    EXPECT_GT(steady, 200);
    // Together the two tallies keep the test from passing emptily: if every run were refused, no
    // offset would ever be compared.
    EXPECT_GT(unsteady, 200);
    // Across an extremum of the sine, never.
    std::int16_t offset = 0;
    // The ends give about 10.4987 and 10.4984 and the peak between them 10.5, so every offset
    // would be 10; the refusal comes purely from the sine not being monotone here.
    EXPECT_FALSE(steadyShift(1.5, 1.65, 0.5, 10.0, offset));
    // Ends on both sides of an integer value: no.
    EXPECT_FALSE(steadyShift(0.1, 0.2, 30.0, 0.0, offset));  // 2.99 to 5.96
}

TEST(FastSine, NearbySinesAreWithinItsErrorOfTheLibrarySine) {
    // Runs of stepped phases: close together (the Taylor polynomials), and
    // spread too wide or too far out for them.
    // Where the polynomials are used, they lie far closer than kSineError.
    constexpr double kTaylorError = 1e-14;
    // The spread is judged from the middle phase, so a run may span nearly twice kNearbySpread:
    // 511 steps of kNearbySpread / 256 reach about 0.998 of it on each side. With step 1e-3 the
    // half span is about 0.26, far too wide.
    const struct {
        double start;
        double step;
        int count;
        double error;
    } runs[] = {
        {0.0, 4.75e-7, 512, kTaylorError},
        {-1e-9, 3e-7, 511, kTaylorError},
        {1.5707963267948966, 1e-6, 512, kTaylorError},
        {3.0e4, -2.0e-5, 512, kTaylorError},
        {-7.5, kNearbySpread / 256, 512, kTaylorError},
        {1e7, 1e-9, 100, kTaylorError},
        {kFastSineLimit - 10, 1e-7, 64, kTaylorError},
        {5.0, 0.0, 7, kTaylorError},
        {2.0, 1e-3, 512, kSineError},
        {0.25, 2 * kNearbySpread, 2, kSineError},
    };
    for (const auto& run : runs) {
        std::vector<double> phases(static_cast<std::size_t>(run.count));
        double phase = run.start;
        // The step is added before storing, so the first phase is start + step, and rounding
        // builds up as it does in a running phase.
        for (double& p : phases) p = phase = phase + run.step;
        std::vector<double> sines(phases.size());
        nearbySines(phases.data(), run.count, sines.data());
        for (std::size_t i = 0; i < phases.size(); ++i) {
            if (std::fabs(phases[i]) < kFastSineLimit) {
                ASSERT_LE(std::fabs(sines[i] - std::sin(phases[i])), run.error) << run.start << ' ' << i;
            } else {
                ASSERT_TRUE(std::isnan(sines[i])) << phases[i];
            }
        }
    }
}
