#pragma once
// A fast sine for the frame step, and the truncated uses of a sine that the
// frame step makes (the beat displacements, the shift offset, the tone's
// ring values), worked out with it and giving exactly what std::sin gives.
//
// approximateSine(x) differs from std::sin(x) by at most kSineError for
// every finite x (for |x| >= kFastSineLimit, and for NaN and the infinities,
// it is std::sin(x) itself):
//
//   * n = round(x / pi) (exact integer: |x / pi| < 2^27, magic-number
//     rounding), r = (x - n P1) - n P23 with pi = P1 + P23 + 3e-33, P1 of
//     25 bits, so n P1 is exact and x - n P1 is exact (a multiple of ulp(x)
//     no larger than |x|). |r - (x - n pi)| <= 2^-51.
//   * |r| <= pi/2 + 2^-22, and sin(r) is taken from its Taylor polynomial
//     to r^15: remainder at most |r|^17 / 17! < 6.1e-12; coefficient and
//     evaluation rounding below 1e-15.
//   * sin(x) = (-1)^n sin(x - n pi), so |approximateSine(x) - sin(x)| <
//     6.2e-12, and std::sin is within 1 ulp (< 2.3e-16) of sin.
//
// Phases that lie close together, as a slow oscillator's piece of them
// does, go through an anchor instead: a double y with |y| < kFastSineLimit
// - 1, and phases x whose difference h = x - y rounds to below 1/32 in
// size:
//
//   * Then |x - y| < 1/32 (rounding is monotone), so |x| < kFastSineLimit,
//     and h lies within 2^-53 |h| < 2^-58 of x - y (where x and y lie within
//     a factor 2 of each other, as for all but phases near 0, h is exact).
//   * S = the approximate sine of y, as above, and C its cosine on the same
//     reduction, (-1)^n times the Taylor polynomial of cos(r) to r^16:
//     remainder at most |r|^18 / 18! < 5.3e-13, so |C - cos(y)| < 5.5e-13
//     with the reduction's 2^-51 and the rounding.
//   * sin(x) = sin(y) cos(h) + cos(y) sin(h), and S (1 - h^2/2 + h^4/24) +
//     C (h - h^3/6 + h^5/120) differs from it by at most |S - sin(y)| +
//     |C - cos(y)| |h| + h^6/720 + h^7/5040 (a hair more for |S|, |C| a
//     hair above 1) < 6.2e-12 + 1.8e-14 + 1.3e-12 + 6e-15, and sin(y + h)
//     from sin(x) by at most 2^-58: < kSettledSineError.
//   * The six coefficients of that polynomial in h are taken times K (each
//     within 2^-51 of its product, relatively), and the polynomial is
//     summed by Estrin's scheme; with |h| < 1/32 its rounding is a few ulps
//     of |K|.
//
// The version for processors with AVX2 and FMA fuses a product and a sum
// where written (a * b + c, rounded once): there n is x / pi rounded from
// the exact product, within 1/2 + 2^-27 of x / pi, so |r| <= pi/2 + 2^-25,
// and every other fused operation leaves out a rounding of its product, so
// that each bound above holds as it stands.
//
// Each truncated use of a sine, trunc(sin(x) * K + c), is first worked out
// from a = approximateSine(x) in the same IEEE operations, or from a sine a
// through an anchor. The value t from std::sin and the approximate one
// differ by at most |K| * kSettledSineError plus a few ulps of |K| + |c|.
// When the approximate value lies farther than (|K| + |c| + 1) *
// kSineTolerance from every integer, no integer lies between the two, so
// both truncate alike, and so do 255 - t and 255 less the approximate value
// (a subtraction from an integer, rounded once, crosses no integer that its
// exact result is far from); only otherwise is std::sin called. The sign of
// a is that of t when |a| > kSineTolerance.
//
// A build with ZIMB_PLAIN_SINE defined takes every sine from std::sin:
// the plain frame step, against which this one is tested.

#include <cmath>
#include <cstdint>

#include "interp/truncate.h"

inline constexpr double kSineError = 6.3e-12;
// The sine in a settled value (below) differs from sin by at most this.
inline constexpr double kSettledSineError = 7.6e-12;
// Far above kSettledSineError and the few ulps of rounding around it.
inline constexpr double kSineTolerance = 0x1p-30;
// Beyond this the approximation is std::sin itself.
inline constexpr double kFastSineLimit = 0x1p28;
// Scales and offsets up to this keep the rounding of a truncated use far
// below kSineTolerance.
inline constexpr double kFastScaleLimit = 0x1p40;

namespace fast_sine_detail {

// 1/pi, and pi in two parts: P1 has 25 significant bits, so that n * P1 is
// exact for |n| < 2^28; P23 is the rest, rounded (the sum of the P2 =
// 0x1.110b46p-25 and P3 = 0x1.1a62633145c07p-53 of a three-part split).
inline constexpr double kInversePi = 0x1.45f306dc9c883p-2;
inline constexpr double kPi1 = 0x1.921fb5p+1;
inline constexpr double kPi23 = 0x1.110b4611a6263p-25;
// Adding and taking off 1.5 * 2^52 rounds to an integer; the low bit of the
// sum's significand is that integer's parity.
inline constexpr double kRoundingMagic = 0x1.8p52;

// The Taylor coefficients -1/3!, 1/5!, ... -1/15!.
inline constexpr double kC3 = -0x1.5555555555555p-3;
inline constexpr double kC5 = 0x1.1111111111111p-7;
inline constexpr double kC7 = -0x1.a01a01a01a01ap-13;
inline constexpr double kC9 = 0x1.71de3a556c734p-19;
inline constexpr double kC11 = -0x1.ae64567f544e4p-26;
inline constexpr double kC13 = 0x1.6124613a86d09p-33;
inline constexpr double kC15 = -0x1.ae7f3e733b81fp-41;

// The approximation for |x| < kFastSineLimit.
[[gnu::always_inline]] inline double sineInRange(double x) {
    const double t = x * kInversePi + kRoundingMagic;
    const double n = t - kRoundingMagic;
    const double r = (x - n * kPi1) - n * kPi23;
    // The polynomial in r^2 by Estrin's scheme: shorter chains than Horner's.
    const double z = r * r;
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double low = (z * kC5 + kC3) + (z * kC9 + kC7) * z2;
    const double high = (z * kC13 + kC11) + z2 * kC15;
    const double s = r + (r * z) * (low + high * z4);
    // (-1)^n: the parity of n into the sign bit.
    std::uint64_t sBits;
    std::uint64_t tBits;
    __builtin_memcpy(&sBits, &s, sizeof s);
    __builtin_memcpy(&tBits, &t, sizeof t);
    sBits ^= tBits << 63;
    double result;
    __builtin_memcpy(&result, &sBits, sizeof result);
    return result;
}

// Whether `value` (|value| < 2^51, or NaN: false) lies farther than
// `margin` from every integer.
[[gnu::always_inline]] inline bool clearOfIntegers(double value, double margin) {
    const double nearest = (value + kRoundingMagic) - kRoundingMagic;
    return std::fabs(value - nearest) > margin;
}

}  // namespace fast_sine_detail

[[gnu::always_inline]] inline double approximateSine(double x) {
    if (!(x < kFastSineLimit && x > -kFastSineLimit)) return std::sin(x);
    return fast_sine_detail::sineInRange(x);
}

// The truncated uses of the sine of `count` phases, many at a time:
// values[i] = s * scale + offset (to a few ulps), where s lies within
// kSettledSineError of sin(phase[i]) (approximateSine(phase[i]), or the
// sine through an anchor where the phases lie close together), where that
// lies farther than (|scale| + |offset| + 1) * kSineTolerance from every
// integer, so that its truncation, and that of 255 less it, are those of
// std::sin(phase[i]) * scale + offset; NaN elsewhere (a phase beyond
// kFastSineLimit, a value near an integer, |scale| or |offset| not below
// kFastScaleLimit): the caller then takes exactSineValue. With an offset of
// 0 a value that is not NaN also has the sign of scale * std::sin.
//
// The lanes of the processor's vectors take the phases four at a time, with
// fused multiply-adds, where it has AVX2 and FMA (chosen once, when the
// program is loaded), else two; the two versions may give a value that
// differs in its last bits (and so, right at the margin, whether it is
// settled), never a truncation. A build with ZIMB_PORTABLE_KERNELS defined
// has the baseline version only.
void settledSineValues(const double* phase, int count, double scale, double offset, double* values);

namespace fast_sine_detail {

// settledSineValues in the baseline instruction set, and in AVX2 with FMA
// (false, and nothing done, where the processor lacks them or the build
// has the baseline only): the two between which it chooses. Neither is the
// plain frame step's.
void baselineSettledSineValues(const double* phase, int count, double scale, double offset, double* values);
bool fusedSettledSineValues(const double* phase, int count, double scale, double offset, double* values);

}  // namespace fast_sine_detail

// Whether trunc(std::sin(x) * scale + offset) is one and the same integer
// (then given in `value`) for every phase x between `first` and `last`, as
// the phases of a stepped oscillator lie (adding a step is monotone),
// judged from one sine only: each sine lies within |x - first| <= |last -
// first| of the first (|sin'| <= 1), so every value within |scale| |last -
// first| of the first. Where the approximate first value lies farther than
// that, and the tolerance of a settled value, from every integer, no
// integer lies between it and any exact value: all truncate alike. False
// where that is not sure (a value near an integer, phases too far apart,
// `first` beyond kFastSineLimit, NaN, |scale| or |offset| not below
// kFastScaleLimit), and in a build with ZIMB_PLAIN_SINE defined.
bool steadyTruncatedSine(double first, double last, double scale, double offset, std::int16_t& value);

// std::sin(x) * scale + offset.
inline double exactSineValue(double x, double scale, double offset) { return std::sin(x) * scale + offset; }

// The beat displacements at a beat phase x whose settled product
// separation * sin(x) (settledSineValues with scale `separation` and offset
// 0) is `product`: where sin(x) >= 0 the left one is separation * sin(x)
// truncated and the right one 0; else the left one 0 and the right one
// separation * -sin(x) truncated (which is minus the left one's product).
[[gnu::always_inline]] inline void beatDisplacements(double product, double x, std::int16_t separation, int& left,
                                                     int& right) {
    if (product == product) [[likely]] {
        const int offset = truncateTo<std::int16_t>(product);
        const bool positiveSine = (product > 0) == (separation > 0);
        left = positiveSine ? offset : 0;
        right = positiveSine ? 0 : static_cast<std::int16_t>(-offset);
        return;
    }
    const double s = std::sin(x);
    left = s >= 0 ? truncateTo<std::int16_t>(separation * s) : 0;
    right = s < 0 ? truncateTo<std::int16_t>(separation * -s) : 0;
}
