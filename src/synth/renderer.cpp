#include "synth/renderer.h"

#include <cmath>

#include "interp/truncate.h"
#include "output/progress.h"
#include "output/voc_format.h"
#include "output/voc_writer.h"
#include "output/write_error.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "synth/file_source.h"

ChannelValues channelValues(PhasingMode mode, SourcePair pair) {
    switch (mode) {
        case PhasingMode::INVERSE: {
            double mean = (pair.first + pair.second) * 0.5;
            return {truncateTo<std::uint8_t>(mean), truncateTo<std::uint8_t>(255.0 - mean)};
        }
        case PhasingMode::MONO: {
            std::uint8_t mean = truncateTo<std::uint8_t>((pair.first + pair.second) * 0.5);
            return {mean, mean};
        }
        case PhasingMode::STEREO:
            break;
    }
    return {truncateTo<std::uint8_t>(pair.first), truncateTo<std::uint8_t>(pair.second)};
}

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

namespace {

inline int ringSlot(int position) {
    int slot = position % kRingSize;
    return slot < 0 ? slot + kRingSize : slot;
}

// A stop asked for at a progress point: Esc, or SIGINT/SIGTERM. Other keys,
// extended keys included, are read and dropped.
bool stopAsked(Keyboard* keyboard) {
    if (stopSignalReceived() != 0) return true;
    if (keyboard == nullptr) return false;
    while (keyWaiting(*keyboard)) {
        int code = readKey(*keyboard);
        if (code == 0) code = -readKey(*keyboard);
        if (code == kEscKey) return true;
    }
    return false;
}

}  // namespace

bool renderSegment(GeneratorState& gen, RenderTarget& target, double startHz, std::int16_t startSep,
                   double endHz, std::int16_t endSep, std::int32_t frameCount, double cycles) {
    Console& console = *target.console;
    VoiceOutput& output = *target.output;

    bool stopped = false;
    double cyclePhase = kCycleStartPhase;
    const SegmentSteps steps = segmentSteps(startHz, endHz, frameCount, cycles);

    print(console.out, "%g Hz at %d separation to %g Hz at %d separation for %d second(s) ", startHz, startSep,
          endHz, endSep, frameCount / kFramesPerSecond);

    const std::int64_t totalBytes = 2 * static_cast<std::int64_t>(frameCount);
    std::int64_t bytesLeft = totalBytes;

    std::int16_t shiftOffset = 0;
    const double shiftStep = hzToStep(gen.shiftRate);
    double rateStep = steps.startStep;
    if (steps.sweep) {
        print(console.out, "\n");
    } else {
        print(console.out, "%g Cycle(s) \n", cycles);
    }

    for (int i = 0; i < kRingSize; ++i) {
        ChannelValues values = channelValues(gen.phasingMode, nextSourcePair(gen));
        gen.leftRing[i] = values.left;
        gen.rightRing[i] = values.right;
    }
    int writeIndex = 0;
    if (bytesLeft <= 0) return stopped;

    const bool shiftOn = gen.shiftMagnitude != 0 || gen.shiftCentre != 0 || gen.shiftRate != 0;
    const bool averageNoise = gen.sourceKind == SourceKind::NOISE;
    // The first frame of a segment has no previous read positions: it takes
    // its own, so it is not averaged.
    int leftRead = -1;
    int rightRead = -1;

    while (bytesLeft > 0) {
        const std::int16_t separation = steps.sweep ? sweepSeparation(startSep, endSep, bytesLeft, totalBytes)
                                              : cycleSeparation(startSep, endSep, cyclePhase);

        const std::int32_t blockLength =
            static_cast<std::int32_t>(bytesLeft < gen.blockSize ? bytesLeft : gen.blockSize);
        std::int32_t framesInBlock = blockLength / 2;
        bytesLeft -= blockLength;

        const std::int64_t lengthPosition = writeBlockHeaders(output, blockLength);
        std::int32_t extension = 0;
        int pendingBytes = 0;

        for (std::int32_t frameIndex = 1; frameIndex < framesInBlock; ++frameIndex) {
            const ChannelValues values = channelValues(gen.phasingMode, nextSourcePair(gen));

            // Beat: this frame uses the step of the previous one.
            gen.beatPhase = gen.beatPhase + rateStep;
            const double s = std::sin(gen.beatPhase);

            if (steps.sweep) {
                rateStep = nextSweepStep(steps, rateStep);
            } else {
                cyclePhase = cyclePhase + steps.cycleStep;
                rateStep = cycleRateStep(steps, std::sin(cyclePhase));
            }

            gen.shiftPhase = gen.shiftPhase + shiftStep;
            if (shiftOn) {
                shiftOffset = truncateTo<std::int16_t>(std::sin(gen.shiftPhase) * gen.shiftMagnitude + gen.shiftCentre);
            }

            // The left read position moves in the positive half of the beat,
            // the right one in the negative half.
            const int leftOffset = s >= 0 ? truncateTo<std::int16_t>(separation * s) : 0;
            const int rightOffset = s < 0 ? truncateTo<std::int16_t>(separation * -s) : 0;

            gen.rightRing[writeIndex] = values.right;
            gen.leftRing[writeIndex] = values.left;

            const int prevLeftRead = leftRead;
            const int prevRightRead = rightRead;
            leftRead = ringSlot(writeIndex + leftOffset + shiftOffset + kRestingDelay);
            rightRead = ringSlot(writeIndex + rightOffset - shiftOffset + kRestingDelay);
            writeIndex = writeIndex + 1 == kRingSize ? 0 : writeIndex + 1;

            std::uint8_t leftOut = gen.leftRing[leftRead];
            std::uint8_t rightOut = gen.rightRing[rightRead];
            if (averageNoise) {
                if (prevLeftRead >= 0 && prevLeftRead != leftRead) {
                    leftOut = static_cast<std::uint8_t>((gen.leftRing[prevLeftRead] + leftOut) / 2);
                }
                if (prevRightRead >= 0 && prevRightRead != rightRead) {
                    rightOut = static_cast<std::uint8_t>((gen.rightRing[prevRightRead] + rightOut) / 2);
                }
            }
            writeFrame(output, leftOut, rightOut);

            pendingBytes += 2;
            if (pendingBytes == kProgressBytes) {
                gen.bytesWritten += kProgressBytes;
                pendingBytes = 0;
                showProgress(console, gen.bytesWritten, rateStep);
                if (!stopped && stopAsked(target.keyboard)) {
                    bytesLeft = 0;
                    print(console.out, "Early Exit                  \n");
                    stopped = true;
                }
            }

            // A block other than the last of its segment ends only on a right
            // sample next to the midpoint; the frames it adds are taken from
            // the blocks that follow. The length field bounds the growth.
            if (frameIndex == framesInBlock - 1 && bytesLeft != 0 && (rightOut < 126 || rightOut > 129) &&
                blockLength + extension + 2 <= kMaxBlockLength) {
                --frameIndex;
                bytesLeft -= 2;
                extension += 2;
            }
        }

        gen.bytesWritten += pendingBytes;
        if (extension != 0) patchBlockLength(output, lengthPosition, blockLength + extension);
        checkVoiceOutput(output, console);
        showProgress(console, gen.bytesWritten, rateStep);
        // A stop signal is looked at between blocks too: a block shorter than
        // a progress step has no progress point inside it.
        if (!stopped && stopSignalReceived() != 0) {
            bytesLeft = 0;
            print(console.out, "Early Exit                  \n");
            stopped = true;
        }
    }
    return stopped;
}
