#pragma once
// The segment renderer: one segment statement into sample frames, cut into
// block pairs of the output voice file, with the progress line and the stop
// keys. Reads the settings of GeneratorState; advances its running values
// (phases, the noise walk, the rings, bytesWritten).

#include <cstdint>
#include <string>

#include "interp/state.h"
#include "synth/sources.h"

struct VoiceOutput;
struct Keyboard;
struct Mixer;

// Where a segment goes: the output file, the console, the keyboard, and the
// mixing step that the sample bytes pass through on their way to the output
// (none: they go to it as they are).
struct RenderTarget {
    VoiceOutput* output = nullptr;
    Console* console = nullptr;
    Keyboard* keyboard = nullptr;  // may be null: no key is ever waiting
    Mixer* mixer = nullptr;
    // Printed at the end of the segment line (before its line end) when not
    // empty: the level the statement wrote.
    std::string levelNote;
};

// One turn of the beat, cycle and shift oscillators, and the factor that
// makes a rate in Hz a phase step per frame.
inline constexpr double kTurn = 6.28;
inline constexpr double kCycleStartPhase = 4.71;
inline constexpr int kRestingDelay = 100;
inline constexpr int kProgressBytes = 4000;
// The line that says a render stopped before the script's end (Esc, a stop
// signal, the sound device lost), as wide as a progress line so that it
// covers one.
inline constexpr const char* kEarlyExitLine = "Early Exit                  \n";

// The beat's phase steps of one segment (radians per frame, 6.28 a turn).
struct SegmentSteps {
    bool sweep = true;       // cycles == 0: one linear sweep
    double startStep = 0.0;  // at startHz
    double endStep = 0.0;    // at endHz
    double stepDelta = 0.0;  // sweep: change of the step per frame
    double cycleStep = 0.0;  // cycles: advance of the cycle oscillator per frame
};

inline double hzToStep(double hz) { return hz * kTurn / 22050; }

SegmentSteps segmentSteps(double startHz, double endHz, std::int32_t frameCount, double cycles);

// The step of the next frame of a sweep, given this frame's.
inline double nextSweepStep(const SegmentSteps& steps, double rateStep) {
    rateStep = rateStep + steps.stepDelta;
    if ((steps.stepDelta >= 0 && rateStep > steps.endStep) || (steps.stepDelta < 0 && rateStep < steps.endStep)) {
        rateStep = steps.endStep;
    }
    return rateStep;
}

// The step of a cycles-mode frame; `cycleSine` is the sine of the cycle
// oscillator's phase.
inline double cycleRateStep(const SegmentSteps& steps, double cycleSine) {
    return ((steps.endStep - steps.startStep) * cycleSine + (steps.endStep + steps.startStep)) * 0.5;
}

// The separation of a sweep block that starts with `bytesLeft` of the
// segment's `totalBytes` still to write: from startSep toward endSep, in
// integers (64-bit product, division truncating toward zero).
std::int16_t sweepSeparation(std::int16_t startSep, std::int16_t endSep, std::int64_t bytesLeft,
                             std::int64_t totalBytes);

// The separation of a cycles-mode block at the cycle oscillator's phase.
std::int16_t cycleSeparation(std::int16_t startSep, std::int16_t endSep, double cyclePhase);

// One frame from the source that gen.sourceKind selects.
SourcePair nextSourcePair(GeneratorState& gen);

// Renders one segment. True when the user stopped it early (Esc, SIGINT or
// SIGTERM): the block in which that happened is completed and no further
// block is started.
bool renderSegment(GeneratorState& gen, RenderTarget& target, double startHz, std::int16_t startSep,
                   double endHz, std::int16_t endSep, std::int32_t frameCount, double cycles);
