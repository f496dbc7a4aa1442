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

[[gnu::always_inline]] inline void anchorLanes(const Lanes& a, double scale, Lanes (&term)[kTerms]) {
    Lanes t;
    Lanes r;
    reduceLanes(a, t, r);
    Lanes s;
    polynomialLanes(r, s);
    const Lanes z = r * r;
    const Lanes z2 = z * z;
    const Lanes z4 = z2 * z2;
    const Lanes low = (z * kD4 - 0.5) + (z * kD8 + kD6) * z2;
    const Lanes high = (z * kD12 + kD10) + (z * kD16 + kD14) * z2;
    const Lanes c = 1.0 + z * (low + high * z4);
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
template <bool withOffset>
[[gnu::always_inline]] inline bool anchoredBlock(const double* phase, double a, const double (&term)[kTerms],
                                                 double offset, double margin, double* values) {
    constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffu;
    constexpr int kVectors = kBlock / kLanes;
    Lanes h[kVectors];
    LaneBits close = ~LaneBits{};
    for (int j = 0; j < kVectors; ++j) {
        Lanes x;
        __builtin_memcpy(&x, phase + j * kLanes, sizeof x);
        h[j] = x - a;
        close &= (LaneBits)((Lanes)((LaneBits)h[j] & kMagnitude) < kAnchorReach);
    }
    if (!(close[0] & close[1] & close[2] & close[3])) return false;
    for (int j = 0; j < kVectors; ++j) {
        const Lanes& d = h[j];
        const Lanes z = d * d;
        Lanes value = (term[0] + d * term[1]) + (z * ((term[2] + d * term[3]) + z * (term[4] + d * term[5])));
        if constexpr (withOffset) value = value + offset;
        const Lanes distance = value - ((value + kRoundingMagic) - kRoundingMagic);
        const Lanes distanceSize = (Lanes)((LaneBits)distance & kMagnitude);
        const LaneBits result = (LaneBits)value | (LaneBits) ~(distanceSize > margin);
        __builtin_memcpy(values + j * kLanes, &result, sizeof result);
    }
    return true;
}

// settledSineValues by anchored blocks, the anchors of up to 16 blocks
// worked out first, four to a vector (chains of their own, side by side),
// then the blocks; the generic way for a block whose phases lie too far
// apart. Gives the number of phases done.
template <bool withOffset>
[[gnu::always_inline]] inline int anchoredBlocks(const double* phase, int count, double scale, double offset,
                                                 double margin, double* values) {
    constexpr int kAnchorVectors = 4;
    constexpr int kChunk = kAnchorVectors * kLanes * kBlock;
    constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffu;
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
        for (int v = 0; v < vectors; ++v) anchorLanes(anchor[v], scale, terms[v]);
        for (int k = 0; k < blocks; ++k, i += kBlock) {
            const int v = k / kLanes;
            const int lane = k % kLanes;
            const double term[kTerms] = {terms[v][0][lane], terms[v][1][lane], terms[v][2][lane],
                                         terms[v][3][lane], terms[v][4][lane], terms[v][5][lane]};
            if (!anchoredBlock<withOffset>(phase + i, anchor[v][lane], term, offset, margin, values + i)) {
                settledPairs<withOffset>(phase + i, kBlock, scale, offset, margin, values + i);
            }
        }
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
    // Anchored blocks where the first one's phases lie close together (as
    // a slow oscillator's do): only a guess at the path, each block is
    // judged for itself.
    int i = 0;
    if (count >= kBlock && std::fabs(phase[kBlock - 1] - phase[0]) < 2 * kAnchorReach) {
        i = offset == 0 ? anchoredBlocks<false>(phase, count, scale, offset, margin, values)
                        : anchoredBlocks<true>(phase, count, scale, offset, margin, values);
    }
    i += offset == 0 ? settledPairs<false>(phase + i, count - i, scale, offset, margin, values + i)
                     : settledPairs<true>(phase + i, count - i, scale, offset, margin, values + i);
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
