/*
 * Scales the phased sound by the segment's level and blends in the background. startMixSegment
 * sets the curve and, on a change of layer, the ramp; mixSamples then takes each run through one
 * of three loops: integer arithmetic for the phased sound alone, the same with a background held
 * in memory, or floating point for ramps and backgrounds read from their file. The loops share and
 * advance mixer.frame, the layers' positions and rampLeft, so runs must come in playing order.
 * Results leave as 16-bit samples or as bytes, whichever the output takes.
 */
#include "mix/mixer.h"

#include <algorithm>
#include <cmath>

#include "input/decoded_source.h"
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

// Byte 128 is silence and gives 0; the range is -32768 for 0 to 32512 for 255.
[[gnu::always_inline]] inline double wideValue(unsigned char byte) { return (static_cast<int>(byte) - 128) * 256.0; }

// The phased sound alone: the level as a gain in 16-bit fractions (65536 is
// level 100), followed in a straight line over each piece, in integers.
struct PieceGain {
    std::int32_t gain;
    std::int32_t step;  // per frame
};

// Takes the gain at the piece's first frame and at the frame just after it, so `frames` must not
// be 0. The step is cut toward zero and drifts a little: from 100 to 0 over 1000 frames, the first
// 64 go from 65536 toward 61342 in steps of -65 and reach 61376. Reading the curve afresh for each
// piece keeps that drift from adding up.
PieceGain pieceGain(const Mixer& mixer, std::size_t frames) {
    const double g0 = levelAt(mixer.level, mixer.frame) / 100.0;
    const double g1 = levelAt(mixer.level, mixer.frame + static_cast<std::int64_t>(frames)) / 100.0;
    const auto fraction = [](double g) { return truncateTo<std::int32_t>(g * 65536.0 + 0.5); };
    const std::int32_t start = fraction(g0);
    return {start, (fraction(g1) - start) / static_cast<std::int32_t>(frames)};
}

// 16-bit samples: (b - 128) * 256 at gain 65536, rounded half up.
void phasedWide(Mixer& mixer, const unsigned char* in, std::size_t frames, std::int16_t* out) {
    for (std::size_t at = 0; at < frames;) {
        const std::size_t n = std::min(kPieceFrames, frames - at);
        const PieceGain piece = pieceGain(mixer, n);
        std::int32_t g = piece.gain;
        for (std::size_t i = 2 * at; i < 2 * (at + n); i += 2) {
            // The scale of 256 and the gain's 16 fraction bits leave a shift of 8, and 128 is half
            // of that unit. Byte 255 at gain 32768 gives 127 * 128 = 16256.
            out[i] = static_cast<std::int16_t>(((static_cast<std::int32_t>(in[i]) - 128) * g + 128) >> 8);
            out[i + 1] = static_cast<std::int16_t>(((static_cast<std::int32_t>(in[i + 1]) - 128) * g + 128) >> 8);
            g += piece.step;
        }
        // The next pieceGain reads the curve at mixer.frame, so it has to move before the loop
        // comes round.
        mixer.frame += static_cast<std::int64_t>(n);
        at += n;
    }
}

// Sample bytes: b at gain 65536, rounded half up.
void phasedBytes(Mixer& mixer, const unsigned char* in, std::size_t frames, unsigned char* out) {
    for (std::size_t at = 0; at < frames;) {
        const std::size_t n = std::min(kPieceFrames, frames - at);
        const PieceGain piece = pieceGain(mixer, n);
        std::int32_t g = piece.gain;
        for (std::size_t i = 2 * at; i < 2 * (at + n); i += 2) {
            // The shift takes off the gain's whole fraction, and 128 puts the result back around
            // the bytes' middle. Byte 228 at gain 32768 is 100 halved: 128 + 50 = 178.
            out[i] = static_cast<unsigned char>(128 + (((static_cast<std::int32_t>(in[i]) - 128) * g + 32768) >> 16));
            out[i + 1] =
                static_cast<unsigned char>(128 + (((static_cast<std::int32_t>(in[i + 1]) - 128) * g + 32768) >> 16));
            g += piece.step;
        }
        mixer.frame += static_cast<std::int64_t>(n);
        at += n;
    }
}

// The layer's next frame, from memory or from its file.
[[gnu::always_inline]] inline InputFrame layerFrame(MixLayer& layer) {
    // Without held frames the reader supplies the next one, and loops by itself.
    if (!layer.frames) return nextInputFrame(*layer.file);
    const std::vector<unsigned char>& frames = *layer.frames;
    const InputFrame frame{frames[layer.position], frames[layer.position + 1]};
    layer.position += 2;
    // The held bytes are whole pairs and the position moves by 2, so it meets the size exactly and
    // the loop starts again at the first frame.
    if (layer.position == frames.size()) layer.position = 0;
    return frame;
}

// Decodes the whole of a short decoded file into memory: one pass, up to
// where its reader starts it again.
void holdInMemory(MixLayer& layer) {
    InputFile& file = *layer.file;
    if (!file.decoded) return;
    const double seconds = decodedSeconds(*file.decoded);
    // Written as a negated test so that a length of 0 or NaN also leaves the file to be read as it
    // plays.
    if (!(seconds > 0.0 && seconds * kInputFrameRate * 2.0 < static_cast<double>(kMixCacheBytes))) return;
    auto frames = std::make_shared<std::vector<unsigned char>>();
    frames->reserve(truncateTo<std::size_t>(seconds * kInputFrameRate * 2.0) + 64);
    const std::int64_t pass = decodedPasses(*file.decoded);
    for (;;) {
        const InputFrame frame = nextInputFrame(file);
        // The pass count changes with the first frame of the next pass, so that frame is dropped
        // and not stored twice.
        if (decodedPasses(*file.decoded) != pass) break;
        // The length was only used as an estimate, so the limit is checked again here. Giving up
        // leaves layer.frames null, and the layer is then read from its file.
        if (inputFailed(file) || frames->size() + 2 > kMixCacheBytes) return;
        frames->push_back(frame.first);
        frames->push_back(frame.second);
    }
    // An empty vector must not become the layer's frames: layerFrame and steadyMix index it
    // without asking.
    if (frames->empty()) return;
    layer.frames = std::move(frames);
    layer.position = 0;
}

// The steady mix with a background held in memory (no ramp): both gains in
// 16-bit fractions, followed in a straight line over each piece. `wide`:
// 16-bit samples into `wideOut`, else bytes into `byteOut`.
void steadyMix(Mixer& mixer, const unsigned char* in, std::size_t frames, std::int16_t* wideOut,
               unsigned char* byteOut) {
    MixLayer& layer = mixer.current;
    const std::vector<unsigned char>& held = *layer.frames;
    const double share = layer.share;
    for (std::size_t at = 0; at < frames;) {
        std::size_t n = std::min(kPieceFrames, frames - at);
        // A piece also ends where the held frames end, so that `q` can run straight through it.
        // The position wraps as soon as it reaches the end, so n is at least 1 and the divisions
        // by count below hold.
        n = std::min(n, (held.size() - layer.position) / 2);
        const double g0 = levelAt(mixer.level, mixer.frame) / 100.0;
        const double g1 = levelAt(mixer.level, mixer.frame + static_cast<std::int64_t>(n)) / 100.0;
        const auto fraction = [](double g) { return truncateTo<std::int32_t>(g * 65536.0 + 0.5); };
        // The level is split between the two sounds: at level 50 and share 0.3 the phased sound
        // gets 22938 and the background 9830, together 32768.
        std::int32_t gp = fraction(g0 * (1.0 - share));
        std::int32_t gq = fraction(g0 * share);
        const auto count = static_cast<std::int32_t>(n);
        const std::int32_t stepP = (fraction(g1 * (1.0 - share)) - gp) / count;
        const std::int32_t stepQ = (fraction(g1 * share) - gq) / count;
        const unsigned char* q = held.data() + layer.position;
        const unsigned char* p = in + 2 * at;
        if (wideOut != nullptr) {
            std::int16_t* o = wideOut + 2 * at;
            for (std::size_t i = 0; i < 2 * n; i += 2) {
                const std::int32_t left = (static_cast<std::int32_t>(p[i]) - 128) * gp + (static_cast<std::int32_t>(q[i]) - 128) * gq;
                const std::int32_t right =
                    (static_cast<std::int32_t>(p[i + 1]) - 128) * gp + (static_cast<std::int32_t>(q[i + 1]) - 128) * gq;
                // Clamped before the cast, which would wrap a value past the range round to the
                // other sign.
                o[i] = static_cast<std::int16_t>(std::clamp((left + 128) >> 8, -32768, 32767));
                o[i + 1] = static_cast<std::int16_t>(std::clamp((right + 128) >> 8, -32768, 32767));
                gp += stepP;
                gq += stepQ;
            }
        } else {
            unsigned char* o = byteOut + 2 * at;
            for (std::size_t i = 0; i < 2 * n; i += 2) {
                const std::int32_t left = (static_cast<std::int32_t>(p[i]) - 128) * gp + (static_cast<std::int32_t>(q[i]) - 128) * gq;
                const std::int32_t right =
                    (static_cast<std::int32_t>(p[i + 1]) - 128) * gp + (static_cast<std::int32_t>(q[i + 1]) - 128) * gq;
                o[i] = static_cast<unsigned char>(std::clamp(128 + ((left + 32768) >> 16), 0, 255));
                o[i + 1] = static_cast<unsigned char>(std::clamp(128 + ((right + 32768) >> 16), 0, 255));
                gp += stepP;
                gq += stepQ;
            }
        }
        layer.position += 2 * n;
        if (layer.position == held.size()) layer.position = 0;
        mixer.frame += static_cast<std::int64_t>(n);
        at += n;
    }
}

// A ramp needs both layers and weights that change with each frame, which only the loop in
// mixFrames works out.
bool steadyFromMemory(const Mixer& mixer) { return mixer.rampLeft == 0 && mixer.current.frames; }

bool phasedAlone(const Mixer& mixer) { return mixer.rampLeft == 0 && !mixer.current.file; }

}  // namespace

double levelAt(const LevelCurve& curve, std::int64_t frame) {
    // The order matters: a flat curve needs no frame count, and a count of 0 must be caught before
    // the divisions below.
    if (curve.start == curve.end) return curve.start;
    if (curve.frameCount <= 0) return curve.end;
    if (curve.cycles == 0.0) {
        if (frame >= curve.frameCount) return curve.end;
        return curve.start + (curve.end - curve.start) * (static_cast<double>(frame) / curve.frameCount);
    }
    // At frame 0 the sine is about -1 and the sum gives `start`; at +1 it gives `end`. For 40 to
    // 80 with 2 cycles over 1000 frames, frame 250 has phase 7.85 and level 80. Unlike the sweep,
    // a swing is not held after frameCount but goes on.
    const double phase = kCycleStart + kCycleTurn / curve.frameCount * curve.cycles * static_cast<double>(frame);
    return ((curve.end - curve.start) * std::sin(phase) + (curve.end + curve.start)) * 0.5;
}

void startMixSegment(Mixer& mixer, const LevelCurve& level, const std::shared_ptr<InputFile>& background,
                     double sharePercent) {
    mixer.level = level;
    mixer.frame = 0;
    // Without a background the share counts as 0, so a share given alone is not a change.
    const double share = background ? sharePercent / 100.0 : 0.0;
    // The same background at the same share keeps its position, and a ramp still running goes on
    // into the new segment.
    if (background == mixer.current.file && share == mixer.current.share) return;
    // A ramp still running (a segment shorter than the ramp) ends here: its
    // old layer goes.
    mixer.fading = std::move(mixer.current);
    // The old layer was moved out first, with its held frames and position, so it plays on while
    // it fades. If there was no background before, the fading layer has share 0 and no file, and
    // only the phased sound's weight moves.
    mixer.current = {background, share, nullptr, 0};
    if (background) holdInMemory(mixer.current);
    mixer.rampLeft = kMixRampFrames;
}

bool mixNeeded(const Mixer& mixer, const VoiceOutput& output) {
    // A 16-bit output is mixed even when level and layers change nothing, since the widening of
    // the bytes happens here. The answer depends on rampLeft, so ask after startMixSegment.
    return !fullLevel(mixer.level) || mixer.current.file || mixer.rampLeft > 0 || output.bits == 16;
}

void mixFrames(Mixer& mixer, const unsigned char* samples, std::size_t frames, std::int16_t* out) {
    // The loop is chosen once for the run: a ramp that ends inside it is finished by the general
    // loop below, and the next run can take a quicker one.
    if (phasedAlone(mixer)) {
        phasedWide(mixer, samples, frames, out);
        return;
    }
    if (steadyFromMemory(mixer)) {
        steadyMix(mixer, samples, frames, out, nullptr);
        return;
    }
    for (std::size_t at = 0; at < frames;) {
        std::size_t n = std::min(kPieceFrames, frames - at);
        const double g0 = levelAt(mixer.level, mixer.frame) / 100.0;
        const double g1 = levelAt(mixer.level, mixer.frame + static_cast<std::int64_t>(n)) / 100.0;
        const double dg = (g1 - g0) / static_cast<double>(n);
        const unsigned char* in = samples + 2 * at;
        std::int16_t* o = out + 2 * at;
        {
            InputFile* current = mixer.current.file.get();
            InputFile* fading = mixer.fading.file.get();
            for (std::size_t i = 0; i < n; ++i) {
                const double g = g0 + dg * static_cast<double>(i);
                // How far the ramp has come: 0 at its start, 1 after it.
                const double t =
                    mixer.rampLeft > 0 ? 1.0 - static_cast<double>(mixer.rampLeft) / kMixRampFrames : 1.0;
                const double fadingShare = mixer.fading.share;
                // The weights add up to 1 throughout. Going from no background to share 0.3 with
                // 147 of 441 frames left, t is 2/3: the phased sound has 1/3 + 0.7 * 2/3 = 0.8 and
                // the background 0.2.
                const double phasedWeight = (1.0 - fadingShare) * (1.0 - t) + (1.0 - mixer.current.share) * t;
                double left = wideValue(in[2 * i]) * phasedWeight;
                double right = wideValue(in[2 * i + 1]) * phasedWeight;
                if (current != nullptr) {
                    const InputFrame q = layerFrame(mixer.current);
                    const double w = mixer.current.share * t;
                    left += wideValue(q.first) * w;
                    right += wideValue(q.second) * w;
                }
                if (fading != nullptr) {
                    const InputFrame q = layerFrame(mixer.fading);
                    const double w = fadingShare * (1.0 - t);
                    left += wideValue(q.first) * w;
                    right += wideValue(q.second) * w;
                }
                // Counted after the frame is weighed, so the first ramp frame has t = 0 and the
                // last 440/441. Clearing the layer may release its file, so the plain pointer has
                // to be dropped with it.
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
    // With no ramp and nothing to read from a file, bytes are made directly, without the step
    // through 16-bit samples.
    if (!takesWideSamples(output) && (phasedAlone(mixer) || steadyFromMemory(mixer))) {
        // The scratch buffers only grow, and can be longer than this run; the writers are
        // therefore given 2 * frames and not the buffer's size.
        if (mixer.bytes.size() < 2 * frames) mixer.bytes.resize(2 * frames);
        if (phasedAlone(mixer)) {
            phasedBytes(mixer, samples, frames, mixer.bytes.data());
        } else {
            steadyMix(mixer, samples, frames, nullptr, mixer.bytes.data());
        }
        writeSamples(output, mixer.bytes.data(), 2 * frames);
        return;
    }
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
