#pragma once
// A fast sine for the frame loop whose truncated uses give exactly the
// values that std::sin gives.
//
// approximateSine(x) differs from std::sin(x) by at most kSineError for
// every finite x (for |x| >= kFastSineLimit, and for NaN and the infinities,
// it is std::sin(x) itself):
//
//   * n = round(x / pi) (exact integer: |x / pi| < 2^27, magic-number
//     rounding), r = ((x - n P1) - n P2) - n P3 with pi = P1 + P2 + P3 +
//     3e-33, P1 and P2 of 25 bits, so n P1 and n P2 are exact and x - n P1
//     is exact (a multiple of ulp(x) no larger than |x|).
//     |r - (x - n pi)| <= 2^-51.
//   * |r| <= pi/2 + 2^-22, and sin(r) is taken from its Taylor polynomial
//     to r^15: remainder at most |r|^17 / 17! < 6.1e-12; coefficient and
//     evaluation rounding below 1e-15.
//   * sin(x) = (-1)^n sin(x - n pi), so |approximateSine(x) - sin(x)| <
//     6.2e-12, and std::sin is within 1 ulp (< 2.3e-16) of sin.
//
// Each truncated use of a sine below, such as trunc(separation * sin(x)),
// is first worked out from a = approximateSine(x) in the same IEEE
// operations. The exact value t (from std::sin) and the approximate one
// differ by at most K * kSineError plus a few ulps, K being the factor the
// sine is scaled by. When the approximate value lies farther than
// (K + 1) * kSineTolerance from every integer, no integer lies between the
// two, so both truncate alike; only otherwise is std::sin called.

#include <cstdint>

inline constexpr double kSineError = 6.3e-12;
// Far above kSineError and the few ulps of rounding around it.
inline constexpr double kSineTolerance = 0x1p-30;
// Beyond this the approximation is std::sin itself.
inline constexpr double kFastSineLimit = 0x1p28;

double approximateSine(double x);

// Lanes of the vector kernels.
inline constexpr int kSineLanes = 4;

// approximateSine of `count` phases, NaN where a phase lies beyond
// kFastSineLimit (so that its truncated uses are taken with std::sin).
void approximateSines(const double* phase, int count, double* sine);

// Sines within kSineError of std::sin, as approximateSines gives them, of
// `count` phases that follow each other one way (ascending or descending)
// and lie close together: about their middle phase m, sin(m + d) is taken
// from the Taylor polynomials of sin(m) and cos(m) (std::sin and std::cos)
// to d^5, which lies within |d|^6 / 720 < 1e-15 of it while |d| is at most
// kNearbySpread. Phases spread wider, or beyond kFastSineLimit, go to
// approximateSines.
inline constexpr double kNearbySpread = 0x1p-7;
void nearbySines(const double* phase, int count, double* sine);

// The kernels below take a work area of `count` doubles.

// The beat displacements at beat phases `phase`, whose approximate sines are
// `sine`, with `separation`: where sin(phase) >= 0, left = separation * sin
// truncated and right 0; else left 0 and right = separation * -sin
// truncated.
void beatOffsets(const double* sine, const double* phase, int count, double* work, std::int16_t separation,
                 std::int16_t* left, std::int16_t* right);

// The shift offsets sin(phase) * magnitude + centre, truncated (16 bits).
void shiftOffsets(const double* phase, int count, double* work, double magnitude, double centre,
                  std::int16_t* offset);

// Whether every phase from `first` to `last` (either way round) gives the
// same shift offset, and which: true where sine is monotone over the whole
// stretch and both ends lie clear of the same pair of integers, so that no
// integer lies between any two of the values.
bool steadyShift(double first, double last, double magnitude, double centre, std::int16_t& offset);

// The tone values sin(phase) * 100 + 128 as ring values: `inverse` gives
// left = the value and right = 255 - the value (both truncated), otherwise
// both are the value truncated.
void toneRingValues(const double* phase, int count, double* work, bool inverse, std::uint8_t* left,
                    std::uint8_t* right);
