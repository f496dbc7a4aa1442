#include "synth/renderer.h"

#include <cmath>

#include "interp/truncate.h"
#include "output/progress.h"
#include "output/sound_device.h"
#include "output/voc_format.h"
#include "output/voc_writer.h"
#include "output/write_error.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "synth/fast_sine.h"
#include "synth/file_source.h"
#include "synth/pause.h"

namespace {

// A block other than the last of its segment ends on a right sample in
// this range, next to the midpoint.
constexpr int kMidpointLow = 126;
constexpr int kMidpointHigh = 129;

const char* const kEarlyExit = "Early Exit                  \n";

// The keys waiting at a progress point, read and dealt with: true when one
// of them is Esc. While the session is played, the space bar pauses it
// (true when it is stopped during the pause). Every other key, an extended
// one (0, then its code) too, is read and dropped.
bool stopKeyPressed(RenderTarget& target, std::int64_t byteCount) {
    Keyboard* keyboard = target.keyboard;
    if (keyboard == nullptr) return false;
    const bool playing = target.output->device != nullptr;
    while (keyWaiting(*keyboard)) {
        int code = readKey(*keyboard);
        if (code == 0) code = -readKey(*keyboard);
        if (code == kEscKey) return true;
        if (code == kPauseKey && playing && pauseUntilResumed(*target.console, *keyboard, byteCount)) return true;
    }
    return false;
}

// The sound device failed while the session is played (the server went
// away): the render stops as for a stop signal, and the driver says why.
bool soundLost(const VoiceOutput& output) { return output.device != nullptr && !soundPlaying(*output.device); }

// A stop while the session is played silences the sound at once, with what
// the device still held; the rest of the block goes into the file only.
void stopPlaying(VoiceOutput& output) {
    if (output.device == nullptr) return;
    silenceSound(*output.device);
    output.device = nullptr;
}

// What a segment's frames depend on besides the generator state: fixed for
// the whole segment.
struct SegmentShape {
    SegmentSteps steps;
    std::int16_t startSep = 0;
    std::int16_t endSep = 0;
    std::int64_t totalBytes = 0;
    double shiftStep = 0.0;
    NoiseWalk noise{};
};

// The running values of the frame loop. Those of the generator (the
// oscillator phases, the source's) are taken from it when a segment's
// frames begin and put back when they end.
struct FrameState {
    double rateStep = 0.0;
    double cyclePhase = kCycleStartPhase;
    std::int16_t shiftOffset = 0;
    int writeIndex = 0;
    // The slots read in the previous frame; none before the first frame of
    // the segment, which is therefore not averaged.
    int leftRead = -1;
    int rightRead = -1;
    double beatPhase = 0.0;
    double shiftPhase = 0.0;
    double tonePhase = 0.0;
    double noiseValue = 0.0;
    Random random;
};

FrameState startFrames(const GeneratorState& gen, const SegmentShape& shape) {
    FrameState f;
    f.rateStep = shape.steps.startStep;
    f.beatPhase = gen.beatPhase;
    f.shiftPhase = gen.shiftPhase;
    f.tonePhase = gen.tonePhase;
    f.noiseValue = gen.noiseValue;
    f.random = gen.random;
    return f;
}

void endFrames(GeneratorState& gen, const FrameState& f) {
    gen.beatPhase = f.beatPhase;
    gen.shiftPhase = f.shiftPhase;
    gen.tonePhase = f.tonePhase;
    gen.noiseValue = f.noiseValue;
    gen.random = f.random;
}

// A position relative to the rings, reduced into 0 to 199.
inline int ringSlot(int position) {
    const int slot = position % kRingSize;
    return slot < 0 ? slot + kRingSize : slot;
}

// The source pair of the frame as the ring values of the phasing mode.
template <SourceKind source, PhasingMode mode>
inline ChannelValues sourceValues(GeneratorState& gen, const SegmentShape& shape, FrameState& f) {
    if constexpr (source == SourceKind::NOISE) {
        f.noiseValue = nextNoiseValue(shape.noise, f.random, f.noiseValue);
        return channelValues(mode, {f.noiseValue, f.noiseValue});
    } else if constexpr (source == SourceKind::TONE) {
        // (Only the value's truncations are used.)
        const double value = sineValue(f.tonePhase, 100.0, 128.0);
        f.tonePhase = gen.tonePhaseStep + f.tonePhase;
        return channelValues(mode, {value, value});
    } else {
        return channelValues(mode, fileSource(*gen.inputFile));
    }
}

// One frame: its two sample bytes into `sample`. Gives the right one.
template <SourceKind source, PhasingMode mode, bool sweep, bool shift>
inline int frameStep(GeneratorState& gen, const SegmentShape& shape, FrameState& f, std::int16_t separation,
                     unsigned char* sample) {
    const ChannelValues values = sourceValues<source, mode>(gen, shape, f);

    // The beat oscillator, at the step of the previous frame.
    f.beatPhase = f.beatPhase + f.rateStep;
    const double beatPhase = f.beatPhase;

    // The rate of the next frame.
    if constexpr (sweep) {
        f.rateStep = nextSweepStep(shape.steps, f.rateStep);
    } else {
        f.cyclePhase = f.cyclePhase + shape.steps.cycleStep;
        f.rateStep = cycleRateStep(shape.steps, std::sin(f.cyclePhase));
    }

    // The shift oscillator.
    f.shiftPhase = f.shiftPhase + shape.shiftStep;
    if constexpr (shift) {
        f.shiftOffset = truncateTo<std::int16_t>(sineValue(f.shiftPhase, gen.shiftMagnitude, gen.shiftCentre));
    }

    // The beat displaces the left read position in its positive half, the
    // right one in its negative half.
    int leftOffset;
    int rightOffset;
    beatDisplacements(beatPhase, separation, leftOffset, rightOffset);

    gen.rightRing[static_cast<std::size_t>(f.writeIndex)] = values.right;
    gen.leftRing[static_cast<std::size_t>(f.writeIndex)] = values.left;
    const int prevLeftRead = f.leftRead;
    const int prevRightRead = f.rightRead;
    f.leftRead = ringSlot(f.writeIndex + leftOffset + f.shiftOffset + kRestingDelay);
    f.rightRead = ringSlot(f.writeIndex + rightOffset - f.shiftOffset + kRestingDelay);
    f.writeIndex = f.writeIndex + 1 == kRingSize ? 0 : f.writeIndex + 1;

    int leftOut = gen.leftRing[static_cast<std::size_t>(f.leftRead)];
    int rightOut = gen.rightRing[static_cast<std::size_t>(f.rightRead)];
    if constexpr (source == SourceKind::NOISE) {
        // Noise is softened: the mean of the slot read now and the one read
        // in the previous frame, where the read position moved.
        if (prevLeftRead >= 0 && prevLeftRead != f.leftRead) {
            leftOut = (gen.leftRing[static_cast<std::size_t>(prevLeftRead)] + leftOut) / 2;
        }
        if (prevRightRead >= 0 && prevRightRead != f.rightRead) {
            rightOut = (gen.rightRing[static_cast<std::size_t>(prevRightRead)] + rightOut) / 2;
        }
    }
    sample[0] = static_cast<unsigned char>(leftOut);
    sample[1] = static_cast<unsigned char>(rightOut);
    return rightOut;
}

// A progress point inside a block: the progress line, then, unless the
// segment is stopped already, the stop check (Esc, a stop signal, or the
// sound device lost). True
// when a stop is seen here.
bool progressPoint(RenderTarget& target, std::int64_t byteCount, double rateStep, bool stopped) {
    showProgress(*target.console, byteCount, rateStep);
    if (stopped || !(stopSignalReceived() != 0 || soundLost(*target.output) || stopKeyPressed(target, byteCount))) {
        return false;
    }
    stopPlaying(*target.output);
    print(target.console->out, "%s", kEarlyExit);
    return true;
}

// The block loop of a segment and its frames, for the source, phasing mode,
// kind of segment and shift that the segment keeps throughout.
template <SourceKind source, PhasingMode mode, bool sweep, bool shift>
bool renderBlocks(GeneratorState& gen, RenderTarget& target, const SegmentShape& shape) {
    VoiceOutput& output = *target.output;
    FrameState f = startFrames(gen, shape);
    bool stopped = false;
    std::int64_t bytesLeft = shape.totalBytes;
    // The block's sample bytes since its last progress point.
    unsigned char samples[kProgressBytes];

    while (bytesLeft > 0) {
        const std::int16_t separation = sweep ? sweepSeparation(shape.startSep, shape.endSep, bytesLeft, shape.totalBytes)
                                              : cycleSeparation(shape.startSep, shape.endSep, f.cyclePhase);
        const std::int32_t blockLength = static_cast<std::int32_t>(bytesLeft < gen.blockSize ? bytesLeft : gen.blockSize);
        const std::int32_t framesInBlock = blockLength / 2;
        bytesLeft -= blockLength;

        const std::int64_t lengthPosition = writeBlockHeaders(output, blockLength);
        std::int32_t extension = 0;
        int pendingBytes = 0;
        for (std::int32_t frameIndex = 1; frameIndex < framesInBlock; ++frameIndex) {
            const int rightOut = frameStep<source, mode, sweep, shift>(gen, shape, f, separation, samples + pendingBytes);
            pendingBytes += 2;
            if (pendingBytes == kProgressBytes) {
                writeSamples(output, samples, kProgressBytes);
                gen.bytesWritten += kProgressBytes;
                pendingBytes = 0;
                if (progressPoint(target, gen.bytesWritten, f.rateStep, stopped)) {
                    stopped = true;
                    bytesLeft = 0;  // the block runs to its planned end, and no other starts
                }
            }
            // A block other than the last of its segment ends only on a right
            // sample next to the midpoint: one frame more, taken from the
            // blocks that follow, as long as the last is not there. The
            // length field bounds the growth.
            if (frameIndex == framesInBlock - 1 && bytesLeft != 0 && (rightOut < kMidpointLow || rightOut > kMidpointHigh) &&
                blockLength + extension + 2 <= kMaxBlockLength) {
                --frameIndex;
                bytesLeft -= 2;
                extension += 2;
            }
        }
        writeSamples(output, samples, static_cast<std::size_t>(pendingBytes));
        gen.bytesWritten += pendingBytes;
        if (extension != 0) patchBlockLength(output, lengthPosition, blockLength + extension);
        endFrames(gen, f);
        checkVoiceOutput(output, *target.console);
        showProgress(*target.console, gen.bytesWritten, f.rateStep);
        // A stop signal is looked at between blocks too: a block shorter than
        // a progress step has no progress point inside it.
        if (!stopped && (stopSignalReceived() != 0 || soundLost(output))) {
            stopPlaying(output);
            print(target.console->out, "%s", kEarlyExit);
            stopped = true;
            bytesLeft = 0;
        }
    }
    return stopped;
}

// The segment's fixed choices, one after the other, as template arguments.
template <SourceKind source, PhasingMode mode, bool sweep>
bool renderWithShift(GeneratorState& gen, RenderTarget& target, const SegmentShape& shape, bool shift) {
    return shift ? renderBlocks<source, mode, sweep, true>(gen, target, shape)
                 : renderBlocks<source, mode, sweep, false>(gen, target, shape);
}

template <SourceKind source, PhasingMode mode>
bool renderWithMode(GeneratorState& gen, RenderTarget& target, const SegmentShape& shape, bool shift) {
    return shape.steps.sweep ? renderWithShift<source, mode, true>(gen, target, shape, shift)
                            : renderWithShift<source, mode, false>(gen, target, shape, shift);
}

template <SourceKind source>
bool renderWithSource(GeneratorState& gen, RenderTarget& target, const SegmentShape& shape, bool shift) {
    switch (gen.phasingMode) {
        case PhasingMode::INVERSE:
            return renderWithMode<source, PhasingMode::INVERSE>(gen, target, shape, shift);
        case PhasingMode::MONO:
            return renderWithMode<source, PhasingMode::MONO>(gen, target, shape, shift);
        case PhasingMode::STEREO:
            break;
    }
    return renderWithMode<source, PhasingMode::STEREO>(gen, target, shape, shift);
}

}  // namespace

SourcePair nextSourcePair(GeneratorState& gen) {
    switch (gen.sourceKind) {
        case SourceKind::NOISE:
            return noiseSource(gen, kNoiseLow, kNoiseHigh);
        case SourceKind::TONE:
            return toneSource(gen);
        case SourceKind::FILE:
            break;
    }
    return fileSource(*gen.inputFile);
}

SegmentSteps segmentSteps(double startHz, double endHz, std::int32_t frameCount, double cycles) {
    SegmentSteps steps;
    steps.sweep = cycles == 0;
    steps.startStep = hzToStep(startHz);
    steps.endStep = hzToStep(endHz);
    if (frameCount > 0) {
        if (steps.sweep) {
            steps.stepDelta = (steps.endStep - steps.startStep) / frameCount;
        } else {
            steps.cycleStep = kTurn / frameCount * cycles;
        }
    }
    return steps;
}

std::int16_t sweepSeparation(std::int16_t startSep, std::int16_t endSep, std::int64_t bytesLeft,
                             std::int64_t totalBytes) {
    return static_cast<std::int16_t>(endSep + (static_cast<std::int64_t>(startSep - endSep) * bytesLeft) / totalBytes);
}

std::int16_t cycleSeparation(std::int16_t startSep, std::int16_t endSep, double cyclePhase) {
    const int middle = (endSep + startSep) / 2;
    return truncateTo<std::int16_t>((endSep - startSep) * std::sin(cyclePhase) * 0.5 + middle);
}

bool renderSegment(GeneratorState& gen, RenderTarget& target, double startHz, std::int16_t startSep,
                   double endHz, std::int16_t endSep, std::int32_t frameCount, double cycles) {
    Console& console = *target.console;
    SegmentShape shape;
    shape.steps = segmentSteps(startHz, endHz, frameCount, cycles);
    shape.startSep = startSep;
    shape.endSep = endSep;
    shape.totalBytes = 2 * static_cast<std::int64_t>(frameCount);
    shape.shiftStep = hzToStep(gen.shiftRate);
    shape.noise = noiseWalk(gen, kNoiseLow, kNoiseHigh);

    print(console.out, "%g Hz at %d separation to %g Hz at %d separation for %d second(s) ", startHz, startSep,
          endHz, endSep, frameCount / kFramesPerSecond);
    if (shape.steps.sweep) {
        print(console.out, "\n");
    } else {
        print(console.out, "%g Cycle(s) \n", cycles);
    }

    // The ring pre-fill: whatever the rings held is overwritten, and the
    // source moves on by as many frames.
    for (std::size_t i = 0; i < kRingSize; ++i) {
        const ChannelValues values = channelValues(gen.phasingMode, nextSourcePair(gen));
        gen.leftRing[i] = values.left;
        gen.rightRing[i] = values.right;
    }
    if (shape.totalBytes <= 0) return false;

    const bool shift = gen.shiftMagnitude != 0 || gen.shiftCentre != 0 || gen.shiftRate != 0;
    switch (gen.sourceKind) {
        case SourceKind::NOISE:
            return renderWithSource<SourceKind::NOISE>(gen, target, shape, shift);
        case SourceKind::TONE:
            return renderWithSource<SourceKind::TONE>(gen, target, shape, shift);
        case SourceKind::FILE:
            break;
    }
    return renderWithSource<SourceKind::FILE>(gen, target, shape, shift);
}
