#pragma once
// The generator state and the records of one pass.
//
// GeneratorState: one for the whole program. The statement interpreter
// writes the settings; the renderer and the sources read them and advance the
// running values (phases, the noise walk, the rings, bytesWritten).
// PassContext and SegmentSettings: one per pass, created by runScript.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/voc_reader.h"
#include "script/reader.h"
#include "script/token.h"

enum class SourceKind : std::int16_t { NOISE = 1, TONE = 2, FILE = 3 };
enum class PhasingMode : std::int16_t { INVERSE = 0, MONO = 1, STEREO = 2 };

inline constexpr int kFramesPerSecond = 22050;
inline constexpr int kRingSize = 200;

// The pseudo-random generator of the noise source: evenly distributed
// integers 0 to 32767.
struct Random {
    std::uint32_t state = 1;
};

inline void seedRandom(Random& random, std::uint32_t seed) { random.state = seed; }

// The generator's step: state -> state * kRandomMultiplier + kRandomIncrement.
inline constexpr std::uint32_t kRandomMultiplier = 1103515245u;
inline constexpr std::uint32_t kRandomIncrement = 12345u;

inline int nextRandom(Random& random) {
    random.state = random.state * kRandomMultiplier + kRandomIncrement;
    return static_cast<int>((random.state >> 16) & 0x7FFF);
}

struct GeneratorState {
    SourceKind sourceKind = SourceKind::NOISE;
    PhasingMode phasingMode = PhasingMode::INVERSE;
    std::int32_t blockSize = 44100;  // planned length field of each block
    // The input voice file; open only while sourceKind is FILE. Not reset.
    std::unique_ptr<InputFile> inputFile;
    double noiseLevel = 9.0;
    double noiseHalfLevel = 4.5;  // noiseLevel * 0.5
    double noisePullDivisor = 4160.0;
    double noiseValue = 128.0;
    double toneFrequency = 0.0;  // not reset
    double tonePhase = 0.0;      // not reset
    double tonePhaseStep = 0.0;  // not reset
    double shiftRate = 0.0;
    double shiftLow = 0.0;
    double shiftHigh = 0.0;
    double shiftMagnitude = 0.0;  // (shiftHigh - shiftLow) * 0.5
    double shiftCentre = 0.0;     // (shiftHigh + shiftLow) * 0.5
    double shiftPhase = 0.0;
    double beatPhase = 0.0;
    // Sample bytes written so far by the rendering pass; not reset.
    std::int64_t bytesWritten = 0;
    std::array<std::uint8_t, kRingSize> leftRing{};
    std::array<std::uint8_t, kRingSize> rightRing{};
    // The background mixed under the phased sound ("background = file NAME
    // at SHARE"): none when off. Shared with the mixer, which keeps a
    // background it is still fading out after the script has ended it.
    std::shared_ptr<InputFile> background;
    double backgroundShare = 0.0;  // percent of the level, 0 to 100
    // Seeded once by the program entry; not reset.
    Random random;
};

// The settings one segment statement hands on to the next.
struct SegmentSettings {
    double startHz = 0.0;
    std::int16_t startSep = 0;
    double endHz = 10.0;
    // The separation before the first "sep" of a pass: 0, no beat
    // displacement until the script gives one.
    std::int16_t endSep = 0;
    std::int32_t frameCount = 0;
    double cycles = 0.0;  // 0: one linear sweep
    // The level in percent (0 to 100), swept, held or swung with the rate.
    double startVol = 100.0;
    double endVol = 100.0;
};

// The settings of one segment statement as the checking pass saw them, with
// the source, phasing, shift and block size in force: what the rendering
// pass hands to renderSegment for it.
struct SegmentPlan {
    std::int64_t line = 0;  // script line of the statement's "zimb"
    double startHz = 0.0;
    std::int16_t startSep = 0;
    double endHz = 0.0;
    std::int16_t endSep = 0;
    std::int32_t frameCount = 0;
    double cycles = 0.0;  // 0: one linear sweep
    std::int32_t blockSize = 44100;
    SourceKind sourceKind = SourceKind::NOISE;
    double noiseLevel = 9.0;
    double toneFrequency = 0.0;
    std::string fileName;  // sourceKind FILE: the input voice file
    PhasingMode phasingMode = PhasingMode::INVERSE;
    double shiftRate = 0.0;
    double shiftLow = 0.0;
    double shiftHigh = 0.0;
    // The shift phase as the statements left it (the last start angle set);
    // the rendering pass advances it frame by frame from there.
    double shiftPhase = 0.0;
    double startVol = 100.0;
    double endVol = 100.0;
    std::string backgroundName;  // empty: no background
    double backgroundShare = 0.0;
};

struct VoiceOutput;
struct Keyboard;
struct Mixer;

// What lives for one pass.
struct PassContext {
    bool checking = true;
    ScriptStream* script = nullptr;
    VoiceOutput* output = nullptr;  // rendering pass only
    Token token;
    SegmentSettings segment;
    Console* console = nullptr;
    Keyboard* keyboard = nullptr;  // rendering pass only
    Mixer* mixer = nullptr;        // rendering pass only: level and background
    // When given, the interpreter records every segment statement here.
    std::vector<SegmentPlan>* plan = nullptr;
    // When given, the identity of every input file opened is added here.
    std::vector<FileIdentity>* inputsSeen = nullptr;
    // Written by the interpreter for its hints and warnings: the segment
    // statements carried out; whether the current token is a word right
    // after a segment's length; the last segment when it swung cycles
    // (lastCyclesLine its line, 0 when the last segment was a sweep).
    std::int64_t segments = 0;
    bool wordAfterDuration = false;
    SegmentSettings lastCycles;
    std::int64_t lastCyclesLine = 0;
    // The last segment carried out, for the level's warnings.
    SegmentSettings lastSegment;
};

// Puts every reset setting of `gen` and `segment` to its starting value;
// leaves inputFile, the tone settings, bytesWritten, the rings and the
// random generator as they are.
void resetGeneratorState(GeneratorState& gen, SegmentSettings& segment);
