#pragma once
// The traps of the script language: settings that the program carries out
// as written but that most likely do not make the sound their writer meant.
// Each function gives the text of the warning (without "Warning on line
// N: "), or an empty text when there is nothing to warn about. The
// statement interpreter gathers them in the checking pass.

#include <cstdint>
#include <string>

#include "interp/state.h"

// "source = noise" without a level: it selects nothing.
std::string noiseWithoutLevelWarning();

// A tone above 11025 Hz, half the frame rate, sounds as a lower one.
std::string toneWarning(double frequency);

// A segment whose length gives no frame: `seconds` is the length as
// written, in seconds (the number times its unit).
std::string lengthWarning(double seconds, std::int32_t frameCount);

// Where the sound of a cycles segment ends: the rate and separation that
// the cycle oscillator has reached after all of the segment's turns.
struct SoundEnd {
    double hz = 0.0;
    std::int16_t sep = 0;
};
SoundEnd cyclesSoundEnd(const SegmentSettings& cyclesSegment);

// A "zimb to" segment right after a cycles segment starts from that
// segment's set end settings; warns when its sound ended elsewhere, so that
// the beat jumps. `cyclesLine` is the cycles segment's line.
std::string cyclesEndWarning(const SegmentSettings& cyclesSegment, std::int64_t cyclesLine);

// The start of a "zimb from", "zimb at" or "zimb of" segment right after a
// cycles segment: the settings it writes there (its from-part, or what it
// holds), and whether it takes the rate or the separation from the cycles
// segment's set end settings because it does not write them.
struct SegmentStart {
    const char* word = "from";  // the word after "zimb"
    bool held = false;          // an "at" or "of" segment: it holds its start settings
    double hz = 0.0;
    std::int16_t sep = 0;
    bool rateTaken = false;
    bool sepTaken = false;
};

// Warns when the segment takes a setting from the cycles segment's set end
// but its sound ended elsewhere in it, so that the beat jumps.
std::string cyclesEndTakenWarning(const SegmentSettings& cyclesSegment, std::int64_t cyclesLine,
                                  const SegmentStart& start);

// A separation and shift that move a read position beyond the 200-slot
// delay rings' reach (-99 to 100 frames from its place): it wraps round the
// ring and the ear hears a jump.
std::string ringReachWarning(const GeneratorState& gen, std::int16_t startSep, std::int16_t endSep);

// A script without any segment statement.
std::string noSegmentWarning();

// A level that jumps between two segments: the level where the sound of
// `before` ended is not where `segment` starts, which clicks.
std::string levelJumpWarning(const SegmentSettings& before, const SegmentSettings& segment);

// A segment at level 0 from start to end: silent.
std::string silentSegmentWarning(const SegmentSettings& segment);

// A background shorter than a second: its loop is heard.
std::string shortBackgroundWarning(const InputFile& background);
