#include "synth/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
// The steps that work each frame on its own take eight frames at a time in
// SSE2's lanes (which every x86-64 has), the same operations as their loops
// frame by frame, which take the rest of a piece, and all of it in a build
// with ZIMB_PORTABLE_KERNELS or ZIMB_PLAIN_STEPS defined.
#if defined(__SSE2__) && !defined(ZIMB_PORTABLE_KERNELS) && !defined(ZIMB_PLAIN_STEPS)
#define ZIMB_SSE2_STEPS 1
#include <emmintrin.h>
#endif

#include "interp/truncate.h"
#include "mix/mixer.h"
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
    // The previous frame's reads: how long ago the values read were stored
    // (0 to kRingSize - 1 frames), and the values. The first frame of the
    // segment has none, and is therefore not averaged.
    bool readBefore = false;
    int leftLag = 0;
    int rightLag = 0;
    std::uint8_t leftValue = 0;
    std::uint8_t rightValue = 0;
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

// The slot at `reach` ahead of the write position holds the value stored
// this many frames ago (0 to 199): -reach reduced into 0 to 199.
inline int ringLag(int reach) {
    const int lag = -reach % kRingSize;
    return lag < 0 ? lag + kRingSize : lag;
}

// --- The frame step --------------------------------------------------------
//
// The frames are rendered a run at a time (the frames up to the next
// progress point, or one frame where the block may end), a piece of the run
// after the other, and the frame step is worked step by step over the
// piece: the oscillators of all its frames, then their source pairs, the
// pairs' ring values, the beat's sines, then the rings' lags and their
// read-out. Each step of a frame uses only the earlier steps of the same
// frame and the same step of the frames before it, so the bytes and the
// running values are those of the frames taken one after the other; each
// step's loop is short, and the frames' work overlaps in the processor.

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

// Room for the ring values of this many frames after the rings' own.
constexpr int kStoredFrames = 8 * kPieceFrames;

// A piece whose shift offset is not steady throughout is judged again in
// parts this long.
constexpr int kShiftPart = 64;

// What the steps of a piece hand on to the next.
struct RunValues {
    double first[kPieceFrames];  // the source pairs
    double second[kPieceFrames];  // (the file source's only)
    // The first values of the pairs: `first`, or the noise walk's values
    // worked out ahead where the piece's lie in one stretch of them.
    const double* pairs = first;
    // The rings' values in the order they were stored, from `stored` on:
    // the kRingSize stored last before the piece, then the piece's own (the
    // ring values of its source pairs). The pieces' values follow each
    // other until the room is full; the last kRingSize then move to the
    // front.
    std::uint8_t left[kRingSize + kStoredFrames];
    std::uint8_t right[kRingSize + kStoredFrames];
    int stored = 0;
    double beatPhase[kPieceFrames];
    double shiftPhase[kPieceFrames];
    // The cycle oscillator's phases [cycleStart, cycleEnd), the first of
    // them those of the piece.
    double cyclePhase[3 * kPieceFrames];
    int cycleStart = 0;
    int cycleEnd = 0;
    double cycleSine[kPieceFrames];  // giving the rate of the library's sine
    SineChoice sineChoice[kPieceFrames];
    double tonePhase[kPieceFrames];  // each before the tone's step
    double sine[kPieceFrames];  // settled sine values of one of the phases (fast_sine.h)
    std::int16_t shiftOffset[kPieceFrames];  // with the shift on
    // How many frames ago the value that each frame reads was stored, and
    // the value.
    std::uint8_t leftLag[kPieceFrames];
    std::uint8_t rightLag[kPieceFrames];
    std::uint8_t leftRead[kPieceFrames];
    std::uint8_t rightRead[kPieceFrames];
};

// The frames whose ring values can still follow the stored ones before the
// last kRingSize move to the front (below 0: they move after this piece).
inline int storedRoom(const RunValues& run) { return kStoredFrames - kPieceFrames - run.stored; }

// Whether the cycle phases stepped ahead move to the front before the next
// piece's.
inline bool cyclePhasesMove(const RunValues& run) { return run.cycleStart > kPieceFrames; }

// 1. The oscillators: the beat at the step of the previous frame, the rate
// of the next frame, the shift, the tone.
template <SourceKind source, bool sweep, bool shift>
[[gnu::noinline]] void oscillatorStep(const GeneratorState& gen, const SegmentShape& shape, FrameState& f, int count, RunValues& run) {
    // (The running values in locals of their own: the arrays written here
    // could otherwise, for all the compiler knows, be them.)
    const SegmentSteps steps = shape.steps;
    const double shiftStep = shape.shiftStep;
    double beatPhase = f.beatPhase;
    double rateStep = f.rateStep;
    double cyclePhase = f.cyclePhase;
    double shiftPhase = f.shiftPhase;
    double tonePhase = f.tonePhase;
    const double toneStep = gen.tonePhaseStep;
    // Cycles mode: the cycle oscillator's phases of the piece (those
    // stepped ahead in the loop of the piece before, and as many more as
    // needed), then their sines, exactly std::sin's (exact_sine.h). The
    // loop below steps as many phases ahead, for the next piece, beside its
    // own chains of additions.
    double* ahead = nullptr;
    double cycleAhead = 0.0;
    if constexpr (!sweep) {
        if (cyclePhasesMove(run)) {
            std::memmove(run.cyclePhase, run.cyclePhase + run.cycleStart,
                         static_cast<std::size_t>(run.cycleEnd - run.cycleStart) * sizeof(double));
            run.cycleEnd -= run.cycleStart;
            run.cycleStart = 0;
        }
        double* const phase = run.cyclePhase + run.cycleStart;
        cycleAhead = run.cycleEnd > run.cycleStart ? run.cyclePhase[run.cycleEnd - 1] : cyclePhase;
        for (int i = run.cycleEnd - run.cycleStart; i < count; ++i) {
            cycleAhead = cycleAhead + steps.cycleStep;
            phase[i] = cycleAhead;
        }
        run.cycleEnd = std::max(run.cycleEnd, run.cycleStart + count);
        // Where the library's sine lies between two that give the same rate
        // (the rate is monotone in the sine), either serves; the others,
        // gathered first without a branch to guess wrong, take the
        // library's sine.
        const int chosen = exactSinesOrChoices(phase, count, run.cycleSine, run.sineChoice, f.cycleAnchor);
        int differ[kPieceFrames];
        int n = 0;
        for (int k = 0; k < chosen; ++k) {
            const SineChoice& choice = run.sineChoice[k];
            run.cycleSine[choice.index] = choice.one;
            differ[n] = choice.index;
            n += cycleRateStep(steps, choice.one) != cycleRateStep(steps, choice.other);
        }
        for (int k = 0; k < n; ++k) run.cycleSine[differ[k]] = std::sin(phase[differ[k]]);
        cyclePhase = phase[count - 1];
        ahead = run.cyclePhase + run.cycleEnd;
        run.cycleStart += count;
        run.cycleEnd += count;
    }
    bool stepped = false;
    if constexpr (sweep) {
        // Adding the sweep's step over and over moves the rate one way only:
        // where the piece's last rate has not passed the end step without
        // the clamp, no rate has, and the clamp changes none.
        double beat = beatPhase;
        double rate = rateStep;
        double shifted = shiftPhase;
        double tone = tonePhase;
        for (int i = 0; i < count; ++i) {
            beat = beat + rate;
            run.beatPhase[i] = beat;
            rate = rate + steps.stepDelta;
            shifted = shifted + shiftStep;
            if constexpr (shift) run.shiftPhase[i] = shifted;
            if constexpr (source == SourceKind::TONE) {
                run.tonePhase[i] = tone;
                tone = toneStep + tone;
            }
        }
        if (!((steps.stepDelta >= 0 && rate > steps.endStep) || (steps.stepDelta < 0 && rate < steps.endStep))) {
            beatPhase = beat;
            rateStep = rate;
            shiftPhase = shifted;
            tonePhase = tone;
            stepped = true;
        }
    }
    for (int i = 0; i < count && !stepped; ++i) {
        if constexpr (source == SourceKind::TONE) {
            run.tonePhase[i] = tonePhase;
            tonePhase = toneStep + tonePhase;
        }
        beatPhase = beatPhase + rateStep;
        run.beatPhase[i] = beatPhase;
        if constexpr (sweep) {
            rateStep = nextSweepStep(steps, rateStep);
        } else {
            rateStep = cycleRateStep(steps, run.cycleSine[i]);
            cycleAhead = cycleAhead + steps.cycleStep;
            ahead[i] = cycleAhead;
        }
        shiftPhase = shiftPhase + shiftStep;
        if constexpr (shift) run.shiftPhase[i] = shiftPhase;
    }
    f.beatPhase = beatPhase;
    f.tonePhase = tonePhase;
    f.rateStep = rateStep;
    f.cyclePhase = cyclePhase;
    f.shiftPhase = shiftPhase;
    if constexpr (shift) {
        const double magnitude = gen.shiftMagnitude;
        const double centre = gen.shiftCentre;
        // The slow shift mostly keeps its offset over a piece, else over
        // most of its parts: only the others take a sine each frame.
        std::int16_t steady;
        const bool steadyPiece =
            steadyTruncatedSine(run.shiftPhase[0], run.shiftPhase[count - 1], magnitude, centre, steady);
        const int part = steadyPiece ? count : kShiftPart;
        for (int from = 0; from < count; from += part) {
            const int to = std::min(count, from + part);
            if (steadyPiece || steadyTruncatedSine(run.shiftPhase[from], run.shiftPhase[to - 1], magnitude, centre,
                                                   steady)) {
                for (int i = from; i < to; ++i) run.shiftOffset[i] = steady;
                continue;
            }
            settledSineValues(run.shiftPhase + from, to - from, magnitude, centre, run.sine + from);
            for (int i = from; i < to; ++i) {
                const double settled = run.sine[i];
                run.shiftOffset[i] = truncateTo<std::int16_t>(
                    settled == settled ? settled : exactSineValue(run.shiftPhase[i], magnitude, centre));
            }
        }
        f.shiftOffset = run.shiftOffset[count - 1];
    }
}

// 2. The source pairs of `count` frames.
template <SourceKind source, PhasingMode mode>
[[gnu::noinline]] void sourceStep(GeneratorState& gen, const SegmentShape& shape, FrameState& f, NoiseAhead* noise, int count,
                RunValues& run) {
    run.pairs = run.first;
    if constexpr (source == SourceKind::NOISE) {
        if (noise->count - noise->next >= count) {
            const double* values = noise->values.get() + noise->next;
            run.pairs = values;
            noise->next += count;
            f.noiseValue = values[count - 1];
            f.random.state = noise->states[static_cast<std::size_t>(noise->next - 1)];
            return;
        }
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
        // (The tone's phases are stepped beside the other oscillators.)
        const double* phase = run.tonePhase;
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
    if constexpr (source == SourceKind::FILE) return channelValues(mode, {run.pairs[i], run.second[i]});
    return channelValues(mode, {run.pairs[i], run.pairs[i]});
}

#ifdef ZIMB_SSE2_STEPS
// Frames a vector step takes.
constexpr int kLanes = 8;

// Four doubles truncated to 32-bit integers (those inside 32 bits).
inline __m128i truncateFour(__m128d low, __m128d high) {
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
}
#endif

// 3. The ring values of the source pairs, after the rings' earlier values.
// The processor's truncation to 32 bits is truncateTo's wherever it gives
// a value from 0 to 255 (beyond 32 bits, and for NaN, it gives -2^31), as
// it does for the sources' values; a piece where one does not is worked
// out again with truncateTo.
template <SourceKind source, PhasingMode mode>
[[gnu::noinline]] void ringValueStep(int count, RunValues& run) {
    std::uint8_t* const left = run.left + run.stored + kRingSize;
    std::uint8_t* const right = run.right + run.stored + kRingSize;
    bool allInside = true;
    int i = 0;
#ifdef ZIMB_SSE2_STEPS
    const double* const first = run.pairs;
    const double* const second = source == SourceKind::FILE ? run.second : first;
    const __m128i top = _mm_set1_epi16(255);
    __m128i outside = _mm_setzero_si128();
    // Eight truncations, saturated to 16 bits, as bytes into `to`.
    const auto store = [&](__m128i low, __m128i high, std::uint8_t* to) {
        const __m128i whole = _mm_packs_epi32(low, high);
        outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmpgt_epi16(whole, top),
                                                     _mm_cmplt_epi16(whole, _mm_setzero_si128())));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(whole, _mm_setzero_si128()));
    };
    for (; i + kLanes <= count; i += kLanes) {
        __m128i leftWhole[2];
        __m128i rightWhole[2];
        for (int half = 0; half < 2; ++half) {
            __m128d leftValue[2];
            __m128d rightValue[2];
            for (int pair = 0; pair < 2; ++pair) {
                const int at = i + 4 * half + 2 * pair;
                const __m128d a = _mm_loadu_pd(first + at);
                __m128d b = a;
                __m128d mean = a;  // (a + a) * 0.5 is a, but for a huge a
                if constexpr (source == SourceKind::FILE) {
                    b = _mm_loadu_pd(second + at);
                    mean = _mm_mul_pd(_mm_add_pd(a, b), _mm_set1_pd(0.5));
                }
                leftValue[pair] = mode == PhasingMode::STEREO ? a : mean;
                rightValue[pair] = mode == PhasingMode::STEREO  ? b
                                   : mode == PhasingMode::MONO ? mean
                                                               : _mm_sub_pd(_mm_set1_pd(255.0), mean);
            }
            leftWhole[half] = truncateFour(leftValue[0], leftValue[1]);
            rightWhole[half] = truncateFour(rightValue[0], rightValue[1]);
        }
        store(leftWhole[0], leftWhole[1], left + i);
        store(rightWhole[0], rightWhole[1], right + i);
    }
    allInside = _mm_movemask_epi8(outside) == 0;
#endif
    // The rest, and a piece with a value beyond, with truncateTo.
    for (int j = allInside ? i : 0; j < count; ++j) {
        const ChannelValues values = ringValues<source, mode>(run, j);
        left[j] = values.left;
        right[j] = values.right;
    }
}

// 4. The beat displaces the left read position in its positive half, the
// right one in its negative half: the settled products of the separation
// and the beat's sine here, the displacements from them in the ring step.
void displacementStep(std::int16_t separation, int count, RunValues& run) {
    settledSineValues(run.beatPhase, count, separation, 0.0, run.sine);
}

// 5. The rings. Each frame stores its values at the write position, which
// steps round the rings a slot a frame, and reads each ring at its reach
// ahead of it (the resting delay, moved by the beat and the shift). The
// slot there holds the value stored `lag` frames ago, lag = -reach reduced
// into 0 to 199 (0: the value just stored); so the read is the value
// kRingSize + i - lag of the values in the order stored (RunValues::left
// and right, from `stored` on), and the rings themselves are written back
// only when the segment's frames end.

// The lags of `count` frames from the beat displacements and the shift
// offset. Where every product is settled and every reach lies in -199 to
// 400 (as always but for huge separations and shifts), each step of the
// loop is a few operations on its own frame's values; a piece where one is
// not is worked out again frame by frame with std::sin and the remainder.
template <bool shift>
[[gnu::noinline]] void lagStep(const FrameState& f, std::int16_t separation, int count, RunValues& run) {
    const int steadyShift = f.shiftOffset;  // without the shift
    int i = 0;
#ifdef ZIMB_SSE2_STEPS
    // beatDisplacements for settled products, on the side of the sine's
    // sign, in 16-bit lanes (eight frames a vector); then the reaches and
    // their lags where they lie in -199 to 400. With displacements below
    // kLargestOffset (else the piece is far), a sum that leaves 16 bits
    // saturates far beyond that range too.
    constexpr short kLargestOffset = 16000;
    const __m128i delay = _mm_set1_epi16(kRestingDelay);
    const __m128i ring = _mm_set1_epi16(kRingSize);
    const __m128i zero = _mm_setzero_si128();
    // The largest and smallest offset and reach of the piece.
    __m128i offsetHigh = zero;
    __m128i offsetLow = zero;
    __m128i reachHigh = zero;
    __m128i reachLow = zero;
    // The lag of a reach in -199 to 400: -reach, plus kRingSize for a reach
    // above 0 and again above kRingSize.
    const auto lags = [&](__m128i reach) {
        reachHigh = _mm_max_epi16(reachHigh, reach);
        reachLow = _mm_min_epi16(reachLow, reach);
        const __m128i turns = _mm_add_epi16(_mm_and_si128(_mm_cmpgt_epi16(reach, zero), ring),
                                            _mm_and_si128(_mm_cmpgt_epi16(reach, ring), ring));
        return _mm_sub_epi16(turns, reach);
    };
    for (; i + kLanes <= count; i += kLanes) {
        // (An unsettled product, a NaN, truncates as a value beyond 32 bits
        // does, to -2^31: far.)
        __m128i whole[2];
        for (int half = 0; half < 2; ++half) {
            whole[half] = truncateFour(_mm_loadu_pd(run.sine + i + 4 * half), _mm_loadu_pd(run.sine + i + 4 * half + 2));
        }
        const __m128i offset = _mm_packs_epi32(whole[0], whole[1]);
        offsetHigh = _mm_max_epi16(offsetHigh, offset);
        offsetLow = _mm_min_epi16(offsetLow, offset);
        // The product truncated has the sign of the sine's side where it
        // is not 0, and 0 goes to both sides alike.
        const __m128i above = _mm_max_epi16(offset, zero);
        const __m128i below = _mm_min_epi16(offset, zero);
        const __m128i leftOffset = separation > 0 ? above : below;
        const __m128i rightOffset = _mm_subs_epi16(zero, separation > 0 ? below : above);
        __m128i shiftOffset = _mm_set1_epi16(static_cast<short>(steadyShift));
        if constexpr (shift) shiftOffset = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.shiftOffset + i));
        const __m128i leftLag = lags(_mm_adds_epi16(_mm_adds_epi16(leftOffset, shiftOffset), delay));
        const __m128i rightLag = lags(_mm_adds_epi16(_mm_subs_epi16(rightOffset, shiftOffset), delay));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(run.leftLag + i), _mm_packus_epi16(leftLag, zero));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(run.rightLag + i), _mm_packus_epi16(rightLag, zero));
    }
    const __m128i far = _mm_or_si128(
        _mm_or_si128(_mm_cmpgt_epi16(offsetHigh, _mm_set1_epi16(kLargestOffset)),
                     _mm_cmplt_epi16(offsetLow, _mm_set1_epi16(-kLargestOffset))),
        _mm_or_si128(_mm_cmpgt_epi16(reachHigh, _mm_set1_epi16(2 * kRingSize)),
                     _mm_cmplt_epi16(reachLow, _mm_set1_epi16(1 - kRingSize))));
    // A piece with a far reach or an unsettled product, frame by frame.
    if (_mm_movemask_epi8(far) != 0) [[unlikely]]
        i = 0;
#endif
    for (; i < count; ++i) {
        int leftOffset;
        int rightOffset;
        beatDisplacements(run.sine[i], run.beatPhase[i], separation, leftOffset, rightOffset);
        const int shiftOffset = shift ? run.shiftOffset[i] : steadyShift;
        run.leftLag[i] = static_cast<std::uint8_t>(ringLag(leftOffset + shiftOffset + kRestingDelay));
        run.rightLag[i] = static_cast<std::uint8_t>(ringLag(rightOffset - shiftOffset + kRestingDelay));
    }
}

// The values that `count` frames read from one ring: frame i's is the
// value kRingSize + i - lag[i] of those in the order stored.
void readRing(const std::uint8_t* stored, const std::uint8_t* lag, int count, std::uint8_t* read) {
    int i = 0;
#ifdef ZIMB_SSE2_STEPS
    // The lags change seldom: sixteen frames mostly have one lag, or two
    // (the first frame's and the last's). Each of the two reads a stretch
    // of the values stored, sixteen bytes from its place, and every frame
    // takes its byte from the stretch of its lag; sixteen frames with a
    // third lag among them are read frame by frame.
    constexpr int kBytes = 16;
    for (; i + kBytes <= count; i += kBytes) {
        const __m128i lags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lag + i));
        const __m128i low = _mm_unpacklo_epi16(_mm_unpacklo_epi8(lags, lags), _mm_unpacklo_epi8(lags, lags));
        const __m128i high = _mm_unpackhi_epi16(_mm_unpackhi_epi8(lags, lags), _mm_unpackhi_epi8(lags, lags));
        const __m128i firstLag = _mm_shuffle_epi32(low, _MM_SHUFFLE(0, 0, 0, 0));
        const __m128i lastLag = _mm_shuffle_epi32(high, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128i first = _mm_cmpeq_epi8(lags, firstLag);
        const __m128i last = _mm_cmpeq_epi8(lags, lastLag);
        if (_mm_movemask_epi8(_mm_or_si128(first, last)) != 0xffff) [[unlikely]] {
            for (int j = i; j < i + kBytes; ++j) read[j] = stored[kRingSize + j - lag[j]];
            continue;
        }
        const __m128i firstValues =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + kRingSize + i - lag[i]));
        const __m128i lastValues =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + kRingSize + i - lag[i + kBytes - 1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(read + i),
                         _mm_or_si128(_mm_and_si128(first, firstValues), _mm_andnot_si128(first, lastValues)));
    }
#endif
    for (; i < count; ++i) read[i] = stored[kRingSize + i - lag[i]];
}

// The values the frames read, and their two sample bytes into `samples`.
// Gives the right sample of the last frame.
template <SourceKind source>
[[gnu::noinline]] int readStep(FrameState& f, int count, RunValues& run, unsigned char* samples) {
    const std::uint8_t* const leftStored = run.left + run.stored;
    const std::uint8_t* const rightStored = run.right + run.stored;
    readRing(leftStored, run.leftLag, count, run.leftRead);
    readRing(rightStored, run.rightLag, count, run.rightRead);
    if constexpr (source == SourceKind::NOISE) {
        // Noise is softened: the mean of the slot read now and, as it is now,
        // the slot read in the previous frame. That one has changed since
        // only where this frame's value was stored into it (its lag was
        // 199); it is otherwise the value read then. (Where the read position
        // stood still the two are the same slot, whose mean with itself is its
        // value.)
        const bool before = f.readBefore;
        const int leftLag = before ? f.leftLag : 0;
        const int rightLag = before ? f.rightLag : 0;
        int leftPrevious = before ? f.leftValue : run.leftRead[0];
        int rightPrevious = before ? f.rightValue : run.rightRead[0];
        if (leftLag == kRingSize - 1) leftPrevious = leftStored[kRingSize];
        if (rightLag == kRingSize - 1) rightPrevious = rightStored[kRingSize];
        // (Means of bytes without a carry: (a & b) + ((a ^ b) >> 1).)
        std::uint8_t leftThen[kPieceFrames];
        std::uint8_t rightThen[kPieceFrames];
        leftThen[0] = static_cast<std::uint8_t>(leftPrevious);
        rightThen[0] = static_cast<std::uint8_t>(rightPrevious);
        for (int i = 1; i < count; ++i) {
            const std::uint8_t leftNew = -(run.leftLag[i - 1] == kRingSize - 1);
            const std::uint8_t rightNew = -(run.rightLag[i - 1] == kRingSize - 1);
            leftThen[i] = (leftStored[kRingSize + i] & leftNew) | (run.leftRead[i - 1] & ~leftNew);
            rightThen[i] = (rightStored[kRingSize + i] & rightNew) | (run.rightRead[i - 1] & ~rightNew);
        }
        for (int i = 0; i < count; ++i) {
            const std::uint8_t leftNow = run.leftRead[i];
            const std::uint8_t rightNow = run.rightRead[i];
            samples[2 * i] = static_cast<unsigned char>((leftThen[i] & leftNow) + ((leftThen[i] ^ leftNow) >> 1));
            samples[2 * i + 1] = static_cast<unsigned char>((rightThen[i] & rightNow) + ((rightThen[i] ^ rightNow) >> 1));
        }
    } else {
        for (int i = 0; i < count; ++i) {
            samples[2 * i] = run.leftRead[i];
            samples[2 * i + 1] = run.rightRead[i];
        }
    }
    f.readBefore = true;
    f.leftLag = run.leftLag[count - 1];
    f.rightLag = run.rightLag[count - 1];
    f.leftValue = run.leftRead[count - 1];
    f.rightValue = run.rightRead[count - 1];
    // The last kRingSize values stored are the rings' values before the
    // next piece.
    run.stored += count;
    if (storedRoom(run) < 0) {
        std::memmove(run.left, run.left + run.stored, kRingSize);
        std::memmove(run.right, run.right + run.stored, kRingSize);
        run.stored = 0;
    }
    f.writeIndex = (f.writeIndex + count) % kRingSize;
    return samples[2 * count - 1];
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
        oscillatorStep<source, sweep, shift>(gen, shape, f, piece, run);
        sourceStep<source, mode>(gen, shape, f, noise, piece, run);
        ringValueStep<source, mode>(piece, run);
        displacementStep(separation, piece, run);
        lagStep<shift>(f, separation, piece, run);
        lastRight = readStep<source>(f, piece, run, samples + 2 * done);
    }
    return lastRight;
}

// The frames of a block's growth rendered at once: at first, and at most.
constexpr int kFirstTries = 4;
constexpr int kMostTries = 64;

inline bool nearMidpoint(int right) { return right >= kMidpointLow && right <= kMidpointHigh; }

// Where the frame loop stands in the run's values and the noise walked
// ahead, besides FrameState.
struct RunMark {
    int stored;
    int cycleStart;
    int cycleEnd;
    int noiseNext;
};

RunMark runMark(const RunValues& run, const NoiseAhead* noise) {
    return {run.stored, run.cycleStart, run.cycleEnd, noise != nullptr ? noise->next : 0};
}

// Back to `mark`. The frames rendered since then only wrote values after
// it (the rings' values, the cycle phases stepped ahead), and the same
// frames rendered again write the same ones.
void goBack(const RunMark& mark, RunValues& run, NoiseAhead* noise) {
    run.stored = mark.stored;
    run.cycleStart = mark.cycleStart;
    run.cycleEnd = mark.cycleEnd;
    if (noise != nullptr) noise->next = mark.noiseNext;
}

// How many frames the loop can render and then go back on: none for the
// file source (it reads on), else as many as the rooms take without moving
// their values (the rings', the cycle phases') and the noise walked ahead
// holds.
template <SourceKind source>
std::int64_t framesBeforeGoingBack(const RunValues& run, const NoiseAhead* noise) {
    if constexpr (source == SourceKind::FILE) return 0;
    if (cyclePhasesMove(run)) return 0;
    std::int64_t most = storedRoom(run);
    if constexpr (source == SourceKind::NOISE) most = std::min<std::int64_t>(most, noise->count - noise->next);
    return most;
}

// Sample bytes on their way to the output: through the mixing step when
// the segment has one, else as they are.
void deliverSamples(RenderTarget& target, const unsigned char* samples, std::size_t count) {
    if (target.mixer != nullptr) {
        mixSamples(*target.mixer, *target.output, samples, count);
    } else {
        writeSamples(*target.output, samples, count);
    }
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
    print(target.console->out, "%s", kEarlyExitLine);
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
    // (The rings were filled in order, from slot 0: the write position's.)
    std::memcpy(run.left, gen.leftRing.data(), kRingSize);
    std::memcpy(run.right, gen.rightRing.data(), kRingSize);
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
        // `count` frames more of the block rendered, then taken: the
        // progress point where they fill a progress step.
        const auto render = [&](int count) {
            return renderRun<source, mode, sweep, shift>(gen, shape, f, noise.get(), separation, count, run,
                                                         samples + pendingBytes);
        };
        const auto take = [&](int count) {
            pendingBytes += 2 * count;
            if (pendingBytes == kProgressBytes) {
                deliverSamples(target, samples, kProgressBytes);
                gen.bytesWritten += kProgressBytes;
                pendingBytes = 0;
                if (progressPoint(target, gen.bytesWritten, f.rateStep, stopped) || inputGaveOut<source>(gen)) {
                    stopped = true;
                    bytesLeft = 0;  // the block runs to its planned end, and no other starts
                }
            }
        };
        // The right sample of the last.
        const auto frames = [&](int count) {
            const int lastRight = render(count);
            take(count);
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
        //
        // Those frames are rendered a few at a time, twice as many each
        // time (a run of frames costs little more than one): the frames up
        // to the first that ends the block are taken, and where that is not
        // the last, the frame loop goes back to where it was and renders
        // only those again. (Where it cannot go back, one frame at a time.)
        int tries = kFirstTries;
        while (planned > 0 && bytesLeft != 0 && !nearMidpoint(lastRight) &&
               blockLength + extension + 2 <= kMaxBlockLength) {
            const std::int64_t most = std::min<std::int64_t>(
                {tries, bytesLeft / 2, (kMaxBlockLength - blockLength - extension) / 2, (kProgressBytes - pendingBytes) / 2,
                 framesBeforeGoingBack<source>(run, noise.get())});
            int count = 1;
            if (most > 1) {
                const int tried = static_cast<int>(most);
                const FrameState before = f;
                const RunMark mark = runMark(run, noise.get());
                render(tried);
                while (count < tried && !nearMidpoint(samples[pendingBytes + 2 * count - 1])) ++count;
                if (count < tried) {
                    f = before;
                    goBack(mark, run, noise.get());
                    render(count);
                }
                tries = std::min(2 * tries, kMostTries);
            } else {
                render(1);
            }
            bytesLeft -= 2 * count;
            extension += 2 * count;
            lastRight = samples[pendingBytes + 2 * count - 1];
            take(count);
        }
        deliverSamples(target, samples, static_cast<std::size_t>(pendingBytes));
        gen.bytesWritten += pendingBytes;
        if (extension != 0) patchBlockLength(output, lengthPosition, blockLength + extension);
        endFrames(gen, f);
        checkVoiceOutput(output, *target.console);
        showProgress(*target.console, gen.bytesWritten, f.rateStep);
        // A stop signal is looked at between blocks too: a block shorter than
        // a progress step has no progress point inside it.
        if (!stopped && (stopSignalReceived() != 0 || soundLost(output))) {
            stopPlaying(output);
            print(target.console->out, "%s", kEarlyExitLine);
            stopped = true;
            bytesLeft = 0;
        }
        if (inputGaveOut<source>(gen)) {
            stopped = true;
            bytesLeft = 0;
        }
    }
    // The rings as the frames left them: the value stored k frames before
    // the last write position's was stored at its slot less k + 1.
    for (int j = 0; j < kRingSize; ++j) {
        const int slot = (f.writeIndex + j) % kRingSize;
        gen.leftRing[static_cast<std::size_t>(slot)] = run.left[run.stored + j];
        gen.rightRing[static_cast<std::size_t>(slot)] = run.right[run.stored + j];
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
    if (!shape.steps.sweep) print(console.out, "%g Cycle(s) ", cycles);
    print(console.out, "%s\n", target.levelNote.c_str());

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
