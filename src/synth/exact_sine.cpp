#include "synth/exact_sine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
constexpr int kMostUnsure = 256;

constexpr double kInverse6 = 1.0 / 6;
constexpr double kInverse24 = 1.0 / 24;
constexpr double kInverse120 = 1.0 / 120;
constexpr double kInverse720 = 1.0 / 720;

// Two phases at a time, in the lanes of SSE2 vectors (which every x86-64
// has): the same IEEE operations in each lane as in the scalar loop below.
using Lanes = double __attribute__((vector_size(16)));
using Bits = std::uint64_t __attribute__((vector_size(16)));
using Mask = std::int64_t __attribute__((vector_size(16)));
constexpr int kLanes = 2;

// The sine of phase = anchor + h where its rounding is sure, NaN elsewhere,
// in each lane of T (a double or Lanes).
template <typename T, typename Select>
[[gnu::always_inline]] inline T groupSine(const SineAnchor& anchor, Pair cSplit, T phase, Select select) {
    const Pair s = anchor.sine;
    const Pair c = anchor.cosine;
    const T h = phase - anchor.phase;
    const T h2 = h * h;
    const T cosMinusOne = h2 * (-0.5 + h2 * (kInverse24 - h2 * kInverse720));
    const T sinMinusH = h * h2 * (h2 * kInverse120 - kInverse6);
    // c.hi * h exactly (Dekker).
    const T p = c.hi * h;
    const T hScaled = 134217729.0 * h;
    const T hHi = hScaled - (hScaled - h);
    const T hLo = h - hHi;
    const T pLo = ((cSplit.hi * hHi - p) + cSplit.hi * hLo + cSplit.lo * hHi) + cSplit.lo * hLo;
    const T rest = (((s.lo + c.lo * h) + s.hi * cosMinusOne) + c.hi * sinMinusH) + pLo;
    // s.hi + p exactly (Knuth).
    const T uHi = s.hi + p;
    const T bb = uHi - s.hi;
    const T uLo = (s.hi - (uHi - bb)) + (p - bb);
    const T e = uLo + rest;
    const T res = uHi + e;
    const T rem = (uHi - res) + e;
    return select(h, res, rem);
}

// The sines of `count` phases within kGroupReach of the anchor: the value
// where its rounding is sure, NaN elsewhere.
void groupSines(const SineAnchor& anchorIn, const double* phase, int count, double* sines) {
    // (A copy of its own, which the stores into `sines` cannot touch: its
    // values then stay in registers.)
    const SineAnchor anchor = anchorIn;
    const Pair cSplit = split(anchor.cosine.hi);
    int i = 0;
    // (Two phases' chains of operations side by side in each turn.)
#pragma GCC unroll 2
    for (; i + kLanes <= count; i += kLanes) {
        Lanes x;
        std::memcpy(&x, phase + i, sizeof x);
        const Lanes value = groupSine(anchor, cSplit, x, [](Lanes h, Lanes res, Lanes rem) {
            const Lanes hSize = (Lanes)((Bits)h & 0x7fffffffffffffffu);
            const Lanes size = (Lanes)((Bits)res & 0x7fffffffffffffffu);
            const Mask sure = (hSize <= kGroupReach) & (size >= kLeastSine) & (res + rem * kRoundingTest == res);
            const Lanes nan = res - res + __builtin_nan("");
            return sure ? res : nan;
        });
        std::memcpy(sines + i, &value, sizeof value);
    }
    for (; i < count; ++i) {
        sines[i] = groupSine(anchor, cSplit, phase[i], [](double h, double res, double rem) {
            const bool sure = std::fabs(h) <= kGroupReach && std::fabs(res) >= kLeastSine &&
                              res + rem * kRoundingTest == res;
            return sure ? res : __builtin_nan("");
        });
    }
}

}  // namespace
#endif

void exactSines(const double* phase, int count, double* sines, SineAnchor& anchor) {
#ifndef ZIMB_PLAIN_CYCLE_SINE
    int i = 0;
    while (i < count) {
        // The group of the anchor in hand, or of a new one at phase[i].
        const bool reuse = anchor.valid && std::fabs(phase[i] - anchor.phase) <= kGroupReach;
        const double a = reuse ? anchor.phase : phase[i];
        // (Phases beyond the reach that lie inside the group come out
        // unsure: std::sin.)
        int end = count;
        if (!(std::fabs(phase[count - 1] - a) <= kGroupReach)) {
            end = i + 1;
            while (end < count && std::fabs(phase[end] - a) <= kGroupReach) ++end;
        }
        if (!reuse) {
            anchor.valid = end - i >= kLeastGroup && std::fabs(a) >= kAnchorLow && anchorAt(a, anchor);
        }
        if (anchor.valid) {
            groupSines(anchor, phase + i, end - i, sines + i);
            // The unsure ones gathered first, without a branch to guess
            // wrong, then taken from std::sin.
            int unsure[kMostUnsure];
            while (i < end) {
                const int stop = std::min(end, i + kMostUnsure);
                int n = 0;
                for (; i < stop; ++i) {
                    unsure[n] = i;
                    n += sines[i] != sines[i];
                }
                for (int k = 0; k < n; ++k) sines[unsure[k]] = std::sin(phase[unsure[k]]);
            }
        } else {
            for (; i < end; ++i) sines[i] = std::sin(phase[i]);
        }
    }
#else
    (void)anchor;
    for (int i = 0; i < count; ++i) sines[i] = std::sin(phase[i]);
#endif
}
