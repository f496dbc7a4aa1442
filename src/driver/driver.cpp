#include "driver/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "build_info.h"
#include "driver/options.h"
#include "interp/interpreter.h"
#include "interp/session.h"
#include "interp/traps.h"
#include "mix/mixer.h"
#include "output/sound_encoder.h"
#include "output/sound_device.h"
#include "output/voc_writer.h"
#include "output/write_error.h"
#include "platform/exit.h"
#include "platform/file.h"
#include "platform/file_reason.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "script/token_stream.h"
#include "platform/shown_text.h"
#include "synth/renderer.h"

namespace {

void printBanner(std::ostream& out) {
    print(out, "ZIMB - Version %s\n", kZimbVersion);
    print(out, "       Phased stereo sound from a script, into a voice file\n");
    print(out, "\n");
}

// Opens the script for reading; a directory counts as a file that cannot be
// read. On failure `error` is the errno value.
FilePtr openScript(const std::string& path, int& error) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    error = file ? 0 : errno;
    if (file) {
        struct stat info;
        if (fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
            file.reset();
            error = EISDIR;
        }
    }
    return file;
}

// Device and inode together identify a file, so links and other spellings of a path still match.
bool sameFile(const struct stat& info, const FileIdentity& identity) {
    return info.st_dev == identity.device && info.st_ino == identity.inode;
}

// True when `outputPath` (standard output for "-") names the script or an
// input file, under any name.
bool outputIsAnInput(const Program& program, const std::string& outputPath, std::FILE* script) {
    struct stat output;
    if (outputPath == kStandardOutputName ? fstat(STDOUT_FILENO, &output) != 0
                                          : stat(outputPath.c_str(), &output) != 0) {
        return false;
    }
    struct stat scriptInfo;
    if (fstat(fileno(script), &scriptInfo) == 0 && output.st_dev == scriptInfo.st_dev &&
        output.st_ino == scriptInfo.st_ino) {
        return true;
    }
    return std::any_of(program.inputsSeen.begin(), program.inputsSeen.end(),
                       [&](const FileIdentity& identity) { return sameFile(output, identity); });
}

// The checking pass alone, then what a render of the script would make.
int checkOnly(Program& program, const std::string& scriptPath) {
    std::vector<SegmentPlan> plan;
    std::vector<Warning> warnings;
    checkScript(program, scriptPath, plan, &warnings);
    std::ostream& out = program.console.out;
    print(out, "File syntax is OK\n");
    print(out, "%s", shownLines(warningLines(warnings)).c_str());
    print(out, "%s\n", sessionSummary(plan).c_str());
    out.flush();
    return 0;
}

// Refuses, before anything is read or created, an output that cannot be
// written: a container this build or system has no encoder for, or a
// stream onto a terminal.
bool outputCanBeWritten(Program& program, const std::string& outputPath) {
    std::string reason;
    if (outputPath == kStandardOutputName && ::isatty(STDOUT_FILENO)) {
        reason = "standard output is a terminal; send it to a file or a pipe";
    } else if (needsEncoder(program.outputFormat)) {
        checkEncoder(program.outputFormat, reason);
    }
    if (reason.empty()) return true;
    print(program.console.out, "Cannot write output file %s: %s\n", shownName(outputPath).c_str(), reason.c_str());
    program.console.out.flush();
    return false;
}

// The checking pass, then the rendering pass; the exit status.
int checkAndRender(Program& program, const std::string& scriptPath, const std::string& outputPath) {
    if (!outputCanBeWritten(program, outputPath)) return 1;
    std::vector<SegmentPlan> plan;
    runScript(program, scriptPath, outputPath, true, &plan);
    program.plannedFrames = writtenFrames(plan);
    print(program.console.out, "File syntax is OK\n");
    const int status = runScript(program, scriptPath, outputPath, false);
    program.console.out.flush();
    if (program.stopSignal != 0) return 128 + program.stopSignal;
    // A failed close gives -1, which the exit status shows as 255.
    return status & 0xFF;
}

// The caller must have read the first token. The test comes after the body, so runStatement is
// called once even when that token is already END.
void runStatements(PassContext& pass, GeneratorState& gen) {
    do {
        runStatement(pass, gen);
    } while (pass.token.kind != TokenKind::END);
}

}  // namespace

int runScript(Program& program, const std::string& scriptPath, const std::string& outputPath, bool checking,
              std::vector<SegmentPlan>* plan, std::vector<Warning>* warnings) {
    Console& console = program.console;
    GeneratorState& gen = program.gen;

    int openError = 0;
    FilePtr scriptFile = openScript(scriptPath, openError);
    if (!scriptFile) {
        if (openError == ENOENT) {
            print(console.out, "Cannot find script file %s\n", shownName(scriptPath).c_str());
        } else {
            print(console.out, "Cannot read script file %s: %s\n", shownName(scriptPath).c_str(),
                  std::strerror(openError));
        }
        console.out.flush();
        throw ProgramExit{1};
    }
    ScriptStream script;
    script.file = scriptFile.get();
    script.console = &console;
    if (checking) script.warnings = warnings;
    resetReader(script.reader);

    PassContext pass;
    pass.checking = checking;
    pass.script = &script;
    pass.console = &console;
    if (checking) pass.inputsSeen = &program.inputsSeen;
    pass.plan = plan;
    advance(pass.token, script);
    resetGeneratorState(gen, pass.segment);

    bool inputFailure = false;
    if (checking) {
        runStatements(pass, gen);
        if (pass.segments == 0) {
            // The line of the script's last text: the read that found the
            // end counted one more.
            addWarning(script, std::max<std::int64_t>(1, script.reader.lineNumber - 1), noSegmentWarning());
        }
    } else {
        const bool toFile = !outputPath.empty();
        if (toFile && outputIsAnInput(program, outputPath, scriptFile.get())) {
            print(console.out, "Cannot create output file %s: it is an input of the script\n",
                  shownName(outputPath).c_str());
            console.out.flush();
            throw ProgramExit{1};
        }
        // From before the output file exists until it is closed, a stop
        // signal ends the render in good order: no signal can leave the file
        // without its header, a block or its terminator.
        StopSignals signals;
        SoundDevice device;
        if (program.play) {
            std::string reason;
            if (!openSoundDevice(device, scriptPath, reason)) {
                // A stop while the server was being reached: nothing exists yet.
                if (reason.empty()) throw ProgramExit{128 + stopSignalReceived()};
                print(console.out, "No sound device: %s\n", reason.c_str());
                console.out.flush();
                throw ProgramExit{1};
            }
        }
        VoiceOutput output;
        if (toFile) output.bits = program.bits;
        if (!toFile) {
            createUnfiledOutput(output);
        } else if (!(outputPath == kStandardOutputName
                         ? openStreamOutput(output, STDOUT_FILENO, program.outputFormat)
                         : createVoiceOutput(output, outputPath, program.outputFormat))) {
            if (errno == EWOULDBLOCK) {
                print(console.out, "Output file %s is being written by another zimb\n", shownName(outputPath).c_str());
            } else {
                print(console.out, "Cannot create output file %s: %s\n", shownName(outputPath).c_str(),
                      errorReason(outputPath, errno).c_str());
            }
            console.out.flush();
            throw ProgramExit{1};
        } else {
            print(console.out, "Opened %s\n", shownName(outputPath).c_str());
        }
        output.keyboard = &program.keyboard;
        output.declaredFrames = program.plannedFrames;
        writeVoiceHeader(output);
        if (program.play) {
            output.device = &device;
            device.keyboard = &program.keyboard;
        }
        Mixer mixer;
        pass.mixer = &mixer;
        {
            TerminalMode terminal(program.keyboard.fd);
            pass.output = &output;
            pass.keyboard = &program.keyboard;
            try {
                runStatements(pass, gen);
            } catch (...) {
                // What was rendered stays in the file: a voice file without
                // its terminator, the other containers finished.
                abandonVoiceOutput(output);
                throw;
            }
        }
        writeTerminator(output);
        // The sound plays to its end (a stop has silenced it already). A
        // server lost meanwhile ends the play as a stop would have.
        const bool playingBefore = soundPlaying(device);
        drainSound(device);
        if (playingBefore && !soundPlaying(device)) print(console.out, "%s", kEarlyExitLine);
        stopOnWriteError(output, console, closeVoiceOutput(output));
        program.stopSignal = stopSignalReceived();
        // An input that gave out ended the render after its block: the file
        // is whole, but not what the script asked for.
        if (gen.sourceKind == SourceKind::FILE && gen.inputFile && inputFailed(*gen.inputFile)) {
            print(console.out, "\n%s\n", shownName(gen.inputFile->problem).c_str());
            inputFailure = true;
        }
        // Without a file, the progress line still stays on the screen.
        print(console.out, toFile ? "\nClosing output file\n" : "\n");
        if (!device.failure.empty()) {
            print(console.out, "Sound device lost: %s\n", device.failure.c_str());
            console.out.flush();
            throw ProgramExit{1};
        }
    }

    gen.background.reset();
    int result = std::fclose(scriptFile.release());
    if (gen.sourceKind == SourceKind::FILE && gen.inputFile) {
        result = gen.inputFile->fd.reset();
        gen.inputFile.reset();
    }
    return inputFailure ? 1 : result;
}

void checkScript(Program& program, const std::string& scriptPath, std::vector<SegmentPlan>& plan,
                 std::vector<Warning>* warnings) {
    plan.clear();
    if (warnings != nullptr) warnings->clear();
    runScript(program, scriptPath, std::string(), true, &plan, warnings);
}

int runZimb(Program& program, int argc, const char* const argv[]) {
    Console& console = program.console;
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        print(console.err, "%s\n%s", shownName(error).c_str(), usageText().c_str());
        console.err.flush();
        return 1;
    }
    if (options.help) {
        print(console.out, "%s", helpText().c_str());
        console.out.flush();
        return 0;
    }
    if (options.version) {
        print(console.out, "zimb %s\nFeatures: %s\n", kZimbVersion, kZimbFeatures);
        console.out.flush();
        return 0;
    }
    if (options.seed) seedRandom(program.gen.random, *options.seed);
    if (options.quiet) console.progress = false;
    if (options.check && options.play) {
        print(console.err, "zimb: --check and --play do not go together\n%s", usageText().c_str());
        console.err.flush();
        return 1;
    }
    const std::size_t operands = options.operands.size();
    // Played, the output file may be left out.
    if (options.check ? operands != 1 : options.play ? operands < 1 || operands > 2 : operands != 2) {
        if (!options.anyOption) {
            printBanner(console.out);
            print(console.out, "Usage: ZIMB <outfile.VOC> <scriptfile.ZB>\n");
            print(console.out, "Try 'zimb --help' for more information.\n");
            console.out.flush();
        } else {
            print(console.err, "zimb: %s\n%s",
                  options.check  ? "--check takes one operand, the script"
                  : options.play ? "--play takes the script, after the output file if there is one"
                                 : "two operands: the output file, then the script",
                  usageText().c_str());
            console.err.flush();
        }
        return 1;
    }
    if (options.check) return checkOnly(program, options.operands[0]);

    program.play = options.play;
    const std::string outputPath = operands == 2 ? options.operands[0] : std::string();
    const std::string& scriptPath = options.operands.back();
    const bool toStream = outputPath == kStandardOutputName;
    // A name of another sound format would get a voice file that no player
    // takes for what its name says: refused, unless -t names the container.
    if (!options.format && !outputPath.empty() && !toStream && isOtherSoundExtension(fileExtension(outputPath))) {
        print(console.out, "Cannot write output file %s: zimb does not write .%s files; it writes %s\n",
              shownName(outputPath).c_str(), shownName(fileExtension(outputPath)).c_str(), kWrittenContainers);
        console.out.flush();
        return 1;
    }
    program.outputFormat = options.format ? *options.format : toStream ? OutputFormat::WAV : formatForPath(outputPath);
    program.bits = options.bits;
    if (options.bits == 16 && !outputPath.empty() && program.outputFormat == OutputFormat::VOC) {
        print(console.err,
              "zimb: a voice file holds 8-bit samples only; --bits 16 goes with wav or flac (ogg, opus and mp3 "
              "take the 16-bit mix whatever --bits says)\n%s",
              usageText().c_str());
        console.err.flush();
        return 1;
    }
    if (!toStream) return checkAndRender(program, scriptPath, outputPath);
    // The sound on standard output: every line of the console goes to
    // standard error, so that the stream holds nothing else.
    Program streamed{Console{console.err, console.err, console.progress, cursorMovesFollowLines(STDERR_FILENO, STDERR_FILENO)},
                     program.keyboard, std::move(program.gen), {}, 0, program.outputFormat, program.play,
                     program.bits, -1};
    const int status = checkAndRender(streamed, scriptPath, outputPath);
    program.gen = std::move(streamed.gen);
    program.stopSignal = streamed.stopSignal;
    return status;
}
