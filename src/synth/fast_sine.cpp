#include "synth/fast_sine.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "interp/truncate.h"
#include "synth/vector_lanes.h"

// The kernels work on groups of lanes: four doubles in one vector where the
// processor has AVX2, else two, and one for what is left over. Their
// helpers take and give vectors, but are always inlined into the kernel of
// the right target, so no vector ever crosses a call.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#else
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

// 1/pi, and pi in two parts: P1 has 25 significant bits, so that n * P1 is
// exact for |n| < 2^28; P23 is the rest, rounded (the sum of the P2 =
// 0x1.110b46p-25 and P3 = 0x1.1a62633145c07p-53 of a three-part split).
constexpr double kInversePi = 0x1.45f306dc9c883p-2;
constexpr double kPi1 = 0x1.921fb5p+1;
constexpr double kPi23 = 0x1.110b4611a6263p-25;
// Adding and taking off 1.5 * 2^52 rounds to an integer; the low bit of the
// sum's significand is that integer's parity.
constexpr double kRoundingMagic = 0x1.8p52;

// The Taylor coefficients -1/3!, 1/5!, ... -1/15!.
constexpr double kC3 = -0x1.5555555555555p-3;
constexpr double kC5 = 0x1.1111111111111p-7;
constexpr double kC7 = -0x1.a01a01a01a01ap-13;
constexpr double kC9 = 0x1.71de3a556c734p-19;
constexpr double kC11 = -0x1.ae64567f544e4p-26;
constexpr double kC13 = 0x1.6124613a86d09p-33;
constexpr double kC15 = -0x1.ae7f3e733b81fp-41;

constexpr double kToneAmplitude = 100.0;
constexpr double kToneCentre = 128.0;
constexpr double kFullScale = 255.0;

struct OneLane {
    using Real = double;
    using Word = unsigned long long;
    static constexpr int kCount = 1;
};
struct TwoLanes {
    using Real = double __attribute__((vector_size(16)));
    using Word = unsigned long long __attribute__((vector_size(16)));
    static constexpr int kCount = 2;
};
struct FourLanes {
    using Real = double __attribute__((vector_size(32)));
    using Word = unsigned long long __attribute__((vector_size(32)));
    static constexpr int kCount = 4;
};

#define ZIMB_INLINE inline __attribute__((always_inline))

template <typename Lanes>
ZIMB_INLINE typename Lanes::Real sineOf(typename Lanes::Real x) {
    using Real = typename Lanes::Real;
    using Word = typename Lanes::Word;
    const Real t = x * kInversePi + kRoundingMagic;
    const Real n = t - kRoundingMagic;
    const Real r = (x - n * kPi1) - n * kPi23;
    // The polynomial in r^2 by Estrin's scheme: shorter chains than Horner's.
    const Real z = r * r;
    const Real z2 = z * z;
    const Real z4 = z2 * z2;
    const Real low = (z * kC5 + kC3) + (z * kC9 + kC7) * z2;
    const Real high = (z * kC13 + kC11) + z2 * kC15;
    const Real s = r + (r * z) * (low + high * z4);
    // (-1)^n: the parity of n into the sign bit.
    Word sBits;
    Word tBits;
    __builtin_memcpy(&sBits, &s, sizeof s);
    __builtin_memcpy(&tBits, &t, sizeof t);
    sBits ^= tBits << 63;
    Real result;
    __builtin_memcpy(&result, &sBits, sizeof result);
    return result;
}

template <typename Lanes>
ZIMB_INLINE typename Lanes::Real load(const double* p) {
    typename Lanes::Real v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <typename Lanes>
ZIMB_INLINE void store(double* p, typename Lanes::Real v) {
    __builtin_memcpy(p, &v, sizeof v);
}

template <typename Real>
ZIMB_INLINE Real absolute(Real x) {
    return x < 0 ? -x : x;
}

// Both conditions, lane by lane.
ZIMB_INLINE bool both(bool a, bool b) {
    return a && b;
}
template <typename Mask>
ZIMB_INLINE Mask both(Mask a, Mask b) {
    return a & b;
}

// Lanes whose phase the approximation covers (not NaN).
template <typename Real>
ZIMB_INLINE auto inRange(Real x) {
    return both(x<kFastSineLimit, x> - kFastSineLimit);
}

// Lanes farther than `margin` from every integer (|x| < 2^51; not NaN).
template <typename Real>
ZIMB_INLINE auto clearOfIntegers(Real x, double margin) {
    const Real nearest = (x + kRoundingMagic) - kRoundingMagic;
    return absolute(x - nearest) > margin;
}

// `x` where `keep`, NaN elsewhere.
template <typename Real, typename Mask>
ZIMB_INLINE Real orNaN(Mask keep, Real x) {
    const Real nan = x - x + __builtin_nan("");
    return keep ? x : nan;
}

// Each kernel works the whole groups of lanes among `count` frames and
// returns how many frames that was.

template <typename Lanes>
ZIMB_INLINE int sinesKernel(const double* phase, int count, double* sine) {
    int i = 0;
    for (; i + Lanes::kCount <= count; i += Lanes::kCount) {
        const auto x = load<Lanes>(phase + i);
        store<Lanes>(sine + i, orNaN(inRange(x), sineOf<Lanes>(x)));
    }
    return i;
}

// sin(m + (phase[i] - m)) from sin(m) = s and cos(m) = c, by Horner's
// scheme in d = phase[i] - m.
template <typename Lanes>
ZIMB_INLINE int nearbyKernel(const double* phase, int count, double* sine, double m, double s, double c) {
    const double c2 = -0.5 * s;
    const double c3 = -c / 6.0;
    const double c4 = s / 24.0;
    const double c5 = c / 120.0;
    int i = 0;
    for (; i + Lanes::kCount <= count; i += Lanes::kCount) {
        const auto d = load<Lanes>(phase + i) - m;
        store<Lanes>(sine + i, s + d * (c + d * (c2 + d * (c3 + d * (c4 + d * c5)))));
    }
    return i;
}

// work[i] = separation * sine[i] where that truncates as the exact product
// does and the sine's sign is sure; NaN elsewhere. sine[i] is
// approximateSine of the phase, NaN where the phase is out of its range.
template <typename Lanes>
ZIMB_INLINE int productsKernel(const double* sine, int count, double* work, double separation) {
    const double margin = (std::fabs(separation) + 1) * kSineTolerance;
    int i = 0;
    for (; i + Lanes::kCount <= count; i += Lanes::kCount) {
        const auto s = load<Lanes>(sine + i);
        const auto product = s * separation;
        store<Lanes>(work + i,
                     orNaN(both(absolute(s) > kSineTolerance, clearOfIntegers(product, margin)), product));
    }
    return i;
}

// work[i] = approximateSine(phase[i]) * magnitude + centre where that
// truncates as the exact value does; NaN elsewhere. |magnitude| and
// |centre| below 2^40.
template <typename Lanes>
ZIMB_INLINE int shiftsKernel(const double* phase, int count, double* work, double magnitude, double centre) {
    const double margin = (std::fabs(magnitude) + std::fabs(centre) + 1) * kSineTolerance;
    int i = 0;
    for (; i + Lanes::kCount <= count; i += Lanes::kCount) {
        const auto x = load<Lanes>(phase + i);
        const auto value = sineOf<Lanes>(x) * magnitude + centre;
        store<Lanes>(work + i, orNaN(both(inRange(x), clearOfIntegers(value, margin)), value));
    }
    return i;
}

// work[i] = approximateSine(phase[i]) * 100 + 128 where that value and 255
// less it truncate as the exact ones do; NaN elsewhere.
template <typename Lanes>
ZIMB_INLINE int tonesKernel(const double* phase, int count, double* work) {
    constexpr double kMargin = (kToneAmplitude + 1) * kSineTolerance;
    int i = 0;
    for (; i + Lanes::kCount <= count; i += Lanes::kCount) {
        const auto x = load<Lanes>(phase + i);
        const auto value = sineOf<Lanes>(x) * kToneAmplitude + kToneCentre;
        const auto settled = both(
            inRange(x), both(clearOfIntegers(value, kMargin), clearOfIntegers(kFullScale - value, kMargin)));
        store<Lanes>(work + i, orNaN(settled, value));
    }
    return i;
}

__attribute__((target("avx2"))) int sinesWide(const double* phase, int count, double* sine) {
    return sinesKernel<FourLanes>(phase, count, sine);
}
__attribute__((target("avx2"))) int nearbyWide(const double* phase, int count, double* sine, double m,
                                               double s, double c) {
    return nearbyKernel<FourLanes>(phase, count, sine, m, s, c);
}
__attribute__((target("avx2"))) int productsWide(const double* sine, int count, double* work,
                                                 double separation) {
    return productsKernel<FourLanes>(sine, count, work, separation);
}
__attribute__((target("avx2"))) int shiftsWide(const double* phase, int count, double* work, double magnitude,
                                               double centre) {
    return shiftsKernel<FourLanes>(phase, count, work, magnitude, centre);
}
__attribute__((target("avx2"))) int tonesWide(const double* phase, int count, double* work) {
    return tonesKernel<FourLanes>(phase, count, work);
}

// --- Integers of whole groups of four lanes ------------------------------
//
// Each takes the values the kernels above left in `work` (NaN where not
// settled) to their integers at once (a settled value lies below 2^31 in
// magnitude, so the truncating conversion is exact) and lists the frames
// whose lanes are not settled in `redo`, returning how many; the caller
// works those with std::sin. `count` is a whole number of groups of four.
// Only the processor's own vector operations are used here: no vector is
// handed to a function of another target.

// The lanes of `unsettled` (a movemask) as frames i .. i + 3.
inline int listUnsettled(int unsettled, int i, int* redo, int listed) {
    for (int lane = 0; lane < 4; ++lane) {
        if ((unsettled & (1 << lane)) != 0) redo[listed++] = i + lane;
    }
    return listed;
}

__attribute__((target("avx2"))) int beatOffsetsWide(const double* products, int count, bool separationPositive,
                                                    std::int16_t* left, std::int16_t* right, int* redo) {
    const __m128i flip = separationPositive ? _mm_setzero_si128() : _mm_set1_epi32(-1);
    int listed = 0;
    for (int i = 0; i + 4 <= count; i += 4) {
        const __m256d product = _mm256_loadu_pd(products + i);
        // The left displacement where the sine is positive, else the right
        // one, which is minus the truncated product; a product that
        // truncates to 0 gives 0 on both sides either way.
        const __m128i offset = _mm256_cvttpd_epi32(product);
        const __m128i positiveSine = _mm_xor_si128(_mm_cmpgt_epi32(offset, _mm_setzero_si128()), flip);
        const __m128i leftSide = _mm_and_si128(positiveSine, offset);
        const __m128i rightSide = _mm_andnot_si128(positiveSine, _mm_sub_epi32(_mm_setzero_si128(), offset));
        const __m128i both16 = _mm_packs_epi32(leftSide, rightSide);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(left + i), both16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(right + i), _mm_unpackhi_epi64(both16, both16));
        const int unsettled = _mm256_movemask_pd(_mm256_cmp_pd(product, product, _CMP_UNORD_Q));
        if (unsettled != 0) listed = listUnsettled(unsettled, i, redo, listed);
    }
    return listed;
}

__attribute__((target("avx2"))) int shiftOffsetsWide(const double* values, int count, std::int16_t* offset,
                                                     int* redo) {
    // The low 16 bits of each 32-bit lane.
    const __m128i low16 = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256d magnitudeBits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d limit = _mm256_set1_pd(0x1p31);
    int listed = 0;
    for (int i = 0; i + 4 <= count; i += 4) {
        const __m256d value = _mm256_loadu_pd(values + i);
        const __m128i whole = _mm256_cvttpd_epi32(value);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(offset + i), _mm_shuffle_epi8(whole, low16));
        // Not below 2^31: NaN too.
        const int unsettled =
            _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(value, magnitudeBits), limit, _CMP_NLT_UQ));
        if (unsettled != 0) listed = listUnsettled(unsettled, i, redo, listed);
    }
    return listed;
}

__attribute__((target("avx2"))) int toneRingValuesWide(const double* values, int count, bool inverse,
                                                       std::uint8_t* left, std::uint8_t* right, int* redo) {
    const __m256d fullScale = _mm256_set1_pd(kFullScale);
    int listed = 0;
    for (int i = 0; i + 4 <= count; i += 4) {
        const __m256d value = _mm256_loadu_pd(values + i);
        const __m128i leftWhole = _mm256_cvttpd_epi32(value);
        const __m128i rightWhole = inverse ? _mm256_cvttpd_epi32(_mm256_sub_pd(fullScale, value)) : leftWhole;
        // Settled values lie within 28 to 228 (and 27 to 227): bytes.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(leftWhole, rightWhole), _mm_setzero_si128());
        const int packed = _mm_cvtsi128_si32(bytes);
        const int packedRight = _mm_extract_epi32(bytes, 1);
        __builtin_memcpy(left + i, &packed, 4);
        __builtin_memcpy(right + i, &packedRight, 4);
        const int unsettled = _mm256_movemask_pd(_mm256_cmp_pd(value, value, _CMP_UNORD_Q));
        if (unsettled != 0) listed = listUnsettled(unsettled, i, redo, listed);
    }
    return listed;
}

// The kernels over all `count` frames: wide or two lanes at a time, then
// one by one.
void sinesOf(const double* phase, int count, double* sine) {
    int done = wideLanes() ? sinesWide(phase, count, sine) : sinesKernel<TwoLanes>(phase, count, sine);
    sinesKernel<OneLane>(phase + done, count - done, sine + done);
}

void settledProducts(const double* sine, int count, double* work, double separation) {
    int done = wideLanes() ? productsWide(sine, count, work, separation)
                           : productsKernel<TwoLanes>(sine, count, work, separation);
    productsKernel<OneLane>(sine + done, count - done, work + done, separation);
}

void settledShifts(const double* phase, int count, double* work, double magnitude, double centre) {
    int done = wideLanes() ? shiftsWide(phase, count, work, magnitude, centre)
                           : shiftsKernel<TwoLanes>(phase, count, work, magnitude, centre);
    shiftsKernel<OneLane>(phase + done, count - done, work + done, magnitude, centre);
}

void settledTones(const double* phase, int count, double* work) {
    int done = wideLanes() ? tonesWide(phase, count, work) : tonesKernel<TwoLanes>(phase, count, work);
    tonesKernel<OneLane>(phase + done, count - done, work + done);
}

// The exact values, as the frame step computes them with std::sin.
void exactBeat(double phase, std::int16_t separation, std::int16_t& left, std::int16_t& right) {
    const double s = std::sin(phase);
    left = s >= 0 ? truncateTo<std::int16_t>(separation * s) : 0;
    right = s < 0 ? truncateTo<std::int16_t>(separation * -s) : 0;
}

std::int16_t exactShift(double phase, double magnitude, double centre) {
    return truncateTo<std::int16_t>(std::sin(phase) * magnitude + centre);
}

void exactTone(double phase, bool inverse, std::uint8_t& left, std::uint8_t& right) {
    const double value = std::sin(phase) * kToneAmplitude + kToneCentre;
    left = truncateTo<std::uint8_t>(value);
    right = inverse ? truncateTo<std::uint8_t>(kFullScale - value) : left;
}

}  // namespace

double approximateSine(double x) {
    if (!(x < kFastSineLimit && x > -kFastSineLimit)) return std::sin(x);
    return sineOf<OneLane>(x);
}

void approximateSines(const double* phase, int count, double* sine) {
    sinesOf(phase, count, sine);
}

void nearbySines(const double* phase, int count, double* sine) {
    if (count <= 0) return;
    const double m = phase[count / 2];
    // The phases run one way: the ends are the farthest from the middle.
    const double spread = std::max(std::fabs(phase[0] - m), std::fabs(phase[count - 1] - m));
    if (!(spread <= kNearbySpread && std::fabs(m) + kNearbySpread < kFastSineLimit)) {
        sinesOf(phase, count, sine);
        return;
    }
    const double s = std::sin(m);
    const double c = std::cos(m);
    const int done = wideLanes() ? nearbyWide(phase, count, sine, m, s, c)
                                 : nearbyKernel<TwoLanes>(phase, count, sine, m, s, c);
    nearbyKernel<OneLane>(phase + done, count - done, sine + done, m, s, c);
}

namespace {

// The wide kernels work pieces of this many frames.
constexpr int kWidePiece = 256;

// The whole groups of lanes among `count` frames through `wide(at, n,
// redo)`, which lists the frames it leaves unsettled, and those through
// `exact(i)`. Gives how many frames that was.
template <typename Wide, typename Exact>
int wholeGroups(int count, Wide wide, Exact exact) {
    const int whole = count - count % kSineLanes;
    int redo[kWidePiece];
    for (int at = 0; at < whole; at += kWidePiece) {
        const int listed = wide(at, std::min(kWidePiece, whole - at), redo);
        for (int k = 0; k < listed; ++k) exact(at + redo[k]);
    }
    return whole;
}

}  // namespace

void beatOffsets(const double* sine, const double* phase, int count, double* work, std::int16_t separation,
                 std::int16_t* left, std::int16_t* right) {
    if (separation == 0) {
        // Every displacement is 0, whatever the sine (NaN included).
        for (int i = 0; i < count; ++i) left[i] = right[i] = 0;
        return;
    }
    settledProducts(sine, count, work, separation);
    const bool separationPositive = separation > 0;
    // Whole groups of lanes at once where the processor can; the few frames
    // after them one by one.
    const int whole = !wideLanes() ? 0
                                   : wholeGroups(
                                         count,
                                         [&](int at, int n, int* redo) {
                                             return beatOffsetsWide(work + at, n, separationPositive, left + at,
                                                                    right + at, redo);
                                         },
                                         [&](int i) { exactBeat(phase[i], separation, left[i], right[i]); });
    for (int i = whole; i < count; ++i) {
        const double product = work[i];
        if (product != product) [[unlikely]] {
            exactBeat(phase[i], separation, left[i], right[i]);
            continue;
        }
        // A settled sine is not 0, so neither is the product; its sign and
        // the separation's give the sine's. The right displacement is
        // separation * -sine truncated, which is minus the left one.
        const std::int16_t offset = truncateTo<std::int16_t>(product);
        const bool positiveSine = (product > 0) == separationPositive;
        left[i] = positiveSine ? offset : std::int16_t{0};
        right[i] = positiveSine ? std::int16_t{0} : static_cast<std::int16_t>(-offset);
    }
}

void shiftOffsets(const double* phase, int count, double* work, double magnitude, double centre,
                  std::int16_t* offset) {
    if (!(std::fabs(magnitude) < 0x1p40 && std::fabs(centre) < 0x1p40)) {
        for (int i = 0; i < count; ++i) offset[i] = exactShift(phase[i], magnitude, centre);
        return;
    }
    settledShifts(phase, count, work, magnitude, centre);
    const int whole = !wideLanes() ? 0
                                   : wholeGroups(
                                         count,
                                         [&](int at, int n, int* redo) {
                                             return shiftOffsetsWide(work + at, n, offset + at, redo);
                                         },
                                         [&](int i) { offset[i] = exactShift(phase[i], magnitude, centre); });
    for (int i = whole; i < count; ++i) {
        const double value = work[i];
        offset[i] =
            value == value ? truncateTo<std::int16_t>(value) : exactShift(phase[i], magnitude, centre);
    }
}

bool steadyShift(double first, double last, double magnitude, double centre, std::int16_t& offset) {
    // Far from where x / pi loses the precision the test of the extrema
    // needs, and from values beyond the 32 bits the offsets come from.
    constexpr double kLargestPhase = 0x1p20;
    constexpr double kExtremumMargin = 1e-6;
    if (!(std::fabs(first) < kLargestPhase && std::fabs(last) < kLargestPhase)) return false;
    if (!(std::fabs(magnitude) < 0x1p30 && std::fabs(centre) < 0x1p30)) return false;
    // The extrema of sine lie at pi/2 + k pi: none from first to last.
    const double t0 = (first - 0x1.921fb54442d18p0) * kInversePi;
    const double t1 = (last - 0x1.921fb54442d18p0) * kInversePi;
    const double k0 = std::floor(t0);
    const double k1 = std::floor(t1);
    if (k0 != k1 || t0 - k0 < kExtremumMargin || t0 - k0 > 1 - kExtremumMargin || t1 - k1 < kExtremumMargin ||
        t1 - k1 > 1 - kExtremumMargin) {
        return false;
    }
    const double margin = (std::fabs(magnitude) + std::fabs(centre) + 1) * kSineTolerance;
    const double v0 = approximateSine(first) * magnitude + centre;
    const double v1 = approximateSine(last) * magnitude + centre;
    const double n0 = std::floor(v0);
    const double n1 = std::floor(v1);
    if (n0 != n1 || v0 - n0 <= margin || n0 + 1 - v0 <= margin || v1 - n1 <= margin || n1 + 1 - v1 <= margin) {
        return false;
    }
    offset = truncateTo<std::int16_t>(v0);
    return true;
}

void toneRingValues(const double* phase, int count, double* work, bool inverse, std::uint8_t* left,
                    std::uint8_t* right) {
    settledTones(phase, count, work);
    const int whole = !wideLanes() ? 0
                                   : wholeGroups(
                                         count,
                                         [&](int at, int n, int* redo) {
                                             return toneRingValuesWide(work + at, n, inverse, left + at, right + at,
                                                                       redo);
                                         },
                                         [&](int i) { exactTone(phase[i], inverse, left[i], right[i]); });
    for (int i = whole; i < count; ++i) {
        const double value = work[i];
        if (value != value) [[unlikely]] {
            exactTone(phase[i], inverse, left[i], right[i]);
            continue;
        }
        left[i] = truncateTo<std::uint8_t>(value);
        right[i] = inverse ? truncateTo<std::uint8_t>(kFullScale - value) : left[i];
    }
}
