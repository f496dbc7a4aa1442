#pragma once
// The noise walk's values many frames at a time, exactly those that one
// call of nextNoiseValue after the other gives.
//
// The walk is a chain: each value needs the one before, through a division
// and some ten more dependent operations, and that chain, not the work, is
// what bounds its pace. So a long stretch of n frames is cut into spans, one
// for each of C chains, and the walk of every span is taken at once, the
// chains side by side in the lanes of the processor's vectors: sixteen
// chains in vectors of four doubles with AVX2, eight in vectors of two with
// SSE2 (the build for the processor is chosen when the program is loaded).
// With L = (n - W) / C and W = kWalkWarmUp:
//
//   * Chain 0 walks frames [0, L + W) from the walk's true state: span 0.
//     Chain c > 0 walks frames [c L, c L + L + W), from the value 128 and
//     the generator state that 2 draws a frame would give at frame c L
//     (the generator jumped ahead); its first W frames are its warm-up,
//     the rest span c. The frames after the last span are walked in order.
//   * The chains take two draws a frame, as a walk does whose candidates
//     all lie in the band. Where any chain's candidate falls outside (the
//     walk would redraw it), the whole stretch is walked in order instead.
//     Otherwise every chain, and the true walk, draws twice a frame, so at
//     each frame a chain's generator state is the true walk's: the states
//     are worked out from the first one alone, 2 draws a frame.
//   * Two walks with the same draws draw together: their difference
//     shrinks by some 2% a frame (the pull and the smoothing), and once the
//     values of two walks with the same generator state are equal at a
//     frame, every later value is equal too, the step being a function of
//     the value and the state alone.
//   * So span c is chain c's where chain c's value at the last frame of its
//     warm-up equals the one there of chain c - 1's span (known to be the
//     true walk's). Where it does not (the walks had no time to meet), span
//     c is walked once more from the true state, one frame after the other;
//     if that walk redraws, the rest of the stretch is walked in order too.
//
// Every value handed out is therefore the true walk's, compared bit for bit
// or walked in order; only the speed depends on the walks meeting. A build
// with ZIMB_PLAIN_WALK defined walks one frame after the other only.

#include <cstdint>
#include <memory>

#include "synth/sources.h"

// The most chains.
inline constexpr int kWalkChains = 16;
inline constexpr int kWalkWarmUp = 2048;
// The frames worked at once, the most walkNoise hands out in one call.
inline constexpr int kWalkFrames = 131072;

// The room the spans' walks take: each chain's value at the end of its
// warm-up.
struct WalkScratch {
    double warmUpEnd[kWalkChains];
};

// The walk's next `count` values (at most kWalkFrames) from `value` and
// `random`, and the generator's state after each; `value` and `random` are
// left after the last. Stretches whose spans would be shorter than
// kWalkWarmUp / 2 are walked in order.
void walkNoise(const NoiseWalk& walk, double& value, Random& random, int count, double* values,
               std::uint32_t* states, WalkScratch& scratch);

// The generator `draws` integers on.
Random advanceRandom(Random random, std::uint64_t draws);
