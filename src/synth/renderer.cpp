#include "synth/renderer.h"

#include <cmath>

#include "interp/truncate.h"
#include "output/progress.h"
#include "output/voc_format.h"
#include "output/voc_writer.h"
#include "output/write_error.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "synth/frame_pipeline.h"
#include "synth/progress_points.h"
#include "synth/file_source.h"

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
    FramePipelinePtr frames = startFrames(gen, shape, output, target.helperThreads);
    ProgressPointsPtr points = startProgressPoints(console, target.keyboard, framesThreaded(*frames));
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

        // The block's frames up to each progress point; the last one planned
        // and each one the block is extended by are rendered one by one, as
        // each is followed by the test whether the block may end.
        std::int32_t framesLeft = framesInBlock > 1 ? framesInBlock - 1 : 0;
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
            frame += count;
            framesLeft -= count;

            pendingBytes += 2 * count;
            if (pendingBytes == kProgressBytes) {
                gen.bytesWritten += kProgressBytes;
                pendingBytes = 0;
                progressPoint(*points, gen.bytesWritten, rateAfter(*frames, frame - 1), true);
            }
            if (endsPlan) catchUp();

            // A block other than the last of its segment ends only on a right
            // sample next to the midpoint; the frames it adds are taken from
            // the blocks that follow. The length field bounds the growth.
            if (endsPlan && framesLeft == 0 && bytesLeft != 0 && (lastRight < 126 || lastRight > 129) &&
                blockLength + extension + 2 <= kMaxBlockLength) {
                framesLeft = 1;
                bytesLeft -= 2;
                extension += 2;
            }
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
        catchUp();
        if (framesInBlock > 1) previousSeparation = separation;
    }
    finishFrames(*frames, frame);
    catchUp();
    points.reset();
    return stopped;
}
