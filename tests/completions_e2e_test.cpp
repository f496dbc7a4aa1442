// End-to-end: the shell completions of zimb and zimbplot (completions/), run
// in each shell as a user's Tab runs them: bash's completion function on
// the words of a command line, fish's `complete -C`, and zsh's completion
// system on a terminal. Every option of each program's table is completed,
// the container names after -t, scripts (.zb) and folders as operands, and
// zimbplot's pictures; options end at the first operand and at "--".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "process.h"
#include "pty_harness.h"
#include "tools/zimbplot/plot_options.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCompletions = fs::path(ZIMB_SOURCE_DIR) / "completions";
const std::string kBuildDir = fs::path(ZIMB_BINARY).parent_path().string();

using Lines = std::vector<std::string>;

Lines sortedLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// "--help", "--version", ... of a table, sorted.
template <std::size_t N>
Lines longNames(const OptionEntry (&table)[N]) {
    Lines names;
    for (const OptionEntry& entry : table) names.push_back("--" + std::string(entry.longName));
    std::sort(names.begin(), names.end());
    return names;
}

// Every name of a table's options, long and short, sorted.
template <std::size_t N>
Lines allNames(const OptionEntry (&table)[N]) {
    Lines names = longNames(table);
    for (const OptionEntry& entry : table) {
        if (entry.shortName != 0) names.push_back(std::string("-") + entry.shortName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The folder the completions run in: scripts, other files, pictures and a
// folder.
void fillFolder(const TempDir& dir) {
    for (const char* name : {"song.zb", "sun.txt", "OCEAN.ZB", "pic.svg", "pic.jpg", "-x.zb"}) writeFile(dir / name, "");
    fs::create_directory(dir / "sub");
}

struct Case {
    Lines words;     // the command line, the last word the one being completed
    Lines expected;  // what the shell offers, sorted
};

const Lines kFormats = {"flac", "mp3", "ogg", "opus", "voc", "wav"};

std::vector<Case> commonCases() {
    const Lines zimbOptions = longNames(kOptions);
    const Lines plotOptions = longNames(kPlotOptions);
    return {
        {{"zimb", "--"}, zimbOptions},
        {{"zimbplot", "--"}, plotOptions},
        {{"zimb", "--ch"}, {"--check"}},
        {{"zimbplot", "--wi"}, {"--width"}},
        {{"zimb", "-t", ""}, kFormats},
        {{"zimb", "-q", "--format", "o"}, {"ogg", "opus"}},
        {{"zimbplot", "-t", "f"}, {"flac"}},
        {{"zimb", "s"}, {"song.zb", "sub/"}},
        {{"zimb", "-q", "out.voc", ""}, {"-x.zb", "OCEAN.ZB", "song.zb", "sub/"}},
        {{"zimbplot", "s"}, {"song.zb", "sub/"}},
        {{"zimbplot", "song.zb", "p"}, {"pic.svg"}},
        // After an operand or "--", a word that begins with "-" is a name.
        {{"zimb", "out.voc", "--"}, {}},
        {{"zimb", "--", "-"}, {"-x.zb"}},
    };
}

}  // namespace

TEST(Completions, BashCompletesOptionsFormatsAndScripts) {
    const std::string bash = findTool("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not installed (Debian package bash)";
    TempDir dir;
    fillFolder(dir);
    const std::string script = kCompletions / "zimb.bash";
    // Registered for both programs.
    const ProcessResult registered =
        runProgram(bash, {"--norc", "--noprofile", "-c", "source \"$1\" && complete -p zimb zimbplot", "bash", script},
                   dir.path);
    EXPECT_EQ(registered.out, "complete -F _zimb_complete zimb\ncomplete -F _zimb_complete zimbplot\n");
    // The completion function on each command line, as bash calls it on Tab
    // (with "=" a word of its own, as bash's word breaks make it).
    std::vector<Case> cases = commonCases();
    cases.push_back({{"zimb", "-"}, allNames(kOptions)});
    cases.push_back({{"zimbplot", "-"}, allNames(kPlotOptions)});
    cases.push_back({{"zimb", "--format", "=", "fl"}, {"flac"}});
    cases.push_back({{"zimb", "--seed", ""}, {}});
    const char* run =
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; "
        "COMP_POINT=${#COMP_LINE}; _zimb_complete \"$1\" \"${COMP_WORDS[-1]}\" \"${COMP_WORDS[-2]}\"; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        std::vector<std::string> args = {"--norc", "--noprofile", "-c", run, "bash", script};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const ProcessResult result = runProgram(bash, args, dir.path);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(sortedLines(result.out), c.expected);
        EXPECT_EQ(result.err, "");
    }
}

TEST(Completions, FishCompletesOptionsFormatsAndScripts) {
    const std::string fish = findTool("fish");
    if (fish.empty()) GTEST_SKIP() << "fish is not installed (Debian package fish)";
    TempDir dir;
    fillFolder(dir);
    TempDir home;
    // fish loads a command's completions from its path when the command is
    // found: the built programs first on the search path.
    const std::string setup = "set -p fish_complete_path " + kCompletions.string() + "; set -p PATH " + kBuildDir +
                              "; for word in $argv; complete -C $word; end";
    std::vector<Case> cases = commonCases();
    cases.push_back({{"zimb", "--format="}, {"--format=flac", "--format=mp3", "--format=ogg", "--format=opus",
                                             "--format=voc", "--format=wav"}});
    Lines commandLines;
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) line += (line.empty() ? "" : " ") + word;
        commandLines.push_back(line);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(commandLines[i]);
        const ProcessResult result =
            runProgram("/usr/bin/env", {"HOME=" + home.path.string(), fish, "--no-config", "-c", setup, commandLines[i]},
                       dir.path);
        EXPECT_EQ(result.status, 0) << result.err;
        // Each line is a candidate, then a tab and its description.
        Lines offered;
        for (const std::string& line : sortedLines(result.out)) offered.push_back(line.substr(0, line.find('\t')));
        std::sort(offered.begin(), offered.end());
        EXPECT_EQ(offered, cases[i].expected);
    }
}

// zsh completes only inside its line editor: an interactive zsh on a
// terminal, its completion system started on a path that holds ours, each
// command line typed with a Tab, and the completed line shown by a
// function that prints its words.
TEST(Completions, ZshCompletesOptionsFormatsAndScripts) {
    const std::string zsh = findTool("zsh");
    if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (Debian package zsh)";
    TempDir dir;
    fillFolder(dir);
    TempDir home;
    // Unique completions only, so that the line itself shows what was
    // completed: options, their argument and the operands.
    const struct {
        std::string typed;
        std::string completed;
    } cases[] = {
        {"zimb --ch", "zimb --check"},
        {"zimb --fo", "zimb --format"},
        {"zimb -t fl", "zimb -t flac"},
        {"zimb --format=mp", "zimb --format=mp3"},
        {"zimb --pl", "zimb --play"},
        {"zimb --se", "zimb --seed"},
        {"zimb out.voc so", "zimb out.voc song.zb"},
        {"zimb out.voc su", "zimb out.voc sub"},
        {"zimb out.voc O", "zimb out.voc OCEAN.ZB"},
        // No option after an operand: the line stays as typed.
        {"zimb out.voc --ch", "zimb out.voc --ch"},
        {"zimbplot --wi", "zimbplot --width"},
        {"zimbplot -t op", "zimbplot -t opus"},
        {"zimbplot song.zb p", "zimbplot song.zb pic.svg"},
    };
    std::string input = "PS1='> '; HOME=" + home.path.string() + "; fpath=(" + kCompletions.string() +
                        " $fpath); path=(" + kBuildDir +
                        " $path); autoload -U compinit; compinit -u -D; show() { print -r -- \"=[$*]=\" }\n";
    for (const auto& c : cases) input += c.typed + "\t\x01show \n";
    input += "exit\n";
    const PtyRun run = runOnPty(zsh, {"-f", "-i"}, dir.path.string(), {{.waitFor = "", .input = input}}, 20000);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.exited) << run.output;
    for (const auto& c : cases) {
        // The "=" after an option that takes an argument, and the "/" after a
        // folder, are suffixes that zsh takes back when the next key is no
        // argument (here the Ctrl-A before "show").
        EXPECT_NE(run.output.find("=[" + c.completed + "]="), std::string::npos) << c.typed << "\n" << run.output;
    }
}
