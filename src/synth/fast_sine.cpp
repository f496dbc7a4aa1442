#include "synth/fast_sine.h"

namespace {

using namespace fast_sine_detail;

// Two doubles, worked on with the same IEEE operations lane by lane (every
// 64-bit processor the program is built for has such vectors).
using Pair = double __attribute__((vector_size(16)));
using PairBits = std::uint64_t __attribute__((vector_size(16)));

// sineInRange, two phases at a time.
Pair sinesInRange(Pair x) {
    const Pair t = x * kInversePi + kRoundingMagic;
    const Pair n = t - kRoundingMagic;
    const Pair r = (x - n * kPi1) - n * kPi23;
    const Pair z = r * r;
    const Pair z2 = z * z;
    const Pair z4 = z2 * z2;
    const Pair low = (z * kC5 + kC3) + (z * kC9 + kC7) * z2;
    const Pair high = (z * kC13 + kC11) + z2 * kC15;
    const Pair s = r + (r * z) * (low + high * z4);
    PairBits sBits;
    PairBits tBits;
    __builtin_memcpy(&sBits, &s, sizeof s);
    __builtin_memcpy(&tBits, &t, sizeof t);
    sBits ^= tBits << 63;
    Pair result;
    __builtin_memcpy(&result, &sBits, sizeof result);
    // NaN where the phase is out of range (or NaN itself).
    const auto inRange = (x < kFastSineLimit) & (x > -kFastSineLimit);
    const Pair nan = x - x + __builtin_nan("");
    return inRange ? result : nan;
}

}  // namespace

void approximateSines(const double* phase, int count, double* sine) {
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        Pair x;
        __builtin_memcpy(&x, phase + i, sizeof x);
        const Pair s = sinesInRange(x);
        __builtin_memcpy(sine + i, &s, sizeof s);
    }
    for (; i < count; ++i) {
        const double x = phase[i];
        sine[i] = x < kFastSineLimit && x > -kFastSineLimit ? sineInRange(x) : __builtin_nan("");
    }
}
