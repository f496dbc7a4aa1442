#pragma once
// Running sums of doubles, value after value exactly as the plain loop
// rounds them, without the plain loop's chain of dependent additions.
//
// Inside one binade [2^e, 2^(e+1)) the doubles are the multiples of one
// spacing u = 2^(e-52). While a running value x stays inside a binade, each
// rounded sum x + d is x plus d rounded to a multiple of u, whatever x is
// (unless d lies exactly halfway between two multiples, where the rounding
// goes to the even neighbour and so depends on x). The rounded increments
// are found apart from x, their sums are exact, and so every value of the
// run is x plus an exact sum. Where a run would reach a binade's edge, or an
// increment is such a halfway case, the values are taken by the plain loop.

#include <cstdint>

// `count` steps of value = value + step: out[i] is the value after step
// i + 1, and `value` is left after the last.
void stepRepeatedly(double& value, double step, int count, double* out);

// The value after `count` steps of value = value + step, as
// stepRepeatedly leaves it, without the values in between.
double advanceRepeatedly(double value, double step, std::int64_t count);

// value = value + increments[i] for i = 0 .. count - 1: out[i] is the value
// after increment i, and `value` is left after the last.
void addRunning(double& value, const double* increments, int count, double* out);

// For a run from `start`: each increment that, inside start's binade,
// rounds as every value within `tolerance` of it does is replaced by its
// rounded value, which a run in that binade adds exactly; the indices of the
// others go to `unsure` (room for `count`), their number to `unsureCount`.
// False (nothing replaced) where start's binade is not one the runs are
// worked in.
bool roundIncrements(double start, double tolerance, double* increments, int count, int* unsure,
                     int& unsureCount);

// addRunning and addRunningEnd where the run lies inside its start's binade
// and takes no halfway case; false otherwise (`value` then untouched).
bool addRunningFast(double& value, const double* increments, int count, double* out);
bool addRunningEndFast(double& value, const double* increments, int count, double* scratch);

// addRunningEnd over a sweep's rates: the increments are min(w_k, limit)
// for a rising sweep (step >= 0), max(w_k, limit) for a falling one, w_k the
// value after k steps of w = w + step from `walk` (as stepRepeatedly gives
// them), for k = 1 .. count; formed on the way instead of read from a row.
// False (`value` untouched) where the run leaves its start's binade or takes
// a halfway case, as addRunningEndFast.
bool addSweepEndFast(double& value, double walk, double step, double limit, int count);

// Rates of the form (scale * sine + offset) * 0.5 from approximate sines:
// a rate formed from an approximate sine lies within `tolerance` of the
// exact one, which `exact` gives for an index.
struct ExactRates {
    double (*rate)(const void* context, int index) = nullptr;
    const void* context = nullptr;
};
struct SineRates {
    const double* sines = nullptr;
    double scale = 0.0;
    double offset = 0.0;
    double tolerance = 0.0;
    ExactRates exact;
};

// addRunningEnd over the exact rates of `count` sines: a rate whose rounding
// inside value's binade is the same for every rate within the tolerance of
// the approximate one adds that rounding; the others are taken exactly.
// False (`value` untouched) where the run leaves its start's binade or
// takes a halfway case, as addRunningEndFast.
bool addSineRatesEndFast(double& value, const SineRates& rates, int count);

// addSineRatesEndFast over the sines of stepped phases: the phase of
// increment i is the value after i + 1 steps of phase = phase + step from
// `phaseBefore`. Where those phases lie in one run of exact steps and close
// together, their rates come from the Taylor polynomial of sin about the
// middle one, worked out on the way, whose error it bounds itself (far
// tighter than kSineError), and the exact rates from std::sin; false
// (`value` untouched) otherwise, or where addSineRatesEndFast gives false.
bool addSteppedSineRatesEndFast(double& value, double phaseBefore, double step, double scale, double offset,
                                int count);

// The rates (scale * sin(phase_i) + offset) * 0.5 of stepped phases, as
// addSteppedSineRatesEndFast forms them, into `rates`, with the exact
// increment of the steps (phase i is phaseBefore + (i + 1) * increment) and
// the tolerance: how far each rate may lie from the exact one, (scale *
// std::sin(phase_i) + offset) * 0.5. False (nothing written) where
// addSteppedSineRatesEndFast could not form them.
bool steppedSineRates(double phaseBefore, double step, double scale, double offset, int count, double* rates,
                      double& increment, double& tolerance);

// The value addRunning leaves, without the values in between (`scratch`,
// room for `count` doubles, may be used on the way).
void addRunningEnd(double& value, const double* increments, int count, double* scratch);
