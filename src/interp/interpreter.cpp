/*
 * Runs the statements of a ZIMB script one at a time: runStatement picks a handler by the current
 * token, and the handler reads its clause and leaves the token behind it as the start of the next
 * statement. Source, background and block size statements change the GeneratorState; a segment
 * statement combines that state with the rates, separations and levels in pass.segment and renders
 * the result. Those settings outlive the statement, because a segment starts where the one before
 * was set to end. A checking pass goes the same way, with its warnings and plan entries, but
 * renders nothing.
 */
#include "interp/interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "interp/traps.h"
#include "interp/truncate.h"
#include "mix/mixer.h"
#include "platform/file_reason.h"
#include "platform/formatted.h"
#include "script/hint.h"
#include "script/token_stream.h"
#include "synth/renderer.h"
#include "platform/shown_text.h"

namespace {

constexpr double kToneTurn = 6.283185307;
constexpr double kInverseFrameRate = 4.5351473922902495e-05;  // 1/22050
constexpr double kDegreesToRadians = 0.017453292519444445;    // 6.283185307/360
// Multiplied by kDegreesToRadians this gives about 1.0005, slightly more than 1. An angle of 90
// degrees thus comes back as 90.05, which truncates to 90 in the report.
constexpr double kRadiansToDegrees = 57.324840764331206;      // 180/3.14

bool is(const PassContext& pass, TokenKind kind) { return pass.token.kind == kind; }

void next(PassContext& pass) { advance(pass.token, *pass.script); }

// The handlers count on this moving to the next token and checking that one. The token it accepted
// stays current so that its value can be read, and a handler calls next when it is done with it.
void demand(PassContext& pass, TokenKind kind, std::string_view what = {}) {
    expect(pass.token, *pass.script, kind, what);
}

// The line of the current token (the tokenizer reads one character ahead,
// never into the next line).
std::int64_t line(const PassContext& pass) {
    return pass.script->reader.lineNumber;
}

void warn(PassContext& pass, std::int64_t line, std::string text) {
    // An empty text means there is nothing to warn about, so callers can pass on the result of a
    // warning function without testing it.
    if (!text.empty()) addWarning(*pass.script, line, std::move(text));
}

// The hint for a word where one of `words` belongs: "did you mean ...?"
// when it is near one; else `otherwise`, naming the token when the message
// shows it blank.
std::string wordHint(const Token& token, std::initializer_list<std::string_view> words,
                     const std::string& otherwise) {
    // At the end of the script, or with an empty text, there is no word to compare, and the
    // general hint is given.
    if (token.kind != TokenKind::END && !token.text.empty()) {
        const std::string_view near = nearestWord(token.text, words);
        if (!near.empty()) return joined({"did you mean ", quoted(near), "?"});
    }
    return joined({otherwise, namedIfBlank(token)});
}

// A name that begins with "~/" is taken from the home folder, $HOME; empty
// when HOME is not set (or set empty), so that no other folder stands in.
std::string inputPath(const std::string& name) {
    // Searching backwards from position 0 can match just at the start, so this tests the prefix
    // and does not scan the name.
    if (name.rfind("~/", 0) != 0) return name;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == 0) return std::string();
    // Only the tilde is dropped; the slash stays as the separator: "~/a.voc" with HOME set to "/h"
    // becomes "/h/a.voc".
    return joined({home, std::string_view(name).substr(1)});
}

std::ostream& out(PassContext& pass) { return pass.console->out; }

// For a file name that was not found: when the name and the rest of its
// line (up to a remark or a comment) name a file, the name held spaces.
std::string spacedNameHint(const PassContext& pass, const std::string& name) {
    // An unquoted name ends at its first space, and the reader's column stands behind it. For the
    // line "file my rain.voc" the name is "my" and the loop adds the rest to get "my rain.voc".
    const ReaderState& reader = pass.script->reader;
    std::string whole = name;
    for (int at = reader.column; at < static_cast<int>(reader.lineText.size()); ++at) {
        const unsigned char c = reader.lineText[at];
        if (c == 0 || c == '\n' || c == '\r' || c == ';' || c == '{') break;
        whole += static_cast<char>(c);
    }
    whole.erase(whole.find_last_not_of(" \t") + 1);
    struct stat status {};
    // The hint is given only when the longer name does exist on disk, so a plain misspelling does
    // not get advice about quotes.
    if (whole == name || ::stat(inputPath(whole).c_str(), &status) != 0) return std::string();
    return joined({"a name with spaces is written in double quotes: ", quoted(whole)});
}

void closeInputFile(GeneratorState& gen) {
    // This looks at the current source kind, so callers must run it before they set a new one.
    // Otherwise the test fails and the old file stays open.
    if (gen.sourceKind == SourceKind::FILE) gen.inputFile.reset();
}

void blockSizeStatement(PassContext& pass, GeneratorState& gen) {
    demand(pass, TokenKind::EQUALS);
    demand(pass, TokenKind::NUMBER, "a block size in bytes");
    // Judged as written: a number beyond 32 bits must not pass as the low
    // bits it keeps.
    const double size = pass.token.value;
    // Written as a negated range test so that a value that is not a number is refused too. The
    // range is checked first, which makes the truncation safe to do; a fraction is dropped before
    // the parity test, so 3.5 counts as 3 and is refused, while 4.5 passes as 4.
    if (!(size >= 2 && size < kMaxBlockSize + 1.0) || truncateTo<std::int32_t>(size) % 2 != 0) {
        scriptError(*pass.script, "\nBlock size must be an even number from 2 to %d\n", kMaxBlockSize);
    }
    gen.blockSize = truncateTo<std::int32_t>(size);
    print(out(pass), ".VOC file block size of %ld\n", static_cast<long>(gen.blockSize));
    next(pass);
}

// Opens the input file `name` for the source or the background, or reports
// why it cannot be read.
std::unique_ptr<InputFile> openNamedInput(PassContext& pass, const std::string& name) {
    const std::string path = inputPath(name);
    if (path.empty()) scriptError(*pass.script, "Cannot read it: HOME is not set\n");
    auto input = std::make_unique<InputFile>();
    // The failing cases have no break: they depend on the error functions not returning. A new
    // case that can return needs its own break or return.
    switch (openInputFile(*input, path)) {
        case InputOpenResult::OK:
            break;
        case InputOpenResult::NOT_FOUND: {
            const std::string reason = readFailureReason(path);
            // With no particular reason to report, the file is simply missing, and the spaces hint
            // may explain why. Otherwise the reason itself is shown.
            if (reason.empty()) scriptErrorWithHint(*pass.script, spacedNameHint(pass, name), "File not found\n");
            scriptError(*pass.script, "Cannot read it: %s\n", reason.c_str());
        }
        case InputOpenResult::NO_FRAMES:
            scriptError(*pass.script, "No sample frames in %s\n", shownName(name).c_str());
        case InputOpenResult::UNREADABLE:
            scriptError(*pass.script, "Not a sound file ZIMB can read: %s\n", shownName(name).c_str());
        case InputOpenResult::NO_DECODER:
            scriptError(*pass.script, "%s is not a voice file, and this build of ZIMB reads no other sound files\n",
                        shownName(name).c_str());
        case InputOpenResult::REFUSED:
            scriptError(*pass.script, "Cannot read %s: %s\n", shownName(name).c_str(), shownName(input->problem).c_str());
    }
    // Recorded after a successful opening only, for source and background files alike, and just
    // when the caller supplied a list.
    if (pass.inputsSeen != nullptr) pass.inputsSeen->push_back(input->identity);
    return input;
}

void fileClause(PassContext& pass, GeneratorState& gen) {
    expectFileName(pass.token, *pass.script);
    // Copied, because the token's text changes as soon as the next token is read.
    const std::string name = pass.token.text;
    closeInputFile(gen);
    print(out(pass), "Opening %s for input...", shownName(name).c_str());
    gen.inputFile = openNamedInput(pass, name);
    gen.sourceKind = SourceKind::FILE;
    print(out(pass), "OK\n");
    next(pass);
}

void noiseClause(PassContext& pass, GeneratorState& gen) {
    // Taken before moving on, since the next token may already stand on a later line.
    const std::int64_t noiseLine = line(pass);
    next(pass);
    // Without a level the source stays as it was and only a warning is given. The current token is
    // not consumed, as it may begin the next statement.
    if (!is(pass, TokenKind::AT) && !is(pass, TokenKind::OF)) {
        warn(pass, noiseLine, noiseWithoutLevelWarning());
        return;
    }
    demand(pass, TokenKind::NUMBER, "a noise level");
    gen.noiseLevel = pass.token.value;
    gen.noiseHalfLevel = pass.token.value * 0.5;
    closeInputFile(gen);
    gen.sourceKind = SourceKind::NOISE;
    next(pass);
}

void toneClause(PassContext& pass, GeneratorState& gen) {
    demand(pass, TokenKind::OF);
    demand(pass, TokenKind::NUMBER, "a number of Hz");
    warn(pass, line(pass), toneWarning(pass.token.value));
    gen.toneFrequency = pass.token.value;
    // The phase step is in radians per frame: 441 Hz gives 441 * 6.2832 / 22050 = 0.1257, one turn
    // in 50 frames. The phase is set back to 0, so a tone statement starts its wave afresh.
    gen.tonePhaseStep = pass.token.value * kToneTurn * kInverseFrameRate;
    gen.tonePhase = 0.0;
    closeInputFile(gen);
    gen.sourceKind = SourceKind::TONE;
    next(pass);
    if (is(pass, TokenKind::HZ)) next(pass);
}

void shiftClause(PassContext& pass, GeneratorState& gen) {
    demand(pass, TokenKind::OF);
    demand(pass, TokenKind::NUMBER, "a number of Hz");
    gen.shiftRate = pass.token.value;
    next(pass);
    if (is(pass, TokenKind::HZ)) next(pass);
    // A shift that gives just its rate keeps the range and starting angle set earlier. The angle
    // is read only behind a range.
    if (!is(pass, TokenKind::AT) && !is(pass, TokenKind::FROM)) return;

    demand(pass, TokenKind::NUMBER, "a number of frames");
    // A single number sets both ends, which makes the magnitude 0 and the centre that number. With
    // "to" the upper end is replaced below: from -20 to 60 gives magnitude 40 around centre 20.
    gen.shiftLow = pass.token.value;
    gen.shiftHigh = pass.token.value;
    next(pass);
    if (is(pass, TokenKind::TO)) {
        demand(pass, TokenKind::NUMBER, "a number of frames");
        gen.shiftHigh = pass.token.value;
        next(pass);
    }
    gen.shiftMagnitude = (gen.shiftHigh - gen.shiftLow) * 0.5;
    gen.shiftCentre = (gen.shiftHigh + gen.shiftLow) * 0.5;
    // The rate is tested because the report divides by it: 0.1 Hz is shown as every 10 seconds,
    // and 0 prints nothing.
    if (!pass.checking && gen.shiftRate != 0.0) {
        print(out(pass), "Shifting L to R every %g second(s) a magnitude of %g  (%g to %g)\n", 1 / gen.shiftRate,
              gen.shiftMagnitude, gen.shiftLow, gen.shiftHigh);
    }
    if (is(pass, TokenKind::THETA)) {
        demand(pass, TokenKind::NUMBER, "a number of degrees");
        gen.shiftPhase = pass.token.value * kDegreesToRadians;
        next(pass);
        if (!pass.checking) {
            print(out(pass), "Starting at %d degrees\n", truncateTo<std::int16_t>(gen.shiftPhase * kRadiansToDegrees));
        }
    }
}

void sourceReport(PassContext& pass, const GeneratorState& gen) {
    // Reports the state as a whole, not just what the statement changed: after "source = mono" the
    // first half still names the sound chosen earlier.
    print(out(pass), "Source is ");
    switch (gen.sourceKind) {
        case SourceKind::NOISE:
            print(out(pass), "Noise at %g ", gen.noiseLevel);
            break;
        case SourceKind::TONE:
            print(out(pass), "Tone of %g Hz ", gen.toneFrequency);
            break;
        case SourceKind::FILE:
            print(out(pass), "File ");
            break;
    }
    switch (gen.phasingMode) {
        case PhasingMode::INVERSE:
            print(out(pass), "Inverse Phasing\n");
            break;
        case PhasingMode::MONO:
            print(out(pass), "Mono Phasing\n");
            break;
        case PhasingMode::STEREO:
            print(out(pass), "Stereo Phasing\n");
            break;
    }
}

void sourceStatement(PassContext& pass, GeneratorState& gen) {
    demand(pass, TokenKind::EQUALS);
    // Each statement takes one clause, so choosing both a sound and a phasing needs two
    // statements. Each one leaves the other setting alone.
    next(pass);
    switch (pass.token.kind) {
        case TokenKind::MONO:
            gen.phasingMode = PhasingMode::MONO;
            next(pass);
            break;
        case TokenKind::STEREO:
            gen.phasingMode = PhasingMode::STEREO;
            next(pass);
            break;
        case TokenKind::INVERSE:
            gen.phasingMode = PhasingMode::INVERSE;
            next(pass);
            break;
        case TokenKind::FILE:
            fileClause(pass, gen);
            break;
        case TokenKind::NOISE:
            noiseClause(pass, gen);
            break;
        case TokenKind::TONE:
            toneClause(pass, gen);
            break;
        // The word that starts a segment at the head of a statement selects the shift here; the
        // position alone tells the two apart.
        case TokenKind::ZIMB:
            shiftClause(pass, gen);
            break;
        default:
            scriptErrorWithHint(
                *pass.script,
                wordHint(pass.token, {"noise", "tone", "file", "zimb", "mono", "stereo", "inverse"},
                         "after \"source =\" comes noise, tone, file, zimb, mono, stereo or inverse"),
                "\nUnknown SOURCE = %s\n", pass.token.text.c_str());
    }
    if (!pass.checking) sourceReport(pass, gen);
}

// "background = file NAME at SHARE" or "background = off".
void backgroundStatement(PassContext& pass, GeneratorState& gen) {
    demand(pass, TokenKind::EQUALS);
    next(pass);
    if (is(pass, TokenKind::OFF)) {
        gen.background.reset();
        gen.backgroundShare = 0.0;
        next(pass);
        if (!pass.checking) print(out(pass), "Background off\n");
        return;
    }
    if (!is(pass, TokenKind::FILE)) {
        scriptErrorWithHint(*pass.script,
                            wordHint(pass.token, {"file", "off"},
                                     "after \"background =\" comes \"file\" and a name, or \"off\""),
                            "\nUnknown BACKGROUND = %s\n", pass.token.text.c_str());
    }
    expectFileName(pass.token, *pass.script);
    const std::string name = pass.token.text;
    print(out(pass), "Opening %s for background...", shownName(name).c_str());
    std::shared_ptr<InputFile> input = openNamedInput(pass, name);
    print(out(pass), "OK\n");
    // Remembered for the warning below, because the share may be written on a later line than the
    // name.
    const std::int64_t nameLine = line(pass);
    demand(pass, TokenKind::AT, "the background's share in percent, as in \"at 30\"");
    demand(pass, TokenKind::NUMBER, "a share in percent");
    // Judged as written.
    if (!(pass.token.value >= 0.0 && pass.token.value <= 100.0)) {
        scriptError(*pass.script, "\nBackground share must be a number from 0 to 100\n");
    }
    if (pass.script->warnings != nullptr) warn(pass, nameLine, shortBackgroundWarning(*input));
    // Stored only now, when the share has been read and accepted. Up to this point the earlier
    // background is still in place.
    gen.background = std::move(input);
    gen.backgroundShare = pass.token.value;
    next(pass);
    if (!pass.checking) print(out(pass), "Background %s at %g\n", shownName(name).c_str(), gen.backgroundShare);
}

// Which settings a run of them wrote.
struct SettingsRead {
    bool hz = false;
    bool sep = false;
    // Decides only whether the render target gets a level note, while the other two also tell the
    // warnings which start values were taken over.
    bool vol = false;
};

// Zero or more rates ("NUMBER [HZ]") and separations ("SEP NUMBER"), in any
// order, into the end settings; says which it read.
SettingsRead readSettings(PassContext& pass) {
    SegmentSettings& segment = pass.segment;
    SettingsRead read;
    // A setting may come more than once, and the last one written wins. Those not mentioned keep
    // the value they had, which is how a segment inherits from the one before.
    while (is(pass, TokenKind::NUMBER) || is(pass, TokenKind::SEP) || is(pass, TokenKind::VOL)) {
        if (is(pass, TokenKind::NUMBER)) {
            read.hz = true;
            segment.endHz = pass.token.value;
            next(pass);
            if (is(pass, TokenKind::HZ)) next(pass);
        }
        if (is(pass, TokenKind::SEP)) {
            demand(pass, TokenKind::NUMBER, "a number of frames");
            // Judged as written, before it is narrowed to 16 bits.
            if (!(pass.token.value > -32769.0 && pass.token.value < 32768.0)) {
                scriptError(*pass.script, "\nSeparation must be a number from -32768 to 32767\n");
            }
            read.sep = true;
            // The range check lets fractions through at both ends: 32767.9 becomes 32767 and
            // -32768.9 becomes -32768.
            segment.endSep = truncateTo<std::int16_t>(pass.token.value);
            next(pass);
        }
        if (is(pass, TokenKind::VOL)) {
            demand(pass, TokenKind::NUMBER, "a level in percent");
            // Judged as written.
            if (!(pass.token.value >= 0.0 && pass.token.value <= 100.0)) {
                scriptError(*pass.script, "\nLevel must be a number from 0 to 100\n");
            }
            read.vol = true;
            segment.endVol = pass.token.value;
            next(pass);
        }
    }
    return read;
}

// A segment's frame count must fit a signed 32-bit count.
std::int32_t checkedFrames(PassContext& pass, double frames) {
    // At 22050 frames per second 97391 seconds are 2147471550 frames, which fits, and 97392
    // seconds are 2147493600, which does not. The test is on the double, before it is narrowed.
    if (!(frames > -2147483649.0 && frames < 2147483648.0)) {
        scriptError(*pass.script, "\nDuration out of range: one segment lasts at most 97391 seconds\n");
    }
    return truncateTo<std::int32_t>(frames);
}

void segmentStatement(PassContext& pass, GeneratorState& gen) {
    SegmentSettings& segment = pass.segment;
    bool constant = false;
    const std::int64_t zimbLine = line(pass);
    next(pass);
    const bool fromPrevious = is(pass, TokenKind::TO);
    // What the segment's start writes; the rest it takes from where the
    // segment before was set to end.
    SegmentStart start;
    SettingsRead startRead;
    switch (pass.token.kind) {
        case TokenKind::FROM:
            next(pass);
            // The from-part is written into the end settings for the moment and copied to the
            // start settings below, so that one reader serves both parts.
            startRead = readSettings(pass);
            if (is(pass, TokenKind::AT) || is(pass, TokenKind::OF)) constant = true;
            break;
        case TokenKind::AT:
        case TokenKind::OF:
            start.word = is(pass, TokenKind::AT) ? "at" : "of";
            constant = true;
            break;
        case TokenKind::TO:
            break;
        default:
            scriptErrorWithHint(*pass.script,
                                wordHint(pass.token, {"from", "at", "of", "to"},
                                         "after \"zimb\" comes \"from\", \"at\", \"of\" or \"to\""),
                                "\nUnknown ZIMB %s\n", pass.token.text.c_str());
    }
    // The end settings now hold the previous segment's end, changed by a from-part if there was
    // one. They must be copied before the end part is read: "from 10 sep 40 to 5" starts at 10 and
    // 40, then ends at 5 and still 40.
    segment.startHz = segment.endHz;
    segment.startSep = segment.endSep;
    segment.startVol = segment.endVol;
    next(pass);  // the word "at", "of" or "to", or whatever ended the from-part
    const SettingsRead endRead = readSettings(pass);
    // A held segment has one set of values, so those just read are copied back to the start. A
    // rate or separation read there also counts as written for the start, which keeps it from
    // being reported as taken over.
    if (constant) {
        segment.startHz = segment.endHz;
        segment.startSep = segment.endSep;
        segment.startVol = segment.endVol;
        startRead.hz = startRead.hz || endRead.hz;
        startRead.sep = startRead.sep || endRead.sep;
    }
    start.held = constant;
    start.hz = segment.startHz;
    start.sep = segment.startSep;
    start.rateTaken = !startRead.hz;
    start.sepTaken = !startRead.sep;
    if (!is(pass, TokenKind::FOR) && !is(pass, TokenKind::IN)) {
        scriptErrorWithHint(*pass.script,
                            wordHint(pass.token, {"for", "in"},
                                     "a segment ends with \"for\" and its length, as in \"for 30 seconds\""),
                            "\nExpected FOR nnn SECONDS\n");
    }
    demand(pass, TokenKind::NUMBER, "the length as a number");
    const std::int64_t lengthLine = line(pass);
    double seconds = pass.token.value;
    segment.frameCount = checkedFrames(pass, 22050.0 * pass.token.value);
    next(pass);
    // A misspelt unit arrives here as a plain word and ends the statement. The flag lets the next
    // runStatement give a hint about units instead of one about keywords.
    pass.wordAfterDuration = is(pass, TokenKind::WORD);
    if (is(pass, TokenKind::SECONDS)) {
        seconds *= pass.token.value;
        // The unit's token carries its factor. The frames were already truncated before this step:
        // 0.0001 minutes is 2.205, kept as 2, and times 60 gives 120. The product needs its own
        // range check, as it can overflow where the bare number did not.
        segment.frameCount = checkedFrames(pass, segment.frameCount * pass.token.value);
        next(pass);
    }
    if (is(pass, TokenKind::NUMBER)) {
        segment.cycles = pass.token.value;
        next(pass);
        if (is(pass, TokenKind::CYCLES)) next(pass);
    }
    // The pass.last fields still describe the segment before this one, so the warnings must come
    // before the updates below. A lastCyclesLine of 0 means that segment had no cycles to warn
    // about.
    if (pass.script->warnings != nullptr) {
        if (fromPrevious && pass.lastCyclesLine != 0) {
            warn(pass, zimbLine, cyclesEndWarning(pass.lastCycles, pass.lastCyclesLine));
        } else if (pass.lastCyclesLine != 0) {
            warn(pass, zimbLine, cyclesEndTakenWarning(pass.lastCycles, pass.lastCyclesLine, start));
        }
        warn(pass, lengthLine, lengthWarning(seconds, segment.frameCount));
        if (segment.frameCount > 0)
            warn(pass, zimbLine, ringReachWarning(gen, segment.startSep, segment.endSep));
        if (pass.segments > 0) warn(pass, zimbLine, levelJumpWarning(pass.lastSegment, segment));
        warn(pass, zimbLine, silentSegmentWarning(segment));
    }
    ++pass.segments;
    // Set for the next segment's warnings; a segment without frames does not count, whatever
    // cycles it names.
    pass.lastCyclesLine = segment.cycles != 0.0 && segment.frameCount > 0 ? zimbLine : 0;
    pass.lastCycles = segment;
    pass.lastSegment = segment;
    if (pass.plan != nullptr) {
        // The file name goes into the plan only while a file is the source and is open; for other
        // sources it is left empty.
        const bool file = gen.sourceKind == SourceKind::FILE && gen.inputFile;
        pass.plan->push_back({.line = zimbLine,
                              .startHz = segment.startHz,
                              .startSep = segment.startSep,
                              .endHz = segment.endHz,
                              .endSep = segment.endSep,
                              .frameCount = segment.frameCount,
                              .cycles = segment.cycles,
                              .blockSize = gen.blockSize,
                              .sourceKind = gen.sourceKind,
                              .noiseLevel = gen.noiseLevel,
                              .toneFrequency = gen.toneFrequency,
                              .fileName = file ? gen.inputFile->name : std::string(),
                              .phasingMode = gen.phasingMode,
                              .shiftRate = gen.shiftRate,
                              .shiftLow = gen.shiftLow,
                              .shiftHigh = gen.shiftHigh,
                              .shiftPhase = gen.shiftPhase,
                              .startVol = segment.startVol,
                              .endVol = segment.endVol,
                              .backgroundName = gen.background ? gen.background->name : std::string(),
                              .backgroundShare = gen.background ? gen.backgroundShare : 0.0});
    }
    if (!pass.checking) {
        RenderTarget target{pass.output, pass.console, pass.keyboard, nullptr, {}};
        if (startRead.vol || endRead.vol) {
            target.levelNote = segment.startVol == segment.endVol
                                   ? formatted("level %g ", segment.endVol)
                                   : formatted("level %g to %g ", segment.startVol, segment.endVol);
        }
        if (pass.mixer != nullptr) {
            startMixSegment(*pass.mixer, {segment.startVol, segment.endVol, segment.frameCount, segment.cycles},
                            gen.background, gen.backgroundShare);
            // Asked after startMixSegment has been given this segment's levels and background.
            // When no mixing is needed the target keeps its null mixer.
            if (mixNeeded(*pass.mixer, *pass.output)) target.mixer = pass.mixer;
        }
        if (renderSegment(gen, target, segment.startHz, segment.startSep, segment.endHz, segment.endSep,
                          segment.frameCount, segment.cycles)) {
            // A true result ends the run early. The current token is already the start of the next
            // statement, so it is overwritten to look like the end of the script.
            pass.token.kind = TokenKind::END;
            return;
        }
    }
    // Cycles apply to one segment, so they are cleared here; the rate, separation and level stay
    // as the next segment's start.
    segment.cycles = 0.0;
}

}  // namespace

void runStatement(PassContext& pass, GeneratorState& gen) {
    // Read and cleared at once, so that the flag affects only the statement right after a
    // duration.
    const bool afterDuration = pass.wordAfterDuration;
    pass.wordAfterDuration = false;
    switch (pass.token.kind) {
        case TokenKind::ZIMB:
            segmentStatement(pass, gen);
            break;
        case TokenKind::BLOCKSIZE:
            blockSizeStatement(pass, gen);
            break;
        case TokenKind::SOURCE:
            sourceStatement(pass, gen);
            break;
        case TokenKind::BACKGROUND:
            backgroundStatement(pass, gen);
            break;
        default: {
            std::string hint;
            // Tested first, because the word after a duration would otherwise be compared with the
            // statement keywords and get a misleading suggestion.
            if (afterDuration) {
                hint = "durations take seconds, minutes or hours";
            } else if (pass.token.kind == TokenKind::CYCLES) {
                hint = "the number of cycles comes before \"cycles\", as in \"for 60 seconds 3 cycles\"";
            } else if (pass.token.kind == TokenKind::END) {
                hint = "the script holds no statement: one begins with \"zimb\", \"source\" or \"blocksize\"";
            } else {
                hint = wordHint(pass.token, {"zimb", "source", "blocksize"},
                                "a statement begins with \"zimb\", \"source\" or \"blocksize\"");
            }
            scriptErrorWithHint(*pass.script, hint, "\nUnknown keyword: %s\n", shownName(pass.token.text).c_str());
        }
    }
}
