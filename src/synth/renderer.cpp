#include "synth/renderer.h"

#include <algorithm>
#include <cmath>

#include "interp/truncate.h"
#include "output/progress.h"
#include "output/sound_device.h"
#include "output/voc_format.h"
#include "output/voc_writer.h"
#include "output/write_error.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "synth/frame_pipeline.h"
#include "synth/progress_points.h"
#include "synth/file_source.h"

namespace {

// A block other than the last of its segment ends on a right sample in
// this range, next to the midpoint.
constexpr int kMidpointLow = 126;
constexpr int kMidpointHigh = 129;

// A stop while playing silences the sound at once; the rest of the block
// goes to the file only.
void stopPlaying(VoiceOutput& output) {
    if (output.device == nullptr) return;
    silenceSound(*output.device);
    output.device = nullptr;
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
    VoiceOutput& output = *target.output;

    bool stopped = false;
    SegmentShape shape;
    shape.steps = segmentSteps(startHz, endHz, frameCount, cycles);
    const SegmentSteps& steps = shape.steps;

    print(console.out, "%g Hz at %d separation to %g Hz at %d separation for %d second(s) ", startHz, startSep,
          endHz, endSep, frameCount / kFramesPerSecond);

    const std::int64_t totalBytes = 2 * static_cast<std::int64_t>(frameCount);
    std::int64_t bytesLeft = totalBytes;

    shape.shiftStep = hzToStep(gen.shiftRate);
    if (steps.sweep) {
        print(console.out, "\n");
    } else {
        print(console.out, "%g Cycle(s) \n", cycles);
    }
    shape.shiftOn = gen.shiftMagnitude != 0 || gen.shiftCentre != 0 || gen.shiftRate != 0;
    shape.averageNoise = gen.sourceKind == SourceKind::NOISE;
    shape.maxFrames = frameCount > 0 ? frameCount - 1 : 0;

    // The ring pre-fill is the first thing the frames take from the source.
    // Played live, the frames are rendered at the pace of the sound device.
    FramePipelinePtr frames = startFrames(gen, shape, output, target.helperThreads && output.device == nullptr);
    ProgressPointsPtr points = startProgressPoints(console, target.keyboard, framesThreaded(*frames), output.device != nullptr);
    std::int64_t frame = 0;  // frames written in this segment
    std::int16_t previousSeparation = 0;
    // A stop seen at a progress point (or between blocks) lets the current
    // block run to its planned end and starts no further block.
    const auto catchUp = [&] {
        if (!stopped && stopSeen(*points)) {
            stopped = true;
            bytesLeft = 0;
        }
    };

    while (bytesLeft > 0) {
        const std::int16_t separation =
            steps.sweep ? sweepSeparation(startSep, endSep, bytesLeft, totalBytes)
                        : cycleSeparation(startSep, endSep,
                                          frame == 0 ? kCycleStartPhase : cyclePhaseAfter(*frames, frame - 1));

        const std::int32_t blockLength =
            static_cast<std::int32_t>(bytesLeft < gen.blockSize ? bytesLeft : gen.blockSize);
        const std::int32_t framesInBlock = blockLength / 2;
        bytesLeft -= blockLength;

        beginBlock(*frames, blockLength);
        const std::int64_t blockStart = frame;
        std::int32_t extension = 0;
        int pendingBytes = 0;
        bool reached = false;  // the right sample of the block's last frame is next to the midpoint
        // `count` frames more of the block, and the progress point where
        // they fill a progress step.
        const auto advance = [&](std::int64_t count) {
            frame += count;
            pendingBytes += static_cast<int>(2 * count);
            if (pendingBytes == kProgressBytes) {
                gen.bytesWritten += kProgressBytes;
                pendingBytes = 0;
                progressPoint(*points, gen.bytesWritten, rateAfter(*frames, frame - 1), true);
                if (stopSeen(*points)) stopPlaying(output);
            }
        };

        // The block's frames up to each progress point; the last one planned
        // is rendered on its own, as it is followed by the test whether the
        // block may end.
        std::int32_t framesLeft = framesInBlock > 1 ? framesInBlock - 1 : 0;
        const bool extendable = framesLeft > 0;
        while (framesLeft > 0) {
            const int room = (kProgressBytes - pendingBytes) / 2;
            const int count = framesLeft < room ? static_cast<int>(framesLeft) : room;
            const bool endsPlan = count == framesLeft;
            const std::int64_t spanEnd = frame + count - (endsPlan ? 1 : 0);
            if (spanEnd > frame) {
                renderFrames(*frames, frame, spanEnd, separation, frame == blockStart ? previousSeparation : separation);
            }
            int lastRight = 0;
            if (endsPlan) {
                lastRight = renderFrameNow(*frames, spanEnd, separation,
                                           spanEnd == blockStart ? previousSeparation : separation);
            }
            framesLeft -= count;
            advance(count);
            if (endsPlan) {
                catchUp();
                reached = lastRight >= kMidpointLow && lastRight <= kMidpointHigh;
            }
        }

        // A block other than the last of its segment ends only on a right
        // sample next to the midpoint; the frames it adds, one after the
        // other as long as the last is not there, are taken from the blocks
        // that follow. The length field bounds the growth. A stop is seen
        // only at a progress point, so the frames up to the next one are
        // rendered in one go.
        while (extendable && !reached && bytesLeft != 0 && blockLength + extension + 2 <= kMaxBlockLength) {
            const std::int64_t most = std::min<std::int64_t>(
                {bytesLeft / 2, (kMaxBlockLength - blockLength - extension) / 2, (kProgressBytes - pendingBytes) / 2});
            const std::int64_t added =
                renderFramesUntil(*frames, frame, most, separation, kMidpointLow, kMidpointHigh, reached);
            bytesLeft -= 2 * added;
            extension += static_cast<std::int32_t>(2 * added);
            advance(added);
            catchUp();
        }

        gen.bytesWritten += pendingBytes;
        if (extension != 0) patchBlock(*frames, blockLength + extension);
        if (const int failure = writeFailure(*frames); failure != 0) {
            settled(*points);  // what was printed before comes first
            stopOnWriteError(output, console, failure);
        }
        progressPoint(*points, gen.bytesWritten, frame > 0 ? rateAfter(*frames, frame - 1) : steps.startStep, false);
        // A stop signal is looked at between blocks too: a block shorter than
        // a progress step has no progress point inside it.
        stopBetweenBlocks(*points);
        if (stopSeen(*points)) stopPlaying(output);
        catchUp();
        if (framesInBlock > 1) previousSeparation = separation;
    }
    finishFrames(*frames, frame);
    catchUp();
    points.reset();
    return stopped;
}
