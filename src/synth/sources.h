#pragma once
// The noise and tone sources. Each call gives the values of one frame on the
// unsigned 8-bit sample scale (128 is the centre).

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

// The same for a pair of whole values (file bytes, or -1 past the end), in
// integer arithmetic: the mean of two whole numbers is a whole or a half,
// and integer division truncates toward zero as the conversion does.
template <PhasingMode mode>
inline ChannelValues wholeChannelValues(int first, int second) {
    const int sum = first + second;
    switch (mode) {
        case PhasingMode::INVERSE:
            return {static_cast<std::uint8_t>(sum / 2), static_cast<std::uint8_t>((510 - sum) / 2)};
        case PhasingMode::MONO:
            return {static_cast<std::uint8_t>(sum / 2), static_cast<std::uint8_t>(sum / 2)};
        case PhasingMode::STEREO:
            break;
    }
    return {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
}

// The walk's band, as the renderer hands it to the noise source.
inline constexpr double kNoiseLow = 28.0;
inline constexpr double kNoiseHigh = 228.0;

// Candidates drawn for one noise value before the last one is clamped into
// the band; normal levels never come near it, and no level can hang.
inline constexpr int kMaxNoiseDraws = 10000;

// One random value strictly between 0 and `level` (0 when level is 0).
double drawNoise(Random& random, double level);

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

// The walk's next value after `walk`; takes its draws from `random`.
double nextNoiseValue(const NoiseWalk& walk, Random& random, double value);

// Advances the noise walk by one frame.
inline SourcePair noiseSource(GeneratorState& gen, double low, double high) {
    const double value = nextNoiseValue(noiseWalk(gen, low, high), gen.random, gen.noiseValue);
    gen.noiseValue = value;
    return {value, value};
}

// Advances the tone by one frame.
SourcePair toneSource(GeneratorState& gen);

