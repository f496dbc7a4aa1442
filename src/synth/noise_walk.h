#pragma once
// The noise walk's values many frames at a time, exactly those that one
// call of nextNoiseValue after the other gives.
//
// The walk is a chain: each value needs the one before, through a division
// and some ten more dependent operations, and that chain, not the work, is
// what bounds its pace. So a long stretch is cut into kWalkChains spans,
// and the walk of every span is taken at once, the chains interleaved:
//
//   * Span 0 starts from the walk's true state. Span k > 0 starts
//     kWalkWarmUp frames before its first frame, from the value 128 and the
//     generator state that 2 draws a frame would give there (the generator
//     jumped ahead).
//   * Two walks with the same draws draw together: their difference
//     shrinks by some 2% a frame (the pull and the smoothing), and once both
//     the value and the generator state of two walks are equal at a frame,
//     every later value is equal too, the step being a function of them
//     alone.
//   * So span k is taken only from the first frame, among the frames its
//     walk shares with the one before it (whose values are known to be the
//     true walk's), at which both walks' value and generator state are
//     equal; before that frame the walk before it stands. Where no such
//     frame is found (the true walk redrew a candidate, or the walks had no
//     time to meet), span k is walked once more from the true state, one
//     frame after the other.
//
// Every value handed out is therefore the true walk's, compared bit for bit
// or walked in order; only the speed depends on the walks meeting. A build
// with ZIMB_PLAIN_WALK defined walks one frame after the other only.

#include <cstdint>
#include <memory>

#include "synth/sources.h"

inline constexpr int kWalkChains = 4;
inline constexpr int kWalkSpan = 8192;
inline constexpr int kWalkWarmUp = 2048;
// The frames worked at once, the most walkNoise hands out in one call.
inline constexpr int kWalkFrames = kWalkChains * kWalkSpan;

// The room the spans' walks take.
struct WalkScratch {
    double value[kWalkChains][kWalkSpan + kWalkWarmUp];
    std::uint32_t state[kWalkChains][kWalkSpan + kWalkWarmUp];
};

// The walk's next `count` values (at most kWalkFrames) from `value` and
// `random`, and the generator's state after each; `value` and `random` are
// left after the last. Fewer than kWalkFrames frames are walked in order.
void walkNoise(const NoiseWalk& walk, double& value, Random& random, int count, double* values,
               std::uint32_t* states, WalkScratch& scratch);

// The generator `draws` integers on.
Random advanceRandom(Random random, std::uint64_t draws);
