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

// The walk's band, as the renderer hands it to the noise source.
inline constexpr double kNoiseLow = 28.0;
inline constexpr double kNoiseHigh = 228.0;

// Candidates drawn for one noise value before the last one is clamped into
// the band; normal levels never come near it, and no level can hang.
inline constexpr int kMaxNoiseDraws = 10000;

// One random value strictly between 0 and `level` (0 when level is 0).
double drawNoise(Random& random, double level);

// Advances the noise walk by one frame.
SourcePair noiseSource(GeneratorState& gen, double low, double high);

// Advances the tone by one frame.
SourcePair toneSource(GeneratorState& gen);

// The next `count` values of the noise walk (each value is both values of
// its pair), exactly as `count` calls of noiseSource give them.
void noiseValues(GeneratorState& gen, double low, double high, int count, double* values);

// The same walk, giving the ring values of its pairs under `mode`.
void noiseRingValues(GeneratorState& gen, double low, double high, PhasingMode mode, int count, std::uint8_t* left,
                     std::uint8_t* right);

// The tone phases of the next `count` frames: the phase from which each
// frame's value is taken (sin(phase) * 100 + 128); the tone advances as by
// `count` calls of toneSource.
void tonePhases(GeneratorState& gen, int count, double* phases);
