#include "synth/noise_walk.h"

#include <cstring>
#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS)
#include <emmintrin.h>
#endif

// The walk in spans is built twice, for AVX2 and for the baseline (SSE2,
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

#ifndef ZIMB_PLAIN_WALK
bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The chains' walks side by side in the lanes of vectors of kBytes bytes
// (32 with AVX2, 16 with SSE2): the same IEEE operations as nextNoiseValue
// in every lane. (The vectors go by reference between the functions: a
// vector of 32 bytes passed by value would be passed differently by the
// two builds.)
template <int kBytes>
struct Vectors {
    using Lanes [[gnu::vector_size(kBytes)]] = double;
    using MaskLanes [[gnu::vector_size(kBytes)]] = std::int64_t;
    using StateLanes [[gnu::vector_size(kBytes)]] = std::uint32_t;
    using DrawLanes [[gnu::vector_size(kBytes)]] = std::int32_t;
    static constexpr int kLanes = kBytes / 8;
    static constexpr int kStateLanes = kBytes / 4;
};

// Each lane times `multiplier`, modulo 2^32.
template <class V, bool kSse2>
[[gnu::always_inline]] inline void multiply(typename V::StateLanes& state, std::uint32_t multiplier) {
#ifdef ZIMB_WALK_VERSIONS
    if constexpr (kSse2) {
        // The products of 32-bit lanes from SSE2's products of their even
        // and odd halves (where the compiler would take a dozen shifts and
        // adds).
        constexpr int kParts = sizeof state / sizeof(__m128i);
        __m128i part[kParts];
        std::memcpy(part, &state, sizeof part);
        const __m128i m = _mm_set1_epi32(static_cast<int>(multiplier));
        for (__m128i& h : part) {
            const __m128i even = _mm_mul_epu32(h, m);
            const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(h, 32), m);
            h = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
        }
        std::memcpy(&state, part, sizeof state);
        return;
    }
#endif
    state *= multiplier;
}

// The next draw of each generator, as k - 14591 for k = r mod 29183
// (drawNoise); r is below 32768, so the remainder is one subtraction.
template <class V, bool kSse2>
[[gnu::always_inline]] inline void centredDraws(typename V::StateLanes& state, typename V::DrawLanes& draws) {
    using DrawLanes = typename V::DrawLanes;
    multiply<V, kSse2>(state, kRandomMultiplier);
    state += kRandomIncrement;
    const DrawLanes r = (DrawLanes)((state >> 16) & 0x7FFF);
    draws = r - (DrawLanes)((r >= kDrawModulus) & kDrawModulus) - kDrawOffset;
}

// The low or the high half of the draws as doubles.
template <class V>
[[gnu::always_inline]] inline void drawHalf(const typename V::DrawLanes& draws, int half, typename V::Lanes& part) {
    constexpr int n = V::kLanes;
    if constexpr (n == 4) {
        part = typename V::Lanes{static_cast<double>(draws[4 * half]), static_cast<double>(draws[4 * half + 1]),
                                 static_cast<double>(draws[4 * half + 2]), static_cast<double>(draws[4 * half + 3])};
    } else {
        part = typename V::Lanes{static_cast<double>(draws[2 * half]), static_cast<double>(draws[2 * half + 1])};
    }
}

// The generator's state after each of `count` frames of two draws, from
// `random`.
template <class V, bool kSse2>
[[gnu::always_inline]] inline void statesWith(Random random, int count, std::uint32_t* states) {
    // Four vectors of the states of frames after each other, each stepped
    // 4 kStateLanes frames on at a time (four chains of products that
    // overlap): x -> m x + c, the step composed 8 kStateLanes times.
    constexpr int kRows = 4;
    constexpr int kFrames = kRows * V::kStateLanes;
    typename V::StateLanes ahead[kRows];
    for (int i = 0; i < kFrames; ++i) {
        nextRandom(random);
        nextRandom(random);
        ahead[i / V::kStateLanes][i % V::kStateLanes] = random.state;
    }
    const std::uint32_t increment = advanceRandom(Random{0}, 2 * kFrames).state;
    const std::uint32_t multiplier = advanceRandom(Random{1}, 2 * kFrames).state - increment;
    int i = 0;
    for (; i + kFrames <= count; i += kFrames) {
#pragma GCC unroll 4
        for (int row = 0; row < kRows; ++row) {
            std::memcpy(states + i + row * V::kStateLanes, &ahead[row], sizeof ahead[row]);
            multiply<V, kSse2>(ahead[row], multiplier);
            ahead[row] += increment;
        }
    }
    for (int frame = 0; i < count; ++i, ++frame) {
        states[i] = ahead[frame / V::kStateLanes][frame % V::kStateLanes];
    }
}

// kLanes values of kLanes chains (a vector a step) as kLanes values of each
// chain (a vector a chain), stored at `dest`, `stride` apart.
template <class V>
[[gnu::always_inline]] inline void storeTransposed(const typename V::Lanes* steps, double* dest, int stride) {
    using Lanes = typename V::Lanes;
    Lanes chain[V::kLanes];
    if constexpr (V::kLanes == 4) {
        const Lanes low01 = __builtin_shufflevector(steps[0], steps[1], 0, 4, 2, 6);
        const Lanes high01 = __builtin_shufflevector(steps[0], steps[1], 1, 5, 3, 7);
        const Lanes low23 = __builtin_shufflevector(steps[2], steps[3], 0, 4, 2, 6);
        const Lanes high23 = __builtin_shufflevector(steps[2], steps[3], 1, 5, 3, 7);
        chain[0] = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
        chain[1] = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
        chain[2] = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
        chain[3] = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
    } else {
        chain[0] = __builtin_shufflevector(steps[0], steps[1], 0, 2);
        chain[1] = __builtin_shufflevector(steps[0], steps[1], 1, 3);
    }
#pragma GCC unroll 4
    for (int lane = 0; lane < V::kLanes; ++lane) std::memcpy(dest + lane * stride, &chain[lane], sizeof chain[lane]);
}

// `steps` steps of every chain's walk, from chainValue and chainState, as
// if each candidate were accepted. Chain c's value after step i goes to
// dest[c * span + i]; with kChainZeroOnly, only chain 0's (to dest[i]).
// False in `inBand` when a candidate fell outside the band (the walk would
// have redrawn it, and the values are not the walk's).
template <class V, int kChains, bool kSse2, bool kChainZeroOnly>
[[gnu::always_inline]] inline void walkChainsWith(const NoiseWalk& settings, typename V::Lanes* chainValueIn,
                                                  typename V::StateLanes* chainStateIn, int steps, double* dest,
                                                  int span, bool& inBand) {
    using Lanes = typename V::Lanes;
    using DrawLanes = typename V::DrawLanes;
    constexpr int kLanes = V::kLanes;
    constexpr int kVectors = kChains / kLanes;
    constexpr int kStateVectors = kChains / V::kStateLanes;
    constexpr int kHalves = V::kStateLanes / kLanes;
    // (Copies of their own, which the stores into `dest` cannot touch:
    // their values then stay in registers.)
    const NoiseWalk walk = settings;
    Lanes chainValue[kVectors];
    typename V::StateLanes chainState[kStateVectors];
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
            centredDraws<V, kSse2>(chainState[s], candidateDraws);
            centredDraws<V, kSse2>(chainState[s], ditherDraws);
#pragma GCC unroll 2
            for (int half = 0; half < kHalves; ++half) {
                const int v = s * kHalves + half;
                const Lanes value = chainValue[v];
                const Lanes drift = ((kNoiseCentre - value) / walk.pullDivisor - 1.0) * walk.halfLevel;
                Lanes candidateUnits;
                Lanes ditherUnits;
                drawHalf<V>(candidateDraws, half, candidateUnits);
                drawHalf<V>(ditherDraws, half, ditherUnits);
                const Lanes draw = (candidateUnits * kDrawUnit + 0.5) * walk.level;
                const Lanes candidate = (draw + drift) + value;
                lowest = candidate < lowest ? candidate : lowest;
                highest = candidate > highest ? candidate : highest;
                const Lanes dither = (ditherUnits * kDrawUnit + 0.5) * 1.0;
                chainValue[v] =
                    ((dither - 0.5) * kDitherWeight + (candidate - kNoiseCentre) * kSmoothingWeight) + kNoiseCentre;
                next[v] = chainValue[v];
            }
        }
    };
    // kLanes steps at a time, the values stored a vector a chain.
    Lanes next[kLanes][kVectors];
    int i = 0;
    if constexpr (!kChainZeroOnly) {
        for (; i + kLanes <= steps; i += kLanes) {
#pragma GCC unroll 4
            for (int t = 0; t < kLanes; ++t) step(next[t]);
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) {
                Lanes part[kLanes];
                for (int t = 0; t < kLanes; ++t) part[t] = next[t][v];
                storeTransposed<V>(part, dest + v * kLanes * span + i, span);
            }
        }
    }
    for (; i < steps; ++i) {
        step(next[0]);
        if constexpr (kChainZeroOnly) {
            dest[i] = next[0][0][0];
        } else {
            for (int c = 0; c < kChains; ++c) dest[c * span + i] = next[0][c / kLanes][c % kLanes];
        }
    }
    std::memcpy(chainValueIn, chainValue, sizeof chainValue);
    std::memcpy(chainStateIn, chainState, sizeof chainState);
    typename V::MaskLanes outside = ~((lowest >= walk.low) & (highest <= walk.high));
    for (const Lanes& value : chainValue) outside |= value != value;
    for (int lane = 0; lane < kLanes; ++lane) inBand = inBand && outside[lane] == 0;
}

// The stretch walked in spans by kChains chains; false where it is to be
// walked in order (too short for the spans, or a candidate fell outside the
// band somewhere: the walk in order redraws it).
template <class V, int kChains, bool kSse2>
[[gnu::always_inline]] inline bool walkSpansWith(const NoiseWalk& walk, double& value, Random& random, int count,
                                                 double* values, std::uint32_t* states, WalkScratch& scratch) {
    static_assert(kChains % V::kStateLanes == 0 && kChains <= kWalkChains);
    constexpr int kLanes = V::kLanes;
    constexpr int kStateLanes = V::kStateLanes;
    // (Spans much shorter than the warm-up would not pay for it.)
    const int span = (count - kWalkWarmUp) / kChains;
    if (span < kWalkWarmUp / 2) return false;

    // Chain 0 walks frames [0, L + W) from the true state; chain c > 0
    // frames [c L, c L + L + W) from 128, the first W its warm-up.
    typename V::StateLanes chainState[kChains / kStateLanes];
    typename V::Lanes chainValue[kChains / kLanes];
    for (int c = 0; c < kChains; ++c) {
        chainState[c / kStateLanes][c % kStateLanes] =
            advanceRandom(random, 2 * static_cast<std::uint64_t>(c) * static_cast<std::uint64_t>(span)).state;
        chainValue[c / kLanes][c % kLanes] = c == 0 ? value : kNoiseCentre;
    }
    bool inBand = true;
    walkChainsWith<V, kChains, kSse2, true>(walk, chainValue, chainState, kWalkWarmUp, values, span, inBand);
    for (int c = 0; c < kChains; ++c) scratch.warmUpEnd[c] = chainValue[c / kLanes][c % kLanes];
    walkChainsWith<V, kChains, kSse2, false>(walk, chainValue, chainState, span, values + kWalkWarmUp, span, inBand);
    if (!inBand) return false;
    const int walked = kChains * span + kWalkWarmUp;
    statesWith<V, kSse2>(random, walked, states);

    // Span 0 is the true walk's; then each span, if its chain met the true
    // walk by the end of its warm-up, or walked again; then the frames
    // after the last span.
    double v = values[walked - 1];
    Random r{states[walked - 1]};
    int end = walked;
    for (int c = 1; c < kChains; ++c) {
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
    return true;
}

// Sixteen chains in vectors of four with AVX2; eight in vectors of two with
// SSE2, whose sixteen registers hold no more without spilling the chains'
// values.
#ifdef ZIMB_WALK_VERSIONS
__attribute__((target("default"))) bool walkSpans(const NoiseWalk& walk, double& value, Random& random, int count,
                                                  double* values, std::uint32_t* states, WalkScratch& scratch) {
    return walkSpansWith<Vectors<16>, 8, true>(walk, value, random, count, values, states, scratch);
}
__attribute__((target("avx2"))) bool walkSpans(const NoiseWalk& walk, double& value, Random& random, int count,
                                               double* values, std::uint32_t* states, WalkScratch& scratch) {
    return walkSpansWith<Vectors<32>, 16, false>(walk, value, random, count, values, states, scratch);
}
#else
bool walkSpans(const NoiseWalk& walk, double& value, Random& random, int count, double* values,
               std::uint32_t* states, WalkScratch& scratch) {
    return walkSpansWith<Vectors<16>, 8, false>(walk, value, random, count, values, states, scratch);
}
#endif
#endif  // ZIMB_PLAIN_WALK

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
    if (walkSpans(walk, value, random, count, values, states, scratch)) return;
#else
    (void)scratch;
#endif
    walkInOrder(walk, value, random, count, values, states);
}
