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
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        Lanes x;
        __builtin_memcpy(&x, phase + i, sizeof x);
        // sineInRange, lane by lane.
        const Lanes t = x * kInversePi + kRoundingMagic;
        const Lanes n = t - kRoundingMagic;
        const Lanes r = (x - n * kPi1) - n * kPi23;
        const Lanes z = r * r;
        const Lanes z2 = z * z;
        const Lanes z4 = z2 * z2;
        const Lanes low = (z * kC5 + kC3) + (z * kC9 + kC7) * z2;
        const Lanes high = (z * kC13 + kC11) + z2 * kC15;
        const Lanes s = r + (r * z) * (low + high * z4);
        LaneBits sBits;
        LaneBits tBits;
        __builtin_memcpy(&sBits, &s, sizeof s);
        __builtin_memcpy(&tBits, &t, sizeof t);
        sBits ^= tBits << 63;
        Lanes sine;
        __builtin_memcpy(&sine, &sBits, sizeof sine);
        // The value where it lies clear of the integers and the phase in
        // range; NaN elsewhere.
        const Lanes value = sine * scale + offset;
        const Lanes nearest = (value + kRoundingMagic) - kRoundingMagic;
        const Lanes distance = value - nearest;
        const auto settled = ((distance > margin) | (distance < -margin)) & (x < kFastSineLimit) & (x > -kFastSineLimit);
        const Lanes nan = x - x + __builtin_nan("");
        const Lanes result = settled ? value : nan;
        __builtin_memcpy(values + i, &result, sizeof result);
    }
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
