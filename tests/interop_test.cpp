// Interoperability: the files the program writes, read by the audio tools
// people already have (SoX, FFmpeg, libsndfile). Each tool must report the
// format of the file and decode exactly the sample bytes the program wrote.
// A test is skipped, naming the tool, where that tool is not installed.
//
// The DecoderLimits tests pin down what those tools get wrong or refuse; the
// README's "Decoder limits" section describes the same cases for users.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

std::string missingTool(const char* name, const char* package) {
    return std::string("'") + name + "' is not installed (Debian package " + package +
           "), so what it reads of our files is not checked";
}

#define REQUIRE_TOOL(variable, name, package)    \
    const std::string variable = findTool(name); \
    if (variable.empty()) GTEST_SKIP() << missingTool(name, package)

// The time constant E954 hex stands for 256000000 / (65536 - 59732) / 2 =
// 22053.76 frames per second; the tools print it truncated or rounded.
bool isVoiceRate(const std::string& rate) {
    return rate == "22053" || rate == "22053.8";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "key<separator>value" lines, both sides trimmed.
std::map<std::string, std::string> fields(const std::string& text, char separator) {
    std::map<std::string, std::string> result;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find(separator);
        if (at != std::string::npos) result[trimmed(line.substr(0, at))] = trimmed(line.substr(at + 1));
    }
    return result;
}

ProcessResult run(const TempDir& dir, const std::string& program, const std::vector<std::string>& args) {
    return runProgram(program, args, dir.path);
}

struct Rendering {
    const char* name;
    const char* file;
    std::string script;
    long plannedBlock;  // the script's block size: some block must have been extended beyond it
};

// A one-block file, also the input of the voice file source below.
const Rendering kOneBlock = {"one block", "input.voc",
                             "source = stereo\nsource = tone of 500 hz\n"
                             "zimb from 3 hz sep 15 to 5 hz sep 5 for 1 second\n",
                             0};

const std::vector<Rendering> kRenderings = {
    {"tone with shift in stereo, two segments", "tone.voc",
     "source = stereo\nsource = tone of 300 hz\nsource = zimb of 0.5 hz from -10 to 10 theta 45\n"
     "zimb from 4 hz sep 20 to 8 hz sep 10 for 2.5 seconds\nzimb at 6 hz for 1\n",
     44100},
    {"noise, swinging, then a sweep", "noise.voc",
     "source = noise at 12\nzimb to 6 hz sep 30 for 2 seconds 2 cycles\nzimb from 5 hz to 7 hz for 1.3\n", 0},
    {"voice file source, repeated", "phased.voc",
     "source = file input.voc\nsource = mono\nzimb from 6 hz sep 20 to 4 hz sep 40 for 3 seconds\n", 0},
    {"small blocks", "small.voc",
     "blocksize = 100\nsource = stereo\nsource = tone of 440 hz\n"
     "zimb from 3 hz sep 5 to 9 hz sep 15 for 0.5\nzimb at 9 hz for 0.2\n",
     100},
};

VocFile render(const TempDir& dir, const Rendering& rendering) {
    const std::string script = std::string(rendering.file) + ".zb";
    writeFile(dir / script, rendering.script);
    const ProcessResult result = run(dir, ZIMB_BINARY, {rendering.file, script});
    EXPECT_EQ(result.status, 0) << rendering.name << "\n" << result.out;
    VocFile file = parseVocFile(readFile(dir / rendering.file));
    EXPECT_TRUE(file.wellFormed) << rendering.name << ": " << file.problem;
    if (rendering.plannedBlock > 0) {
        bool extended = false;
        for (const VocBlock& block : file.blocks)
            extended = extended || block.length > rendering.plannedBlock;
        EXPECT_TRUE(extended) << rendering.name << ": no block was extended";
    }
    return file;
}

struct Rendered {
    const Rendering* rendering;
    VocFile file;
};

// Renders every script of kRenderings (after the input file) in `dir`.
std::vector<Rendered> renderAll(const TempDir& dir) {
    render(dir, kOneBlock);
    std::vector<Rendered> result;
    for (const Rendering& rendering : kRenderings) result.push_back({&rendering, render(dir, rendering)});
    return result;
}

// Renders `script` into `file` in `dir` and returns the file as written.
VocFile renderScript(const TempDir& dir, const char* file, const std::string& script) {
    return render(dir, {file, file, script, 0});
}

const std::string kUpdateReadme =
    "\nThe tool no longer behaves as README.md says under \"Decoder limits\": update it.";

}  // namespace

TEST(Interop, SoxReadsFormatFramesAndSamples) {
    REQUIRE_TOOL(sox, "sox", "sox");
    REQUIRE_TOOL(soxi, "soxi", "sox");
    TempDir dir;
    for (const Rendered& rendered : renderAll(dir)) {
        SCOPED_TRACE(rendered.rendering->name);
        const std::string file = rendered.rendering->file;
        auto info = [&](const char* option) { return trimmed(run(dir, soxi, {option, file}).out); };
        EXPECT_EQ(info("-t"), "voc");
        EXPECT_EQ(info("-c"), "2");
        EXPECT_EQ(info("-b"), "8");
        EXPECT_EQ(info("-e"), "Unsigned Integer PCM");
        EXPECT_TRUE(isVoiceRate(info("-r"))) << info("-r");

        const ProcessResult decode = run(dir, sox, {file, "-t", "u8", "-c", "2", "decoded.raw"});
        ASSERT_EQ(decode.status, 0) << decode.err;
        const std::string decoded = readFile(dir / "decoded.raw");
        EXPECT_EQ(decoded.size() / 2, rendered.file.frames());
        EXPECT_EQ(difference(decoded, rendered.file.samples()), "");
    }
}

TEST(Interop, FfmpegReadsFormatFramesAndSamples) {
    REQUIRE_TOOL(ffmpeg, "ffmpeg", "ffmpeg");
    REQUIRE_TOOL(ffprobe, "ffprobe", "ffmpeg");
    TempDir dir;
    for (const Rendered& rendered : renderAll(dir)) {
        SCOPED_TRACE(rendered.rendering->name);
        const std::string file = rendered.rendering->file;
        const ProcessResult probe =
            run(dir, ffprobe,
                {"-v", "error", "-select_streams", "a:0", "-show_entries",
                 "stream=codec_name,sample_fmt,sample_rate,channels,bits_per_sample:format=format_name",
                 "-of", "default=noprint_wrappers=1", file});
        ASSERT_EQ(probe.status, 0) << probe.err;
        std::map<std::string, std::string> stream = fields(probe.out, '=');
        EXPECT_EQ(stream["format_name"], "voc");
        EXPECT_EQ(stream["codec_name"], "pcm_u8");
        EXPECT_EQ(stream["sample_fmt"], "u8");
        EXPECT_EQ(stream["bits_per_sample"], "8");
        EXPECT_EQ(stream["channels"], "2");
        EXPECT_TRUE(isVoiceRate(stream["sample_rate"])) << stream["sample_rate"];

        // The frames as the demuxer hands them out, counted by the tool.
        const ProcessResult frames = run(dir, ffprobe,
                                         {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "frame=nb_samples", "-of", "csv=p=0", file});
        ASSERT_EQ(frames.status, 0) << frames.err;
        std::uint64_t counted = 0;
        std::stringstream lines(frames.out);
        for (std::uint64_t n = 0; lines >> n;) counted += n;
        EXPECT_EQ(counted, rendered.file.frames());

        const ProcessResult decode =
            run(dir, ffmpeg,
                {"-v", "error", "-nostdin", "-y", "-i", file, "-f", "u8", "-c:a", "pcm_u8", "decoded.raw"});
        ASSERT_EQ(decode.status, 0) << decode.err;
        EXPECT_EQ(difference(readFile(dir / "decoded.raw"), rendered.file.samples()), "");
    }
}

// libsndfile takes a voice file of one sound block only (see DecoderLimits).
TEST(Interop, LibsndfileReadsAOneBlockFile) {
    REQUIRE_TOOL(info, "sndfile-info", "sndfile-programs");
    REQUIRE_TOOL(convert, "sndfile-convert", "sndfile-programs");
    TempDir dir;
    const VocFile file = render(dir, kOneBlock);
    ASSERT_EQ(file.blocks.size(), 1u);

    std::map<std::string, std::string> report = fields(run(dir, info, {kOneBlock.file}).out, ':');
    EXPECT_EQ(report["Channels"], "2");
    EXPECT_TRUE(isVoiceRate(report["Sample Rate"])) << report["Sample Rate"];
    EXPECT_EQ(report["Frames"], std::to_string(file.frames()));
    EXPECT_EQ(report["Format"], "0x00080005");  // voice file, unsigned 8-bit samples
    EXPECT_EQ(report["Sections"], "1");

    const ProcessResult decode = run(dir, convert, {"-pcmu8", kOneBlock.file, "decoded.raw"});
    ASSERT_EQ(decode.status, 0) << decode.out << decode.err;
    EXPECT_EQ(difference(readFile(dir / "decoded.raw"), file.samples()), "");
}

TEST(DecoderLimits, SoxCannotOpenAFileWithoutASoundBlock) {
    REQUIRE_TOOL(sox, "sox", "sox");
    TempDir dir;
    ASSERT_TRUE(renderScript(dir, "empty.voc", "source = tone of 100 hz\n").blocks.empty());
    const ProcessResult decode = run(dir, sox, {"empty.voc", "-t", "u8", "decoded.raw"});
    EXPECT_NE(decode.status, 0) << kUpdateReadme;
    EXPECT_NE(decode.err.find("can't open input file"), std::string::npos) << decode.err << kUpdateReadme;
}

TEST(DecoderLimits, FfmpegRefusesAFileWithoutSamples) {
    REQUIRE_TOOL(ffmpeg, "ffmpeg", "ffmpeg");
    TempDir dir;
    const std::vector<std::pair<const char*, std::string>> scripts = {
        {"no segment", "source = tone of 100 hz\n"},
        {"a segment of one frame", "zimb at 5 hz for 0.00005\n"},
        {"block size 2", "blocksize = 2\nzimb at 5 hz for 0.01\n"},
    };
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        ASSERT_EQ(renderScript(dir, "nothing.voc", script).frames(), 0u);
        const ProcessResult decode = run(
            dir, ffmpeg, {"-v", "error", "-nostdin", "-y", "-i", "nothing.voc", "-f", "u8", "decoded.raw"});
        EXPECT_NE(decode.status, 0) << kUpdateReadme;
    }
}

// SoX reads its input in chunks of --buffer samples (8192 by default). When a
// chunk ends exactly at the end of a block and the next block is empty
// (length 2: a segment of one frame), SoX takes that as the end of the input.
TEST(DecoderLimits, SoxStopsAtAnEmptyBlockThatFollowsAReadBoundary) {
    REQUIRE_TOOL(sox, "sox", "sox");
    TempDir dir;
    // 4097 frames in one block of length 8194, that is 8192 sample bytes;
    // then one frame (an empty block), then a second of sound.
    const VocFile file =
        renderScript(dir, "gap.voc",
                     "blocksize = 8194\nsource = tone of 300 hz\n"
                     "zimb at 5 hz for 0.18581\nzimb at 5 hz for 0.00005\nzimb at 5 hz for 1\n");
    ASSERT_GE(file.blocks.size(), 3u);
    ASSERT_EQ(file.blocks[0].length, 8194u);
    ASSERT_EQ(file.blocks[1].length, 2u);

    const std::string written = file.samples();
    const ProcessResult decode = run(dir, sox, {"--buffer", "8192", "gap.voc", "-t", "u8", "decoded.raw"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(readFile(dir / "decoded.raw"), written.substr(0, 8192)) << kUpdateReadme;

    // A chunk size that does not end on that block end reads it all.
    ASSERT_EQ(run(dir, sox, {"--buffer", "4000", "gap.voc", "-t", "u8", "decoded.raw"}).status, 0);
    EXPECT_EQ(difference(readFile(dir / "decoded.raw"), written), "");
}

TEST(DecoderLimits, LibsndfileRefusesAFileOfSeveralBlocks) {
    REQUIRE_TOOL(convert, "sndfile-convert", "sndfile-programs");
    TempDir dir;
    ASSERT_EQ(renderScript(dir, "two.voc", "zimb at 5 hz for 1\nzimb at 6 hz for 1\n").blocks.size(), 2u);
    const ProcessResult decode = run(dir, convert, {"-pcmu8", "two.voc", "decoded.raw"});
    EXPECT_NE(decode.status, 0) << kUpdateReadme;
    EXPECT_NE((decode.out + decode.err).find("incompatible VOC sections"), std::string::npos)
        << decode.out << decode.err << kUpdateReadme;
}
