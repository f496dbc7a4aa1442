/*
 * Produces noise and tone values one frame at a time around a centre of 128. nextNoiseValue takes
 * the previous value as an argument and leaves storing the result to its caller, whereas
 * toneSource reads and advances the phase kept in the generator state.
 */
#include "synth/sources.h"

#include <cmath>

#include "interp/state.h"

namespace {

constexpr double kCentre = 128.0;
constexpr double kToneAmplitude = 100.0;
constexpr int kDrawModulus = 29183;  // 2 * kDrawOffset + 1
constexpr int kDrawOffset = 14591;
constexpr double kSmoothingWeight = 0.98;
constexpr double kDitherWeight = 0.02;

// The unit value of one draw: (k + 0.5) / 29183 for k = r mod 29183.
inline double unitDraw(Random& random) {
    const int k = nextRandom(random) % kDrawModulus;
    return static_cast<double>(k - kDrawOffset) * (1.0 / 29183.0) + 0.5;
}

}  // namespace

double drawNoise(Random& random, double level) {
    return unitDraw(random) * level;
}

double nextNoiseValue(const NoiseWalk& walk, Random& random, double value) {
    const double drift = ((kCentre - value) / walk.pullDivisor - 1.0) * walk.halfLevel;
    double candidate = (drawNoise(random, walk.level) + drift) + value;
    // The negated test also rejects a NaN candidate, which an infinite level can give, and the
    // clamp then turns it into walk.low.
    for (int draws = 1; !(candidate >= walk.low && candidate <= walk.high); ++draws) {
        if (draws == kMaxNoiseDraws) {
            // Only a level far beyond the band's width gets here.
            candidate = candidate > walk.high ? walk.high : (candidate >= walk.low ? candidate : walk.low);
            break;
        }
        candidate = (drawNoise(random, walk.level) + drift) + value;
    }
    const double dither = drawNoise(random, 1.0);
    // A candidate of 28 comes out near 30: -100 * 0.98 + 128, give or take 0.01 of dither.
    return ((dither - 0.5) * kDitherWeight + (candidate - kCentre) * kSmoothingWeight) + kCentre;
}

SourcePair toneSource(GeneratorState& gen) {
    const double value = std::sin(gen.tonePhase) * kToneAmplitude + kCentre;
    gen.tonePhase = gen.tonePhaseStep + gen.tonePhase;
    return {value, value};
}
