#pragma once
// The noise and tone sources. Each call gives the values of one frame on the
// unsigned 8-bit sample scale (128 is the centre).

#include <cstdint>

struct GeneratorState;
struct Random;

// One frame from a source: the two values of the pair (equal for noise and
// tone; the left and right bytes of an input frame for the file source).
struct SourcePair {
    double first;
    double second;
};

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

// The tone phases of the next `count` frames: the phase from which each
// frame's value is taken (sin(phase) * 100 + 128); the tone advances as by
// `count` calls of toneSource.
void tonePhases(GeneratorState& gen, int count, double* phases);
