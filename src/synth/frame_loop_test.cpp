// The renderer against the plain frame loop, one frame after the other with
// the library's sine, kept here as the reference: for segments of every
// kind the output file, the console text and every running value of the
// generator must come out the same.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include "interp/truncate.h"
#include "output/progress.h"
#include "output/voc_format.h"
#include "output/voc_writer.h"
#include "platform/keyboard.h"
#include "process.h"
#include "synth/file_source.h"
#include "synth/renderer.h"

namespace {

// The remainder takes the sign of `position`, so a negative one is lifted by one ring size: -3
// becomes kRingSize - 3. Positions several rings away on either side also land in 0 to kRingSize -
// 1.
int ringSlot(int position) {
    int slot = position % kRingSize;
    return slot < 0 ? slot + kRingSize : slot;
}

// The segment renderer as a plain frame loop, one frame after the other,
// without the key check (no key is pressed in these tests).
void referenceSegment(GeneratorState& gen, VoiceOutput& output, Console& console, double startHz,
                      std::int16_t startSep, double endHz, std::int16_t endSep, std::int32_t frameCount,
                      double cycles) {
    // Local, so the cycle starts afresh with each segment, while beatPhase and shiftPhase live in
    // `gen` and run on from one segment to the next.
    double cyclePhase = kCycleStartPhase;
    const SegmentSteps steps = segmentSteps(startHz, endHz, frameCount, cycles);
    // The line is left open here; the branch on steps.sweep below ends it, either with a bare
    // newline or with the number of cycles.
    print(console.out, "%g Hz at %d separation to %g Hz at %d separation for %d second(s) ", startHz, startSep,
          endHz, endSep, frameCount / kFramesPerSecond);
    // Widened before the doubling, so a large frame count does not overflow 32 bits.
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
    // Draws kRingSize source pairs before the length is looked at. A segment of 0 frames therefore
    // still moves the source on and replaces both rings, and the renderer has to do the same for
    // the states to agree.
    for (int i = 0; i < kRingSize; ++i) {
        ChannelValues values = channelValues(gen.phasingMode, nextSourcePair(gen));
        gen.leftRing[static_cast<std::size_t>(i)] = values.left;
        gen.rightRing[static_cast<std::size_t>(i)] = values.right;
    }
    int writeIndex = 0;
    if (bytesLeft <= 0) return;
    // One nonzero setting is enough: a centre without magnitude or rate gives a constant offset.
    // When all three are zero, shiftOffset keeps its initial 0.
    const bool shiftOn = gen.shiftMagnitude != 0 || gen.shiftCentre != 0 || gen.shiftRate != 0;
    const bool averageNoise = gen.sourceKind == SourceKind::NOISE;
    // -1 means that nothing has been read yet, which ringSlot cannot return, so the first frame of
    // a segment is not averaged. Both live outside the block loop, so averaging carries on from
    // one block into the next.
    int leftRead = -1;
    int rightRead = -1;
    while (bytesLeft > 0) {
        // Fixed for the whole block. It is taken before bytesLeft is reduced, so the first block
        // of a sweep sees bytesLeft equal to totalBytes.
        const std::int16_t separation = steps.sweep ? sweepSeparation(startSep, endSep, bytesLeft, totalBytes)
                                                    : cycleSeparation(startSep, endSep, cyclePhase);
        const std::int32_t blockLength =
            static_cast<std::int32_t>(bytesLeft < gen.blockSize ? bytesLeft : gen.blockSize);
        // Two bytes of the block length are not frames, which is why the loop below counts from 1:
        // a length of 100 gives 49 frames, and a length of 2 gives none. Those two bytes are taken
        // from bytesLeft as well, so a segment writes fewer frames than frameCount.
        const std::int32_t framesInBlock = blockLength / 2;
        bytesLeft -= blockLength;
        // The header goes out before the final length is known; the position is kept so that the
        // length can be patched if the block grows.
        const std::int64_t lengthPosition = writeBlockHeaders(output, blockLength);
        std::int32_t extension = 0;
        int pendingBytes = 0;
        for (std::int32_t frameIndex = 1; frameIndex < framesInBlock; ++frameIndex) {
            const ChannelValues values = channelValues(gen.phasingMode, nextSourcePair(gen));
            // The phase moves first, with the step left by the frame before; the step worked out
            // below counts from the next frame on. Swapping the two would change the running
            // values.
            gen.beatPhase = gen.beatPhase + rateStep;
            const double s = std::sin(gen.beatPhase);
            if (steps.sweep) {
                rateStep = nextSweepStep(steps, rateStep);
            } else {
                cyclePhase = cyclePhase + steps.cycleStep;
                rateStep = cycleRateStep(steps, std::sin(cyclePhase));
            }
            // Advances even when shiftOn is false, since shiftPhase is among the values compared.
            gen.shiftPhase = gen.shiftPhase + shiftStep;
            if (shiftOn) {
                shiftOffset = truncateTo<std::int16_t>(std::sin(gen.shiftPhase) * gen.shiftMagnitude + gen.shiftCentre);
            }
            // Only one side is moved at a time: with separation 20, a sine of 0.5 gives left 10
            // and right 0, and a sine of -0.5 gives left 0 and right 10. A negative separation
            // turns the offset negative.
            const int leftOffset = s >= 0 ? truncateTo<std::int16_t>(separation * s) : 0;
            const int rightOffset = s < 0 ? truncateTo<std::int16_t>(separation * -s) : 0;
            // Stored before the reads below, so a read position that falls on writeIndex gets this
            // frame's value and not the one from a full ring ago.
            gen.rightRing[static_cast<std::size_t>(writeIndex)] = values.right;
            gen.leftRing[static_cast<std::size_t>(writeIndex)] = values.left;
            const int prevLeftRead = leftRead;
            const int prevRightRead = rightRead;
            // A slot d places ahead of writeIndex (0 < d < kRingSize) was filled kRingSize - d
            // frames ago, so a larger offset means a shorter delay. The shift enters with opposite
            // signs: an offset of 3 puts the two reads 6 slots further apart or closer together.
            leftRead = ringSlot(writeIndex + leftOffset + shiftOffset + kRestingDelay);
            rightRead = ringSlot(writeIndex + rightOffset - shiftOffset + kRestingDelay);
            writeIndex = writeIndex + 1 == kRingSize ? 0 : writeIndex + 1;
            std::uint8_t leftOut = gen.leftRing[static_cast<std::size_t>(leftRead)];
            std::uint8_t rightOut = gen.rightRing[static_cast<std::size_t>(rightRead)];
            if (averageNoise) {
                // writeIndex moves on each frame, so the slot stays the same only when the offsets
                // drop by one in step with it; then there is nothing to average. The sum is formed
                // as int and cannot overflow a byte: 200 and 101 give 150.
                if (prevLeftRead >= 0 && prevLeftRead != leftRead) {
                    leftOut = static_cast<std::uint8_t>((gen.leftRing[static_cast<std::size_t>(prevLeftRead)] + leftOut) / 2);
                }
                if (prevRightRead >= 0 && prevRightRead != rightRead) {
                    rightOut =
                        static_cast<std::uint8_t>((gen.rightRing[static_cast<std::size_t>(prevRightRead)] + rightOut) / 2);
                }
            }
            writeFrame(output, leftOut, rightOut);
            pendingBytes += 2;
            // An exact comparison is enough because pendingBytes grows by 2 from 0; it relies on
            // kProgressBytes being even.
            if (pendingBytes == kProgressBytes) {
                gen.bytesWritten += kProgressBytes;
                pendingBytes = 0;
                showProgress(console, gen.bytesWritten, rateStep);
            }
            // At its last frame a block grows by one more while the right output lies outside 126
            // to 129, bytes remain and the length limit allows it. So a block tends to end where
            // the right channel is near the 128 midpoint.
            if (frameIndex == framesInBlock - 1 && bytesLeft != 0 && (rightOut < 126 || rightOut > 129) &&
                blockLength + extension + 2 <= kMaxBlockLength) {
                // Cancels the loop's increment, so the same index runs again and writes one more
                // frame. Its 2 bytes come out of bytesLeft, which shortens what later blocks get.
                // An even blockSize keeps bytesLeft even, so these steps meet 0 exactly.
                --frameIndex;
                bytesLeft -= 2;
                extension += 2;
            }
        }
        // Adds the rest that did not fill a progress step. Only frame bytes are counted, not
        // headers.
        gen.bytesWritten += pendingBytes;
        if (extension != 0) patchBlockLength(output, lengthPosition, blockLength + extension);
        showProgress(console, gen.bytesWritten, rateStep);
    }
}

// The fields stand in the order of renderSegment's arguments, so a braced list in the cases reads
// like a call.
struct Segment {
    double startHz;
    std::int16_t startSep;
    double endHz;
    std::int16_t endSep;
    std::int32_t frames;
    double cycles;
};

// The cases below fill this by position, so moving a field changes their meaning; two swapped
// doubles would still compile.
struct Settings {
    SourceKind source = SourceKind::NOISE;
    PhasingMode mode = PhasingMode::INVERSE;
    // In bytes, including the two that are not frames. Keep it even, as referenceSegment counts
    // bytes down in twos.
    std::int32_t blockSize = 44100;
    double noiseLevel = 9.0;
    double toneStep = 0.0;
    double shiftRate = 0.0;
    double shiftMagnitude = 0.0;
    double shiftCentre = 0.0;
    double shiftPhase = 0.0;
    double beatPhase = 0.0;
    std::uint32_t seed = 1;
};

// One side of a comparison: a generator, its output and its console.
struct Side {
    GeneratorState gen;
    VoiceOutput output;
    std::ostringstream out;
    std::ostringstream err;
    // Members are initialised in the order they are declared, so both streams must stand above the
    // console built from them.
    Console console{out, err};
    std::string path;
};

// Returns void because the ASSERT macros need it.
void prepare(Side& side, const Settings& settings, const std::string& path, const std::string& input) {
    side.path = path;
    ASSERT_TRUE(createVoiceOutput(side.output, path));
    writeVoiceHeader(side.output);
    GeneratorState& gen = side.gen;
    seedRandom(gen.random, settings.seed);
    gen.sourceKind = settings.source;
    gen.phasingMode = settings.mode;
    gen.blockSize = settings.blockSize;
    gen.noiseLevel = settings.noiseLevel;
    // Derived from noiseLevel and set along with it: 9 gives 4.5.
    gen.noiseHalfLevel = settings.noiseLevel * 0.5;
    gen.tonePhaseStep = settings.toneStep;
    gen.tonePhase = 0.0;
    gen.shiftRate = settings.shiftRate;
    gen.shiftMagnitude = settings.shiftMagnitude;
    gen.shiftCentre = settings.shiftCentre;
    gen.shiftPhase = settings.shiftPhase;
    gen.beatPhase = settings.beatPhase;
    if (settings.source == SourceKind::FILE) {
        // Each side opens the file for itself, so reading on one side does not move the other.
        gen.inputFile = std::make_unique<InputFile>();
        ASSERT_EQ(openInputFile(*gen.inputFile, input), InputOpenResult::OK);
    }
}

// Doubles are compared exactly, without a tolerance: the renderer has to arrive at the same bits,
// not just at close values.
void expectSameState(const GeneratorState& a, const GeneratorState& b) {
    EXPECT_EQ(a.beatPhase, b.beatPhase);
    EXPECT_EQ(a.shiftPhase, b.shiftPhase);
    EXPECT_EQ(a.noiseValue, b.noiseValue);
    EXPECT_EQ(a.random.state, b.random.state);
    EXPECT_EQ(a.tonePhase, b.tonePhase);
    EXPECT_EQ(a.bytesWritten, b.bytesWritten);
    EXPECT_EQ(a.leftRing, b.leftRing);
    EXPECT_EQ(a.rightRing, b.rightRing);
    if (a.inputFile && b.inputFile) {
        EXPECT_EQ(inputPosition(*a.inputFile), inputPosition(*b.inputFile));
        EXPECT_EQ(a.inputFile->framesLeft, b.inputFile->framesLeft);
        EXPECT_EQ(a.inputFile->eof, b.inputFile->eof);
    }
}

// Renders `segments` with both renderers and compares everything.
void compare(const TempDir& dir, const Settings& settings, const std::vector<Segment>& segments,
             const std::string& input = "") {
    // Each side keeps one generator for all segments, so a later segment starts from the phases,
    // random state and file position the earlier ones left.
    Side reference;
    Side rendered;
    prepare(reference, settings, (dir / "reference.voc").string(), input);
    prepare(rendered, settings, (dir / "rendered.voc").string(), input);
    RenderTarget target{&rendered.output, &rendered.console, nullptr, nullptr, {}};
    for (const Segment& s : segments) {
        referenceSegment(reference.gen, reference.output, reference.console, s.startHz, s.startSep, s.endHz, s.endSep,
                         s.frames, s.cycles);
        EXPECT_FALSE(renderSegment(rendered.gen, target, s.startHz, s.startSep, s.endHz, s.endSep, s.frames, s.cycles));
        // Checked after each segment, so a difference shows up at the segment that caused it and
        // not only in the finished file.
        expectSameState(reference.gen, rendered.gen);
    }
    writeTerminator(reference.output);
    writeTerminator(rendered.output);
    // Both files are closed, with the result checked, before they are read back.
    ASSERT_EQ(closeVoiceOutput(reference.output), 0);
    ASSERT_EQ(closeVoiceOutput(rendered.output), 0);
    EXPECT_EQ(rendered.out.str(), reference.out.str());
    EXPECT_EQ(rendered.err.str(), reference.err.str());
    const std::string expected = readFile(reference.path);
    const std::string got = readFile(rendered.path);
    // Equal sizes are required first: the search below has no bounds check and relies on a
    // differing byte lying within both strings.
    ASSERT_EQ(got.size(), expected.size());
    if (got != expected) {
        std::size_t at = 0;
        while (got[at] == expected[at]) ++at;
        ADD_FAILURE() << "first different byte at " << at << " of " << got.size();
    }
}

// A voice file to read: tone frames in blocks of a few sizes, and an empty
// block among them.
std::string makeInput(const TempDir& dir) {
    const std::string path = (dir / "input.voc").string();
    VoiceOutput output;
    EXPECT_TRUE(createVoiceOutput(output, path));
    writeVoiceHeader(output);
    int frame = 0;
    // 28018 frames in all, so a segment of 100000 frames passes the end of the file more than
    // three times. `frame` runs on across blocks, so blocks do not repeat each other's content.
    for (int frames : {3000, 0, 17, 25000, 1}) {
        writeBlockHeaders(output, 2 + 2 * frames);
        for (int i = 0; i < frames; ++i, ++frame) {
            // The first byte stays within 28 to 228; the second repeats only after 256 frames.
            writeFrame(output, static_cast<unsigned char>(128 + 100 * std::sin(frame * 0.01)),
                       static_cast<unsigned char>((frame * 7) % 256));
        }
    }
    writeTerminator(output);
    EXPECT_EQ(closeVoiceOutput(output), 0);
    return path;
}

}  // namespace

// Hand-picked segments: long ones, short and empty ones, the block sizes at
// the edges, every source and mode.
TEST(FrameLoop, SegmentsRenderAsThePlainLoop) {
    TempDir dir;
    const std::string input = makeInput(dir);
    struct Case {
        const char* name;
        Settings settings;
        std::vector<Segment> segments;
    };
    // About 0.0513 per frame: the phase goes through 2 pi 180 times in 22050 frames.
    const double toneStep = 180 * 6.283185307 * 4.5351473922902495e-05;
    // The shortest segments reach the early ends: 0 frames write no block, 1 frame is 2 bytes and
    // gives a block without frames, 2 frames give a block with one. With a block size of 2, the
    // segment of 5000 frames becomes 5000 blocks without a frame.
    const Case cases[] = {
        {"noise, inverse, falling sweep", {}, {{10, 20, 4, 40, 300000, 0}, {4, 40, 7, -15, 50000, 0}}},
        {"noise, stereo, shift, rising sweep",
         {SourceKind::NOISE, PhasingMode::STEREO, 44100, 9, 0, 0.3, 20, 5, 1.5, 0, 7},
         {{2, 30, 12, 60, 120000, 0}}},
        {"noise, mono, cycles, big level",
         {SourceKind::NOISE, PhasingMode::MONO, 30000, 150, 0, 0, 0, 0, 0, 0, 3},
         {{3, 40, 1.5, 50, 200000, 2.5}}},
        {"tone, inverse, shift, level rate",
         {SourceKind::TONE, PhasingMode::INVERSE, 44100, 9, toneStep, 0.05, 30, 0, 0, 1e6, 1},
         {{6, 35, 6, 35, 150000, 0}, {6, 35, 2, 5, 20, 0}, {2, 5, 2, 5, 0, 0}}},
        {"tone, stereo, cycles, shift",
         {SourceKind::TONE, PhasingMode::STEREO, 44100, 9, toneStep * 0.01, 0.1, -20, 3, 0, 0, 1},
         {{9, 10, 2, 90, 130000, 3}}},
        {"file, mono", {SourceKind::FILE, PhasingMode::MONO, 44100, 9, 0, 0, 0, 0, 0, 0, 1},
         {{6, 20, 4, 40, 100000, 0}, {4, 40, 4, 40, 70000, 0}}},
        {"file, inverse, cycles, large separation",
         {SourceKind::FILE, PhasingMode::INVERSE, 8000, 9, 0, 1, 150, 0, 0, 0, 1},
         {{2000, 250, 3, 120, 90000, 1.25}}},
        {"noise, stereo, the largest separations and shifts",
         {SourceKind::NOISE, PhasingMode::STEREO, 44100, 9, 0, 3, 32000, 700, 0, 0, 4},
         {{7, -32768, 3, 32767, 60000, 0}, {5, 32767, 5, -32768, 40000, 2}}},
        {"small blocks", {SourceKind::NOISE, PhasingMode::INVERSE, 100, 12, 0, 0, 0, 0, 0, 0, 9},
         {{8, 10, 12, 30, 30000, 0}}},
        {"blocks of 64 frames, a fast shift", {SourceKind::NOISE, PhasingMode::INVERSE, 130, 9, 0, 2, 40, 0, 0, 0, 2},
         {{4, 30, 8, 10, 30000, 0}}},
        {"blocks of two and four", {SourceKind::TONE, PhasingMode::MONO, 2, 9, toneStep, 0, 0, 0, 0, 0, 1},
         {{8, 10, 12, 30, 5000, 0}}},
        {"one big block", {SourceKind::NOISE, PhasingMode::STEREO, 1000000, 0, 0, 0, 0, 0, 0, 0, 5},
         {{6, 30, 9, 20, 400000, 0}, {9, 20, 9, 20, 1, 0}, {9, 20, 9, 20, 2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes reference.voc and rendered.voc again in the same directory; the input
        // has a name of its own and serves them all.
        compare(dir, c.settings, c.segments, input);
    }
}

// Random settings and segments.
TEST(FrameLoop, RandomSegmentsRenderAsThePlainLoop) {
    TempDir dir;
    const std::string input = makeInput(dir);
    // A fixed seed repeats the same rounds from run to run. The distributions are not fixed by the
    // standard, so another standard library may draw other values.
    std::mt19937 random(20261222);
    // Both ends are included, so pick(0, 5) reaches all six block sizes below.
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto real = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    for (int round = 0; round < 24; ++round) {
        Settings settings;
        // Relies on the enumerators being numbered 1 to 3 here and 0 to 2 for the mode; a new kind
        // or mode needs a wider range to be drawn.
        settings.source = static_cast<SourceKind>(pick(1, 3));
        settings.mode = static_cast<PhasingMode>(pick(0, 2));
        const int blockSizes[] = {2, 4, 500, 4002, 44100, 100000};
        settings.blockSize = blockSizes[pick(0, 5)];
        // One round in four is loud, the others stay at 20 or below.
        settings.noiseLevel = pick(0, 3) == 0 ? real(50, 300) : real(0, 20);
        settings.toneStep = real(0.0001, 3.0);
        if (pick(0, 1) == 1) {
            settings.shiftRate = real(-2, 2);
            settings.shiftMagnitude = real(-120, 120);
            settings.shiftCentre = real(-40, 40);
            settings.shiftPhase = real(-10, 10);
        }
        // One round in four starts at a very large phase, where the sine has to be reduced over
        // many turns and the step is added with less precision.
        settings.beatPhase = pick(0, 3) == 0 ? real(1e5, 1e9) : 0.0;
        settings.seed = static_cast<std::uint32_t>(pick(0, 65535));
        std::vector<Segment> segments;
        for (int i = pick(1, 3); i > 0; --i) {
            // One segment in five is very short, down to 0 frames. Small block sizes get a lower
            // limit because nearly each frame then costs a block: at size 2, 20000 frames make
            // 20000 blocks.
            const std::int32_t frames = pick(0, 4) == 0 ? pick(0, 300) : pick(10000, settings.blockSize < 500 ? 20000 : 90000);
            const double cycles = pick(0, 2) == 0 ? real(0.1, 6) : 0.0;
            // The values in the braces are drawn from left to right, so reordering them changes
            // the later rounds too. Segments are not joined up: each has start values of its own,
            // and rates may be negative.
            segments.push_back({real(-5, 40), static_cast<std::int16_t>(pick(-300, 300)), real(-5, 40),
                                static_cast<std::int16_t>(pick(-300, 300)), frames, cycles});
        }
        SCOPED_TRACE(round);
        compare(dir, settings, segments, input);
        // A fatal failure in compare leaves only compare, so the loop has to stop itself; the
        // first failing round is the one reported.
        if (HasFailure()) break;
    }
}
