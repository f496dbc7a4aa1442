#include "driver/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "interp/interpreter.h"
#include "output/sound_device.h"
#include "output/voc_writer.h"
#include "output/write_error.h"
#include "platform/exit.h"
#include "platform/file.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "script/token_stream.h"

namespace {

void printBanner(std::ostream& out) {
    print(out, "ZIMB - Version 1.01\n");
    print(out, "       Phased stereo sound from a script, into a voice file\n");
    print(out, "\n");
}

// Opens the script for reading; a directory counts as a file that cannot be
// read.
FilePtr openScript(const std::string& path) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (file) {
        struct stat info;
        if (fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) file.reset();
    }
    return file;
}

bool sameFile(const struct stat& info, const FileIdentity& identity) {
    return info.st_dev == identity.device && info.st_ino == identity.inode;
}

// True when `outputPath` names the script or an input file, under any name.
bool outputIsAnInput(const Program& program, const std::string& outputPath, std::FILE* script) {
    struct stat output;
    if (stat(outputPath.c_str(), &output) != 0) return false;
    struct stat scriptInfo;
    if (fstat(fileno(script), &scriptInfo) == 0 && output.st_dev == scriptInfo.st_dev &&
        output.st_ino == scriptInfo.st_ino) {
        return true;
    }
    return std::any_of(program.inputsSeen.begin(), program.inputsSeen.end(),
                       [&](const FileIdentity& identity) { return sameFile(output, identity); });
}

void runStatements(PassContext& pass, GeneratorState& gen) {
    do {
        runStatement(pass, gen);
    } while (pass.token.kind != TokenKind::END);
}

}  // namespace

int runScript(Program& program, const std::string& scriptPath, const std::string& outputPath, bool checking,
              std::vector<SegmentPlan>* plan) {
    Console& console = program.console;
    GeneratorState& gen = program.gen;

    FilePtr scriptFile = openScript(scriptPath);
    if (!scriptFile) {
        print(console.out, "Cannot find script file %s\n", scriptPath.c_str());
        console.out.flush();
        throw ProgramExit{1};
    }
    ScriptStream script;
    script.file = scriptFile.get();
    script.console = &console;
    resetReader(script.reader);

    PassContext pass;
    pass.checking = checking;
    pass.script = &script;
    pass.console = &console;
    if (checking) pass.inputsSeen = &program.inputsSeen;
    pass.plan = plan;
    advance(pass.token, script);
    resetGeneratorState(gen, pass.segment);

    if (checking) {
        runStatements(pass, gen);
    } else {
        const bool toFile = !outputPath.empty();
        if (toFile && outputIsAnInput(program, outputPath, scriptFile.get())) {
            print(console.out, "Cannot create output file %s: it is an input of the script\n", outputPath.c_str());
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
                print(console.out, "No sound device: %s\n", reason.c_str());
                console.out.flush();
                throw ProgramExit{1};
            }
        }
        VoiceOutput output;
        if (!toFile) {
            createUnfiledOutput(output);
        } else if (!createVoiceOutput(output, outputPath)) {
            print(console.out, "Cannot create output file %s\n", outputPath.c_str());
            console.out.flush();
            throw ProgramExit{1};
        } else {
            print(console.out, "Opened %s\n", outputPath.c_str());
        }
        writeVoiceHeader(output);
        if (program.play) output.device = &device;
        {
            TerminalMode terminal(program.keyboard.fd);
            pass.output = &output;
            pass.keyboard = &program.keyboard;
            try {
                runStatements(pass, gen);
            } catch (...) {
                // What was rendered stays in the file, without a terminator.
                flushVoiceOutput(output);
                throw;
            }
        }
        writeTerminator(output);
        // The sound plays to its end (a stop has silenced it already).
        drainSound(device);
        stopOnWriteError(output, console, closeVoiceOutput(output));
        program.stopSignal = stopSignalReceived();
        if (!device.failure.empty()) {
            print(console.out, "\nSound device lost: %s\n", device.failure.c_str());
            console.out.flush();
            throw ProgramExit{1};
        }
        // Without a file, the progress line still stays on the screen.
        print(console.out, toFile ? "\nClosing output file\n" : "\n");
    }

    int result = std::fclose(scriptFile.release());
    if (gen.sourceKind == SourceKind::FILE && gen.inputFile) {
        result = gen.inputFile->fd.reset();
        gen.inputFile.reset();
    }
    return result;
}

void checkScript(Program& program, const std::string& scriptPath, std::vector<SegmentPlan>& plan) {
    plan.clear();
    runScript(program, scriptPath, std::string(), true, &plan);
}

int runZimb(Program& program, int argc, const char* const argv[]) {
    int first = 1;
    if (argc > 1 && (std::string(argv[1]) == "--play" || std::string(argv[1]) == "-p")) {
        program.play = true;
        first = 2;
    }
    const int operands = argc - first;
    if (program.play ? operands < 1 || operands > 2 : operands != 2) {
        printBanner(program.console.out);
        print(program.console.out, "Usage: ZIMB <outfile.VOC> <scriptfile.ZB>\n");
        program.console.out.flush();
        return 1;
    }
    const std::string outputPath = operands == 2 ? argv[first] : "";
    const std::string scriptPath = argv[argc - 1];
    runScript(program, scriptPath, outputPath, true);
    print(program.console.out, "File syntax is OK\n");
    int status = runScript(program, scriptPath, outputPath, false);
    program.console.out.flush();
    if (program.stopSignal != 0) return 128 + program.stopSignal;
    // A failed close gives -1, which the exit status shows as 255.
    return status & 0xFF;
}
