#include "synth/running_sums.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "interp/truncate.h"
#include "synth/fast_sine.h"
#include "synth/vector_lanes.h"

namespace {

// The binade of a normal, finite, nonzero `x`: its lower edge 2^e and its
// spacing 2^(e-52).
struct Binade {
    double low;
    double spacing;
};

bool binadeOf(double x, Binade& binade) {
    const double magnitude = std::fabs(x);
    // Far from the subnormals and from the largest doubles, so that the
    // edges and a few spacings around them are normal doubles.
    if (!(magnitude >= 0x1p-900 && magnitude < 0x1p900)) return false;
    int exponent = 0;
    std::frexp(magnitude, &exponent);  // magnitude = m 2^exponent, m in [0.5, 1)
    binade.low = std::ldexp(1.0, exponent - 1);
    binade.spacing = std::ldexp(1.0, exponent - 53);
    return true;
}

// How a sum x + d, x and the sum inside `binade`, rounds d: to a multiple
// of the binade's spacing, taken from an anchor in its middle. An increment
// below a quarter of the binade keeps the anchor's sum inside it, and has a
// spacing of its own below the binade's, so d - rounded is exact. False
// where that rounding cannot stand for every such sum: d not below a
// quarter of the binade (NaN too), or halfway between two multiples, where
// the sum rounds to the even one.
inline bool roundedIncrement(const Binade& binade, double d, double& rounded) {
    const double anchor = 1.5 * binade.low;
    rounded = (anchor + d) - anchor;
    return std::fabs(d) < 0.25 * binade.low && std::fabs(d - rounded) != 0.5 * binade.spacing;
}

// Whether a value of a run from a start of sign `positive` lies well inside
// the binade: four spacings from either edge.
inline bool wellInside(const Binade& binade, bool positive, double y) {
    const double magnitude = positive ? y : -y;
    return magnitude >= binade.low + 4 * binade.spacing && magnitude <= 2 * binade.low - 4 * binade.spacing;
}

// roundedIncrement four lanes at a time: lanes whose rounding cannot stand
// are set in `bad`.
__attribute__((target("avx2"), always_inline)) inline __m256d roundedIncrements(const Binade& binade, __m256d d,
                                                                               __m256d& bad) {
    const __m256d magnitudeBits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d anchor = _mm256_set1_pd(1.5 * binade.low);
    const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(anchor, d), anchor);
    // Not below: NaN too.
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(_mm256_and_pd(d, magnitudeBits), _mm256_set1_pd(0.25 * binade.low),
                                          _CMP_NLT_UQ));
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(d, rounded), magnitudeBits),
                                          _mm256_set1_pd(0.5 * binade.spacing), _CMP_EQ_OQ));
    return rounded;
}

// What the end of a run of rounded increments is judged by: their sum, and
// the least and the greatest of them (or of the increments themselves).
struct RunTotals {
    double sum = 0.0;
    double smallest = HUGE_VAL;
    double biggest = -HUGE_VAL;
};

// Totals kept in four lanes, folded. Multiples of the spacing, each partial
// sum no larger than the whole where all have one sign: exact in any order.
__attribute__((target("avx2"), always_inline)) inline RunTotals foldLanes(__m256d sums, __m256d lowest,
                                                                         __m256d highest) {
    double lanes[4];
    double low[4];
    double high[4];
    _mm256_storeu_pd(lanes, sums);
    _mm256_storeu_pd(low, lowest);
    _mm256_storeu_pd(high, highest);
    return {(lanes[0] + lanes[1]) + (lanes[2] + lanes[3]), std::min({low[0], low[1], low[2], low[3]}),
            std::max({high[0], high[1], high[2], high[3]})};
}

inline void addToTotals(RunTotals& totals, double value, double rounded) {
    totals.smallest = std::min(totals.smallest, value);
    totals.biggest = std::max(totals.biggest, value);
    totals.sum = totals.sum + rounded;
}

// Where a run from x ends, x plus the sum: true where the increments have one
// sign (zeros aside), so that every value of the run lies between the first
// and the last, the whole lies below 2^53 spacings, and the last value lies
// well inside the binade. `end` is untouched otherwise.
inline bool endOfRun(const Binade& binade, double x, const RunTotals& totals, double& end) {
    if (totals.smallest < 0 && totals.biggest > 0) return false;
    if (!(std::fabs(totals.sum) < 2 * binade.low)) return false;
    const double y = x + totals.sum;
    if (!wellInside(binade, x > 0, y)) return false;
    end = y;
    return true;
}

// The plain loop.
void plainSteps(double& value, double step, int count, double* out) {
    double x = value;
    for (int i = 0; i < count; ++i) {
        x = x + step;
        out[i] = x;
    }
    value = x;
}

// How many steps from `x` can be taken as x + k inc (k = 1, 2, ...) with
// every value well inside x's binade; 0 where none can.
std::int64_t runLength(double x, double step, double& increment) {
    Binade binade;
    if (!binadeOf(x, binade) || !std::isfinite(step)) return 0;
    const double sum = x + step;
    increment = sum - x;
    // The same increment from a neighbour of x of the other parity: no
    // halfway case. The neighbour toward zero, unless x is the binade's low
    // edge.
    const double magnitude = std::fabs(x);
    const double towardZero =
        magnitude > binade.low ? magnitude - binade.spacing : magnitude + binade.spacing;
    const double neighbour = std::copysign(towardZero, x);
    if ((neighbour + step) - neighbour != increment) return 0;
    if (increment == 0) return std::numeric_limits<std::int64_t>::max();
    // Where |x| goes, and how far it may go: to 2 spacings below the upper
    // edge, or 1 above the lower edge (beyond them the rounding of the sum
    // could be that of the next binade). All these are multiples of the
    // spacing below 2^53 of them, so exact.
    const bool growing = (increment > 0) == (x > 0);
    const double room = growing ? (2 * binade.low - 2 * binade.spacing) - magnitude
                                : magnitude - (binade.low + binade.spacing);
    if (room <= 0) return 0;
    const auto roomSpacings = truncateTo<std::int64_t>(room / binade.spacing);
    const auto incrementSpacings = truncateTo<std::int64_t>(std::fabs(increment) / binade.spacing);
    // A first step out of the binade may round to a finer spacing.
    if (static_cast<double>(incrementSpacings) * binade.spacing != std::fabs(increment)) return 0;
    return roomSpacings / incrementSpacings;
}

}  // namespace

void stepRepeatedly(double& value, double step, int count, double* out) {
    int done = 0;
    while (done < count) {
        double increment = 0.0;
        const std::int64_t length = runLength(value, step, increment);
        if (length < 2) {
            plainSteps(value, step, 1, out + done);
            ++done;
            continue;
        }
        const int n = static_cast<int>(std::min<std::int64_t>(length, count - done));
        const double base = value;
        double* run = out + done;
        // k inc is exact (fewer than 2^53 spacings), and so is the sum.
        for (int k = 0; k < n; ++k) run[k] = base + static_cast<double>(k + 1) * increment;
        value = run[n - 1];
        done += n;
    }
}

double advanceRepeatedly(double value, double step, std::int64_t count) {
    while (count > 0) {
        double increment = 0.0;
        const std::int64_t length = runLength(value, step, increment);
        if (length < 2) {
            value = value + step;
            --count;
            continue;
        }
        const std::int64_t n = std::min(length, count);
        value = value + static_cast<double>(n) * increment;
        count -= n;
    }
    return value;
}

namespace {

void plainRunning(double& value, const double* increments, int count, double* out) {
    double x = value;
    for (int i = 0; i < count; ++i) {
        x = x + increments[i];
        out[i] = x;
    }
    value = x;
}

// Below this a run is not worth the checks.
constexpr int kShortest = 64;

// The rounded increments, their prefix sums and the values, four lanes at
// a time: each lane's sum within the group of four (at most four rounded
// increments of less than a quarter binade each: exact), then the carry of
// the groups before, which grows by the group's total apart from the lanes.
__attribute__((target("avx2"))) bool fastRunningWide(double x, const Binade& binade, const double* increments,
                                                     int count, double* out) {
    const double u = binade.spacing;
    const __m256d magnitudeBits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d edge = _mm256_set1_pd(2 * binade.low);
    const __m256d lowest = _mm256_set1_pd(binade.low + 4 * u);
    const __m256d highest = _mm256_set1_pd(2 * binade.low - 4 * u);
    const __m256d start = _mm256_set1_pd(x);
    const __m256d sign = _mm256_set1_pd(x > 0 ? 1.0 : -1.0);
    const __m256d zero = _mm256_setzero_pd();
    __m256d carry = zero;
    __m256d bad = zero;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d rounded = roundedIncrements(binade, _mm256_loadu_pd(increments + i), bad);
        // [0, r0, r1, r2], then [0, 0, p0, p1].
        __m256d prefix =
            _mm256_add_pd(rounded, _mm256_blend_pd(_mm256_permute4x64_pd(rounded, 0x90), zero, 0x1));
        prefix = _mm256_add_pd(prefix, _mm256_permute2f128_pd(prefix, prefix, 0x08));
        const __m256d sums = _mm256_add_pd(carry, prefix);
        carry = _mm256_add_pd(carry, _mm256_permute4x64_pd(prefix, 0xFF));
        bad = _mm256_or_pd(bad, _mm256_cmp_pd(_mm256_and_pd(sums, magnitudeBits), edge, _CMP_NLT_UQ));
        const __m256d y = _mm256_add_pd(start, sums);
        const __m256d magnitude = _mm256_mul_pd(y, sign);
        bad = _mm256_or_pd(bad, _mm256_cmp_pd(magnitude, lowest, _CMP_NGE_UQ));
        bad = _mm256_or_pd(bad, _mm256_cmp_pd(magnitude, highest, _CMP_NLE_UQ));
        _mm256_storeu_pd(out + i, y);
    }
    bool ok = _mm256_movemask_pd(bad) == 0;
    // The last few one at a time.
    double sum = _mm256_cvtsd_f64(carry);
    for (; i < count; ++i) {
        double rounded = 0.0;
        ok &= roundedIncrement(binade, increments[i], rounded);
        sum = sum + rounded;
        ok &= std::fabs(sum) < 2 * binade.low;
        const double y = x + sum;
        ok &= wellInside(binade, x > 0, y);
        out[i] = y;
    }
    return ok;
}

// All values of the run as x plus the exact sums of the rounded increments;
// false (and `out` garbage) where a value or an increment does not allow it.
bool fastRunning(double x, const double* increments, int count, double* out) {
    Binade binade;
    if (!binadeOf(x, binade)) return false;
    if (wideLanes()) return fastRunningWide(x, binade, increments, count, out);
    bool ok = true;
    for (int i = 0; i < count; ++i) ok &= roundedIncrement(binade, increments[i], out[i]);
    if (!ok) return false;
    // Prefix sums of multiples of u: a sum of two of them is exact when its
    // magnitude stays below 2^53 u, the binade's upper edge. Every partial
    // sum is checked against it, in the order they are formed, so if all
    // pass, all were exact.
    const double edge = 2 * binade.low;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        sum = sum + out[i];
        ok &= std::fabs(sum) < edge;
        const double y = x + sum;
        ok &= wellInside(binade, x > 0, y);
        out[i] = y;
    }
    return ok;
}

}  // namespace

namespace {

// The sum of the rounded increments when all of them have one sign: every
// value of the run then lies between the first and the last, so the run
// stays inside the binade when its last value does, and every partial sum
// (four lanes of them) is no larger than the whole. False where that does
// not hold; `end` is then untouched.
__attribute__((target("avx2"))) bool fastRunningEndWide(double x, const Binade& binade,
                                                        const double* increments, int count, double& end) {
    __m256d sums = _mm256_setzero_pd();
    __m256d lowest = _mm256_set1_pd(HUGE_VAL);
    __m256d highest = _mm256_set1_pd(-HUGE_VAL);
    __m256d bad = _mm256_setzero_pd();
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d d = _mm256_loadu_pd(increments + i);
        const __m256d rounded = roundedIncrements(binade, d, bad);
        lowest = _mm256_min_pd(lowest, d);
        highest = _mm256_max_pd(highest, d);
        sums = _mm256_add_pd(sums, rounded);
    }
    if (_mm256_movemask_pd(bad) != 0) return false;
    RunTotals totals = foldLanes(sums, lowest, highest);
    for (; i < count; ++i) {
        const double d = increments[i];
        double rounded = 0.0;
        if (!roundedIncrement(binade, d, rounded)) return false;
        addToTotals(totals, d, rounded);
    }
    return endOfRun(binade, x, totals, end);
}

}  // namespace

namespace {

// roundIncrements four at a time; gives how many it did.
__attribute__((target("avx2"))) int roundIncrementsWide(const Binade& binade, double tolerance,
                                                        double* increments, int count, int* unsure,
                                                        int& unsureCount) {
    const __m256d magnitudeBits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d anchor = _mm256_set1_pd(1.5 * binade.low);
    const __m256d largest = _mm256_set1_pd(0.25 * binade.low);
    const __m256d sure = _mm256_set1_pd(0.5 * binade.spacing - tolerance);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d d = _mm256_loadu_pd(increments + i);
        const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(anchor, d), anchor);
        const __m256d ok = _mm256_and_pd(
            _mm256_cmp_pd(_mm256_and_pd(d, magnitudeBits), largest, _CMP_LT_OQ),
            _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(d, rounded), magnitudeBits), sure, _CMP_LT_OQ));
        _mm256_storeu_pd(increments + i, _mm256_blendv_pd(d, rounded, ok));
        const int okLanes = _mm256_movemask_pd(ok);
        if (okLanes != 0xF) {
            for (int lane = 0; lane < 4; ++lane) {
                if ((okLanes & (1 << lane)) == 0) unsure[unsureCount++] = i + lane;
            }
        }
    }
    return i;
}

}  // namespace

bool roundIncrements(double start, double tolerance, double* increments, int count, int* unsure,
                     int& unsureCount) {
    unsureCount = 0;
    Binade binade;
    if (!binadeOf(start, binade) || !(tolerance >= 0)) return false;
    const double anchor = 1.5 * binade.low;
    const double largest = 0.25 * binade.low;
    const double sure = 0.5 * binade.spacing - tolerance;
    int i = wideLanes() ? roundIncrementsWide(binade, tolerance, increments, count, unsure, unsureCount) : 0;
    for (; i < count; ++i) {
        const double d = increments[i];
        const double rounded = (anchor + d) - anchor;
        if (std::fabs(d) < largest && std::fabs(d - rounded) < sure) {
            increments[i] = rounded;
        } else {
            unsure[unsureCount++] = i;
        }
    }
    return true;
}

bool addRunningFast(double& value, const double* increments, int count, double* out) {
    if (count <= 0) return true;
    if (!fastRunning(value, increments, count, out)) return false;
    value = out[count - 1];
    return true;
}

namespace {

// The run's end by the sum of its rounded increments, where that can be
// taken (fastRunningEndWide); false, `value` untouched, otherwise.
bool runningEndBySum(double& value, const double* increments, int count) {
    Binade binade;
    double end = 0.0;
    if (!wideLanes() || !binadeOf(value, binade) || !fastRunningEndWide(value, binade, increments, count, end)) {
        return false;
    }
    value = end;
    return true;
}

}  // namespace

namespace {

// The sweep's rates of one run of its walk, clamped: lanes of
// base + k inc for k = first, first + 1, ..., as stepRepeatedly forms them.
struct SweepLanes {
    double base;
    double increment;
    double limit;
    bool rising;
};

__attribute__((target("avx2"), always_inline)) inline __m256d sweepRates(const SweepLanes& run, __m256d k) {
    const __m256d walk = _mm256_add_pd(_mm256_set1_pd(run.base), _mm256_mul_pd(k, _mm256_set1_pd(run.increment)));
    // walk > limit ? limit : walk, rising (NaN stays); walk < limit ?
    // limit : walk, falling.
    const __m256d limit = _mm256_set1_pd(run.limit);
    return run.rising ? _mm256_min_pd(limit, walk) : _mm256_max_pd(limit, walk);
}

inline double clampedRate(double walk, double limit, bool rising) {
    if (rising) return walk > limit ? limit : walk;
    return walk < limit ? limit : walk;
}

inline double sweepRate(const SweepLanes& run, std::int64_t k) {
    return clampedRate(run.base + static_cast<double>(k) * run.increment, run.limit, run.rising);
}

// fastRunningEndWide over the sweep's rates, formed in the lanes.
__attribute__((target("avx2"))) bool sweepEndWide(double x, const Binade& binade, double walk, double step,
                                                  double limit, int count, double& end) {
    __m256d sums = _mm256_setzero_pd();
    __m256d lowest = _mm256_set1_pd(HUGE_VAL);
    __m256d highest = _mm256_set1_pd(-HUGE_VAL);
    __m256d bad = _mm256_setzero_pd();
    RunTotals totals;  // of the increments taken one at a time
    for (int done = 0; done < count;) {
        double increment = 0.0;
        const std::int64_t length = runLength(walk, step, increment);
        const bool rising = step >= 0;
        if (length < 2) {
            // Near the walk's binade edges, a plain step at a time.
            walk = walk + step;
            const double d = clampedRate(walk, limit, rising);
            double rounded = 0.0;
            if (!roundedIncrement(binade, d, rounded)) return false;
            addToTotals(totals, d, rounded);
            ++done;
            continue;
        }
        const int n = static_cast<int>(std::min<std::int64_t>(length, count - done));
        const SweepLanes run{walk, increment, limit, rising};
        __m256d k = _mm256_setr_pd(1, 2, 3, 4);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m256d d = sweepRates(run, k);
            sums = _mm256_add_pd(sums, roundedIncrements(binade, d, bad));
            lowest = _mm256_min_pd(lowest, d);
            highest = _mm256_max_pd(highest, d);
            k = _mm256_add_pd(k, _mm256_set1_pd(4));
        }
        for (; i < n; ++i) {
            const double d = sweepRate(run, i + 1);
            double rounded = 0.0;
            if (!roundedIncrement(binade, d, rounded)) return false;
            addToTotals(totals, d, rounded);
        }
        walk = walk + static_cast<double>(n) * increment;
        done += n;
    }
    if (_mm256_movemask_pd(bad) != 0) return false;
    const RunTotals lanes = foldLanes(sums, lowest, highest);
    totals.sum = totals.sum + lanes.sum;
    totals.smallest = std::min(totals.smallest, lanes.smallest);
    totals.biggest = std::max(totals.biggest, lanes.biggest);
    return endOfRun(binade, x, totals, end);
}

}  // namespace

namespace {

// The rounded increment of the rate at `index`, taken exactly: false where
// its rounding cannot stand for the run.
inline bool exactRounded(const Binade& binade, const ExactRates& exact, int index, double& rounded) {
    return roundedIncrement(binade, exact.rate(exact.context, index), rounded);
}

// Where the kernel below takes the rate of increment i from: formed from
// a row of sines as (scale * sine + offset) * 0.5 ...
struct RowRates {
    const double* sines;
    double scale;
    double offset;
    double one(int i) const { return (scale * sines[i] + offset) * 0.5; }
};
struct RowRatesFour {
    const double* sines;
    __m256d scale, offset, half;
    __attribute__((target("avx2"), always_inline)) inline explicit RowRatesFour(const RowRates& r)
        : sines(r.sines),
          scale(_mm256_set1_pd(r.scale)),
          offset(_mm256_set1_pd(r.offset)),
          half(_mm256_set1_pd(0.5)) {}
    __attribute__((target("avx2"), always_inline)) inline __m256d four(int i) const {
        return _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(scale, _mm256_loadu_pd(sines + i)), offset), half);
    }
};

// ... or from the polynomial in j = i - middle that the rates formed from
// the Taylor polynomials of sin about a middle phase m give, at
// d = j * increment: r(j) = a0 + j (a1 + j (a2 + j (a3 + j (a4 + j a5)))).
struct PolynomialRates {
    double a[6];
    int middle;
    double one(int i) const {
        const double j = static_cast<double>(i - middle);
        return a[0] + j * (a[1] + j * (a[2] + j * (a[3] + j * (a[4] + j * a[5]))));
    }
};
template <int kDegree>
struct PolynomialRatesFour {
    __m256d a[6];
    __m256d offsets;
    __attribute__((target("avx2"),
                   always_inline)) inline explicit PolynomialRatesFour(const PolynomialRates& r)
        : offsets(_mm256_setr_pd(-r.middle, 1.0 - r.middle, 2.0 - r.middle, 3.0 - r.middle)) {
        for (int k = 0; k < 6; ++k) a[k] = _mm256_set1_pd(r.a[k]);
    }
    __attribute__((target("avx2"), always_inline)) inline __m256d four(int i) const {
        const __m256d j = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(i)), offsets);
        __m256d v = a[kDegree];
        for (int k = kDegree - 1; k >= 0; --k) v = _mm256_add_pd(a[k], _mm256_mul_pd(j, v));
        return v;
    }
};

// kBounded: every rate is known to lie far inside a quarter of the binade
// and to have one sign, its exact rate as well (see polynomialBounded); the
// kernel then looks at neither.
template <bool kBounded, typename Four, typename One>
__attribute__((target("avx2"), always_inline)) inline bool sineRatesEndKernel(double x, const Binade& binade,
                                                                              const SineRates& rates,
                                                                              const Four& rateFour,
                                                                              const One& rateAt, int count,
                                                                              double& end) {
    const __m256d magnitudeBits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d anchor = _mm256_set1_pd(1.5 * binade.low);
    const __m256d largest = _mm256_set1_pd(0.25 * binade.low);
    const __m256d sure = _mm256_set1_pd(0.5 * binade.spacing - rates.tolerance);
    __m256d sums = _mm256_setzero_pd();
    __m256d lowest = _mm256_set1_pd(HUGE_VAL);
    __m256d highest = _mm256_set1_pd(-HUGE_VAL);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d d = rateFour.four(i);
        __m256d rounded = _mm256_sub_pd(_mm256_add_pd(anchor, d), anchor);
        __m256d ok = _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(d, rounded), magnitudeBits), sure, _CMP_LT_OQ);
        if constexpr (!kBounded) {
            ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_and_pd(d, magnitudeBits), largest, _CMP_LT_OQ));
        }
        const int okLanes = _mm256_movemask_pd(ok);
        if (okLanes != 0xF) [[unlikely]] {
            double lanes[4];
            _mm256_storeu_pd(lanes, rounded);
            for (int lane = 0; lane < 4; ++lane) {
                if ((okLanes & (1 << lane)) == 0 && !exactRounded(binade, rates.exact, i + lane, lanes[lane]))
                    return false;
            }
            rounded = _mm256_loadu_pd(lanes);
        }
        sums = _mm256_add_pd(sums, rounded);
        // (Bounded, the lanes' extremes stay unset: one sign is known.)
        if constexpr (!kBounded) {
            lowest = _mm256_min_pd(lowest, rounded);
            highest = _mm256_max_pd(highest, rounded);
        }
    }
    RunTotals totals = foldLanes(sums, lowest, highest);
    const double anchorOne = 1.5 * binade.low;
    for (; i < count; ++i) {
        const double d = rateAt.one(i);
        double rounded = (anchorOne + d) - anchorOne;
        const bool ok =
            std::fabs(d) < 0.25 * binade.low && std::fabs(d - rounded) < 0.5 * binade.spacing - rates.tolerance;
        if (!ok && !exactRounded(binade, rates.exact, i, rounded)) return false;
        addToTotals(totals, rounded, rounded);
    }
    // The run's values are x plus the partial sums of the rounded
    // increments (of the rounded ones themselves is the sign judged here).
    return endOfRun(binade, x, totals, end);
}

__attribute__((target("avx2"))) bool sineRatesEndWide(double x, const Binade& binade, const SineRates& rates,
                                                      int count, double& end) {
    const RowRates row{rates.sines, rates.scale, rates.offset};
    return sineRatesEndKernel<false>(x, binade, rates, RowRatesFour(row), row, count, end);
}

// Whether the rates that `polynomial` gives over `count` increments, as
// computed, lie far inside a quarter of the binade and have one sign, and
// their exact rates (within `tolerance`) the same sign. Over |j| <= reach
// they lie within spread = sum |a_k| reach^k (k >= 1) of a0, and Horner's
// rule and this bound round within some 2^-50 of |a0| + spread.
bool polynomialBounded(const PolynomialRates& polynomial, int count, const Binade& binade, double tolerance) {
    const double reach = static_cast<double>(std::max(polynomial.middle, count - 1 - polynomial.middle));
    double spread = 0.0;
    double power = 1.0;
    for (int k = 1; k < 6; ++k) {
        power *= reach;
        spread += std::fabs(polynomial.a[k]) * power;
    }
    const double a0 = polynomial.a[0];
    const double margin = (std::fabs(a0) + spread) * 0x1p-40;
    const double largest = std::fabs(a0) + spread + margin;
    const bool oneSign = a0 - spread - margin > tolerance || a0 + spread + margin < -tolerance;
    return largest < 0.25 * binade.low && oneSign;  // false for NaN
}

template <int kDegree>
__attribute__((target("avx2"), always_inline)) inline bool polynomialRatesEnd(double x, const Binade& binade,
                                                                              const SineRates& rates,
                                                                              const PolynomialRates& polynomial,
                                                                              int count, double& end) {
    const PolynomialRatesFour<kDegree> four(polynomial);
    return polynomialBounded(polynomial, count, binade, rates.tolerance)
               ? sineRatesEndKernel<true>(x, binade, rates, four, polynomial, count, end)
               : sineRatesEndKernel<false>(x, binade, rates, four, polynomial, count, end);
}

__attribute__((target("avx2"))) bool polynomialRatesEndWide(double x, const Binade& binade,
                                                            const SineRates& rates,
                                                            const PolynomialRates& polynomial, int degree,
                                                            int count, double& end) {
    return degree == 3 ? polynomialRatesEnd<3>(x, binade, rates, polynomial, count, end)
                       : polynomialRatesEnd<5>(x, binade, rates, polynomial, count, end);
}

// The exact rate of a stepped phase: phase before + (index + 1) increments.
struct SteppedPhases {
    double before;
    double increment;
    double scale;
    double offset;
};

double steppedRate(const void* context, int index) {
    const auto& phases = *static_cast<const SteppedPhases*>(context);
    const double phase = phases.before + static_cast<double>(index + 1) * phases.increment;
    return (phases.scale * std::sin(phase) + phases.offset) * 0.5;
}

}  // namespace

bool addSineRatesEndFast(double& value, const SineRates& rates, int count) {
    if (count <= 0) return true;
    Binade binade;
    double end = 0.0;
    if (!wideLanes() || !(rates.tolerance >= 0) || !binadeOf(value, binade) ||
        !sineRatesEndWide(value, binade, rates, count, end)) {
        return false;
    }
    value = end;
    return true;
}

namespace {

// The polynomial that forms the rates of stepped phases (see
// addSteppedSineRatesEndFast), its degree, the steps' exact increment, and
// how far its rates may lie from the exact ones; false where the phases are
// not one run of exact steps lying close together, or the tolerance is no
// number.
bool steppedPolynomial(double phaseBefore, double step, double scale, double offset, int count,
                       PolynomialRates& polynomial, int& degree, double& increment, double& tolerance) {
    // One run of exact steps: phase i is phaseBefore + (i + 1) increments.
    if (runLength(phaseBefore, step, increment) < count) return false;
    const int middle = count / 2;
    const double spread = static_cast<double>(std::max(middle, count - 1 - middle)) * std::fabs(increment);
    const double m = phaseBefore + static_cast<double>(middle + 1) * increment;
    if (!(spread <= kNearbySpread && std::fabs(m) + kNearbySpread < kFastSineLimit)) return false;
    // The rates (scale * sin(m + d) + offset) * 0.5 with sin(m + d) from
    // its Taylor polynomial in d = j * increment, to d^3 where its
    // remainder (below |d|^4 / 24) stays within the roundings (see
    // tolerance below), else to d^5 (below |d|^6 / 720 < 4e-16).
    const double spread2 = spread * spread;
    const double roundings = 0x1p-46 * (std::fabs(scale) + std::fabs(offset));
    const double halfScale = 0.5 * std::fabs(scale);
    degree = halfScale * (spread2 * spread2 / 24) <= roundings ? 3 : 5;
    const double sm = std::sin(m);
    const double cm = std::cos(m);
    const double taylor[6] = {sm, cm, -sm / 2, -cm / 6, sm / 24, cm / 120};
    polynomial = PolynomialRates{{}, middle};
    double power = 1.0;  // increment^k
    for (int k = 0; k <= 5; ++k) {
        polynomial.a[k] = k <= degree ? 0.5 * scale * taylor[k] * power : 0.0;
        power *= increment;
    }
    polynomial.a[0] += 0.5 * offset;
    // How far a rate may lie from the exact one, (scale * std::sin(phase) +
    // offset) * 0.5: the Taylor remainder, below |d|^(degree + 1) /
    // (degree + 1)! times |scale| / 2; and the roundings, each within an
    // ulp or so of |scale| + |offset| (std::sin, std::sin(m) and
    // std::cos(m), the coefficients, the dozen operations of Horner's
    // rule, the exact rate's own), some 2^-49 of it at most, taken 8 times
    // over. (With the sines' own error instead, kSineError, the tolerance
    // would be hundreds of times wider, and so many more of the beat's
    // increments would have to be taken with std::sin.)
    const double remainder = degree == 3 ? spread2 * spread2 / 24 : spread2 * spread2 * spread2 / 720;
    tolerance = halfScale * remainder + roundings;
    return tolerance >= 0;  // not where scale or offset is NaN
}

template <int kDegree>
__attribute__((target("avx2"))) int polynomialRatesWide(const PolynomialRates& polynomial, int count,
                                                        double* rates) {
    const PolynomialRatesFour<kDegree> four(polynomial);
    int i = 0;
    for (; i + 4 <= count; i += 4) _mm256_storeu_pd(rates + i, four.four(i));
    return i;
}

}  // namespace

bool addSteppedSineRatesEndFast(double& value, double phaseBefore, double step, double scale, double offset,
                                int count) {
    if (count <= 0) return true;
    Binade binade;
    PolynomialRates polynomial{};
    int degree = 0;
    double increment = 0.0;
    double tolerance = 0.0;
    if (!wideLanes() || !binadeOf(value, binade) ||
        !steppedPolynomial(phaseBefore, step, scale, offset, count, polynomial, degree, increment, tolerance)) {
        return false;
    }
    const SteppedPhases phases{phaseBefore, increment, scale, offset};
    const SineRates rates{nullptr, scale, offset, tolerance, ExactRates{steppedRate, &phases}};
    double end = 0.0;
    if (!polynomialRatesEndWide(value, binade, rates, polynomial, degree, count, end)) return false;
    value = end;
    return true;
}

bool steppedSineRates(double phaseBefore, double step, double scale, double offset, int count, double* rates,
                      double& increment, double& tolerance) {
    PolynomialRates polynomial{};
    int degree = 0;
    if (count <= 0 || !wideLanes() ||
        !steppedPolynomial(phaseBefore, step, scale, offset, count, polynomial, degree, increment, tolerance)) {
        return false;
    }
    int i = degree == 3 ? polynomialRatesWide<3>(polynomial, count, rates)
                        : polynomialRatesWide<5>(polynomial, count, rates);
    for (; i < count; ++i) rates[i] = polynomial.one(i);
    return true;
}

bool addSweepEndFast(double& value, double walk, double step, double limit, int count) {
    if (count <= 0) return true;
    Binade binade;
    double end = 0.0;
    if (!wideLanes() || !binadeOf(value, binade) || !sweepEndWide(value, binade, walk, step, limit, count, end)) {
        return false;
    }
    value = end;
    return true;
}

bool addRunningEndFast(double& value, const double* increments, int count, double* scratch) {
    if (count > 0 && runningEndBySum(value, increments, count)) return true;
    return addRunningFast(value, increments, count, scratch);
}

void addRunningEnd(double& value, const double* increments, int count, double* scratch) {
    if (count >= kShortest && runningEndBySum(value, increments, count)) return;
    addRunning(value, increments, count, scratch);
}

void addRunning(double& value, const double* increments, int count, double* out) {
    if (count >= kShortest && fastRunning(value, increments, count, out)) {
        value = out[count - 1];
        return;
    }
    // Halves, so that a run with one binade edge or halfway case in it is
    // still mostly taken the fast way.
    if (count >= 2 * kShortest) {
        const int first = count / 2;
        addRunning(value, increments, first, out);
        addRunning(value, increments + first, count - first, out + first);
        return;
    }
    plainRunning(value, increments, count, out);
}
