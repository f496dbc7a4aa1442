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

// Advances the noise walk by one frame.
SourcePair noiseSource(GeneratorState& gen, double low, double high);

// Advances the tone by one frame.
SourcePair toneSource(GeneratorState& gen);

// The next `count` values of the noise walk (each value is both values of
// its pair), exactly as `count` calls of noiseSource give them.
void noiseValues(GeneratorState& gen, double low, double high, int count, double* values);

// The same walk, giving the ring values of its pairs under `mode`.
void noiseRingValues(GeneratorState& gen, double low, double high, PhasingMode mode, int count,
                     std::uint8_t* left, std::uint8_t* right);

// The generator `draws` integers on (the state it has after that many).
Random advanceRandom(Random random, std::uint64_t draws);

// --- The noise walk in chunks ------------------------------------------
//
// Without the redraws, one step of the walk is linear in the walk's offset
// from the centre, u = value - 128:
//
//   u' = a u + b,   a = 0.98 (1 - halfLevel / pullDivisor),
//   b = 0.98 (level d - halfLevel) + 0.02 (e - 0.5),
//
// d and e being the step's two unit draws. So the walk over a chunk of
// frames is the chunk's own walk from 0 (which needs only the generator's
// state at the chunk's start, known by jumping ahead) plus a^k times the
// offset it starts from. Chunks are worked apart in two passes: the local
// walk, then, once the walk's value at the chunk's start is known, the
// values. Where a chunk's candidates could come near the band, the chunk is
// taken by the walk itself (noiseRingValues), redraws included. The values
// are those of the walk to within about 1e-12.

inline constexpr int kNoiseChunkFrames = 4096;

// The walk's settings for one segment.
struct NoiseChunks {
    bool apart = false;  // whether the settings allow chunks to be worked apart
    double level = 0.0;
    double halfLevel = 0.0;
    double factor = 0.0;           // a
    double candidateFactor = 0.0;  // 1 - halfLevel / pullDivisor
    double bandLow = 0.0;          // the band, as offsets from 128
    double bandHigh = 0.0;
    double powers[kNoiseChunkFrames + 1] = {};  // a^k
};

void planNoiseChunks(NoiseChunks& plan, const GeneratorState& gen, double low, double high);

// A chunk's local walk: where its candidates lie (as offsets from 128, less
// what the start adds, which fades as a^k), over the frames from each of
// kNoiseStretchStarts on; and the generator after it.
inline constexpr int kNoiseStretches = 4;
inline constexpr int kNoiseStretchStarts[kNoiseStretches] = {0, 16, 64, 256};
struct NoiseLocal {
    double lowest[kNoiseStretches] = {};
    double highest[kNoiseStretches] = {};
    Random end;
};

// The first pass over `count` frames (at most kNoiseChunkFrames) from the
// generator state `random`: the local walk's offsets into `local`, past the
// caches where `stream` (for another core to read).
NoiseLocal noiseLocalWalk(const NoiseChunks& plan, Random random, int count, double* local,
                          bool stream = false);

// Whether the walk from `start` keeps every candidate of the chunk clear of
// the band's edges.
bool noiseChunkClear(const NoiseChunks& plan, const NoiseLocal& local, double start);

// The second pass: the walk's value after frame `k` of a clear chunk that
// starts from `start`.
inline double noiseChunkValue(const NoiseChunks& plan, double start, const double* local, int k) {
    return (plan.powers[k + 1] * (start - 128.0) + local[k]) + 128.0;
}

// The ring values of frames [first, first + count) of a clear chunk.
void noiseChunkRingValues(const NoiseChunks& plan, double start, const double* local, int first, int count,
                          PhasingMode mode, std::uint8_t* left, std::uint8_t* right);

// Both passes of a chunk of `count` frames at once from the walk in `gen`,
// which is left after the chunk. A clear chunk gives true and leaves its
// values to noiseChunkRingValues (from `start`); otherwise the walk itself
// gives the ring values into `left` and `right`, and false.
bool noiseChunk(const NoiseChunks& plan, GeneratorState& gen, int count, double* local, PhasingMode mode,
                std::uint8_t* left, std::uint8_t* right);

// The tone phases of the next `count` frames: the phase from which each
// frame's value is taken (sin(phase) * 100 + 128); the tone advances as by
// `count` calls of toneSource.
void tonePhases(GeneratorState& gen, int count, double* phases);
