/*
 * Reads zimb's command line in two steps and builds its help from the same table. readCommandLine
 * sorts the words into options and operands by a table, checking only whether an option exists and
 * has the argument it needs. parseOptions then hands each option to applyOption, which judges the
 * argument's value and sets the field in Options. A mistake travels back as false with a one-line
 * text in `error`; nothing is printed here.
 */
#include "driver/options.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <span>
#include <utility>

namespace {

// The texts of the messages, put together by appending (which keeps GCC 12
// from a false -Wrestrict warning on chains of operator+).
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

// Sets what `entry` asks for; `argument` is its argument when it takes one.
bool applyOption(const OptionEntry& entry, std::string_view argument, Options& options, std::string& error) {
    // Set before the argument is judged, so it is true even when the option is then refused.
    options.anyOption = true;
    switch (entry.id) {
        case OptionId::HELP:
            options.help = true;
            return true;
        case OptionId::VERSION:
            options.version = true;
            return true;
        case OptionId::QUIET:
            options.quiet = true;
            return true;
        case OptionId::SEED: {
            std::uint32_t seed = 0;
            // Parsed into a local first, so a bad argument leaves options.seed as it was.
            if (!parseSeed(argument, seed)) {
                error =
                    joined({"zimb: --seed takes a whole number from 0 to 4294967295, not '", argument, "'"});
                return false;
            }
            options.seed = seed;
            return true;
        }
        case OptionId::CHECK:
            options.check = true;
            return true;
        case OptionId::FORMAT:
            options.format = formatNamed(std::string(argument));
            if (!options.format) {
                error = joined({"zimb: --format takes one of ", kFormatNames, ", not '", argument, "'"});
                return false;
            }
            return true;
        case OptionId::BITS:
            // Compared as text, so a spelling such as "08" is refused too. Whether the output
            // format can hold 16 bits is not checked here.
            if (argument != "8" && argument != "16") {
                error = joined({"zimb: --bits takes 8 or 16, not '", argument, "'"});
                return false;
            }
            options.bits = argument == "8" ? 8 : 16;
            return true;
        case OptionId::PLAY:
            options.play = true;
            return true;
        case OptionId::WIDTH:
        // kOptions has no row with these ids, so parseOptions does not get here; the cases keep
        // the switch complete.
        case OptionId::HEIGHT:
            break;  // zimbplot's
    }
    return true;
}

// Gives the full name for messages, even where the user abbreviated: "--se" without its number is
// reported as '--seed'.
std::string nameOf(const OptionEntry& entry) {
    return joined({"--", entry.longName});
}

// The option that `name` (after "--", before any "=") names: the one spelt
// so, else the one option it is the beginning of.
const OptionEntry* findLong(std::span<const OptionEntry> table, std::string_view name, bool& ambiguous) {
    ambiguous = false;
    const OptionEntry* found = nullptr;
    for (const OptionEntry& entry : table) {
        // An exact name wins at once, even after two longer names have matched as abbreviations.
        // `ambiguous` may then still be true, so callers look at it only when the result is null.
        if (entry.longName == name) return &entry;
        // An empty name, as in "--=x", would be the beginning of every option, so it matches none
        // and is reported as unknown.
        if (!name.empty() && entry.longName.starts_with(name)) {
            if (found != nullptr) ambiguous = true;
            found = &entry;
        }
    }
    return ambiguous ? nullptr : found;
}

// Short names are matched exactly and by case. An entry whose shortName is 0 has no letter and is
// passed over.
const OptionEntry* findShort(std::span<const OptionEntry> table, char name) {
    for (const OptionEntry& entry : table) {
        if (entry.shortName != 0 && entry.shortName == name) return &entry;
    }
    return nullptr;
}

}  // namespace

// The digit check refuses signs, blanks and the empty text before from_chars runs, and from_chars
// refuses what does not fit 32 bits. So "007" gives 7, while "4294967296" returns false and leaves
// `seed` untouched.
bool parseSeed(std::string_view text, std::uint32_t& seed) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), seed);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// `line` is added to, not cleared, so pass an empty one. Its entries point into `table`, which
// must outlive it. The operands are filled in only when all options were read without a mistake.
bool readCommandLine(std::span<const OptionEntry> table, std::string_view program, int argc,
                     const char* const argv[], CommandLine& line, std::string& error) {
    int at = 1;
    for (; at < argc; ++at) {
        const std::string_view arg = argv[at];
        if (arg == "--") {
            // Steps over the "--" itself; a second one after it is then an ordinary operand.
            ++at;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') break;  // the first operand
        if (arg[1] == '-') {
            const std::string_view body = arg.substr(2);
            const std::size_t equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            bool ambiguous = false;
            const OptionEntry* entry = findLong(table, name, ambiguous);
            if (entry == nullptr) {
                // `equals` counts from after the two dashes, hence the 2: in "--bogus=1" it is 5,
                // and the first 7 characters, "--bogus", are shown.
                error = joined({program, ambiguous ? ": ambiguous option '" : ": unknown option '",
                                arg.substr(0, equals == std::string_view::npos ? arg.size() : equals + 2), "'"});
                return false;
            }
            std::string_view argument;
            if (entry->argument.empty()) {
                if (equals != std::string_view::npos) {
                    error = joined({program, ": option '", nameOf(*entry), "' takes no argument"});
                    return false;
                }
            } else if (equals != std::string_view::npos) {
                // May be empty, as in "--seed="; that counts as given here, and applyOption
                // decides whether the value will do.
                argument = body.substr(equals + 1);
            } else if (at + 1 < argc) {
                // The next word is taken whatever it looks like, so "--seed -1" makes "-1" the
                // argument and not an option. Advancing `at` keeps the loop from reading it again.
                argument = argv[++at];
            } else {
                error = joined({program, ": option '", nameOf(*entry), "' needs an argument, ", entry->argument});
                return false;
            }
            line.options.push_back({entry, std::string(argument)});
            continue;
        }
        // A group of short options; one that takes an argument takes the
        // rest of the group, or else the next word.
        for (std::size_t i = 1; i < arg.size(); ++i) {
            const OptionEntry* entry = findShort(table, arg[i]);
            if (entry == nullptr) {
                error = joined({program, ": unknown option '-", arg.substr(i, 1), "'"});
                return false;
            }
            std::string_view argument;
            if (!entry->argument.empty()) {
                if (i + 1 < arg.size()) {
                    argument = arg.substr(i + 1);
                } else if (at + 1 < argc) {
                    argument = argv[++at];
                } else {
                    error = joined(
                        {program, ": option '-", arg.substr(i, 1), "' needs an argument, ", entry->argument});
                    return false;
                }
                // Ends the walk through the group, whose rest was the argument: "-qtflac" gives q,
                // then t with "flac".
                i = arg.size();
            }
            // Each letter is recorded as it is read, so in "-qx" the q is already in the list when
            // x is refused.
            line.options.push_back({entry, std::string(argument)});
        }
    }
    for (; at < argc; ++at) line.operands.emplace_back(argv[at]);
    return true;
}

bool parseOptions(int argc, const char* const argv[], Options& options, std::string& error) {
    CommandLine line;
    std::string readError;
    // A failure is held back here until the options read before it have been applied.
    const bool read = readCommandLine(kOptions, "zimb", argc, argv, line, readError);
    // The options before a mistake in reading are taken first, so that the
    // first mistake on the line is the one named.
    for (const CommandLine::Given& given : line.options) {
        // On false, `options` keeps what the earlier options set, but its operands stay unfilled.
        if (!applyOption(*given.entry, given.argument, options, error)) return false;
    }
    if (!read) {
        error = readError;
        return false;
    }
    options.operands = std::move(line.operands);
    return true;
}

std::string optionRows(std::span<const OptionEntry> table) {
    std::vector<std::pair<std::string, std::string_view>> rows;
    std::size_t widest = 0;
    for (const OptionEntry& entry : table) {
        // A string of one letter, so that joined can take it as a view.
        const char shortName[] = {entry.shortName, 0};
        // Four spaces stand in for "-q, ", which keeps the long names in line.
        std::string names = entry.shortName != 0 ? joined({"-", shortName, ", --", entry.longName})
                                                 : joined({"    --", entry.longName});
        if (!entry.argument.empty()) names += joined({" ", entry.argument});
        widest = std::max(widest, names.size());
        rows.emplace_back(std::move(names), entry.help);
    }
    // Not measured, since any row above is longer than these two characters.
    rows.emplace_back("--", "end the options: every word after it is an operand");
    std::string text;
    for (const auto& [names, help] : rows) {
        text += joined({"  ", names});
        // Pads to the widest name plus two. With kOptions the widest is "-t, --format NAME", 17
        // characters, so "-q, --quiet" with its 11 gets 8 spaces.
        text.append(widest + 2 - names.size(), ' ');
        text += joined({help, "\n"});
    }
    return text;
}

std::string usageText() {
    std::string text;
    bool first = true;
    for (std::string_view form : kUsageForms) {
        // The blanks are as wide as "Usage: ", so the forms stand under each other.
        text += first ? "Usage: " : "       ";
        text += form;
        text += '\n';
        first = false;
    }
    return text;
}

std::string helpText() {
    std::string text = usageText();
    text +=
        "Checks the script, then renders the sound it describes into OUTFILE, 8-bit\n"
        "stereo at 22050 frames a second (16-bit WAV or FLAC with --bits 16): a voice\n"
        "file, or by the name's extension a WAV, FLAC, Ogg Vorbis (.ogg, .oga), Opus\n"
        "or MP3 file. OUTFILE - writes the sound to standard output (WAV unless\n"
        "--format names another) and the console text to standard error. Esc stops a\n"
        "render early.\n"
        "With --play the sound is also played live on the default sound device, at\n"
        "its own pace (without OUTFILE, it is only played).\n"
        "\n"
        "Options:\n";
    // These rows follow kOptions by themselves; the prose above is fixed text and must be kept in
    // step with the options by hand.
    text += optionRows(kOptions);
    text += "\nThe script language and the console are described in the manual: man zimb\n";
    return text;
}
