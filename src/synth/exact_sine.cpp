#include "synth/exact_sine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS)
#include <emmintrin.h>
#endif

#if !defined(ZIMB_PORTABLE_KERNELS) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZIMB_FUSED_GROUP_SINES
#endif

#ifndef ZIMB_PLAIN_CYCLE_SINE
namespace {

using Pair = SinePair;

// Knuth's two-sum: a + b exactly.
inline Pair twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a + b exactly, where |a| >= |b|.
inline Pair fastTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Veltkamp's split of a into two halves of 26 bits.
inline Pair split(double a) {
    constexpr double kSplitter = 134217729.0;  // 2^27 + 1
    const double t = kSplitter * a;
    const double hi = t - (t - a);
    return {hi, a - hi};
}

// Dekker's product: a * b exactly, with a's split given.
inline Pair twoProduct(double a, Pair aSplit, double b) {
    const double p = a * b;
    const Pair bSplit = split(b);
    return {p, ((aSplit.hi * bSplit.hi - p) + aSplit.hi * bSplit.lo + aSplit.lo * bSplit.hi) + aSplit.lo * bSplit.lo};
}

inline Pair add(Pair a, Pair b) {
    const Pair s = twoSum(a.hi, b.hi);
    return fastTwoSum(s.hi, s.lo + (a.lo + b.lo));
}

inline Pair multiply(Pair a, Pair b) {
    const Pair p = twoProduct(a.hi, split(a.hi), b.hi);
    return fastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline Pair negate(Pair a) { return {-a.hi, -a.lo}; }

// pi/2 in four parts; the first three have at most 30 significant bits, so
// that k times each is exact for |k| < 2^22.
constexpr double kHalfPi1 = 0x1.921fb54p+0;
constexpr double kHalfPi2 = 0x1.10b46118p-30;
constexpr double kHalfPi3 = 0x1.313198ap-61;
constexpr double kHalfPi4 = 0x1.701b839a25205p-92;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kRoundingMagic = 0x1.8p52;
constexpr double kAnchorLimit = 0x1p20;

// (-1)^j / (2j + 1)! and (-1)^j / (2j)! as double-doubles, j = 0 to 14.
constexpr Pair kSineTerms[] = {
    {0x1p+0, 0},
    {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
    {0x1.1111111111111p-7, 0x1.1111111111111p-63},
    {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
    {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
    {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
    {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
    {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
    {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
    {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
    {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
    {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
    {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139},
    {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
    {0x1.259f98b4358adp-103, 0x1.eaf8c39dd9bc5p-157},
};
constexpr Pair kCosineTerms[] = {
    {0x1p+0, 0},
    {-0x1p-1, 0},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
    {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
    {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
    {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
    {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
    {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
    {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
    {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
    {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
    {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
    {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
    {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
    {0x1.0a18a2635085dp-98, 0x1.b9e2e28e1aa54p-153},
};


// Horner's scheme in z over `terms`.
Pair series(const Pair* terms, int count, Pair z) {
    Pair sum = terms[count - 1];
    for (int j = count - 2; j >= 0; --j) sum = add(multiply(sum, z), terms[j]);
    return sum;
}

// The anchor at `phase`; false beyond kAnchorLimit (and for NaN).
bool anchorAt(double phase, SineAnchor& anchor) {
    if (!(std::fabs(phase) < kAnchorLimit)) return false;
    // phase = k pi/2 + r, |r| a little above pi/4 at most. phase - k P1 is
    // exact (the two lie within a factor 2 of each other, or k is 0).
    const double t = phase * kTwoOverPi + kRoundingMagic;
    const double k = t - kRoundingMagic;
    std::uint64_t tBits;
    std::memcpy(&tBits, &t, sizeof t);
    const int quadrant = static_cast<int>(tBits & 3);
    Pair r = twoSum(phase - k * kHalfPi1, -k * kHalfPi2);
    r = add(r, Pair{-k * kHalfPi3, 0});
    r = add(r, Pair{-k * kHalfPi4, 0});
    const Pair z = multiply(r, r);
    const Pair sine = multiply(series(kSineTerms, 15, z), r);
    const Pair cosine = series(kCosineTerms, 15, z);
    anchor.phase = phase;
    switch (quadrant) {
        case 0:
            anchor.sine = sine;
            anchor.cosine = cosine;
            break;
        case 1:
            anchor.sine = cosine;
            anchor.cosine = negate(sine);
            break;
        case 2:
            anchor.sine = negate(sine);
            anchor.cosine = negate(cosine);
            break;
        default:
            anchor.sine = negate(cosine);
            anchor.cosine = sine;
            break;
    }
    return true;
}

// The phases of a group lie within this of its anchor.
constexpr double kGroupReach = 0x1p-10;
// A new anchor lies this far ahead of the group's first phase, toward its
// later ones: the group then reaches nearly twice as far as from its first.
constexpr double kAnchorAhead = 0x1.ep-11;
// Anchors at least this far from 0, so that every phase of a group lies
// within a factor 2 of the anchor and its distance from it is exact.
constexpr double kAnchorLow = 0x1p-8;
// Groups of fewer phases are not worth an anchor.
constexpr int kLeastGroup = 16;
// Where |res| lies below this the errors are no longer far below an ulp.
constexpr double kLeastSine = 0x1p-5;
// Ziv's rounding test: res + 1.125 rem rounds to res only where |rem| lies
// below 8/9 of half the spacing of the doubles on rem's side of res.
constexpr double kRoundingTest = 1.125;
// Where |res| lies below kLeastSine, the library's sine lies within
// |res| kNearZeroGrowth + kNearZeroReach of res (exact_sine.h), the
// spread's own roundings included.
constexpr double kNearZeroGrowth = 0x1p-50;
constexpr double kNearZeroReach = 0x1p-67;
constexpr int kMostUnsure = 256;

constexpr double kInverse6 = 1.0 / 6;
constexpr double kInverse24 = 1.0 / 24;
constexpr double kInverse120 = 1.0 / 120;
constexpr double kInverse720 = 1.0 / 720;

// The vectors of the group sines: two phases at a time in the lanes of
// SSE2 (which every x86-64 has), four in those of AVX2 where the processor
// has it and FMA; the same IEEE operations in each lane as in the scalar
// loop after them.
using Lanes = double __attribute__((vector_size(16)));
using Bits = std::uint64_t __attribute__((vector_size(16)));
using Mask = std::int64_t __attribute__((vector_size(16)));
using WideLanes = double __attribute__((vector_size(32)));
using WideBits = std::uint64_t __attribute__((vector_size(32)));
using WideMask = std::int64_t __attribute__((vector_size(32)));

// How c.hi * h is formed exactly: Dekker's product, or with one fused
// multiply-add.
enum class Product { DEKKER, FUSED };

// The sine of phase = anchor + h in each lane of T (a double or a vector of
// them), in two stages: first h, p = fl(c.hi h) and the small rest of the
// value beside s.hi + p,
template <Product product, typename T>
[[gnu::always_inline]] inline void groupTerms(const SineAnchor& anchor, Pair cSplit, const T& phase, T& h, T& p,
                                              T& rest) {
    const Pair s = anchor.sine;
    const Pair c = anchor.cosine;
    h = phase - anchor.phase;
    const T h2 = h * h;
    const T cosMinusOne = h2 * (-0.5 + h2 * (kInverse24 - h2 * kInverse720));
    const T sinMinusH = h * h2 * (h2 * kInverse120 - kInverse6);
    // c.hi * h exactly: p + pLo. Dekker's pLo and the fused multiply-add's
    // c.hi * h - p rounded once are both that product's exact rounding
    // error (representable: no underflow here), so the two give the same
    // bits.
    p = c.hi * h;
    T pLo;
    if constexpr (product == Product::FUSED) {
        if constexpr (sizeof(T) == sizeof(double)) {
            pLo = __builtin_fma(c.hi, h, -p);
        } else {
#ifdef ZIMB_FUSED_GROUP_SINES
            // (Written out: the intrinsic cannot be named in a template that
            // is not itself built for AVX2 and FMA; it is inlined only into
            // fusedGroupSines, which is.) pLo = c.hi * h - p, rounded once.
            static_assert(sizeof(T) == 32, "four lanes of AVX2");
            const T cHi = T{} + c.hi;
            pLo = p;
            asm("vfmsub231pd %[h], %[c], %[lo]" : [lo] "+x"(pLo) : [c] "x"(cHi), [h] "x"(h));
#endif
        }
    } else {
        const T hScaled = 134217729.0 * h;
        const T hHi = hScaled - (hScaled - h);
        const T hLo = h - hHi;
        pLo = ((cSplit.hi * hHi - p) + cSplit.hi * hLo + cSplit.lo * hHi) + cSplit.lo * hLo;
    }
    rest = (((s.lo + c.lo * h) + s.hi * cosMinusOne) + c.hi * sinMinusH) + pLo;
}

// then the value's rounding res and its remainder rem.
template <typename T>
[[gnu::always_inline]] inline void groupRounding(const SineAnchor& anchor, const T& p, const T& rest, T& res,
                                                 T& rem) {
    const Pair s = anchor.sine;
    // s.hi + p exactly (Knuth).
    const T uHi = s.hi + p;
    const T bb = uHi - s.hi;
    const T uLo = (s.hi - (uHi - bb)) + (p - bb);
    const T e = uLo + rest;
    res = uHi + e;
    rem = (uHi - res) + e;
}

// The value where its rounding is sure, NaN elsewhere, in each lane of the
// vector V (with its bits B and mask M); and where the phase lies within
// reach, the value's remainder in `remainder`, NaN elsewhere.
template <typename V, typename B, typename M>
[[gnu::always_inline]] inline void sureLanes(const V& h, const V& res, const V& rem, V& value, V& remainder) {
    const V hSize = (V)((B)h & 0x7fffffffffffffffu);
    const V size = (V)((B)res & 0x7fffffffffffffffu);
    const M within = hSize <= kGroupReach;
    const M sure = within & (size >= kLeastSine) & (res + rem * kRoundingTest == res);
    const V nan = res - res + __builtin_nan("");
    value = sure ? res : nan;
    remainder = within ? rem : nan;
}

// The group sines of `count` phases: vectors V at a time (with `pairs`, two
// of them side by side through each stage, so that the processor has two
// chains of operations to work on at once), the rest one by one: the value
// where its rounding is sure, NaN elsewhere.
template <Product product, typename V, typename B, typename M, bool pairs>
[[gnu::always_inline]] inline void groupSinesIn(const SineAnchor& anchorIn, const double* phase, int count,
                                                double* sines, double* nearest, double* remainder) {
    constexpr int kLanes = sizeof(V) / sizeof(double);
    // (A copy of its own, which the stores into `sines` cannot touch: its
    // values then stay in registers.)
    const SineAnchor anchor = anchorIn;
    const Pair cSplit = split(anchor.cosine.hi);
    int i = 0;
    for (; pairs && i + 2 * kLanes <= count; i += 2 * kLanes) {
        V x0;
        V x1;
        std::memcpy(&x0, phase + i, sizeof x0);
        std::memcpy(&x1, phase + i + kLanes, sizeof x1);
        V h0;
        V h1;
        V p0;
        V p1;
        V rest0;
        V rest1;
        groupTerms<product>(anchor, cSplit, x0, h0, p0, rest0);
        groupTerms<product>(anchor, cSplit, x1, h1, p1, rest1);
        V res0;
        V res1;
        V rem0;
        V rem1;
        groupRounding(anchor, p0, rest0, res0, rem0);
        groupRounding(anchor, p1, rest1, res1, rem1);
        V value0;
        V value1;
        V remainder0;
        V remainder1;
        sureLanes<V, B, M>(h0, res0, rem0, value0, remainder0);
        sureLanes<V, B, M>(h1, res1, rem1, value1, remainder1);
        std::memcpy(sines + i, &value0, sizeof value0);
        std::memcpy(sines + i + kLanes, &value1, sizeof value1);
        std::memcpy(nearest + i, &res0, sizeof res0);
        std::memcpy(nearest + i + kLanes, &res1, sizeof res1);
        std::memcpy(remainder + i, &remainder0, sizeof remainder0);
        std::memcpy(remainder + i + kLanes, &remainder1, sizeof remainder1);
    }
#pragma GCC unroll 2
    for (; i + kLanes <= count; i += kLanes) {
        V x;
        std::memcpy(&x, phase + i, sizeof x);
        V h;
        V p;
        V rest;
        groupTerms<product>(anchor, cSplit, x, h, p, rest);
        V res;
        V rem;
        groupRounding(anchor, p, rest, res, rem);
        V value;
        V remainderLanes;
        sureLanes<V, B, M>(h, res, rem, value, remainderLanes);
        std::memcpy(sines + i, &value, sizeof value);
        std::memcpy(nearest + i, &res, sizeof res);
        std::memcpy(remainder + i, &remainderLanes, sizeof remainderLanes);
    }
    for (; i < count; ++i) {
        double h;
        double p;
        double rest;
        groupTerms<product>(anchor, cSplit, phase[i], h, p, rest);
        double res;
        double rem;
        groupRounding(anchor, p, rest, res, rem);
        const bool within = std::fabs(h) <= kGroupReach;
        const bool sure = within && std::fabs(res) >= kLeastSine && res + rem * kRoundingTest == res;
        sines[i] = sure ? res : __builtin_nan("");
        nearest[i] = res;
        remainder[i] = within ? rem : __builtin_nan("");
    }
}

// The sines of `count` phases within kGroupReach of the anchor: the value
// where its rounding is sure, NaN elsewhere; the rounded value and, where
// the phase lies within reach, its remainder (else NaN) beside.
void baselineGroupSines(const SineAnchor& anchor, const double* phase, int count, double* sines, double* nearest,
                        double* remainder) {
    groupSinesIn<Product::DEKKER, Lanes, Bits, Mask, false>(anchor, phase, count, sines, nearest, remainder);
}

#ifdef ZIMB_FUSED_GROUP_SINES
[[gnu::target("avx2,fma")]] void fusedGroupSines(const SineAnchor& anchor, const double* phase, int count,
                                                 double* sines, double* nearest, double* remainder) {
    groupSinesIn<Product::FUSED, WideLanes, WideBits, WideMask, true>(anchor, phase, count, sines, nearest,
                                                                       remainder);
}

bool hasFusedGroupSines() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// The one of the two that the processor runs, chosen once, when the
// program is loaded.
[[gnu::target("default")]] void groupSines(const SineAnchor& anchor, const double* phase, int count,
                                           double* sines, double* nearest, double* remainder) {
    baselineGroupSines(anchor, phase, count, sines, nearest, remainder);
}

[[gnu::target("avx2,fma")]] void groupSines(const SineAnchor& anchor, const double* phase, int count,
                                            double* sines, double* nearest, double* remainder) {
    fusedGroupSines(anchor, phase, count, sines, nearest, remainder);
}
#else
void groupSines(const SineAnchor& anchor, const double* phase, int count, double* sines, double* nearest,
                double* remainder) {
    baselineGroupSines(anchor, phase, count, sines, nearest, remainder);
}
#endif

// unsureIndices may write this many entries past the last index it gives.
constexpr int kUnsureSlack = 3;

#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS)
// For each mask of four lanes, the lanes set in it, in order.
alignas(16) constexpr std::int32_t kSetLanes[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
    {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0}, {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3},
};
constexpr int kSetCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
#endif

// The indices from `from` to `to` at which `sines` holds a NaN, into
// `unsure` (room for to - from + kUnsureSlack); gives their number. No
// branch on a value, which could only be guessed wrong.
int unsureIndices(const double* sines, int from, int to, int* unsure) {
    int n = 0;
    int i = from;
#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS)
    // Four at a time: the mask of their NaNs picks its lanes' row, all four
    // entries stored, the count moved on by the number set.
    for (; i + 4 <= to; i += 4) {
        const __m128d low = _mm_loadu_pd(sines + i);
        const __m128d high = _mm_loadu_pd(sines + i + 2);
        const int mask = _mm_movemask_pd(_mm_cmpunord_pd(low, low)) | _mm_movemask_pd(_mm_cmpunord_pd(high, high)) << 2;
        const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kSetLanes[mask]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(unsure + n), _mm_add_epi32(lanes, _mm_set1_epi32(i)));
        n += kSetCount[mask];
    }
#endif
    for (; i < to; ++i) {
        unsure[n] = i;
        n += sines[i] != sines[i];
    }
    return n;
}

using GroupSines = void (*)(const SineAnchor&, const double*, int, double*, double*, double*);

// The neighbour of `res` (|res| at least kLeastSine, finite) on the side of
// `rem`: one step of the bits away from zero where the two have one sign,
// toward it where not.
inline double neighbour(double res, double rem) {
    std::uint64_t bits;
    std::memcpy(&bits, &res, sizeof bits);
    bits += (rem > 0) == (res > 0) ? 1 : static_cast<std::uint64_t>(-1);
    double next;
    std::memcpy(&next, &bits, sizeof next);
    return next;
}

// Two sines between which the library's lies, for a phase within reach
// whose rounding is unsure (exact_sine.h): res and its neighbour on rem's
// side where |res| is at least kLeastSine; res less and plus the spread
// where it lies below.
inline SineChoice unsureChoice(int index, double res, double rem) {
    const double size = std::fabs(res);
    if (size >= kLeastSine) return {index, res, neighbour(res, rem)};
    const double spread = size * kNearZeroGrowth + kNearZeroReach;
    return {index, res - spread, res + spread};
}

// exactSinesOrChoices with the group sines of `kernel`.
int exactSinesOrChoicesWith(GroupSines kernel, const double* phase, int count, double* sines, SineChoice* choices,
                   SineAnchor& anchor) {
    int chosen = 0;
    int i = 0;
    while (i < count) {
        // The group of the anchor in hand, or of a new one ahead of
        // phase[i].
        const bool reuse = anchor.valid && std::fabs(phase[i] - anchor.phase) <= kGroupReach;
        const double later = phase[count - 1] - phase[i];
        const double a = reuse ? anchor.phase
                               : phase[i] + (later > 0 ? kAnchorAhead : later < 0 ? -kAnchorAhead : 0.0);
        // The group ends where the phases, taken to move one way, leave the
        // anchor's reach. (Phases beyond the reach that lie inside the group
        // come out unsure: std::sin.)
        int end = count;
        if (!(std::fabs(phase[count - 1] - a) <= kGroupReach)) {
            int low = i + 1;
            while (low < end) {
                const int middle = low + (end - low) / 2;
                if (std::fabs(phase[middle] - a) <= kGroupReach) {
                    low = middle + 1;
                } else {
                    end = middle;
                }
            }
        }
        if (!reuse) {
            anchor.valid = end - i >= kLeastGroup && std::fabs(a) >= kAnchorLow && anchorAt(a, anchor);
        }
        if (anchor.valid) {
            // kMostUnsure phases at a time: their sines, then the unsure ones
            // gathered, without a branch to guess wrong; of those, the ones
            // within reach are choices between two bounds, the others taken
            // from std::sin.
            while (i < end) {
                const int stop = std::min(end, i + kMostUnsure);
                double nearest[kMostUnsure];
                double remainder[kMostUnsure];
                kernel(anchor, phase + i, stop - i, sines + i, nearest, remainder);
                int unsure[kMostUnsure + kUnsureSlack];
                const int n = unsureIndices(sines, i, stop, unsure);
                for (int k = 0; k < n; ++k) {
                    const int at = unsure[k];
                    const double res = nearest[at - i];
                    const double rem = remainder[at - i];
                    if (rem == rem) {
                        choices[chosen++] = unsureChoice(at, res, rem);
                    } else {
                        sines[at] = std::sin(phase[at]);
                    }
                }
                i = stop;
            }
        } else {
            for (; i < end; ++i) sines[i] = std::sin(phase[i]);
        }
    }
    return chosen;
}

// exactSines with the group sines of `kernel`: the choices settled by the
// library's sine.
void exactSinesWith(GroupSines kernel, const double* phase, int count, double* sines, SineAnchor& anchor) {
    std::vector<SineChoice> choices(static_cast<std::size_t>(count));
    const int chosen = exactSinesOrChoicesWith(kernel, phase, count, sines, choices.data(), anchor);
    for (int k = 0; k < chosen; ++k) sines[choices[k].index] = std::sin(phase[choices[k].index]);
}

// The group sines that the processor runs (groupSines, as a plain function).
void loadedGroupSines(const SineAnchor& anchor, const double* phase, int count, double* sines, double* nearest,
                      double* remainder) {
    groupSines(anchor, phase, count, sines, nearest, remainder);
}

}  // namespace
#endif

int exactSinesOrChoices(const double* phase, int count, double* sines, SineChoice* choices, SineAnchor& anchor) {
#ifndef ZIMB_PLAIN_CYCLE_SINE
    return exactSinesOrChoicesWith(loadedGroupSines, phase, count, sines, choices, anchor);
#else
    (void)choices, (void)anchor;
    for (int i = 0; i < count; ++i) sines[i] = std::sin(phase[i]);
    return 0;
#endif
}

void exactSines(const double* phase, int count, double* sines, SineAnchor& anchor) {
#ifndef ZIMB_PLAIN_CYCLE_SINE
    exactSinesWith(loadedGroupSines, phase, count, sines, anchor);
#else
    (void)anchor;
    for (int i = 0; i < count; ++i) sines[i] = std::sin(phase[i]);
#endif
}

namespace exact_sine_detail {

void baselineExactSines(const double* phase, int count, double* sines, SineAnchor& anchor) {
#ifndef ZIMB_PLAIN_CYCLE_SINE
    exactSinesWith(baselineGroupSines, phase, count, sines, anchor);
#else
    exactSines(phase, count, sines, anchor);
#endif
}

bool fusedExactSines(const double* phase, int count, double* sines, SineAnchor& anchor) {
#if defined(ZIMB_FUSED_GROUP_SINES) && !defined(ZIMB_PLAIN_CYCLE_SINE)
    if (!hasFusedGroupSines()) return false;
    exactSinesWith(fusedGroupSines, phase, count, sines, anchor);
    return true;
#else
    (void)phase, (void)count, (void)sines, (void)anchor;
    return false;
#endif
}

int baselineExactSinesOrChoices(const double* phase, int count, double* sines, SineChoice* choices,
                                SineAnchor& anchor) {
#ifndef ZIMB_PLAIN_CYCLE_SINE
    return exactSinesOrChoicesWith(baselineGroupSines, phase, count, sines, choices, anchor);
#else
    return exactSinesOrChoices(phase, count, sines, choices, anchor);
#endif
}

bool fusedExactSinesOrChoices(const double* phase, int count, double* sines, SineChoice* choices,
                              SineAnchor& anchor, int& chosen) {
#if defined(ZIMB_FUSED_GROUP_SINES) && !defined(ZIMB_PLAIN_CYCLE_SINE)
    if (!hasFusedGroupSines()) return false;
    chosen = exactSinesOrChoicesWith(fusedGroupSines, phase, count, sines, choices, anchor);
    return true;
#else
    (void)phase, (void)count, (void)sines, (void)choices, (void)anchor, (void)chosen;
    return false;
#endif
}

}  // namespace exact_sine_detail
