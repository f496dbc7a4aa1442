#include "synth/exact_sine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "synth/renderer.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The phases of an oscillator stepped `count` times by `step` from `start`,
// their sines from exactSines in calls of `piece` phases (the anchor kept
// from call to call), each against std::sin.
void expectStdSines(double start, double step, int count, int piece) {
    std::vector<double> phase(static_cast<std::size_t>(count));
    double x = start;
    for (double& p : phase) {
        x = x + step;
        p = x;
    }
    std::vector<double> sines(phase.size());
    SineAnchor anchor;
    for (int from = 0; from < count; from += piece) {
        exactSines(phase.data() + from, std::min(piece, count - from), sines.data() + from, anchor);
    }
    for (std::size_t i = 0; i < phase.size(); ++i) {
        ASSERT_TRUE(sameBits(sines[i], std::sin(phase[i])))
            << "start " << start << " step " << step << " phase " << std::hexfloat << phase[i];
    }
}

}  // namespace

// Cycle oscillators as the renderer steps them, and phases next to the
// sine's zeros and extremes, the anchor's limits and beyond them.
TEST(ExactSine, SteppedPhasesAreTheLibrarySine) {
    const double halfPi = std::acos(0.0);
    struct Case {
        double start;
        double step;
        int count;
    };
    const Case cases[] = {
        {4.71, 6.28 / 79380000 * 6, 40000},  // an hour in 6 cycles
        {4.71, 6.28 / 220500 * 3, 40000},    // ten seconds in 3 cycles
        {4.71, -6.28 / 220500 * 3, 40000},   // stepped backwards
        {4.71, 6.28 / 2000 * 50, 4000},      // steps too long for groups
        {0.0, 1e-7, 20000},                  // through 0, below the anchors' reach
        {-0.001, 1e-7, 20000},
        {halfPi - 1e-4, 1e-8, 20000},        // past the extremes: sines next to 1
        {3 * halfPi - 1e-4, 1e-8, 20000},
        {2 * halfPi - 1e-4, 1e-8, 20000},    // through a zero
        {-7.5, 3e-6, 20000},                 // negative phases
        {1048575.9, 1e-7, 4000},             // across the anchors' upper limit
        {1e12, 1e-3, 1000},
    };
    for (const Case& c : cases) {
        for (const int piece : {256, 1, 17}) expectStdSines(c.start, c.step, c.count, piece);
    }
}

TEST(ExactSine, RandomStepsAreTheLibrarySine) {
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> start(-50.0, 500.0);
    std::uniform_real_distribution<double> logStep(-28.0, -2.0);
    for (int i = 0; i < 300; ++i) {
        expectStdSines(start(random), std::exp(logStep(random)), 4096, 256);
    }
}

// Phases that are no oscillator's: scattered, not finite.
TEST(ExactSine, AnyPhasesAreTheLibrarySine) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> any(-100.0, 100.0);
    std::vector<double> phase(1000);
    for (double& p : phase) p = any(random);
    phase[3] = std::numeric_limits<double>::quiet_NaN();
    phase[4] = std::numeric_limits<double>::infinity();
    phase[5] = -0.0;
    std::vector<double> sines(phase.size());
    SineAnchor anchor;
    exactSines(phase.data(), static_cast<int>(phase.size()), sines.data(), anchor);
    for (std::size_t i = 0; i < phase.size(); ++i) {
        const double expected = std::sin(phase[i]);
        EXPECT_TRUE(sameBits(sines[i], expected) || (std::isnan(sines[i]) && std::isnan(expected))) << i;
    }
}

// The two ways of working out the group sines that exactSines chooses
// between, each called itself: both the library's sine, on oscillators of
// every speed and on scattered phases.
TEST(ExactSine, BaselineAndFusedGroupSinesAreTheLibrarySine) {
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> start(-50.0, 500.0);
    std::uniform_real_distribution<double> logStep(-28.0, -4.0);
    std::uniform_real_distribution<double> any(-100.0, 100.0);
    bool fused = true;
    for (int c = 0; c < 200; ++c) {
        std::vector<double> phase(3001);
        double x = start(random);
        const double step = std::exp(logStep(random));
        for (double& p : phase) {
            x = c % 20 == 0 ? any(random) : x + step;
            p = x;
        }
        std::vector<double> baseline(phase.size());
        std::vector<double> withFma(phase.size());
        SineAnchor baselineAnchor;
        SineAnchor fmaAnchor;
        for (std::size_t from = 0; from < phase.size(); from += 256) {
            const int count = static_cast<int>(std::min<std::size_t>(256, phase.size() - from));
            exact_sine_detail::baselineExactSines(phase.data() + from, count, baseline.data() + from, baselineAnchor);
            fused = fused &&
                    exact_sine_detail::fusedExactSines(phase.data() + from, count, withFma.data() + from, fmaAnchor);
        }
        for (std::size_t i = 0; i < phase.size(); ++i) {
            ASSERT_TRUE(sameBits(baseline[i], std::sin(phase[i]))) << std::hexfloat << phase[i];
            if (fused) {
                ASSERT_TRUE(sameBits(withFma[i], std::sin(phase[i]))) << std::hexfloat << phase[i];
            }
        }
    }
    if (!fused) GTEST_SKIP() << "no AVX2 and FMA here, or a build for the baseline only";
}

// Where the rounding is unsure, the library's sine lies between the two
// bounds offered: where they are neighbours it is one of them, and they
// are where the sine is not small. A rate that is the same at both bounds
// is the rate of the library's sine: for the rates of cycles-mode segments
// and for unusual coefficients. Everywhere else the sine given is the
// library's. Through the group sines that the processor runs and through
// each of the two ways of working them out.
TEST(ExactSine, ChoicesHoldTheLibrarySine) {
    struct Rate {
        double slope;
        double offset;
        double scale;
        double at(double s) const { return (slope * s + offset) * scale; }
    };
    const SegmentSteps segments[] = {
        segmentSteps(3, 1.5, 60 * 60 * kFramesPerSecond, 6),
        segmentSteps(1, 40, 10 * kFramesPerSecond, 3),
        segmentSteps(7.5, 7.5, 20 * kFramesPerSecond, 2),  // no difference
    };
    const Rate rates[] = {
        {1.0, 1.0, 1.0},                  // coarse steps
        {-3.0, 0x1p-40, -0.25},           // negative
        {1e300, -1e300, 1e8},             // huge
        {0x1p-1000, 0x1p-1060, 0x1p-20},  // tiny
    };
    const double pi = 2 * std::acos(0.0);
    bool fused = true;
    for (int way = 0; way < 3; ++way) {
        std::mt19937_64 random(20261230);
        int neighbours = 0;
        int small = 0;
        int smallAgreeing = 0;
        for (int round = 0; round < 200; ++round) {
            // Every other oscillator passes a zero of the sine.
            const double start = round % 2 == 0
                                     ? std::uniform_int_distribution<int>(1, 900)(random) * pi - 2e-4
                                     : std::uniform_real_distribution<double>(-50.0, 3000.0)(random);
            const double step = std::uniform_real_distribution<double>(1e-8, 2e-6)(random);
            std::vector<double> phase(256);
            double x = start;
            for (double& p : phase) {
                x = x + step;
                p = x;
            }
            std::vector<double> sines(phase.size());
            std::vector<SineChoice> choice(phase.size());
            SineAnchor anchor;
            const int count = static_cast<int>(phase.size());
            int n = 0;
            if (way == 0) {
                n = exactSinesOrChoices(phase.data(), count, sines.data(), choice.data(), anchor);
            } else if (way == 1) {
                n = exact_sine_detail::baselineExactSinesOrChoices(phase.data(), count, sines.data(), choice.data(),
                                                                   anchor);
            } else if (!exact_sine_detail::fusedExactSinesOrChoices(phase.data(), count, sines.data(), choice.data(),
                                                                    anchor, n)) {
                fused = false;
                break;
            }
            std::vector<bool> chosen(phase.size());
            for (int k = 0; k < n; ++k) {
                const SineChoice& c = choice[static_cast<std::size_t>(k)];
                const double at = phase[static_cast<std::size_t>(c.index)];
                const double library = std::sin(at);
                ASSERT_TRUE(std::isnan(sines[static_cast<std::size_t>(c.index)]));
                ASSERT_NE(c.one, c.other);
                ASSERT_TRUE(std::min(c.one, c.other) <= library && library <= std::max(c.one, c.other))
                    << std::hexfloat << at;
                if (std::fabs(c.one) >= 0x1p-5) {
                    ASSERT_TRUE(sameBits(std::nextafter(c.one, c.other), c.other)) << "neighbours";
                    ASSERT_TRUE(sameBits(library, c.one) || sameBits(library, c.other)) << std::hexfloat << at;
                    ++neighbours;
                } else {
                    ++small;
                    smallAgreeing += cycleRateStep(segments[0], c.one) == cycleRateStep(segments[0], c.other);
                }
                for (const SegmentSteps& steps : segments) {
                    if (cycleRateStep(steps, c.one) == cycleRateStep(steps, c.other)) {
                        ASSERT_TRUE(sameBits(cycleRateStep(steps, library), cycleRateStep(steps, c.one)))
                            << steps.startStep << " " << steps.endStep << " " << std::hexfloat << at;
                    }
                }
                for (const Rate& rate : rates) {
                    if (rate.at(c.one) == rate.at(c.other)) {
                        ASSERT_TRUE(sameBits(rate.at(library), rate.at(c.one)))
                            << rate.slope << " " << rate.offset << " " << std::hexfloat << at;
                    }
                }
                chosen[static_cast<std::size_t>(c.index)] = true;
            }
            for (std::size_t i = 0; i < phase.size(); ++i) {
                if (!chosen[i]) {
                    ASSERT_TRUE(sameBits(sines[i], std::sin(phase[i]))) << std::hexfloat << phase[i];
                }
            }
        }
#ifndef ZIMB_PLAIN_CYCLE_SINE
        if (way < 2 || fused) {
            // About a tenth of the phases away from the zeros; most of those
            // near them, whose bounds mostly give one rate.
            EXPECT_GT(neighbours, 100 * 256 / 20) << way;
            EXPECT_GT(small, 100 * 256 / 2) << way;
            EXPECT_GT(smallAgreeing, small / 2) << way;
        }
#endif
    }
    if (!fused) GTEST_SKIP() << "no AVX2 and FMA here, or a build for the baseline only";
}
