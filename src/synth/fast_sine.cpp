#include "synth/fast_sine.h"

// The vectors of four doubles below are four lanes of AVX2 in the version
// built for AVX2 and FMA, two pairs of SSE2 lanes in the baseline one.

#if !defined(ZIMB_PORTABLE_KERNELS) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZIMB_FUSED_SINES
#endif

namespace {

using namespace fast_sine_detail;

using Lanes = double __attribute__((vector_size(32)));
using LaneBits = std::uint64_t __attribute__((vector_size(32)));
constexpr int kLanes = 4;
constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffu;

void allNaN(int count, double* values) {
    for (int i = 0; i < count; ++i) values[i] = __builtin_nan("");
}

// sum = a * b + c, rounded once where `fused` (a fused multiply-add:
// written out, as the intrinsic cannot be named in a template that is not
// itself built for AVX2 and FMA; it is inlined only into
// fusedSettledValues, which is), else twice.
template <bool fused>
[[gnu::always_inline]] inline void multiplyAdd(const Lanes& a, const Lanes& b, const Lanes& c, Lanes& sum) {
    if constexpr (fused) {
#ifdef ZIMB_FUSED_SINES
        sum = c;
        asm("vfmadd231pd %[b], %[a], %[sum]" : [sum] "+x"(sum) : [a] "x"(a), [b] "x"(b));
        return;
#endif
    }
    sum = a * b + c;
}

template <bool fused>
[[gnu::always_inline]] inline void multiplyAdd(const Lanes& a, double b, double c, Lanes& sum) {
    // (b - 0 is b in every lane, -0 too: a plain broadcast.)
    multiplyAdd<fused>(a, b - Lanes{}, c - Lanes{}, sum);
}

// Whether every lane of a mask is set (each all ones or all zeros): from
// the sign bits in one instruction where `fused` (AVX has it).
template <bool fused>
[[gnu::always_inline]] inline bool allLanes(const LaneBits& mask) {
    if constexpr (fused) {
#ifdef ZIMB_FUSED_SINES
        int signs;
        asm("vmovmskpd %[mask], %[signs]" : [signs] "=r"(signs) : [mask] "x"(mask));
        return signs == 15;
#endif
    }
    return (mask[0] & mask[1] & mask[2] & mask[3]) != 0;
}

// The distance of each value (below 2^51 in size) from the integer nearest
// to it, exact: that integer rounded by the processor where `fused` (AVX
// has the instruction), else by adding and taking off 1.5 * 2^52.
template <bool fused>
[[gnu::always_inline]] inline void integerDistance(const Lanes& value, Lanes& distance) {
    if constexpr (fused) {
#ifdef ZIMB_FUSED_SINES
        Lanes nearest;
        asm("vroundpd $8, %[value], %[nearest]" : [nearest] "=x"(nearest) : [value] "x"(value));
        distance = value - nearest;
        return;
#endif
    }
    distance = value - ((value + kRoundingMagic) - kRoundingMagic);
}

// sineInRange lane by lane in stages: the reduction of x to r (with t,
// whose low bit is n's parity), and the polynomial in r, whose sign
// settledLanes then sets. (Fused, n is x / pi rounded from the exact
// product, within 1/2 + 2^-27 of x / pi; n P1 is exact, and n P23 is
// rounded with the difference instead of before it: |r| <= pi/2 + 2^-25
// and |r - (x - n pi)| <= 2^-52. The polynomial's rounding is less.)
template <bool fused>
[[gnu::always_inline]] inline void reduceLanes(const Lanes& x, Lanes& t, Lanes& r) {
    multiplyAdd<fused>(x, kInversePi, kRoundingMagic, t);
    const Lanes n = t - kRoundingMagic;
    if constexpr (fused) {
        Lanes high;
        multiplyAdd<fused>(-n, kPi1 - Lanes{}, x, high);
        multiplyAdd<fused>(-n, kPi23 - Lanes{}, high, r);
    } else {
        r = (x - n * kPi1) - n * kPi23;
    }
}

template <bool fused>
[[gnu::always_inline]] inline void polynomialLanes(const Lanes& r, Lanes& s) {
    const Lanes z = r * r;
    const Lanes z2 = z * z;
    const Lanes z4 = z2 * z2;
    Lanes c3;
    Lanes c7;
    Lanes c11;
    multiplyAdd<fused>(z, kC5, kC3, c3);
    multiplyAdd<fused>(z, kC9, kC7, c7);
    multiplyAdd<fused>(z, kC13, kC11, c11);
    Lanes low;
    Lanes high;
    multiplyAdd<fused>(c7, z2, c3, low);
    multiplyAdd<fused>(z2, kC15 - Lanes{}, c11, high);
    Lanes sum;
    multiplyAdd<fused>(high, z4, low, sum);
    multiplyAdd<fused>(r * z, sum, r, s);
}

// The value s * scale (+ offset) where it lies clear of the integers (false
// for NaN, as is the distance's test), all bits set, a NaN, elsewhere.
// Without an offset its addition is left out: s * scale + 0 is s * scale
// but for a zero, which lies at an integer and is never settled.
template <bool withOffset, bool fused>
[[gnu::always_inline]] inline void settledOrNaN(const Lanes& s, double scale, double offset, double margin,
                                                const LaneBits& inRange, LaneBits& result) {
    Lanes value;
    if constexpr (withOffset) {
        multiplyAdd<fused>(s, scale, offset, value);
    } else {
        value = s * scale;
    }
    Lanes distance;
    integerDistance<fused>(value, distance);
    const Lanes distanceSize = (Lanes)((LaneBits)distance & kMagnitude);
    result = (LaneBits)value | ~((LaneBits)(distanceSize > margin) & inRange);
}

// The settled value of sin(x) from the polynomial's s and the parity in t,
// for x in range (|x| below the limit: false for NaN).
template <bool withOffset, bool fused>
[[gnu::always_inline]] inline void settledLanes(const Lanes& x, const Lanes& t, const Lanes& s, double scale,
                                                double offset, double margin, LaneBits& result) {
    const Lanes sine = (Lanes)((LaneBits)s ^ ((LaneBits)t << 63));
    const Lanes xSize = (Lanes)((LaneBits)x & kMagnitude);
    settledOrNaN<withOffset, fused>(sine, scale, offset, margin, (LaneBits)(xSize < kFastSineLimit), result);
}

// settledSineValues up to the last whole vector of phases, two vectors at
// a time side by side through each stage, so that the processor has two
// chains of operations to work on at once. Gives the number of phases
// done.
template <bool withOffset, bool fused>
[[gnu::always_inline]] inline int settledPairs(const double* phase, int count, double scale, double offset,
                                               double margin, double* values) {
    int i = 0;
    for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
        Lanes x0;
        Lanes x1;
        __builtin_memcpy(&x0, phase + i, sizeof x0);
        __builtin_memcpy(&x1, phase + i + kLanes, sizeof x1);
        Lanes t0;
        Lanes t1;
        Lanes r0;
        Lanes r1;
        reduceLanes<fused>(x0, t0, r0);
        reduceLanes<fused>(x1, t1, r1);
        Lanes s0;
        Lanes s1;
        polynomialLanes<fused>(r0, s0);
        polynomialLanes<fused>(r1, s1);
        LaneBits result0;
        LaneBits result1;
        settledLanes<withOffset, fused>(x0, t0, s0, scale, offset, margin, result0);
        settledLanes<withOffset, fused>(x1, t1, s1, scale, offset, margin, result1);
        __builtin_memcpy(values + i, &result0, sizeof result0);
        __builtin_memcpy(values + i + kLanes, &result1, sizeof result1);
    }
    if (i + kLanes <= count) {
        Lanes x;
        __builtin_memcpy(&x, phase + i, sizeof x);
        Lanes t;
        Lanes r;
        reduceLanes<fused>(x, t, r);
        Lanes s;
        polynomialLanes<fused>(r, s);
        LaneBits result;
        settledLanes<withOffset, fused>(x, t, s, scale, offset, margin, result);
        __builtin_memcpy(values + i, &result, sizeof result);
        i += kLanes;
    }
    return i;
}

// The settled values through an anchor (see the header): sin(x) = sin(a)
// cos(h) + cos(a) sin(h), h = x - a, for the phases of a block within
// kAnchorReach of its anchor a.
constexpr int kBlock = 16;  // phases a block; its anchor is the middle one
constexpr double kAnchorReach = 0x1p-5;
constexpr double kAnchorHigh = kFastSineLimit - 1;

// The cosine's Taylor coefficients 1/4!, -1/6!, ... 1/16! (-1/2! is -0.5).
constexpr double kD4 = 0x1.5555555555555p-5;
constexpr double kD6 = -0x1.6c16c16c16c17p-10;
constexpr double kD8 = 0x1.a01a01a01a01ap-16;
constexpr double kD10 = -0x1.27e4fb7789f5cp-22;
constexpr double kD12 = 0x1.1eed8eff8d898p-29;
constexpr double kD14 = -0x1.93974a8c07c9dp-37;
constexpr double kD16 = 0x1.ae7f3e733b81fp-45;

// The terms of the sine about the anchors a (NaN in a lane that cannot be
// one) times the scale: with S and C their sine and cosine on the
// reduction of sineInRange, the coefficients of h^0 to h^5 in
// S cos(h) + C sin(h) to those powers.
constexpr int kTerms = 6;

template <bool fused>
[[gnu::always_inline]] inline void anchorLanes(const Lanes& a, double scale, Lanes (&term)[kTerms]) {
    Lanes t;
    Lanes r;
    reduceLanes<fused>(a, t, r);
    Lanes s;
    polynomialLanes<fused>(r, s);
    const Lanes z = r * r;
    const Lanes z2 = z * z;
    const Lanes z4 = z2 * z2;
    Lanes d2;
    Lanes d6;
    Lanes d10;
    Lanes d14;
    multiplyAdd<fused>(z, kD4, -0.5, d2);
    multiplyAdd<fused>(z, kD8, kD6, d6);
    multiplyAdd<fused>(z, kD12, kD10, d10);
    multiplyAdd<fused>(z, kD16, kD14, d14);
    Lanes low;
    Lanes high;
    multiplyAdd<fused>(d6, z2, d2, low);
    multiplyAdd<fused>(d14, z2, d10, high);
    Lanes sum;
    multiplyAdd<fused>(high, z4, low, sum);
    Lanes c;
    multiplyAdd<fused>(z, sum, 1.0 - Lanes{}, c);
    const LaneBits sign = (LaneBits)t << 63;
    const Lanes sine = (Lanes)((LaneBits)s ^ sign) * scale;
    const Lanes cosine = (Lanes)((LaneBits)c ^ sign) * scale;
    term[0] = sine;
    term[1] = cosine;
    term[2] = sine * -0.5;
    term[3] = cosine * kC3;
    term[4] = sine * kD4;
    term[5] = cosine * kC5;
}

// One block of phases through its anchor `a` and its terms, four vectors
// side by side; false, and nothing written, where a phase lies
// kAnchorReach or farther from it (or a is NaN).
template <bool withOffset, bool fused>
[[gnu::always_inline]] inline bool anchoredBlock(const double* phase, double a, const double (&term)[kTerms],
                                                 double offset, double margin, double* values) {
    constexpr int kVectors = kBlock / kLanes;
    Lanes h[kVectors];
    Lanes h2[kVectors];
    LaneBits close = ~LaneBits{};
    for (int j = 0; j < kVectors; ++j) {
        Lanes x;
        __builtin_memcpy(&x, phase + j * kLanes, sizeof x);
        h[j] = x - a;
        h2[j] = h[j] * h[j];
        // (h^2 rounds to below the reach squared, a power of 2, only where
        // |h| lies below the reach; NaN fails.)
        close &= (LaneBits)(h2[j] < kAnchorReach * kAnchorReach);
    }
    if (!allLanes<fused>(close)) return false;
    for (int j = 0; j < kVectors; ++j) {
        const Lanes& d = h[j];
        const Lanes& z = h2[j];
        Lanes low;
        Lanes middle;
        Lanes high;
        multiplyAdd<fused>(d, term[1], term[0], low);
        multiplyAdd<fused>(d, term[3], term[2], middle);
        multiplyAdd<fused>(d, term[5], term[4], high);
        Lanes upper;
        multiplyAdd<fused>(z, high, middle, upper);
        Lanes value;
        multiplyAdd<fused>(z, upper, low, value);
        if constexpr (withOffset) value = value + offset;
        Lanes distance;
        integerDistance<fused>(value, distance);
        const Lanes distanceSize = (Lanes)((LaneBits)distance & kMagnitude);
        // (Every value here is finite, and so is its distance.)
        const LaneBits result = (LaneBits)value | (LaneBits)(distanceSize <= margin);
        __builtin_memcpy(values + j * kLanes, &result, sizeof result);
    }
    return true;
}

// settledSineValues by anchored blocks, the anchors of up to 16 blocks
// worked out first, four to a vector (chains of their own, side by side),
// then the blocks; the generic way for a block whose phases lie too far
// apart. Gives the number of phases done.
template <bool withOffset, bool fused>
[[gnu::always_inline]] inline int anchoredBlocks(const double* phase, int count, double scale, double offset,
                                                 double margin, double* values) {
    constexpr int kAnchorVectors = 4;
    constexpr int kChunk = kAnchorVectors * kLanes * kBlock;
    int i = 0;
    while (i + kBlock <= count) {
        const int blocks = (count - i) / kBlock < kChunk / kBlock ? (count - i) / kBlock : kChunk / kBlock;
        const double* middle = phase + i + kBlock / 2;
        Lanes anchor[kAnchorVectors];
        Lanes terms[kAnchorVectors][kTerms];
        const int vectors = (blocks + kLanes - 1) / kLanes;
        for (int v = 0; v < vectors; ++v) {
            // (A lane past the last block takes the last block's anchor.)
            const int last = blocks - 1;
            const int k = v * kLanes;
            Lanes a = {middle[kBlock * (k < last ? k : last)], middle[kBlock * (k + 1 < last ? k + 1 : last)],
                       middle[kBlock * (k + 2 < last ? k + 2 : last)], middle[kBlock * (k + 3 < last ? k + 3 : last)]};
            const Lanes aSize = (Lanes)((LaneBits)a & kMagnitude);
            anchor[v] = (Lanes)((LaneBits)a | (LaneBits) ~(aSize < kAnchorHigh));
        }
        for (int v = 0; v < vectors; ++v) anchorLanes<fused>(anchor[v], scale, terms[v]);
        for (int k = 0; k < blocks; ++k, i += kBlock) {
            const int v = k / kLanes;
            const int lane = k % kLanes;
            const double term[kTerms] = {terms[v][0][lane], terms[v][1][lane], terms[v][2][lane],
                                         terms[v][3][lane], terms[v][4][lane], terms[v][5][lane]};
            if (!anchoredBlock<withOffset, fused>(phase + i, anchor[v][lane], term, offset, margin, values + i)) {
                settledPairs<withOffset, fused>(phase + i, kBlock, scale, offset, margin, values + i);
            }
        }
    }
    return i;
}

template <bool withOffset, bool fused>
[[gnu::always_inline]] inline int settledVectors(const double* phase, int count, double scale, double offset,
                                                 double margin, double* values) {
    // Anchored blocks where the first one's phases lie close together (as
    // a slow oscillator's do): only a guess at the path, each block is
    // judged for itself.
    int i = 0;
    if (count >= kBlock && std::fabs(phase[kBlock - 1] - phase[0]) < 2 * kAnchorReach) {
        i = anchoredBlocks<withOffset, fused>(phase, count, scale, offset, margin, values);
    }
    return i + settledPairs<withOffset, fused>(phase + i, count - i, scale, offset, margin, values + i);
}

template <bool fused>
[[gnu::always_inline]] inline void settledValuesWith(const double* phase, int count, double scale, double offset,
                                                     double* values) {
    if (!(std::fabs(scale) < kFastScaleLimit && std::fabs(offset) < kFastScaleLimit)) return allNaN(count, values);
    if (scale == 0) {
        // sin(x) * 0 is a zero for every finite phase: the value is the
        // offset itself (a zero offset gives +0).
        for (int i = 0; i < count; ++i) {
            values[i] = phase[i] - phase[i] == 0 ? offset + 0.0 : __builtin_nan("");
        }
        return;
    }
    const double margin = (std::fabs(scale) + std::fabs(offset) + 1) * kSineTolerance;
    int i = offset == 0 ? settledVectors<false, fused>(phase, count, scale, offset, margin, values)
                        : settledVectors<true, fused>(phase, count, scale, offset, margin, values);
    for (; i < count; ++i) {
        const double x = phase[i];
        double value = __builtin_nan("");
        if (x < kFastSineLimit && x > -kFastSineLimit) {
            const double v = sineInRange(x) * scale + offset;
            if (clearOfIntegers(v, margin)) value = v;
        }
        values[i] = value;
    }
}

#ifdef ZIMB_FUSED_SINES
[[gnu::target("avx2,fma")]] void fusedSettledValues(const double* phase, int count, double scale, double offset,
                                                    double* values) {
    settledValuesWith<true>(phase, count, scale, offset, values);
}

// The one of the two that the processor runs, chosen once, when the
// program is loaded.
[[gnu::target("default")]] void settledValues(const double* phase, int count, double scale, double offset,
                                              double* values) {
    settledValuesWith<false>(phase, count, scale, offset, values);
}

[[gnu::target("avx2,fma")]] void settledValues(const double* phase, int count, double scale, double offset,
                                               double* values) {
    fusedSettledValues(phase, count, scale, offset, values);
}
#else
void settledValues(const double* phase, int count, double scale, double offset, double* values) {
    settledValuesWith<false>(phase, count, scale, offset, values);
}
#endif

}  // namespace

namespace fast_sine_detail {

void baselineSettledSineValues(const double* phase, int count, double scale, double offset, double* values) {
    settledValuesWith<false>(phase, count, scale, offset, values);
}

bool fusedSettledSineValues(const double* phase, int count, double scale, double offset, double* values) {
#ifdef ZIMB_FUSED_SINES
    __builtin_cpu_init();
    if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) return false;
    fusedSettledValues(phase, count, scale, offset, values);
    return true;
#else
    (void)phase, (void)count, (void)scale, (void)offset, (void)values;
    return false;
#endif
}

}  // namespace fast_sine_detail

void settledSineValues(const double* phase, int count, double scale, double offset, double* values) {
#ifdef ZIMB_PLAIN_SINE
    return allNaN(count, values);
#endif
    settledValues(phase, count, scale, offset, values);
}

bool steadyTruncatedSine(double first, double last, double scale, double offset, std::int16_t& value) {
#ifdef ZIMB_PLAIN_SINE
    (void)first, (void)last, (void)scale, (void)offset, (void)value;
    return false;
#else
    if (!(std::fabs(scale) < kFastScaleLimit && std::fabs(offset) < kFastScaleLimit)) return false;
    if (!(first < kFastSineLimit && first > -kFastSineLimit)) return false;
    // (The distance is rounded once: a hair wider covers it; NaN fails.)
    const double reach = std::fabs(last - first) * (1 + 0x1p-40);
    const double margin = (std::fabs(scale) + std::fabs(offset) + 1) * kSineTolerance + std::fabs(scale) * reach;
    const double value0 = sineInRange(first) * scale + offset;
    if (!clearOfIntegers(value0, margin)) return false;
    value = truncateTo<std::int16_t>(value0);
    return true;
#endif
}
