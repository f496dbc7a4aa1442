#pragma once
// A script's checking pass, as zimbplot's tests look at it: what the pass
// records for every segment, its warnings, and the script's lines as the
// pass counts them.

#include <filesystem>
#include <string>
#include <vector>

#include "interp/state.h"
#include "script/warning.h"

struct CheckedScript {
    std::vector<SegmentPlan> plan;
    std::vector<Warning> warnings;
    std::vector<std::string> lines;
};

// Writes `script` into `dir` as s.zb and checks it there.
CheckedScript checkScriptIn(const std::filesystem::path& dir, const std::string& script);

// The same in a folder of its own, for a script without input files.
CheckedScript checkScriptText(const std::string& script);
