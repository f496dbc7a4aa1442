#include "mix/mixer.h"

#include <algorithm>
#include <cmath>

#include "platform/truncate.h"

namespace {

// The cycle oscillator's turn and starting phase, as the renderer takes
// them: a swing starts at its start setting (the sine at its lowest).
constexpr double kCycleTurn = 6.28;
constexpr double kCycleStart = 4.71;

// The level is worked out at the ends of pieces of this many frames and
// followed in a straight line between them.
constexpr std::size_t kPieceFrames = 64;

[[gnu::always_inline]] inline std::int16_t wideSample(double value) {
    const double v = std::min(std::max(value, -32768.0), 32767.0);
    return truncateTo<std::int16_t>(v + std::copysign(0.5, v));
}

[[gnu::always_inline]] inline double wideValue(unsigned char byte) { return (static_cast<int>(byte) - 128) * 256.0; }

}  // namespace

double levelAt(const LevelCurve& curve, std::int64_t frame) {
    if (curve.start == curve.end) return curve.start;
    if (curve.frameCount <= 0) return curve.end;
    if (curve.cycles == 0.0) {
        if (frame >= curve.frameCount) return curve.end;
        return curve.start + (curve.end - curve.start) * (static_cast<double>(frame) / curve.frameCount);
    }
    const double phase = kCycleStart + kCycleTurn / curve.frameCount * curve.cycles * static_cast<double>(frame);
    return ((curve.end - curve.start) * std::sin(phase) + (curve.end + curve.start)) * 0.5;
}

void startMixSegment(Mixer& mixer, const LevelCurve& level, const std::shared_ptr<InputFile>& background,
                     double sharePercent) {
    mixer.level = level;
    mixer.frame = 0;
    const double share = background ? sharePercent / 100.0 : 0.0;
    if (background == mixer.current.file && share == mixer.current.share) return;
    // A ramp still running (a segment shorter than the ramp) ends here: its
    // old layer goes.
    mixer.fading = std::move(mixer.current);
    mixer.current = {background, share};
    mixer.rampLeft = kMixRampFrames;
}

bool mixNeeded(const Mixer& mixer, const VoiceOutput& output) {
    return !fullLevel(mixer.level) || mixer.current.file || mixer.rampLeft > 0 || output.bits == 16;
}

void mixFrames(Mixer& mixer, const unsigned char* samples, std::size_t frames, std::int16_t* out) {
    for (std::size_t at = 0; at < frames;) {
        std::size_t n = std::min(kPieceFrames, frames - at);
        const double g0 = levelAt(mixer.level, mixer.frame) / 100.0;
        const double g1 = levelAt(mixer.level, mixer.frame + static_cast<std::int64_t>(n)) / 100.0;
        const double dg = (g1 - g0) / static_cast<double>(n);
        const unsigned char* in = samples + 2 * at;
        std::int16_t* o = out + 2 * at;
        if (mixer.rampLeft == 0 && !mixer.current.file) {
            // The phased sound alone.
            for (std::size_t i = 0; i < n; ++i) {
                const double g = g0 + dg * static_cast<double>(i);
                o[2 * i] = wideSample(wideValue(in[2 * i]) * g);
                o[2 * i + 1] = wideSample(wideValue(in[2 * i + 1]) * g);
            }
        } else {
            InputFile* current = mixer.current.file.get();
            InputFile* fading = mixer.fading.file.get();
            for (std::size_t i = 0; i < n; ++i) {
                const double g = g0 + dg * static_cast<double>(i);
                // How far the ramp has come: 0 at its start, 1 after it.
                const double t =
                    mixer.rampLeft > 0 ? 1.0 - static_cast<double>(mixer.rampLeft) / kMixRampFrames : 1.0;
                const double fadingShare = mixer.fading.share;
                const double phasedWeight = (1.0 - fadingShare) * (1.0 - t) + (1.0 - mixer.current.share) * t;
                double left = wideValue(in[2 * i]) * phasedWeight;
                double right = wideValue(in[2 * i + 1]) * phasedWeight;
                if (current != nullptr) {
                    const InputFrame q = nextInputFrame(*current);
                    const double w = mixer.current.share * t;
                    left += wideValue(q.first) * w;
                    right += wideValue(q.second) * w;
                }
                if (fading != nullptr) {
                    const InputFrame q = nextInputFrame(*fading);
                    const double w = fadingShare * (1.0 - t);
                    left += wideValue(q.first) * w;
                    right += wideValue(q.second) * w;
                }
                if (mixer.rampLeft > 0 && --mixer.rampLeft == 0) {
                    mixer.fading = {};
                    fading = nullptr;
                }
                o[2 * i] = wideSample(left * g);
                o[2 * i + 1] = wideSample(right * g);
            }
        }
        mixer.frame += static_cast<std::int64_t>(n);
        at += n;
    }
}

void mixSamples(Mixer& mixer, VoiceOutput& output, const unsigned char* samples, std::size_t count) {
    const std::size_t frames = count / 2;
    if (mixer.mixed.size() < 2 * frames) mixer.mixed.resize(2 * frames);
    mixFrames(mixer, samples, frames, mixer.mixed.data());
    if (takesWideSamples(output)) {
        writeSamples16(output, mixer.mixed.data(), 2 * frames);
        return;
    }
    if (mixer.bytes.size() < 2 * frames) mixer.bytes.resize(2 * frames);
    reduceToBytes(mixer.mixed.data(), mixer.bytes.data(), 2 * frames);
    writeSamples(output, mixer.bytes.data(), 2 * frames);
}
