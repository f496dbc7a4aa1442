#include "synth/noise_walk.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS)
#include <emmintrin.h>
#endif

namespace {

void walkInOrder(const NoiseWalk& walk, double& value, Random& random, int count, double* values,
                 std::uint32_t* states) {
    for (int i = 0; i < count; ++i) {
        value = nextNoiseValue(walk, random, value);
        values[i] = value;
        states[i] = random.state;
    }
}

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The chains' walks side by side in the lanes of the processor's vectors
// (two doubles, four generator states a vector: SSE2, which every x86-64
// has): the same IEEE operations as nextNoiseValue in every lane. A build
// with ZIMB_PORTABLE_KERNELS defined leaves the generators' step to the
// compiler's generic vectors.
using Lanes = double __attribute__((vector_size(16)));
using MaskLanes = std::int64_t __attribute__((vector_size(16)));
using StateLanes = std::uint32_t __attribute__((vector_size(16)));
using DrawLanes = std::int32_t __attribute__((vector_size(16)));
constexpr int kLanes = 2;
constexpr int kStateLanes = 4;
constexpr int kVectors = kWalkChains / kLanes;
constexpr int kStateVectors = kWalkChains / kStateLanes;
static_assert(kVectors * kLanes == kWalkChains && kStateVectors * kStateLanes == kWalkChains);

// The next draw of each generator, as k - 14591 for k = r mod 29183
// (drawNoise); r is below 32768, so the remainder is one subtraction.
[[gnu::always_inline]] inline DrawLanes centredDraws(StateLanes& state) {
#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS)
    // The product of 32-bit lanes from SSE2's products of their even and
    // odd halves (where the compiler would take a dozen shifts and adds).
    const __m128i multiplier = _mm_set1_epi32(static_cast<int>(kRandomMultiplier));
    const __m128i even = _mm_mul_epu32((__m128i)state, multiplier);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64((__m128i)state, 32), multiplier);
    const __m128i product = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    state = (StateLanes)product + kRandomIncrement;
#else
    state = state * kRandomMultiplier + kRandomIncrement;
#endif
    const DrawLanes r = (DrawLanes)((state >> 16) & 0x7FFF);
    return r - (DrawLanes)((r >= kDrawModulus) & kDrawModulus) - kDrawOffset;
}

// The low or the high two of four draws as doubles.
[[gnu::always_inline]] inline Lanes drawPair(DrawLanes draws, int half) {
    return Lanes{static_cast<double>(draws[2 * half]), static_cast<double>(draws[2 * half + 1])};
}

// `steps` steps of every chain's walk, from chainValue and chainState, as
// if each candidate were accepted: the values and generator states after
// each step into `scratch`. False when a candidate fell outside the band
// (the walk would have redrawn it, and the values are not the walk's).
bool walkChains(const NoiseWalk& settings, Lanes* chainValueIn, StateLanes* chainStateIn, int steps,
                WalkScratch& scratch) {
    // (Copies of their own, which the stores into `scratch` cannot touch:
    // their values then stay in registers.)
    const NoiseWalk walk = settings;
    Lanes chainValue[kVectors];
    StateLanes chainState[kStateVectors];
    std::memcpy(chainValue, chainValueIn, sizeof chainValue);
    std::memcpy(chainState, chainStateIn, sizeof chainState);
    MaskLanes outside = {};
    for (int i = 0; i < steps; ++i) {
        for (int s = 0; s < kStateVectors; ++s) {
            const DrawLanes candidateDraws = centredDraws(chainState[s]);
            const DrawLanes ditherDraws = centredDraws(chainState[s]);
            for (int lane = 0; lane < kStateLanes; ++lane) scratch.state[s * kStateLanes + lane][i] = chainState[s][lane];
            for (int half = 0; half < kStateLanes / kLanes; ++half) {
                const int v = s * (kStateLanes / kLanes) + half;
                const Lanes value = chainValue[v];
                const Lanes drift = ((kNoiseCentre - value) / walk.pullDivisor - 1.0) * walk.halfLevel;
                const Lanes draw = (drawPair(candidateDraws, half) * kDrawUnit + 0.5) * walk.level;
                const Lanes candidate = (draw + drift) + value;
                // (All ones where the candidate lies outside, or is NaN.)
                outside |= ~((candidate >= walk.low) & (candidate <= walk.high));
                const Lanes dither = (drawPair(ditherDraws, half) * kDrawUnit + 0.5) * 1.0;
                const Lanes next =
                    ((dither - 0.5) * kDitherWeight + (candidate - kNoiseCentre) * kSmoothingWeight) + kNoiseCentre;
                chainValue[v] = next;
                for (int lane = 0; lane < kLanes; ++lane) scratch.value[v * kLanes + lane][i] = next[lane];
            }
        }
    }
    std::memcpy(chainValueIn, chainValue, sizeof chainValue);
    std::memcpy(chainStateIn, chainState, sizeof chainState);
    return (outside[0] | outside[1]) == 0;
}

}  // namespace

Random advanceRandom(Random random, std::uint64_t draws) {
    // The step x -> m x + c composed with itself by squaring.
    std::uint32_t multiplier = 1;
    std::uint32_t increment = 0;
    std::uint32_t stepMultiplier = kRandomMultiplier;
    std::uint32_t stepIncrement = kRandomIncrement;
    for (; draws > 0; draws >>= 1) {
        if ((draws & 1) != 0) {
            multiplier *= stepMultiplier;
            increment = increment * stepMultiplier + stepIncrement;
        }
        stepIncrement = stepIncrement * stepMultiplier + stepIncrement;
        stepMultiplier = stepMultiplier * stepMultiplier;
    }
    return Random{multiplier * random.state + increment};
}

void walkNoise(const NoiseWalk& walk, double& value, Random& random, int count, double* values,
               std::uint32_t* states, WalkScratch& scratch) {
#ifndef ZIMB_PLAIN_WALK
    constexpr bool kChains = true;
#else
    constexpr bool kChains = false;
#endif
    if (!kChains || count != kWalkFrames) return walkInOrder(walk, value, random, count, values, states);

    // Chain 0 walks frames [0, S) from the true state; chain k > 0 frames
    // [k L - W, k L - W + S), from 128.
    constexpr int kSteps = kWalkSpan + kWalkWarmUp;
    StateLanes chainState[kStateVectors];
    Lanes chainValue[kVectors];
    for (int k = 0; k < kWalkChains; ++k) {
        const std::uint64_t ahead = k == 0 ? 0 : 2 * static_cast<std::uint64_t>(k * kWalkSpan - kWalkWarmUp);
        chainState[k / kStateLanes][k % kStateLanes] = advanceRandom(random, ahead).state;
        chainValue[k / kLanes][k % kLanes] = k == 0 ? value : kNoiseCentre;
    }
    if (!walkChains(walk, chainValue, chainState, kSteps, scratch)) {
        // A candidate fell outside the band somewhere: the walk in order
        // redraws it.
        return walkInOrder(walk, value, random, count, values, states);
    }

    // Span 0 is the true walk's; then each span from where its walk meets
    // the true one, or walked again.
    std::memcpy(values, scratch.value[0], kWalkSpan * sizeof *values);
    std::memcpy(states, scratch.state[0], kWalkSpan * sizeof *states);
    for (int k = 1; k < kWalkChains; ++k) {
        const int first = k * kWalkSpan;  // the span's first frame
        // The frames both walks hold: from the warm-up's start, up to the
        // span's start (for chain 0, up to the end of its own walk).
        const int sharedEnd = k == 1 ? kSteps : first;
        int met = -1;
        for (int frame = first - kWalkWarmUp; frame < sharedEnd && frame < first + kWalkSpan; ++frame) {
            const int j = frame - (first - kWalkWarmUp);
            // The true walk at `frame`: span k - 1's, or chain 0's own beyond
            // its span.
            const double trueValue = frame < first ? values[frame] : scratch.value[0][frame];
            const std::uint32_t trueState = frame < first ? states[frame] : scratch.state[0][frame];
            if (sameDouble(trueValue, scratch.value[k][j]) && trueState == scratch.state[k][j]) {
                met = frame;
                break;
            }
        }
        if (met < 0) {
            double v = values[first - 1];
            Random r{states[first - 1]};
            walkInOrder(walk, v, r, kWalkSpan, values + first, states + first);
            continue;
        }
        // Up to the meeting the true walk stands (already in place before
        // the span), from it on chain k's.
        for (int frame = first; frame <= met; ++frame) {
            values[frame] = scratch.value[0][frame];
            states[frame] = scratch.state[0][frame];
        }
        const int from = met < first ? first : met + 1;
        const int j = from - (first - kWalkWarmUp);
        std::memcpy(values + from, scratch.value[k] + j, static_cast<std::size_t>(first + kWalkSpan - from) * sizeof *values);
        std::memcpy(states + from, scratch.state[k] + j, static_cast<std::size_t>(first + kWalkSpan - from) * sizeof *states);
    }
    value = values[count - 1];
    random.state = states[count - 1];
}
