#pragma once
// The noise and tone sources. Each call gives the values of one frame on the
// unsigned 8-bit sample scale (128 is the centre).

#include <cmath>
#include <cstdint>

#include "interp/state.h"
#include "interp/truncate.h"

// One frame from a source: the two values of the pair (equal for noise and
// tone; the left and right bytes of an input frame for the file source).
struct SourcePair {
    double first;
    double second;
};

// The ring values of one source pair under `mode`.
struct ChannelValues {
    std::uint8_t left;
    std::uint8_t right;
};
inline ChannelValues channelValues(PhasingMode mode, SourcePair pair) {
    switch (mode) {
        case PhasingMode::INVERSE: {
            double mean = (pair.first + pair.second) * 0.5;
            return {truncateTo<std::uint8_t>(mean), truncateTo<std::uint8_t>(255.0 - mean)};
        }
        case PhasingMode::MONO: {
            std::uint8_t mean = truncateTo<std::uint8_t>((pair.first + pair.second) * 0.5);
            return {mean, mean};
        }
        case PhasingMode::STEREO:
            break;
    }
    return {truncateTo<std::uint8_t>(pair.first), truncateTo<std::uint8_t>(pair.second)};
}

// The walk's band, as the renderer hands it to the noise source.
inline constexpr double kNoiseLow = 28.0;
inline constexpr double kNoiseHigh = 228.0;

// Candidates drawn for one noise value before the last one is clamped into
// the band; normal levels never come near it, and no level can hang.
inline constexpr int kMaxNoiseDraws = 10000;

// One random value strictly between 0 and `level` (0 when level is 0): the
// unit value (k + 0.5) / 29183 of k = r mod 29183, times the level.
[[gnu::always_inline]] inline double drawNoise(Random& random, double level) {
    constexpr int kDrawModulus = 29183;  // 2 * kDrawOffset + 1
    constexpr int kDrawOffset = 14591;
    const int k = nextRandom(random) % kDrawModulus;
    return (static_cast<double>(k - kDrawOffset) * (1.0 / 29183.0) + 0.5) * level;
}

// The walk's settings, read once for the frames of a segment.
struct NoiseWalk {
    double level;
    double halfLevel;
    double pullDivisor;
    double low;
    double high;
};

inline NoiseWalk noiseWalk(const GeneratorState& gen, double low, double high) {
    return {gen.noiseLevel, gen.noiseHalfLevel, gen.noisePullDivisor, low, high};
}

// The walk's next value after `value`; takes its draws from `random`.
[[gnu::always_inline]] inline double nextNoiseValue(const NoiseWalk& walk, Random& random, double value) {
    constexpr double kCentre = 128.0;
    constexpr double kSmoothingWeight = 0.98;
    constexpr double kDitherWeight = 0.02;
    const double drift = ((kCentre - value) / walk.pullDivisor - 1.0) * walk.halfLevel;
    double candidate = (drawNoise(random, walk.level) + drift) + value;
    for (int draws = 1; !(candidate >= walk.low && candidate <= walk.high); ++draws) [[unlikely]] {
        if (draws == kMaxNoiseDraws) {
            // Only a level far beyond the band's width gets here.
            candidate = candidate > walk.high ? walk.high : (candidate >= walk.low ? candidate : walk.low);
            break;
        }
        candidate = (drawNoise(random, walk.level) + drift) + value;
    }
    const double dither = drawNoise(random, 1.0);
    return ((dither - 0.5) * kDitherWeight + (candidate - kCentre) * kSmoothingWeight) + kCentre;
}

// Advances the noise walk by one frame.
inline SourcePair noiseSource(GeneratorState& gen, double low, double high) {
    const double value = nextNoiseValue(noiseWalk(gen, low, high), gen.random, gen.noiseValue);
    gen.noiseValue = value;
    return {value, value};
}

// The tone's value at `phase`.
inline double toneValue(double phase) { return std::sin(phase) * 100.0 + 128.0; }

// Advances the tone by one frame: the value is taken at the phase before
// the step.
inline SourcePair toneSource(GeneratorState& gen) {
    const double value = toneValue(gen.tonePhase);
    gen.tonePhase = gen.tonePhaseStep + gen.tonePhase;
    return {value, value};
}

