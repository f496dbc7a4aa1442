#pragma once
// The program driver: the command line, the two passes over the script, and
// the frame of one pass (opening and closing its files).

#include <string>
#include <vector>

#include "interp/state.h"
#include "output/output_format.h"
#include "platform/console.h"
#include "platform/keyboard.h"

// What lives for the whole run.
struct Program {
    Console console;
    Keyboard keyboard;
    GeneratorState gen;
    // Every input file the checking pass opened: the output may not be one.
    std::vector<FileIdentity> inputsSeen;
    // The signal that stopped the rendering pass (SIGINT, SIGTERM, SIGHUP),
    // or 0.
    int stopSignal = 0;
    // The container of the output; "-" as its name is standard output.
    OutputFormat outputFormat = OutputFormat::VOC;
    // Play the session on the sound device as it is rendered (--play).
    bool play = false;
    // Bits of a sample in the output file (--bits): 8, or 16 for WAV and FLAC.
    int bits = 8;
    // The sample frames the checking pass reckons the render writes; -1
    // before it has run.
    std::int64_t plannedFrames = -1;
};

// The output name that stands for standard output.
inline constexpr const char* kStandardOutputName = "-";

// Runs one pass; the result of its last file close (0 on success). When
// `plan` is given, the pass records every segment statement there; when
// `warnings` is given, a checking pass gathers the script's warnings there.
int runScript(Program& program, const std::string& scriptPath, const std::string& outputPath, bool checking,
              std::vector<SegmentPlan>* plan = nullptr, std::vector<Warning>* warnings = nullptr);

// Runs the checking pass alone, as zimb runs it first, and records the plan
// of every segment statement in `plan`, and, when `warnings` is given, the
// warnings about the script there (in script order). Returns only when the
// whole script was accepted; errors end it through the error report
// (ProgramExit).
void checkScript(Program& program, const std::string& scriptPath, std::vector<SegmentPlan>& plan,
                 std::vector<Warning>* warnings = nullptr);

// The program entry after the random generator is seeded: argument check,
// checking pass, rendering pass. Returns the exit status; errors end it by
// throwing ProgramExit.
int runZimb(Program& program, int argc, const char* const argv[]);
