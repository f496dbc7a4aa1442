#pragma once
// The command line: options before the operands, GNU style. "--" ends the
// options, and so does the first operand; a lone "-" is an operand. Long
// options may be abbreviated as long as the abbreviation names one option,
// and take their argument as "--seed=N" or "--seed N"; short options may be
// grouped ("-qh") and take theirs as "-sN" or "-s N".
//
// To add an option: a value in OptionId, a row in kOptions (which is also
// the help text), a field in Options and a case in applyOption.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/output_format.h"

enum class OptionId { HELP, VERSION, QUIET, SEED, CHECK, FORMAT, BITS, PLAY };

struct OptionEntry {
    OptionId id;
    char shortName;             // 0: none
    std::string_view longName;  // without the leading "--"
    std::string_view argument;  // the argument's name in the help; empty: takes none
    std::string_view help;      // one line of the help text
};

// Every option, in the order the help lists them.
inline constexpr OptionEntry kOptions[] = {
    {OptionId::HELP, 'h', "help", "", "show this help and end"},
    {OptionId::VERSION, 0, "version", "", "show the version and end"},
    {OptionId::QUIET, 'q', "quiet", "", "no progress lines while rendering"},
    {OptionId::SEED, 0, "seed", "N", "seed the noise with N (0 to 4294967295) to repeat a render"},
    {OptionId::CHECK, 0, "check", "", "check the script only (no output): warnings, length, size"},
    {OptionId::FORMAT, 't', "format", "NAME", "the output is NAME: voc, wav, flac, ogg, opus or mp3"},
    {OptionId::BITS, 'b', "bits", "N", "bits of a WAV or FLAC sample: 8 (the default) or 16"},
    {OptionId::PLAY, 'p', "play", "", "play on the sound device as it renders (space pauses)"},
};

// The forms of a call, as the usage lines show them.
inline constexpr std::string_view kUsageForms[] = {
    "zimb [OPTION]... OUTFILE SCRIPT.zb",
    "zimb --check [OPTION]... SCRIPT.zb",
    "zimb --play [OPTION]... [OUTFILE] SCRIPT.zb",
};

// What the command line asks for.
struct Options {
    bool help = false;
    bool version = false;
    bool quiet = false;
    bool check = false;
    bool play = false;  // the output file is then optional
    std::optional<std::uint32_t> seed;  // none: seeded from the clock
    std::optional<OutputFormat> format;  // none: by the output's extension
    int bits = 8;                        // --bits: 8 or 16
    bool anyOption = false;             // at least one option was given
    std::vector<std::string> operands;
};

// Reads `argv[1]` to `argv[argc - 1]` into `options`. On a mistake (an
// unknown option, a missing or bad argument) returns false with `error` set
// to one line naming it, without a line end.
bool parseOptions(int argc, const char* const argv[], Options& options, std::string& error);

// "Usage: " and the forms of a call, one line each.
std::string usageText();

// The usage, every option with its help, and where the manual is.
std::string helpText();
