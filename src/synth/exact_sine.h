#pragma once
// std::sin of many phases that lie close together (those of an oscillator
// stepped by a small step), bit for bit, most of them without calling it.
//
// The phases are taken in groups around an anchor phase a, whose sine S and
// cosine C are worked out once in double-double arithmetic (error below
// 2^-100). For a phase x = a + h of the group (h exact: x and a lie within
// a factor 2 of each other, |h| <= 2^-10):
//
//   sin(x) = S cos h + C sin h = S + S (cos h - 1) + C h + C (sin h - h)
//
// where the Taylor polynomials of cos h - 1 (to h^6) and sin h - h (to
// h^5) are short of the true values by less than 2^-82, C h is formed
// exactly (Dekker's product; where the processor has AVX2 and FMA, the
// product's rounding error c.hi h - fl(c.hi h) comes from one fused
// multiply-add instead, which rounds that representable error to itself:
// the same bits) and S + C h exactly (Knuth's two-sum); the small rest,
// below 2^-20, is summed in doubles with errors below 2^-70.
// The result res = fl(value) and its remainder rem = value - res (exact,
// Fast2Sum) are then known to within 2^-69 of the true sine, which is at
// most 1/4096 of an ulp where |res| >= 2^-5.
//
// Where res + 1.125 rem rounds to res (Ziv's rounding test), |rem| lies
// below 8/9 of half the spacing g of the doubles on rem's side of res, and
// the true sine more than g/18 - 2^-69 from the midpoint between res and
// that neighbour (2^-69 is below g/2048 where |res| >= 2^-5). The
// library's sine (glibc's) is within a hair of correctly rounded: its
// result differs from the nearest double to the true sine only where that
// lies within 0.016 ulp of a midpoint (measured on 1.2e8 random phases from
// 0 to 2000 against the long double sine; g/18 is 3.5 times that), so
// there it is res; where only the rounding is unsure, it is res or that
// neighbour.
//
// Where |res| lies below 2^-5 (near the sine's zeros), the value worked
// out is within 2^-69 of the true sine t, res within half an ulp of the
// value (at most |res| 2^-53), and the library's sine within an ulp of t
// (at most |t| 2^-52; by the measure above it errs by little more than
// half an ulp): so it lies within |res| 2^-51 + 2^-68 of res, and between
// res less and plus |res| 2^-50 + 2^-67 (the spread's own roundings take
// less than the difference).
//
// A caller that needs only a function of the sine that is monotone in it
// (one whose result at two sines it also has at every sine between them)
// can take such two bounds as a choice: where the function gives one
// result at both, that is its result at the library's sine. A rate
// (a s + b) c, each operation rounded to nearest, is monotone in s: each
// rounding keeps order. Near the sine's zeros the rate hardly depends on
// the sine's last bits, so the bounds there mostly give one rate.
//
// Every other phase (a phase beyond 2^20 or below 2^-8, phases too far
// apart for cheap groups, a phase of a group farther than 2^-10 from its
// anchor) takes std::sin itself. The tests hold the results against
// std::sin on fixed and random phases, and the choices' bounds around it.
//
// The group's phases go two at a time through the lanes of SSE2, or four
// through those of AVX2 where the processor has it and FMA (chosen once,
// when the program is loaded); every other operation the same, in the same
// order. A build with ZIMB_PORTABLE_KERNELS defined has the first only.
//
// A build with ZIMB_PLAIN_CYCLE_SINE defined takes std::sin throughout.

// A double-double: the value hi + lo, |lo| at most half an ulp of hi.
struct SinePair {
    double hi = 0.0;
    double lo = 0.0;
};

// The anchor of the last group, kept from call to call: the phases of an
// oscillator move on slowly.
struct SineAnchor {
    bool valid = false;
    double phase = 0.0;
    SinePair sine;
    SinePair cosine;
};

// sines[i] = std::sin(phase[i]) for i below `count`.
void exactSines(const double* phase, int count, double* sines, SineAnchor& anchor);

// A phase whose sine's rounding is unsure, and two bounds of the library's
// sine: either the true sine lies within a hair of the midpoint of two
// neighbouring doubles, and the library's sine is one of them; or the sine
// is small (below 2^-5), and the library's lies between the two.
struct SineChoice {
    int index;
    double one;    // the double nearest to the value worked out, or the low bound
    double other;  // its neighbour on the true sine's side, or the high bound
};

// As exactSines, except that where the rounding is unsure but the phase lies
// within its group's reach, the sine is left to the caller: those phases go
// into `choices` (room for `count`), their number given, and their sines[i]
// are NaN. A caller that needs only a monotone function of the sine whose
// result is the same at both bounds takes either; else the library's sine.
// (Choices are a fraction of about 0.13, the phases near a midpoint and
// those near the sine's zeros, that would otherwise each call it.)
int exactSinesOrChoices(const double* phase, int count, double* sines, SineChoice* choices, SineAnchor& anchor);

namespace exact_sine_detail {

// exactSines with the group sines worked out in the baseline instruction
// set, and in AVX2 with FMA (false, and nothing done, where the processor
// lacks them or the build has the baseline only): the two between which
// exactSines chooses once, when the program is loaded.
void baselineExactSines(const double* phase, int count, double* sines, SineAnchor& anchor);
bool fusedExactSines(const double* phase, int count, double* sines, SineAnchor& anchor);

// The two as exactSinesOrChoices (the fused one's number of choices into
// `chosen`).
int baselineExactSinesOrChoices(const double* phase, int count, double* sines, SineChoice* choices,
                                SineAnchor& anchor);
bool fusedExactSinesOrChoices(const double* phase, int count, double* sines, SineChoice* choices,
                              SineAnchor& anchor, int& chosen);

}  // namespace exact_sine_detail
