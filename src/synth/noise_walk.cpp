#include "synth/noise_walk.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS)
#include <emmintrin.h>
#endif

// The chains' walk is built twice, for AVX2 and for the baseline (SSE2,
// which every x86-64 has), and the one the processor takes is chosen when
// the program is loaded; a build with ZIMB_PORTABLE_KERNELS defined has the
// baseline one only, the generators' step left to the compiler's generic
// vectors.
#if !defined(ZIMB_PORTABLE_KERNELS) && defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(__clang__)
#define ZIMB_WALK_VERSIONS 1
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

// The chains' walks side by side in the lanes of vectors of four doubles
// and eight generator states (one register each with AVX2, two with SSE2):
// the same IEEE operations as nextNoiseValue in every lane.
using Lanes = double __attribute__((vector_size(32)));
using MaskLanes = std::int64_t __attribute__((vector_size(32)));
using StateLanes = std::uint32_t __attribute__((vector_size(32)));
using DrawLanes = std::int32_t __attribute__((vector_size(32)));
constexpr int kLanes = 4;
constexpr int kStateLanes = 8;
constexpr int kVectors = kWalkChains / kLanes;
constexpr int kStateVectors = kWalkChains / kStateLanes;
static_assert(kVectors * kLanes == kWalkChains && kStateVectors * kStateLanes == kWalkChains);
static_assert(kWalkFrames == kWalkChains * kWalkSpan + kWalkWarmUp);

// Each lane times `multiplier`, modulo 2^32.
// (The vectors go by reference: a vector of 32 bytes passed by value would
// be passed differently by the two builds.)
template <bool kSse2>
[[gnu::always_inline]] inline void multiply(StateLanes& state, std::uint32_t multiplier) {
#ifdef ZIMB_WALK_VERSIONS
    if constexpr (kSse2) {
        // The products of 32-bit lanes from SSE2's products of their even
        // and odd halves (where the compiler would take a dozen shifts and
        // adds).
        __m128i half[2];
        std::memcpy(half, &state, sizeof half);
        const __m128i m = _mm_set1_epi32(static_cast<int>(multiplier));
        for (__m128i& h : half) {
            const __m128i even = _mm_mul_epu32(h, m);
            const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(h, 32), m);
            h = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
        }
        std::memcpy(&state, half, sizeof state);
        return;
    }
#endif
    state *= multiplier;
}

// The next draw of each generator, as k - 14591 for k = r mod 29183
// (drawNoise); r is below 32768, so the remainder is one subtraction.
template <bool kSse2>
[[gnu::always_inline]] inline void centredDraws(StateLanes& state, DrawLanes& draws) {
    multiply<kSse2>(state, kRandomMultiplier);
    state += kRandomIncrement;
    const DrawLanes r = (DrawLanes)((state >> 16) & 0x7FFF);
    draws = r - (DrawLanes)((r >= kDrawModulus) & kDrawModulus) - kDrawOffset;
}

// The low or the high four of eight draws as doubles.
[[gnu::always_inline]] inline void drawQuad(const DrawLanes& draws, int half, Lanes& quad) {
    quad = Lanes{static_cast<double>(draws[4 * half]), static_cast<double>(draws[4 * half + 1]),
                 static_cast<double>(draws[4 * half + 2]), static_cast<double>(draws[4 * half + 3])};
}

// The generator's state after each of `count` frames of two draws, from
// `random`.
template <bool kSse2>
[[gnu::always_inline]] inline void statesWith(Random random, int count, std::uint32_t* states) {
    // Four vectors of the states of kStateLanes frames after each other,
    // each stepped 4 kStateLanes frames on at a time (four chains of
    // products that overlap): x -> m x + c, the step composed
    // 8 kStateLanes times.
    constexpr int kRows = 4;
    constexpr int kFrames = kRows * kStateLanes;
    StateLanes ahead[kRows];
    for (int i = 0; i < kFrames; ++i) {
        nextRandom(random);
        nextRandom(random);
        ahead[i / kStateLanes][i % kStateLanes] = random.state;
    }
    const std::uint32_t increment = advanceRandom(Random{0}, 2 * kFrames).state;
    const std::uint32_t multiplier = advanceRandom(Random{1}, 2 * kFrames).state - increment;
    int i = 0;
    for (; i + kFrames <= count; i += kFrames) {
#pragma GCC unroll 4
        for (int row = 0; row < kRows; ++row) {
            std::memcpy(states + i + row * kStateLanes, &ahead[row], sizeof ahead[row]);
            multiply<kSse2>(ahead[row], multiplier);
            ahead[row] += increment;
        }
    }
    for (int frame = 0; i < count; ++i, ++frame) states[i] = ahead[frame / kStateLanes][frame % kStateLanes];
}

// Four values of four chains (a vector a step) as four values of each chain
// (a vector a chain), stored at `dest`, `stride` apart.
[[gnu::always_inline]] inline void storeTransposed(const Lanes* steps, double* dest, int stride) {
    const Lanes low01 = __builtin_shufflevector(steps[0], steps[1], 0, 4, 2, 6);
    const Lanes high01 = __builtin_shufflevector(steps[0], steps[1], 1, 5, 3, 7);
    const Lanes low23 = __builtin_shufflevector(steps[2], steps[3], 0, 4, 2, 6);
    const Lanes high23 = __builtin_shufflevector(steps[2], steps[3], 1, 5, 3, 7);
    const Lanes chain[kLanes] = {
        __builtin_shufflevector(low01, low23, 0, 1, 4, 5), __builtin_shufflevector(high01, high23, 0, 1, 4, 5),
        __builtin_shufflevector(low01, low23, 2, 3, 6, 7), __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
#pragma GCC unroll 4
    for (int lane = 0; lane < kLanes; ++lane) std::memcpy(dest + lane * stride, &chain[lane], sizeof chain[lane]);
}

// `steps` steps of every chain's walk, from chainValue and chainState, as
// if each candidate were accepted. Chain c's value after step i goes to
// dest[c * span + i]; with kChainZeroOnly, only chain 0's (to dest[i]).
// False in `inBand` when a candidate fell outside the band (the walk would
// have redrawn it, and the values are not the walk's).
template <bool kSse2, bool kChainZeroOnly>
[[gnu::always_inline]] inline void walkChainsWith(const NoiseWalk& settings, Lanes* chainValueIn,
                                                  StateLanes* chainStateIn, int steps, double* dest, int span,
                                                  bool& inBand) {
    // (Copies of their own, which the stores into `dest` cannot touch:
    // their values then stay in registers.)
    const NoiseWalk walk = settings;
    Lanes chainValue[kVectors];
    StateLanes chainState[kStateVectors];
    std::memcpy(chainValue, chainValueIn, sizeof chainValue);
    std::memcpy(chainState, chainStateIn, sizeof chainState);
    // The lowest and the highest candidate of each lane. (A NaN candidate
    // passes them by, but makes every later value of its chain NaN.)
    Lanes lowest = chainValue[0] - chainValue[0] + walk.low;
    Lanes highest = lowest;
    // One step of every chain, the values after it into `next`.
    const auto step = [&](Lanes* next) __attribute__((always_inline)) {
#pragma GCC unroll 8
        for (int s = 0; s < kStateVectors; ++s) {
            DrawLanes candidateDraws;
            DrawLanes ditherDraws;
            centredDraws<kSse2>(chainState[s], candidateDraws);
            centredDraws<kSse2>(chainState[s], ditherDraws);
#pragma GCC unroll 2
            for (int half = 0; half < kStateLanes / kLanes; ++half) {
                const int v = s * (kStateLanes / kLanes) + half;
                const Lanes value = chainValue[v];
                const Lanes drift = ((kNoiseCentre - value) / walk.pullDivisor - 1.0) * walk.halfLevel;
                Lanes candidateQuad;
                Lanes ditherQuad;
                drawQuad(candidateDraws, half, candidateQuad);
                drawQuad(ditherDraws, half, ditherQuad);
                const Lanes draw = (candidateQuad * kDrawUnit + 0.5) * walk.level;
                const Lanes candidate = (draw + drift) + value;
                lowest = candidate < lowest ? candidate : lowest;
                highest = candidate > highest ? candidate : highest;
                const Lanes dither = (ditherQuad * kDrawUnit + 0.5) * 1.0;
                chainValue[v] =
                    ((dither - 0.5) * kDitherWeight + (candidate - kNoiseCentre) * kSmoothingWeight) + kNoiseCentre;
                next[v] = chainValue[v];
            }
        }
    };
    // Four steps at a time, the values stored a vector a chain.
    Lanes next[kLanes][kVectors];
    int i = 0;
    if constexpr (!kChainZeroOnly) {
        for (; i + kLanes <= steps; i += kLanes) {
#pragma GCC unroll 4
            for (int t = 0; t < kLanes; ++t) step(next[t]);
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) {
                const Lanes four[kLanes] = {next[0][v], next[1][v], next[2][v], next[3][v]};
                storeTransposed(four, dest + v * kLanes * span + i, span);
            }
        }
    }
    for (; i < steps; ++i) {
        step(next[0]);
        if constexpr (kChainZeroOnly) {
            dest[i] = next[0][0][0];
        } else {
            for (int c = 0; c < kWalkChains; ++c) dest[c * span + i] = next[0][c / kLanes][c % kLanes];
        }
    }
    std::memcpy(chainValueIn, chainValue, sizeof chainValue);
    std::memcpy(chainStateIn, chainState, sizeof chainState);
    MaskLanes outside = ~((lowest >= walk.low) & (highest <= walk.high));
    for (const Lanes& value : chainValue) outside |= value != value;
    inBand = inBand && (outside[0] | outside[1] | outside[2] | outside[3]) == 0;
}

#ifdef ZIMB_WALK_VERSIONS
__attribute__((target("default"))) void statesOfTwoDraws(Random random, int count, std::uint32_t* states) {
    statesWith<true>(random, count, states);
}
__attribute__((target("avx2"))) void statesOfTwoDraws(Random random, int count, std::uint32_t* states) {
    statesWith<false>(random, count, states);
}
__attribute__((target("default"))) void walkChains(const NoiseWalk& walk, Lanes* chainValue, StateLanes* chainState,
                                                   int steps, double* dest, int span, bool chainZeroOnly, bool& inBand) {
    if (chainZeroOnly) return walkChainsWith<true, true>(walk, chainValue, chainState, steps, dest, span, inBand);
    walkChainsWith<true, false>(walk, chainValue, chainState, steps, dest, span, inBand);
}
__attribute__((target("avx2"))) void walkChains(const NoiseWalk& walk, Lanes* chainValue, StateLanes* chainState,
                                                int steps, double* dest, int span, bool chainZeroOnly, bool& inBand) {
    if (chainZeroOnly) return walkChainsWith<false, true>(walk, chainValue, chainState, steps, dest, span, inBand);
    walkChainsWith<false, false>(walk, chainValue, chainState, steps, dest, span, inBand);
}
#else
void statesOfTwoDraws(Random random, int count, std::uint32_t* states) { statesWith<false>(random, count, states); }
void walkChains(const NoiseWalk& walk, Lanes* chainValue, StateLanes* chainState, int steps, double* dest,
                int span, bool chainZeroOnly, bool& inBand) {
    if (chainZeroOnly) return walkChainsWith<false, true>(walk, chainValue, chainState, steps, dest, span, inBand);
    walkChainsWith<false, false>(walk, chainValue, chainState, steps, dest, span, inBand);
}
#endif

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
    // (Spans much shorter than the warm-up would not pay for it.)
    const int span = std::min((count - kWalkWarmUp) / kWalkChains, kWalkSpan);
    if (!kChains || span < kWalkWarmUp / 2) return walkInOrder(walk, value, random, count, values, states);

    // Chain 0 walks frames [0, L + W) from the true state; chain c > 0
    // frames [c L, c L + L + W) from 128, the first W its warm-up.
    StateLanes chainState[kStateVectors];
    Lanes chainValue[kVectors];
    for (int c = 0; c < kWalkChains; ++c) {
        chainState[c / kStateLanes][c % kStateLanes] =
            advanceRandom(random, 2 * static_cast<std::uint64_t>(c) * static_cast<std::uint64_t>(span)).state;
        chainValue[c / kLanes][c % kLanes] = c == 0 ? value : kNoiseCentre;
    }
    bool inBand = true;
    walkChains(walk, chainValue, chainState, kWalkWarmUp, values, span, true, inBand);
    for (int c = 0; c < kWalkChains; ++c) scratch.warmUpEnd[c] = chainValue[c / kLanes][c % kLanes];
    walkChains(walk, chainValue, chainState, span, values + kWalkWarmUp, span, false, inBand);
    if (!inBand) {
        // A candidate fell outside the band somewhere: the walk in order
        // redraws it.
        return walkInOrder(walk, value, random, count, values, states);
    }
    const int walked = kWalkChains * span + kWalkWarmUp;
    statesOfTwoDraws(random, walked, states);

    // Span 0 is the true walk's; then each span, if its chain met the true
    // walk by the end of its warm-up, or walked again; then the frames
    // after the last span.
    double v = values[walked - 1];
    Random r{states[walked - 1]};
    int end = walked;
    for (int c = 1; c < kWalkChains; ++c) {
        const int last = c * span + kWalkWarmUp - 1;  // the warm-up's last frame
        if (sameDouble(scratch.warmUpEnd[c], values[last])) continue;
        v = values[last];
        r = Random{states[last]};
        walkInOrder(walk, v, r, span, values + last + 1, states + last + 1);
        const int next = last + 1 + span;
        if (r.state != advanceRandom(random, 2 * static_cast<std::uint64_t>(next)).state) {
            // The walk redrew: the chains after it no longer draw with it.
            end = next;
            break;
        }
        v = values[walked - 1];
        r = Random{states[walked - 1]};
    }
    walkInOrder(walk, v, r, count - end, values + end, states + end);
    value = values[count - 1];
    random.state = states[count - 1];
}
