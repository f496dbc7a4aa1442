#include "synth/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "interp/truncate.h"
#include "output/progress.h"
#include "output/sound_device.h"
#include "output/voc_format.h"
#include "output/voc_writer.h"
#include "output/write_error.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "synth/exact_sine.h"
#include "synth/fast_sine.h"
#include "synth/file_source.h"
#include "synth/noise_walk.h"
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
    SineAnchor cycleAnchor;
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
    // Mostly within two turns of the rings.
    if (static_cast<unsigned>(position) < 2 * kRingSize) [[likely]]
        return position >= kRingSize ? position - kRingSize : position;
    const int slot = position % kRingSize;
    return slot < 0 ? slot + kRingSize : slot;
}

// --- The frame step --------------------------------------------------------
//
// The frames are rendered a run at a time (the frames up to the next
// progress point, or one frame where the block may end), a piece of the run
// after the other, and the frame step is worked step by step over the
// piece: the source pairs of all its frames, then their oscillators (with
// the ring values of the pairs), then the beat's sines, then the beat
// displacements, the rings and their read-out. Each step of a frame uses
// only the earlier steps of the same frame and the same step of the frames
// before it, so the bytes and the running values are those of the frames
// taken one after the other; each step's loop is short, and the frames'
// work overlaps in the processor.

// The noise walk worked out ahead of the frames, many values at a time
// (noise_walk.h), for a segment of `frames` frames at most.
struct NoiseAhead {
    explicit NoiseAhead(std::int64_t frames)
        : framesLeft(frames),
          values(std::make_unique_for_overwrite<double[]>(kWalkFrames)),
          states(std::make_unique_for_overwrite<std::uint32_t[]>(kWalkFrames)),
          scratch(std::make_unique_for_overwrite<WalkScratch>()) {}
    std::int64_t framesLeft;  // not yet worked out
    std::unique_ptr<double[]> values;
    std::unique_ptr<std::uint32_t[]> states;  // the generator after each value
    std::unique_ptr<WalkScratch> scratch;
    int next = 0;
    int count = 0;
};

// The steps are worked over pieces of a run at most this long, so that what
// they hand on stays in the processor's nearest cache.
constexpr int kPieceFrames = 256;

// What the steps of a piece hand on to the next.
struct RunValues {
    double first[kPieceFrames];  // the source pairs
    double second[kPieceFrames];  // (the file source's only)
    std::uint8_t left[kPieceFrames];  // ring values of the source pairs
    std::uint8_t right[kPieceFrames];
    double beatPhase[kPieceFrames];
    double shiftPhase[kPieceFrames];
    double cyclePhase[kPieceFrames];
    double cycleSine[kPieceFrames];
    double sine[kPieceFrames];  // settled sine values of one of the phases (fast_sine.h)
    std::int16_t shiftOffset[kPieceFrames];  // with the shift on
};

// 1. The source pairs of `count` frames (their ring values are worked out
// beside the oscillators' chains of additions, where the processor has
// room).
template <SourceKind source, PhasingMode mode>
[[gnu::noinline]] void sourceStep(GeneratorState& gen, const SegmentShape& shape, FrameState& f, NoiseAhead* noise, int count,
                RunValues& run) {
    if constexpr (source == SourceKind::NOISE) {
        for (int i = 0; i < count;) {
            if (noise->next == noise->count) {
                // The walk goes on from its last value worked out.
                double value = f.noiseValue;
                Random random = f.random;
                noise->count = static_cast<int>(std::min<std::int64_t>(noise->framesLeft, kWalkFrames));
                walkNoise(shape.noise, value, random, noise->count, noise->values.get(), noise->states.get(),
                          *noise->scratch);
                noise->framesLeft -= noise->count;
                noise->next = 0;
            }
            const int take = std::min(count - i, noise->count - noise->next);
            const double* values = noise->values.get() + noise->next;
            std::memcpy(run.first + i, values, static_cast<std::size_t>(take) * sizeof *values);
            i += take;
            noise->next += take;
            f.noiseValue = values[take - 1];
            f.random.state = noise->states[static_cast<std::size_t>(noise->next - 1)];
        }
    } else if constexpr (source == SourceKind::TONE) {
        // Each value is taken at the phase before the tone's step.
        double* phase = run.shiftPhase;  // free until the oscillators
        const double step = gen.tonePhaseStep;
        double tonePhase = f.tonePhase;
        for (int i = 0; i < count; ++i) {
            phase[i] = tonePhase;
            tonePhase = step + tonePhase;
        }
        f.tonePhase = tonePhase;
        settledSineValues(phase, count, 100.0, 128.0, run.sine);
        for (int i = 0; i < count; ++i) {
            // (Only the value's truncations are used.)
            const double settled = run.sine[i];
            run.first[i] = settled == settled ? settled : exactSineValue(phase[i], 100.0, 128.0);
        }
    } else {
        std::int16_t bytes[2 * kPieceFrames];
        fileSourceWholeFrames(*gen.inputFile, count, bytes);
        for (int i = 0; i < count; ++i) {
            run.first[i] = bytes[2 * i];
            run.second[i] = bytes[2 * i + 1];
        }
    }
}

// The ring values of frame i's source pair: noise and tone give the same
// value twice.
template <SourceKind source, PhasingMode mode>
[[gnu::always_inline]] inline ChannelValues ringValues(const RunValues& run, int i) {
    if constexpr (source == SourceKind::FILE) return channelValues(mode, {run.first[i], run.second[i]});
    return channelValues(mode, {run.first[i], run.first[i]});
}

// 2. The oscillators: the beat at the step of the previous frame, the rate
// of the next frame, the shift.
template <SourceKind source, PhasingMode mode, bool sweep, bool shift>
[[gnu::noinline]] void oscillatorStep(const GeneratorState& gen, const SegmentShape& shape, FrameState& f, int count, RunValues& run) {
    // (The running values in locals of their own: the arrays written here
    // could otherwise, for all the compiler knows, be them.)
    const SegmentSteps steps = shape.steps;
    const double shiftStep = shape.shiftStep;
    double beatPhase = f.beatPhase;
    double rateStep = f.rateStep;
    double cyclePhase = f.cyclePhase;
    double shiftPhase = f.shiftPhase;
    if constexpr (!sweep) {
        // The cycle oscillator's phases first, then their sines, exactly
        // std::sin's (exact_sine.h).
        for (int i = 0; i < count; ++i) {
            cyclePhase = cyclePhase + steps.cycleStep;
            run.cyclePhase[i] = cyclePhase;
        }
        exactSines(run.cyclePhase, count, run.cycleSine, f.cycleAnchor);
    }
    for (int i = 0; i < count; ++i) {
        const ChannelValues values = ringValues<source, mode>(run, i);
        run.left[i] = values.left;
        run.right[i] = values.right;
        beatPhase = beatPhase + rateStep;
        run.beatPhase[i] = beatPhase;
        if constexpr (sweep) {
            rateStep = nextSweepStep(steps, rateStep);
        } else {
            rateStep = cycleRateStep(steps, run.cycleSine[i]);
        }
        shiftPhase = shiftPhase + shiftStep;
        if constexpr (shift) run.shiftPhase[i] = shiftPhase;
    }
    f.beatPhase = beatPhase;
    f.rateStep = rateStep;
    f.cyclePhase = cyclePhase;
    f.shiftPhase = shiftPhase;
    if constexpr (shift) {
        const double magnitude = gen.shiftMagnitude;
        const double centre = gen.shiftCentre;
        std::int16_t steady;
        if (steadyTruncatedSine(run.shiftPhase[0], run.shiftPhase[count - 1], magnitude, centre, steady)) {
            // The slow shift mostly keeps its offset over a piece.
            for (int i = 0; i < count; ++i) run.shiftOffset[i] = steady;
        } else {
            settledSineValues(run.shiftPhase, count, magnitude, centre, run.sine);
            for (int i = 0; i < count; ++i) {
                const double settled = run.sine[i];
                run.shiftOffset[i] = truncateTo<std::int16_t>(
                    settled == settled ? settled : exactSineValue(run.shiftPhase[i], magnitude, centre));
            }
        }
        f.shiftOffset = run.shiftOffset[count - 1];
    }
}

// 3. The beat displaces the left read position in its positive half, the
// right one in its negative half: the settled products of the separation
// and the beat's sine here, the displacements from them in the ring step.
void displacementStep(std::int16_t separation, int count, RunValues& run) {
    settledSineValues(run.beatPhase, count, separation, 0.0, run.sine);
}

// 4. The rings: each frame's values stored, the read positions moved by the
// beat and the shift, the two sample bytes read out into `samples`. Gives
// the right sample of the last frame.
template <SourceKind source, bool shift>
[[gnu::noinline]] int ringStep(GeneratorState& gen, FrameState& f, std::int16_t separation, int count, const RunValues& run, unsigned char* samples) {
    const int steadyShift = f.shiftOffset;  // without the shift
    std::uint8_t* const leftRing = gen.leftRing.data();
    std::uint8_t* const rightRing = gen.rightRing.data();
    int writeIndex = f.writeIndex;
    int leftRead = f.leftRead;
    int rightRead = f.rightRead;
    int rightOut = 0;
    for (int i = 0; i < count; ++i) {
        rightRing[writeIndex] = run.right[i];
        leftRing[writeIndex] = run.left[i];
        int leftOffset;
        int rightOffset;
        beatDisplacements(run.sine[i], run.beatPhase[i], separation, leftOffset, rightOffset);
        const int prevLeftRead = leftRead;
        const int prevRightRead = rightRead;
        const int shiftOffset = shift ? run.shiftOffset[i] : steadyShift;
        leftRead = ringSlot(writeIndex + leftOffset + shiftOffset + kRestingDelay);
        rightRead = ringSlot(writeIndex + rightOffset - shiftOffset + kRestingDelay);
        writeIndex = writeIndex + 1 == kRingSize ? 0 : writeIndex + 1;

        int leftOut = leftRing[leftRead];
        rightOut = rightRing[rightRead];
        if constexpr (source == SourceKind::NOISE) {
            // Noise is softened: the mean of the slot read now and the one
            // read in the previous frame, where the read position moved.
            // (Where it stood still the two are the same slot, whose mean
            // with itself is its value: no test needed but for the first
            // frame of the segment, which has no previous one.)
            leftOut = (leftRing[prevLeftRead < 0 ? leftRead : prevLeftRead] + leftOut) / 2;
            rightOut = (rightRing[prevRightRead < 0 ? rightRead : prevRightRead] + rightOut) / 2;
        }
        samples[2 * i] = static_cast<unsigned char>(leftOut);
        samples[2 * i + 1] = static_cast<unsigned char>(rightOut);
    }
    f.writeIndex = writeIndex;
    f.leftRead = leftRead;
    f.rightRead = rightRead;
    return rightOut;
}

// `count` frames (1 to a progress step's) at `separation`: their sample bytes into
// `samples`. Gives the right sample of the last. (Each step is a function
// of its own, so that its loop has the processor's registers to itself.)
template <SourceKind source, PhasingMode mode, bool sweep, bool shift>
int renderRun(GeneratorState& gen, const SegmentShape& shape, FrameState& f, NoiseAhead* noise,
              std::int16_t separation, int count, RunValues& run, unsigned char* samples) {
    int lastRight = 0;
    for (int done = 0; done < count; done += kPieceFrames) {
        const int piece = std::min(count - done, kPieceFrames);
        sourceStep<source, mode>(gen, shape, f, noise, piece, run);
        oscillatorStep<source, mode, sweep, shift>(gen, shape, f, piece, run);
        displacementStep(separation, piece, run);
        lastRight = ringStep<source, shift>(gen, f, separation, piece, run, samples + 2 * done);
    }
    return lastRight;
}

// A progress point inside a block: the progress line, then, unless the
// segment is stopped already, the stop check (Esc, a stop signal, or the
// sound device lost). True when a stop is seen here.
bool progressPoint(RenderTarget& target, std::int64_t byteCount, double rateStep, bool stopped) {
    showProgress(*target.console, byteCount, rateStep);
    if (stopped || !(stopSignalReceived() != 0 || soundLost(*target.output) || stopKeyPressed(target, byteCount))) {
        return false;
    }
    stopPlaying(*target.output);
    print(target.console->out, "%s", kEarlyExit);
    return true;
}

// Whether the input file gave out (it has no frames any more, or a read
// failed): the render then ends after the current block, as after a stop,
// and the driver reports why.
template <SourceKind source>
bool inputGaveOut(const GeneratorState& gen) {
    if constexpr (source == SourceKind::FILE) return inputFailed(*gen.inputFile);
    return false;
}

// The block loop of a segment, for the source, phasing mode, kind of
// segment and shift that the segment keeps throughout.
template <SourceKind source, PhasingMode mode, bool sweep, bool shift>
bool renderBlocks(GeneratorState& gen, RenderTarget& target, const SegmentShape& shape) {
    VoiceOutput& output = *target.output;
    FrameState f = startFrames(gen, shape);
    bool stopped = false;
    std::int64_t bytesLeft = shape.totalBytes;
    RunValues run;
    std::unique_ptr<NoiseAhead> noise;
    if constexpr (source == SourceKind::NOISE) noise = std::make_unique<NoiseAhead>(shape.totalBytes / 2);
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
        // `count` frames more of the block, and the progress point where
        // they fill a progress step; the right sample of the last.
        const auto frames = [&](int count) {
            const int lastRight = renderRun<source, mode, sweep, shift>(gen, shape, f, noise.get(), separation, count, run,
                                                                        samples + pendingBytes);
            pendingBytes += 2 * count;
            if (pendingBytes == kProgressBytes) {
                writeSamples(output, samples, kProgressBytes);
                gen.bytesWritten += kProgressBytes;
                pendingBytes = 0;
                if (progressPoint(target, gen.bytesWritten, f.rateStep, stopped) || inputGaveOut<source>(gen)) {
                    stopped = true;
                    bytesLeft = 0;  // the block runs to its planned end, and no other starts
                }
            }
            return lastRight;
        };

        // The block holds framesInBlock - 1 frames as planned: its length
        // field counts two bytes that carry no sample.
        const std::int32_t planned = framesInBlock > 1 ? framesInBlock - 1 : 0;
        int lastRight = 0;
        for (std::int32_t left = planned; left > 0;) {
            const int count = std::min<std::int32_t>(left, (kProgressBytes - pendingBytes) / 2);
            lastRight = frames(count);
            left -= count;
        }
        // A block other than the last of its segment ends only on a right
        // sample next to the midpoint: one frame more, taken from the blocks
        // that follow, as long as the last is not there. The length field
        // bounds the growth.
        while (planned > 0 && bytesLeft != 0 && (lastRight < kMidpointLow || lastRight > kMidpointHigh) &&
               blockLength + extension + 2 <= kMaxBlockLength) {
            bytesLeft -= 2;
            extension += 2;
            lastRight = frames(1);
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
        if (inputGaveOut<source>(gen)) {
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
