#include "synth/fast_sine.h"

// The vectors of four doubles below are four lanes of AVX2 in the clone
// built for it, two pairs of SSE2 lanes in the baseline one.

#if !defined(ZIMB_PORTABLE_KERNELS) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZIMB_SINE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZIMB_SINE_CLONES
#endif

namespace {

using namespace fast_sine_detail;

using Lanes = double __attribute__((vector_size(32)));
using LaneBits = std::uint64_t __attribute__((vector_size(32)));
constexpr int kLanes = 4;

void allNaN(int count, double* values) {
    for (int i = 0; i < count; ++i) values[i] = __builtin_nan("");
}

// sineInRange lane by lane in stages: the reduction of x to r (with t,
// whose low bit is n's parity), and the polynomial in r, whose sign
// settledLanes then sets.
[[gnu::always_inline]] inline void reduceLanes(const Lanes& x, Lanes& t, Lanes& r) {
    t = x * kInversePi + kRoundingMagic;
    const Lanes n = t - kRoundingMagic;
    r = (x - n * kPi1) - n * kPi23;
}

[[gnu::always_inline]] inline void polynomialLanes(const Lanes& r, Lanes& s) {
    const Lanes z = r * r;
    const Lanes z2 = z * z;
    const Lanes z4 = z2 * z2;
    const Lanes low = (z * kC5 + kC3) + (z * kC9 + kC7) * z2;
    const Lanes high = (z * kC13 + kC11) + z2 * kC15;
    s = r + (r * z) * (low + high * z4);
}

// The value sin(x) * scale (+ offset) where it lies clear of the integers
// and x in range (|x| below the limit: false for NaN, as is the distance's
// test); all bits set, a NaN, elsewhere. Without an offset its addition is
// left out: sin(x) * scale + 0 is sin(x) * scale but for a zero, which lies
// at an integer and is never settled.
template <bool withOffset>
[[gnu::always_inline]] inline void settledLanes(const Lanes& x, const Lanes& t, const Lanes& s, double scale,
                                                double offset, double margin, LaneBits& result) {
    constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffu;
    const Lanes sine = (Lanes)((LaneBits)s ^ ((LaneBits)t << 63));
    Lanes value = sine * scale;
    if constexpr (withOffset) value = value + offset;
    const Lanes distance = value - ((value + kRoundingMagic) - kRoundingMagic);
    const Lanes distanceSize = (Lanes)((LaneBits)distance & kMagnitude);
    const Lanes xSize = (Lanes)((LaneBits)x & kMagnitude);
    result = (LaneBits)value | (LaneBits) ~((distanceSize > margin) & (xSize < kFastSineLimit));
}

// settledSineValues up to the last whole vector of phases, two vectors at
// a time side by side through each stage, so that the processor has two
// chains of operations to work on at once. Gives the number of phases
// done.
template <bool withOffset>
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
        reduceLanes(x0, t0, r0);
        reduceLanes(x1, t1, r1);
        Lanes s0;
        Lanes s1;
        polynomialLanes(r0, s0);
        polynomialLanes(r1, s1);
        LaneBits result0;
        LaneBits result1;
        settledLanes<withOffset>(x0, t0, s0, scale, offset, margin, result0);
        settledLanes<withOffset>(x1, t1, s1, scale, offset, margin, result1);
        __builtin_memcpy(values + i, &result0, sizeof result0);
        __builtin_memcpy(values + i + kLanes, &result1, sizeof result1);
    }
    if (i + kLanes <= count) {
        Lanes x;
        __builtin_memcpy(&x, phase + i, sizeof x);
        Lanes t;
        Lanes r;
        reduceLanes(x, t, r);
        Lanes s;
        polynomialLanes(r, s);
        LaneBits result;
        settledLanes<withOffset>(x, t, s, scale, offset, margin, result);
        __builtin_memcpy(values + i, &result, sizeof result);
        i += kLanes;
    }
    return i;
}

}  // namespace

ZIMB_SINE_CLONES void settledSineValues(const double* phase, int count, double scale, double offset,
                                        double* values) {
#ifdef ZIMB_PLAIN_SINE
    return allNaN(count, values);
#endif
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
    int i = offset == 0 ? settledPairs<false>(phase, count, scale, offset, margin, values)
                        : settledPairs<true>(phase, count, scale, offset, margin, values);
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
