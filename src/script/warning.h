#pragma once
// Warnings: what a script does that is allowed and renders, but is most
// likely not what its writer meant (a source statement that selects
// nothing, a tone no voice file can hold, a segment of no length...). The
// checking pass gathers them when asked to (zimb --check, zimbplot); a
// render prints none.

#include <cstdint>
#include <string>
#include <vector>

struct Warning {
    std::int64_t line = 0;  // the script line, as the error report counts lines
    std::string text;       // one sentence, without a line end
};

// "Warning on line N: TEXT\n" for each warning, in the order given.
std::string warningLines(const std::vector<Warning>& warnings);
