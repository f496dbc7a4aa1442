#pragma once
// The command line of zimb and zimbplot: options before the operands, GNU
// style. "--" ends the options, and so does the first operand; a lone "-"
// is an operand. Long options may be abbreviated as long as the abbreviation
// names one option, and take their argument as "--seed=N" or "--seed N";
// short options may be grouped ("-qh") and take theirs as "-tflac" or
// "-t flac". Each program has a table of its options (zimb's kOptions here,
// zimbplot's beside its entry); readCommandLine reads a command line by one.
//
// To add an option to zimb: a value in OptionId, a row in kOptions (which is
// also the help text), a field in Options and a case in applyOption.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/output_format.h"

enum class OptionId { HELP, VERSION, QUIET, SEED, CHECK, FORMAT, BITS, PLAY, WIDTH, HEIGHT };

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
    {OptionId::VERSION, 0, "version", "", "show the version and the features of this build and end"},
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

// The options of a command line, in the order given, and its operands.
struct CommandLine {
    struct Given {
        const OptionEntry* entry;
        std::string argument;  // empty for an option that takes none
    };
    std::vector<Given> options;
    std::vector<std::string> operands;
};

// Reads `argv[1]` to `argv[argc - 1]` by the options of `table`. On a
// mistake (an unknown or ambiguous option, a missing argument, an argument
// given to an option that takes none) returns false with `error` set to one
// line naming it, beginning with "`program`: ", without a line end, and
// `line.options` holding the options before the mistake.
bool readCommandLine(std::span<const OptionEntry> table, std::string_view program, int argc,
                     const char* const argv[], CommandLine& line, std::string& error);

// The rows of a help text for the options of `table` and "--", their
// names in one column and their texts in another, two spaces after the
// longest names; each row indented by two spaces and ended by a line end.
std::string optionRows(std::span<const OptionEntry> table);

// What zimb's command line asks for.
struct Options {
    bool help = false;
    bool version = false;
    bool quiet = false;
    bool check = false;
    bool play = false;  // the output file is then optional
    std::optional<std::uint32_t> seed;  // none: seeded from the system's random source
    std::optional<OutputFormat> format;  // none: by the output's extension
    int bits = 8;                        // --bits: 8 or 16
    bool anyOption = false;             // at least one option was given
    std::vector<std::string> operands;
};

// A seed as written: decimal digits only, 0 to 4294967295.
bool parseSeed(std::string_view text, std::uint32_t& seed);

// Reads zimb's `argv[1]` to `argv[argc - 1]` into `options`. On a mistake
// (an unknown option, a missing or bad argument) returns false with `error`
// set to one line naming it, without a line end.
bool parseOptions(int argc, const char* const argv[], Options& options, std::string& error);

// "Usage: " and the forms of a call, one line each.
std::string usageText();

// The usage, every option with its help, and where the manual is.
std::string helpText();
