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

}  // namespace

double drawNoise(Random& random, double level) {
    const int k = nextRandom(random) % kDrawModulus;
    return (static_cast<double>(k - kDrawOffset) * (1.0 / 29183.0) + 0.5) * level;
}

SourcePair noiseSource(GeneratorState& gen, double low, double high) {
    const double walk = gen.noiseValue;
    const double drift = ((kCentre - walk) / gen.noisePullDivisor - 1.0) * gen.noiseHalfLevel;
    double candidate = 0.0;
    for (int draws = 1;; ++draws) {
        candidate = (drawNoise(gen.random, gen.noiseLevel) + drift) + walk;
        if (candidate >= low && candidate <= high) break;
        if (draws == kMaxNoiseDraws) {
            // Only a level far beyond the band's width gets here.
            candidate = candidate > high ? high : (candidate >= low ? candidate : low);
            break;
        }
    }
    const double dither = drawNoise(gen.random, 1.0);
    const double value = ((dither - 0.5) * kDitherWeight + (candidate - kCentre) * kSmoothingWeight) + kCentre;
    gen.noiseValue = value;
    return {value, value};
}

SourcePair toneSource(GeneratorState& gen) {
    const double value = std::sin(gen.tonePhase) * kToneAmplitude + kCentre;
    gen.tonePhase = gen.tonePhaseStep + gen.tonePhase;
    return {value, value};
}
