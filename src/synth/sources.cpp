#include "synth/sources.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "interp/state.h"
#include "synth/running_sums.h"
#include "synth/vector_lanes.h"

namespace {

constexpr double kCentre = 128.0;
constexpr double kToneAmplitude = 100.0;
constexpr int kDrawModulus = 29183;  // 2 * kDrawOffset + 1
constexpr int kDrawOffset = 14591;
constexpr double kSmoothingWeight = 0.98;
constexpr double kDitherWeight = 0.02;

// The unit value of a draw from the generator's state after its step.
inline double unitOfState(std::uint32_t state) {
    // The draw is below 2 * 29183: its remainder takes one subtraction.
    const int draw = static_cast<int>((state >> 16) & 0x7FFF);
    const int k = draw >= kDrawModulus ? draw - kDrawModulus : draw;
    return static_cast<double>(k - kDrawOffset) * (1.0 / 29183.0) + 0.5;
}

inline double unitDraw(Random& random) {
    nextRandom(random);
    return unitOfState(random.state);
}

// The generator's step taken n times: x -> multiplier x + increment.
struct RandomJump {
    std::uint32_t multiplier = 1;
    std::uint32_t increment = 0;
};

RandomJump randomJump(std::uint64_t n) {
    // The step composed with itself by squaring.
    RandomJump jump;
    std::uint32_t multiplier = kRandomMultiplier;
    std::uint32_t increment = kRandomIncrement;
    for (; n > 0; n >>= 1) {
        if ((n & 1) != 0) {
            jump.multiplier *= multiplier;
            jump.increment = jump.increment * multiplier + increment;
        }
        increment = increment * multiplier + increment;
        multiplier = multiplier * multiplier;
    }
    return jump;
}

// The settings of the walk, read once for many frames.
struct NoiseWalk {
    double level;
    double halfLevel;
    double pullDivisor;
    double low;
    double high;
    // The reciprocal of pullDivisor as a sum of two doubles, for the fused
    // quotient below.
    double reciprocalHigh;
    double reciprocalLow;
    double centreTimesLow;  // 128 * reciprocalLow
};

__attribute__((noinline)) double quotient(double dividend, double divisor) {
    return dividend / divisor;
}

// The pull's quotient (128 - walk) / pullDivisor. The walk is a chain of
// dependent operations, one frame after the other, and the division is its
// slowest link. With fused multiply-adds the quotient is first taken as
// (128 - walk) * high + (128 - walk) * low, the second product formed from
// the walk directly, which is nearly always the correctly rounded quotient;
// the walk goes on with it while the division proper is done beside it,
// and where the two differ the division's result is taken.
template <bool fused>
inline __attribute__((always_inline)) double pullQuotient(const NoiseWalk& settings, double walk) {
    const double dividend = kCentre - walk;
    if constexpr (fused) {
        const double lowPart = __builtin_fma(-walk, settings.reciprocalLow, settings.centreTimesLow);
        const double guess = __builtin_fma(dividend, settings.reciprocalHigh, lowPart);
        if (guess != dividend / settings.pullDivisor) [[unlikely]]
            return quotient(dividend, settings.pullDivisor);
        return guess;
    } else {
        return dividend / settings.pullDivisor;
    }
}

// (candidate - 128) * 0.98. From 64 up the difference is exact, so the
// product is candidate * 0.98 - 128 * 0.98 rounded once, which one fused
// multiply-add gives exactly, a step shorter than the two operations.
template <bool fused>
inline __attribute__((always_inline)) double smoothed(double candidate) {
    if constexpr (fused) {
        if (candidate >= 64.0)
            return __builtin_fma(candidate, kSmoothingWeight, -(kCentre * kSmoothingWeight));
    }
    return (candidate - kCentre) * kSmoothingWeight;
}

// One step of the walk from `walk`.
template <bool fused = false>
inline __attribute__((always_inline)) double nextNoiseValue(const NoiseWalk& settings, Random& random,
                                                            double walk) {
    const double drift = (pullQuotient<fused>(settings, walk) - 1.0) * settings.halfLevel;
    double candidate = (unitDraw(random) * settings.level + drift) + walk;
    if (!(candidate >= settings.low && candidate <= settings.high)) [[unlikely]] {
        for (int draws = 2;; ++draws) {
            candidate = (unitDraw(random) * settings.level + drift) + walk;
            if (candidate >= settings.low && candidate <= settings.high) break;
            if (draws == kMaxNoiseDraws) {
                // Only a level far beyond the band's width gets here.
                candidate = candidate > settings.high
                                ? settings.high
                                : (candidate >= settings.low ? candidate : settings.low);
                break;
            }
        }
    }
    // The dither's draw at level 1: its unit value as it is.
    const double dither = unitDraw(random);
    return ((dither - 0.5) * kDitherWeight + smoothed<fused>(candidate)) + kCentre;
}

template <bool fused>
inline __attribute__((always_inline)) double walkValues(const NoiseWalk& settings, Random& random,
                                                        double walk, int count, double* values) {
    for (int i = 0; i < count; ++i) {
        walk = nextNoiseValue<fused>(settings, random, walk);
        values[i] = walk;
    }
    return walk;
}

// The walk with the ring values of each value under `mode`. The values'
// own chain is the walk's pace; the ring values, worked out from each value
// while the next one is taken, come nearly free.
template <bool fused, PhasingMode mode>
inline __attribute__((always_inline)) double walkRingValues(const NoiseWalk& settings, Random& random,
                                                            double walk, int count, std::uint8_t* left,
                                                            std::uint8_t* right) {
    for (int i = 0; i < count; ++i) {
        walk = nextNoiseValue<fused>(settings, random, walk);
        const ChannelValues channels = channelValues(mode, {walk, walk});
        left[i] = channels.left;
        right[i] = channels.right;
    }
    return walk;
}

template <bool fused>
inline __attribute__((always_inline)) double walkRingValues(const NoiseWalk& settings, Random& random,
                                                            double walk, PhasingMode mode, int count,
                                                            std::uint8_t* left, std::uint8_t* right) {
    switch (mode) {
        case PhasingMode::INVERSE:
            return walkRingValues<fused, PhasingMode::INVERSE>(settings, random, walk, count, left, right);
        case PhasingMode::MONO:
            return walkRingValues<fused, PhasingMode::MONO>(settings, random, walk, count, left, right);
        case PhasingMode::STEREO:
            break;
    }
    return walkRingValues<fused, PhasingMode::STEREO>(settings, random, walk, count, left, right);
}

__attribute__((target("fma"))) double walkRingValuesFused(const NoiseWalk& settings, Random& random,
                                                          double walk, PhasingMode mode, int count,
                                                          std::uint8_t* left, std::uint8_t* right) {
    return walkRingValues<true>(settings, random, walk, mode, count, left, right);
}

double walkRingValuesPlain(const NoiseWalk& settings, Random& random, double walk, PhasingMode mode,
                           int count, std::uint8_t* left, std::uint8_t* right) {
    return walkRingValues<false>(settings, random, walk, mode, count, left, right);
}

__attribute__((target("fma"))) double walkValuesFused(const NoiseWalk& settings, Random& random, double walk,
                                                      int count, double* values) {
    return walkValues<true>(settings, random, walk, count, values);
}

double walkValuesPlain(const NoiseWalk& settings, Random& random, double walk, int count, double* values) {
    return walkValues<false>(settings, random, walk, count, values);
}

NoiseWalk noiseWalk(const GeneratorState& gen, double low, double high) {
    const double divisor = gen.noisePullDivisor;
    const double high1 = 1.0 / divisor;
    // 1 - high1 * divisor, exact in one fused operation, over the divisor:
    // the rest of the reciprocal. Only the speed depends on how close it is.
    const double rest = std::fma(-high1, divisor, 1.0) / divisor;
    return {gen.noiseLevel, gen.noiseHalfLevel, divisor, low, high, high1, rest, kCentre * rest};
}

}  // namespace

double drawNoise(Random& random, double level) {
    return unitDraw(random) * level;
}

SourcePair noiseSource(GeneratorState& gen, double low, double high) {
    const double value = nextNoiseValue(noiseWalk(gen, low, high), gen.random, gen.noiseValue);
    gen.noiseValue = value;
    return {value, value};
}

void noiseValues(GeneratorState& gen, double low, double high, int count, double* values) {
    const NoiseWalk settings = noiseWalk(gen, low, high);
    Random random = gen.random;
    gen.noiseValue = fusedMultiplyAdd() ? walkValuesFused(settings, random, gen.noiseValue, count, values)
                                        : walkValuesPlain(settings, random, gen.noiseValue, count, values);
    gen.random = random;
}

void noiseRingValues(GeneratorState& gen, double low, double high, PhasingMode mode, int count,
                     std::uint8_t* left, std::uint8_t* right) {
    const NoiseWalk settings = noiseWalk(gen, low, high);
    Random random = gen.random;
    gen.noiseValue = fusedMultiplyAdd()
                         ? walkRingValuesFused(settings, random, gen.noiseValue, mode, count, left, right)
                         : walkRingValuesPlain(settings, random, gen.noiseValue, mode, count, left, right);
    gen.random = random;
}

Random advanceRandom(Random random, std::uint64_t draws) {
    const RandomJump jump = randomJump(draws);
    return Random{jump.multiplier * random.state + jump.increment};
}

void planNoiseChunks(NoiseChunks& plan, const GeneratorState& gen, double low, double high) {
    plan.level = gen.noiseLevel;
    plan.halfLevel = gen.noiseHalfLevel;
    plan.candidateFactor = 1.0 - gen.noiseHalfLevel / gen.noisePullDivisor;
    plan.factor = kSmoothingWeight * plan.candidateFactor;
    plan.bandLow = low - kCentre;
    plan.bandHigh = high - kCentre;
    // The powers of a stay in (0, 1] and the start's share of a candidate
    // within candidateFactor * |u|.
    plan.apart = std::isfinite(plan.level) && std::isfinite(plan.halfLevel) &&
                 std::isfinite(plan.candidateFactor) && plan.candidateFactor > 0 && plan.factor > 0 &&
                 plan.factor < 1 && std::isfinite(plan.bandLow) && std::isfinite(plan.bandHigh);
    plan.powers[0] = 1.0;
    for (int k = 1; k <= kNoiseChunkFrames; ++k) plan.powers[k] = plan.powers[k - 1] * plan.factor;
}

namespace {

// The first pass of noiseLocalWalk four frames (eight draws) at a time, the
// same values as the plain loop. Gives how many frames it did; `state` is
// left after them.
__attribute__((target("avx2"))) int noiseStepsWide(const NoiseChunks& plan, std::uint32_t& state, int count,
                                                   double* steps, double* increments) {
    static const RandomJump jumps[8] = {randomJump(1), randomJump(2), randomJump(3), randomJump(4),
                                        randomJump(5), randomJump(6), randomJump(7), randomJump(8)};
    alignas(32) std::int32_t multipliers[8];
    alignas(32) std::int32_t additions[8];
    for (int j = 0; j < 8; ++j) {
        multipliers[j] = static_cast<std::int32_t>(jumps[j].multiplier);
        additions[j] = static_cast<std::int32_t>(jumps[j].increment);
    }
    const __m256i multiplier = _mm256_load_si256(reinterpret_cast<const __m256i*>(multipliers));
    const __m256i addition = _mm256_load_si256(reinterpret_cast<const __m256i*>(additions));
    const __m256i drawBits = _mm256_set1_epi32(0x7FFF);
    const __m256i belowModulus = _mm256_set1_epi32(kDrawModulus - 1);
    const __m256i modulus = _mm256_set1_epi32(kDrawModulus);
    const __m256i offset = _mm256_set1_epi32(kDrawOffset);
    // Odd draws (the steps') to the low half, even ones (the dithers') to the high.
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256d unitScale = _mm256_set1_pd(1.0 / 29183.0);
    const __m256d halfUnit = _mm256_set1_pd(0.5);
    const __m256d level = _mm256_set1_pd(plan.level);
    const __m256d halfLevel = _mm256_set1_pd(plan.halfLevel);
    const __m256d smoothing = _mm256_set1_pd(kSmoothingWeight);
    const __m256d dithering = _mm256_set1_pd(kDitherWeight);
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256i x = _mm256_add_epi32(
            _mm256_mullo_epi32(multiplier, _mm256_set1_epi32(static_cast<std::int32_t>(state))), addition);
        state = jumps[7].multiplier * state + jumps[7].increment;
        const __m256i draw = _mm256_and_si256(_mm256_srli_epi32(x, 16), drawBits);
        const __m256i remainder =
            _mm256_sub_epi32(draw, _mm256_and_si256(_mm256_cmpgt_epi32(draw, belowModulus), modulus));
        const __m256i centred = _mm256_permutevar8x32_epi32(_mm256_sub_epi32(remainder, offset), split);
        const __m256d stepUnit = _mm256_add_pd(
            _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(centred)), unitScale), halfUnit);
        const __m256d ditherUnit = _mm256_add_pd(
            _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(centred, 1)), unitScale), halfUnit);
        const __m256d step = _mm256_sub_pd(_mm256_mul_pd(stepUnit, level), halfLevel);
        _mm256_storeu_pd(steps + k, step);
        _mm256_storeu_pd(increments + k,
                         _mm256_add_pd(_mm256_mul_pd(smoothing, step),
                                       _mm256_mul_pd(dithering, _mm256_sub_pd(ditherUnit, halfUnit))));
    }
    return k;
}

// Two values of the walk, past the caches when `stream`: another core
// reads them, and writing into lines that core last held would wait on
// each line.
inline void storeWalk(double* to, double first, double second, bool stream) {
    const auto address = reinterpret_cast<std::uintptr_t>(to);
    if (stream && address % 16 == 0) {
        _mm_stream_pd(to, _mm_set_pd(second, first));
        return;
    }
    to[0] = first;
    to[1] = second;
}

}  // namespace

NoiseLocal noiseLocalWalk(const NoiseChunks& plan, Random random, int count, double* walked, bool stream) {
    const double a = plan.factor;
    const double g = plan.candidateFactor;
    // First each frame's step and the walk's increment from its two draws,
    // two frames (four draws) at a time: the generator jumps four draws in
    // one step, and the draws in between come off that chain. The
    // increments wait in `local`.
    static const RandomJump jumps[4] = {randomJump(1), randomJump(2), randomJump(3), randomJump(4)};
    double steps[kNoiseChunkFrames];
    double local[kNoiseChunkFrames];
    std::uint32_t state = random.state;
    int k = wideLanes() ? noiseStepsWide(plan, state, count, steps, local) : 0;
    for (; k + 1 < count; k += 2) {
        const std::uint32_t x1 = jumps[0].multiplier * state + jumps[0].increment;
        const std::uint32_t x2 = jumps[1].multiplier * state + jumps[1].increment;
        const std::uint32_t x3 = jumps[2].multiplier * state + jumps[2].increment;
        const std::uint32_t x4 = jumps[3].multiplier * state + jumps[3].increment;
        state = x4;
        const double step0 = unitOfState(x1) * plan.level - plan.halfLevel;
        const double step1 = unitOfState(x3) * plan.level - plan.halfLevel;
        steps[k] = step0;
        steps[k + 1] = step1;
        local[k] = kSmoothingWeight * step0 + kDitherWeight * (unitOfState(x2) - 0.5);
        local[k + 1] = kSmoothingWeight * step1 + kDitherWeight * (unitOfState(x4) - 0.5);
    }
    for (; k < count; ++k) {
        const std::uint32_t x1 = jumps[0].multiplier * state + jumps[0].increment;
        const std::uint32_t x2 = jumps[1].multiplier * state + jumps[1].increment;
        state = x2;
        steps[k] = unitOfState(x1) * plan.level - plan.halfLevel;
        local[k] = kSmoothingWeight * steps[k] + kDitherWeight * (unitOfState(x2) - 0.5);
    }
    // Then the walk from 0, two frames at a time (the second from the walk
    // before the first, in one step of a^2), and where its candidates lie.
    const double a2 = a * a;
    NoiseLocal result;
    double walk = 0.0;
    for (int stretch = 0; stretch < kNoiseStretches; ++stretch) {
        const int end =
            stretch + 1 < kNoiseStretches ? std::min(count, kNoiseStretchStarts[stretch + 1]) : count;
        double lowest = HUGE_VAL;
        double highest = -HUGE_VAL;
        int i = kNoiseStretchStarts[stretch];
        for (; i + 1 < end; i += 2) {
            const double b0 = local[i];
            const double b1 = local[i + 1];
            // The candidates' offsets, less g a^k u.
            const double candidate0 = g * walk + steps[i];
            const double walk0 = a * walk + b0;
            const double candidate1 = g * walk0 + steps[i + 1];
            const double walk1 = a2 * walk + (a * b0 + b1);
            lowest = std::min({lowest, candidate0, candidate1});
            highest = std::max({highest, candidate0, candidate1});
            storeWalk(walked + i, walk0, walk1, stream);
            walk = walk1;
        }
        for (; i < end; ++i) {
            const double candidate = g * walk + steps[i];
            lowest = std::min(lowest, candidate);
            highest = std::max(highest, candidate);
            walk = a * walk + local[i];
            walked[i] = walk;
        }
        result.lowest[stretch] = lowest;
        result.highest[stretch] = highest;
    }
    if (stream) _mm_sfence();
    result.end = Random{state};
    return result;
}

bool noiseChunkClear(const NoiseChunks& plan, const NoiseLocal& local, double start) {
    // Far more than the rounding of either way of working the walk.
    constexpr double kMargin = 1e-6;
    const double offset = plan.candidateFactor * std::fabs(start - kCentre);
    for (int stretch = 0; stretch < kNoiseStretches; ++stretch) {
        // From frame k on the start adds at most g a^k |u| (an empty
        // stretch has lowest +inf and highest -inf, and passes).
        const double reach = offset * plan.powers[kNoiseStretchStarts[stretch]] * (1 + kMargin);
        if (!(local.lowest[stretch] - reach >= plan.bandLow + kMargin &&
              local.highest[stretch] + reach <= plan.bandHigh - kMargin)) {
            return false;
        }
    }
    return true;
}

namespace {

// A clear chunk's values lie inside the band, so their truncations are
// plain conversions, four at a time. For the noise, INVERSE's mean of the
// two equal values is the value itself, and MONO and STEREO give it to both
// rings.
__attribute__((target("avx2"))) int noiseRingValuesWide(const NoiseChunks& plan, double start,
                                                        const double* local, int first, int count,
                                                        bool inverse, std::uint8_t* left,
                                                        std::uint8_t* right) {
    const __m256d offset = _mm256_set1_pd(start - kCentre);
    const __m256d centre = _mm256_set1_pd(kCentre);
    const __m256d full = _mm256_set1_pd(255.0);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const int k = first + i;
        const __m256d value =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(plan.powers + k + 1), offset),
                                        _mm256_loadu_pd(local + k)),
                          centre);
        const __m128i leftWhole = _mm256_cvttpd_epi32(value);
        const __m128i rightWhole = inverse ? _mm256_cvttpd_epi32(_mm256_sub_pd(full, value)) : leftWhole;
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(leftWhole, rightWhole), _mm_setzero_si128());
        const int packedLeft = _mm_cvtsi128_si32(bytes);
        const int packedRight = _mm_extract_epi32(bytes, 1);
        std::memcpy(left + i, &packedLeft, 4);
        std::memcpy(right + i, &packedRight, 4);
    }
    return i;
}

}  // namespace

void noiseChunkRingValues(const NoiseChunks& plan, double start, const double* local, int first, int count,
                          PhasingMode mode, std::uint8_t* left, std::uint8_t* right) {
    const int done = wideLanes() ? noiseRingValuesWide(plan, start, local, first, count,
                                                       mode == PhasingMode::INVERSE, left, right)
                                 : 0;
    first += done;
    count -= done;
    left += done;
    right += done;
    for (int i = 0; i < count; ++i) {
        const double value = noiseChunkValue(plan, start, local, first + i);
        const ChannelValues channels = channelValues(mode, {value, value});
        left[i] = channels.left;
        right[i] = channels.right;
    }
}

bool noiseChunk(const NoiseChunks& plan, GeneratorState& gen, int count, double* local, PhasingMode mode,
                std::uint8_t* left, std::uint8_t* right) {
    if (count <= 0) return true;
    const NoiseLocal walk = noiseLocalWalk(plan, gen.random, count, local);
    if (noiseChunkClear(plan, walk, gen.noiseValue)) {
        gen.noiseValue = noiseChunkValue(plan, gen.noiseValue, local, count - 1);
        gen.random = walk.end;
        return true;
    }
    noiseRingValues(gen, kCentre + plan.bandLow, kCentre + plan.bandHigh, mode, count, left, right);
    return false;
}

void tonePhases(GeneratorState& gen, int count, double* phases) {
    if (count <= 0) return;
    // Each frame's value is taken at the phase before its step.
    double phase = gen.tonePhase;
    phases[0] = phase;
    stepRepeatedly(phase, gen.tonePhaseStep, count - 1, phases + 1);
    gen.tonePhase = gen.tonePhaseStep + phase;
}

SourcePair toneSource(GeneratorState& gen) {
    const double value = std::sin(gen.tonePhase) * kToneAmplitude + kCentre;
    gen.tonePhase = gen.tonePhaseStep + gen.tonePhase;
    return {value, value};
}
