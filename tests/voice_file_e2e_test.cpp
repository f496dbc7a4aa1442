// End-to-end: voice files that other programs wrote, and voice files that
// change or hold odd blocks, as the source of the built program.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "input/decoded_source.h"
#include "process.h"
#include "sound_fixture.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;

ProcessResult zimb(const TempDir& dir, const std::vector<std::string>& args, int timeoutSeconds = 60) {
    return runProgram(kZimb, args, dir.path, timeoutSeconds);
}

std::string errorReport(const std::string& line) {
    return "\nError on line 1:\n" + line + "\n" + std::string(line.size(), ' ') + "^\n";
}

}  // namespace

// Files that SoX and FFmpeg write, of every layout they have: each plays at
// the pitch of the sine that made it, and a mono file gives both ears the
// same value. A rate other than 22050 needs the resampler; a build without
// it refuses such a file, saying why.
TEST(VoiceFileSource, FilesOfOtherProgramsPlayAtTheirPitch) {
    struct Case {
        const char* name;
        const char* tool;
        std::vector<std::string> args;  // writing "f.voc"
        int rate;
        double left;  // Hz of the first channel, and of the second
        double right;
    };
    const auto lavfi = [](int rate, const char* codec, int channels) {
        return std::vector<std::string>{"-loglevel", "error", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=4",
                                        "-ac", std::to_string(channels), "-c:a", codec, "f.voc"};
    };
    const Case cases[] = {
        {"SoX, mono 8-bit at 8000", "sox", {"-n", "-r", "8000", "-c", "1", "-b", "8", "f.voc", "synth", "4", "sine", "440"},
         8000, 440, 440},
        {"SoX, mono 8-bit at 11025", "sox",
         {"-n", "-r", "11025", "-c", "1", "-b", "8", "f.voc", "synth", "4", "sine", "440"}, 11025, 440, 440},
        {"SoX, mono 8-bit at 22050", "sox",
         {"-n", "-r", "22050", "-c", "1", "-b", "8", "f.voc", "synth", "4", "sine", "440"}, 22050, 440, 440},
        {"SoX, stereo 16-bit at 44100", "sox",
         {"-n", "-r", "44100", "-c", "2", "-b", "16", "f.voc", "synth", "4", "sine", "440", "sine", "660"}, 44100,
         440, 660},
        {"SoX, stereo 8-bit at 22050", "sox",
         {"-n", "-r", "22050", "-c", "2", "-b", "8", "f.voc", "synth", "4", "sine", "440", "sine", "660"}, 22050,
         440, 660},
        {"FFmpeg, mono 8-bit at 11025", "ffmpeg", lavfi(11025, "pcm_u8", 1), 11025, 440, 440},
        {"FFmpeg, mono 16-bit at 22050", "ffmpeg", lavfi(22050, "pcm_s16le", 1), 22050, 440, 440},
        {"FFmpeg, A-law at 8000", "ffmpeg", lavfi(8000, "pcm_alaw", 1), 8000, 440, 440},
        {"FFmpeg, mu-law at 8000", "ffmpeg", lavfi(8000, "pcm_mulaw", 1), 8000, 440, 440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tool = findTool(c.tool);
        if (tool.empty()) {
            std::printf("skipped: '%s' is not installed, so its voice files are not read\n", c.tool);
            continue;
        }
        TempDir dir;
        const ProcessResult made = runProgram(tool, c.args, dir.path);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        const std::string statement = "source = file f.voc";
        writeFile(dir / "s.zb", statement + "\nsource = stereo\nzimb at 0 hz sep 0 for 3 seconds\n");
        const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
        if (c.rate != 22050 && !resamples()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "Opening f.voc for input...Cannot read f.voc: voice data at " + std::to_string(c.rate) +
                                   " frames per second needs resampling, and this build of ZIMB has none\n" +
                                   errorReport(statement));
            EXPECT_FALSE(fs::exists(dir / "out.voc"));
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.out;
        const VocFile file = parseVocFile(readFile(dir / "out.voc"));
        ASSERT_TRUE(file.wellFormed) << file.problem;
        const std::vector<Frame> frames = framesOf(file.samples());
        ASSERT_GE(frames.size(), 3u * 22050 - 10);
        for (int which : {0, 1}) {
            SCOPED_TRACE(which == 0 ? "left" : "right");
            EXPECT_NEAR(toneFrequency(channel(frames, which)), which == 0 ? c.left : c.right, 1.0);
        }
        if (c.left == c.right) {
            std::size_t unequal = 0;
            for (const Frame& frame : frames) unequal += frame.first != frame.second;
            EXPECT_EQ(unequal, 0u);
        }
    }
}

// Compressed voice data is refused when the script is checked, with the
// reason, before any output exists.
TEST(VoiceFileSource, AdpcmIsRefusedWithTheReason) {
    std::string bytes("Creative Voice File\x1A\x1A\x00\x0A\x01\x29\x11", 26);
    // A block of type 9: 22050 frames per second, 4 bits, one channel,
    // codec 0200 hex (16-bit ADPCM), then four bytes of it.
    bytes += std::string("\x09\x10\x00\x00\x22\x56\x00\x00\x04\x01\x00\x02\x00\x00\x00\x00\x12\x34\x56\x78\x00", 21);
    TempDir dir;
    writeFile(dir / "a.voc", bytes);
    const std::string statement = "source = file a.voc";
    writeFile(dir / "s.zb", statement + "\nzimb at 4 hz for 1 second\n");
    const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Opening a.voc for input...Cannot read a.voc: 16-bit ADPCM voice data is not supported\n" +
                           errorReport(statement));
    EXPECT_FALSE(fs::exists(dir / "out.voc"));
}

// A sound-data block of length 3 holds one byte and no frame: it is passed
// over whole, and the file plays as the file without it.
TEST(VoiceFileSource, ABlockOfLengthThreeIsPassedOver) {
    TempDir dir;
    writeFile(dir / "make.zb", "blocksize = 400\nsource = stereo\nsource = tone of 300 hz\nzimb at 5 hz sep 20 for 0.05\n");
    ASSERT_EQ(zimb(dir, {"plain.voc", "make.zb"}).status, 0);
    const std::string plain = readFile(dir / "plain.voc");
    const VocFile parsed = parseVocFile(plain);
    ASSERT_TRUE(parsed.wellFormed) << parsed.problem;
    ASSERT_GE(parsed.blocks.size(), 2u);
    // After the first block pair: an extended block and a sound-data block
    // whose length 3 counts its time constant, its pack byte and one byte.
    const std::size_t after = parsed.blocks[0].samples + parsed.blocks[0].length - 2;
    std::string odd = plain;
    odd.insert(after, std::string("\x08\x04\x00\x00\x54\xE9\x00\x01\x01\x03\x00\x00\xE9\x00\x77", 15));
    writeFile(dir / "odd.voc", odd);

    std::string outputs[2];
    for (int i = 0; i < 2; ++i) {
        const std::string input = i == 0 ? "plain.voc" : "odd.voc";
        writeFile(dir / "s.zb", "source = file " + input + "\nsource = stereo\nzimb from 3 hz sep 10 to 7 hz sep 30 for 2\n");
        const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
        ASSERT_EQ(run.status, 0) << run.out;
        outputs[i] = readFile(dir / "out.voc");
    }
    EXPECT_TRUE(parseVocFile(outputs[1]).wellFormed);
    EXPECT_TRUE(outputs[0] == outputs[1]) << "the file with the odd block renders otherwise";
}

// An input cut to its header while a long render reads it ends the render
// after the block in which the reader found no frame any more: the output
// is a whole voice file of what was rendered, the message says why, and the
// status is 1.
TEST(VoiceFileSource, AnInputCutWhileItIsReadEndsTheRender) {
    TempDir dir;
    // Ten seconds of a tone: more than the reader holds at once.
    writeFile(dir / "make.zb", "source = tone of 300 hz\nzimb at 5 hz for 10\n");
    ASSERT_EQ(zimb(dir, {"in.voc", "make.zb"}).status, 0);
    writeFile(dir / "s.zb", "source = file in.voc\nzimb at 5 hz sep 10 for 60 minutes\n");

    // The cut comes once some output has been written.
    std::atomic<std::uintmax_t> sizeAtCut{0};
    std::thread cutter([&] {
        std::error_code error;
        for (int i = 0; i < 20000; ++i) {
            const std::uintmax_t size = fs::file_size(dir / "out.voc", error);
            if (!error && size > 2'000'000) {
                fs::resize_file(dir / "in.voc", 26);
                sizeAtCut = size;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const ProcessResult run = zimb(dir, {"out.voc", "s.zb"}, 120);
    cutter.join();
    ASSERT_GT(sizeAtCut.load(), 0u) << "the render ended before the input could be cut";
    EXPECT_EQ(run.status, 1);
    const std::string out = withoutProgress(run.out);
    EXPECT_NE(out.find("\nInput file in.voc has no sample frames any more\n\nClosing output file\n"), std::string::npos)
        << out;
    const std::string bytes = readFile(dir / "out.voc");
    const VocFile file = parseVocFile(bytes);
    EXPECT_TRUE(file.wellFormed) << file.problem;
    // What the reader still held, and the block it ended in, at most.
    EXPECT_LT(bytes.size(), sizeAtCut.load() + 4'000'000);
}
