/*
 * Checks zimb's option parsing and help text through the public functions of options.h. The
 * parsing tests build a command line from a list of words, run it through parseOptions with the
 * real kOptions table, and compare the resulting options, operands or error text. So a changed
 * name, argument label or message shows up here as well as a changed rule. Most cases sit in
 * tables or loops, with the words attached to each failure.
 */
#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds everything one call yields, so that a test can parse and look at one field in a single
// expression.
struct Parsed {
    bool ok = false;
    Options options;
    std::string error;
};

// Takes the words as a user would type them, without the program's name. They are copied because
// the name is inserted in front.
Parsed parse(std::vector<std::string> words) {
    // Fills argv[0], which the parser skips. It must come before the pointers are gathered, since
    // inserting may move the strings.
    words.insert(words.begin(), "zimb");
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    Parsed parsed;
    // The options keep copies of the words, so the result stays good after `words` and `argv` are
    // gone.
    parsed.ok = parseOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, parsed.error);
    return parsed;
}

using Words = std::vector<std::string>;

}  // namespace

TEST(Options, OperandsAndTheOptionsBeforeThem) {
    struct Case {
        Words words;
        bool quiet;
        bool check;
        bool anyOption;
        Words operands;
    };
    // In the "out.voc", "-q" row quiet stays false, because the option comes after the first
    // operand. "--" alone does not set anyOption, and an empty command line is no mistake to the
    // parser, which does not count operands.
    const Case cases[] = {
        {{"out.voc", "s.zb"}, false, false, false, {"out.voc", "s.zb"}},
        {{"-q", "out.voc", "s.zb"}, true, false, true, {"out.voc", "s.zb"}},
        {{"--quiet", "--check", "s.zb"}, true, true, true, {"s.zb"}},
        {{"--qu", "--ch", "s.zb"}, true, true, true, {"s.zb"}},  // abbreviations
        // The first operand ends the options; "--" ends them too.
        {{"out.voc", "-q"}, false, false, false, {"out.voc", "-q"}},
        {{"--", "-q", "s.zb"}, false, false, false, {"-q", "s.zb"}},
        {{"-q", "--", "--", "s.zb"}, true, false, true, {"--", "s.zb"}},
        // A lone "-" is an operand.
        {{"-", "s.zb"}, false, false, false, {"-", "s.zb"}},
        {{}, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Parsed parsed = parse(c.words);
        // Ends the test at the first row that fails to parse, with the parser's message, as the
        // fields below would then mean little.
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.options.quiet, c.quiet);
        EXPECT_EQ(parsed.options.check, c.check);
        EXPECT_EQ(parsed.options.anyOption, c.anyOption);
        EXPECT_EQ(parsed.options.operands, c.operands);
    }
}

// The argument as the next word, after "=", and after an abbreviation must all give the same seed
// and leave the same operands.
TEST(Options, SeedInEveryWrittenForm) {
    for (const Words& words :
         {Words{"--seed", "42", "a", "b"}, Words{"--seed=42", "a", "b"}, Words{"--se", "42", "a", "b"}}) {
        SCOPED_TRACE(testing::PrintToString(words));
        const Parsed parsed = parse(words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        // Must be an ASSERT, since the next check reads the value inside the optional.
        ASSERT_TRUE(parsed.options.seed.has_value());
        EXPECT_EQ(*parsed.options.seed, 42u);
        EXPECT_EQ(parsed.options.operands, (Words{"a", "b"}));
    }
    // The two ends of the 32-bit range.
    EXPECT_EQ(*parse({"--seed", "4294967295"}).options.seed, 4294967295u);
    EXPECT_EQ(*parse({"--seed", "0"}).options.seed, 0u);
    // No seed must stay distinct from seed 0, which the line above shows to be a valid choice.
    EXPECT_FALSE(parse({"a", "b"}).options.seed.has_value());
}

// Covers upper and mixed case, and the short form with its argument apart, attached, and at the
// end of a group.
TEST(Options, FormatInEveryWrittenForm) {
    for (const Words& words : {Words{"--format", "flac", "-", "s"}, Words{"--format=FLAC", "-", "s"},
                               Words{"-t", "Flac", "-", "s"}, Words{"-tflac", "-", "s"}, Words{"-qtflac", "-", "s"}}) {
        SCOPED_TRACE(testing::PrintToString(words));
        const Parsed parsed = parse(words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        // Comparing the optional with a plain value also fails when it is empty, so no separate
        // check is needed.
        EXPECT_EQ(parsed.options.format, OutputFormat::FLAC);
        EXPECT_EQ(parsed.options.operands, (Words{"-", "s"}));  // a lone "-" is an operand
    }
    EXPECT_FALSE(parse({"a", "b"}).options.format.has_value());
    // "oga" and "vorbis" are two names of one format.
    EXPECT_EQ(parse({"-t", "oga", "a", "b"}).options.format, OutputFormat::VORBIS);
    EXPECT_EQ(parse({"-t", "vorbis", "a", "b"}).options.format, OutputFormat::VORBIS);
    EXPECT_EQ(parse({"-t", "MP3", "a", "b"}).options.format, OutputFormat::MP3);
}

TEST(Options, MistakesAreNamed) {
    // Messages are compared whole. In the row with "-tm4a" and "-x", the bad format is named
    // because options read before an unknown one are applied first. A null error marks words that
    // must be accepted.
    const struct {
        Words words;
        const char* error;
    } cases[] = {
        {{"--bogus", "a", "b"}, "zimb: unknown option '--bogus'"},
        {{"--bogus=1", "a", "b"}, "zimb: unknown option '--bogus'"},
        {{"-x", "a", "b"}, "zimb: unknown option '-x'"},
        {{"-qx", "a", "b"}, "zimb: unknown option '-x'"},
        {{"--seed"}, "zimb: option '--seed' needs an argument, N"},
        {{"--seed", "-1", "a", "b"}, "zimb: --seed takes a whole number from 0 to 4294967295, not '-1'"},
        {{"--seed", "4294967296"},
         "zimb: --seed takes a whole number from 0 to 4294967295, not '4294967296'"},
        {{"--seed=", "a", "b"}, "zimb: --seed takes a whole number from 0 to 4294967295, not ''"},
        {{"--seed", "1x"}, "zimb: --seed takes a whole number from 0 to 4294967295, not '1x'"},
        {{"--quiet=yes"}, "zimb: option '--quiet' takes no argument"},
        {{"-t", "aiff", "a", "b"}, "zimb: --format takes one of voc, wav, flac, ogg, opus, mp3, not 'aiff'"},
        {{"--format"}, "zimb: option '--format' needs an argument, NAME"},
        // The first mistake on the line is named, whichever kind it is.
        {{"--seed", "soon", "--bogus", "a", "b"}, "zimb: --seed takes a whole number from 0 to 4294967295, not 'soon'"},
        {{"--bogus", "--seed", "soon", "a", "b"}, "zimb: unknown option '--bogus'"},
        {{"-tm4a", "-x", "a", "b"}, "zimb: --format takes one of voc, wav, flac, ogg, opus, mp3, not 'm4a'"},
        {{"--"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Parsed parsed = parse(c.words);
        // Such a row must skip the comparison below, because a string cannot be compared with a
        // null pointer.
        if (c.error == nullptr) {
            EXPECT_TRUE(parsed.ok);
            continue;
        }
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(Options, HelpNamesEveryOptionAndTheManual) {
    const std::string help = helpText();
    // Searching backwards from position 0 can match only there, so this asks whether the help
    // begins with the usage.
    EXPECT_EQ(help.rfind(usageText(), 0), 0u);
    for (const OptionEntry& entry : kOptions) {
        EXPECT_NE(help.find("--" + std::string(entry.longName)), std::string::npos) << entry.longName;
    }
    EXPECT_NE(help.find("man zimb"), std::string::npos);
    // Every line fits a terminal of 80 columns.
    std::size_t start = 0;
    // Measures each line without its line end; text after the last line end would not be measured,
    // but the help ends with one.
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
    }
}

// One operand is enough in these rows, as the output file is optional with --play.
TEST(Options, PlayInEveryWrittenForm) {
    for (const Words& words : {Words{"--play", "s.zb"}, Words{"-p", "s.zb"}, Words{"--pl", "s.zb"},
                               Words{"-qp", "s.zb"}}) {
        SCOPED_TRACE(testing::PrintToString(words));
        const Parsed parsed = parse(words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_TRUE(parsed.options.play);
        EXPECT_EQ(parsed.options.operands, (Words{"s.zb"}));
    }
    EXPECT_FALSE(parse({"out.voc", "s.zb"}).options.play);
    // An empty error would differ from this text, so the check also shows that the argument was
    // refused.
    EXPECT_EQ(parse({"--play=yes", "s.zb"}).error, "zimb: option '--play' takes no argument");
}
