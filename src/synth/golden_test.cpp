// Whole scripts rendered through the driver, compared byte for byte with
// recorded renders: every output file and the console text must stay exactly
// as they were, whatever is done to make rendering faster. The noise source
// is seeded, so its renders are fixed too.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "process.h"

namespace {

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct Render {
    int status = -1;
    std::uint64_t fileHash = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t consoleHash = 0;  // standard output and error, folder names taken out
};

// Runs zimb on `script` in `dir` into `output`.
Render render(const TempDir& dir, const std::string& script, const std::string& output, std::uint32_t seed) {
    const std::string folder = dir.path.string();
    const std::string scriptPath = (dir / "script.zb").string();
    writeFile(scriptPath, script);
    std::ostringstream out;
    std::ostringstream err;
    Program program{Console{out, err}, Keyboard{}, {}, {}, 0};
    seedRandom(program.gen.random, seed);
    const std::string outputPath = (dir / output).string();
    const char* const argv[] = {"zimb", outputPath.c_str(), scriptPath.c_str()};
    Render result;
    result.status = runZimb(program, 3, argv);
    const std::string bytes = readFile(outputPath);
    result.fileHash = fnv1a(bytes);
    result.fileSize = bytes.size();
    result.consoleHash = fnv1a(replaced(out.str() + "\x01" + err.str(), folder, "DIR"));
    return result;
}

struct GoldenCase {
    const char* name;
    std::uint32_t seed;
    const char* script;
    std::uint64_t fileSize;
    std::uint64_t fileHash;
    std::uint64_t consoleHash;
};

// Each script renders 10 to 30 seconds of sound; together they cover the
// sources, the phasing modes, sweeps and cycles, the shift on and off, block
// sizes from 2 up, extended blocks, negative settings and empty segments.
const GoldenCase kCases[] = {
    {"noise inverse, sweeps", 1234,
     "zimb from 10 hz sep 20 to 4 hz sep 40 for 20 seconds\n"
     "zimb to 7 hz sep -15 for 8 seconds\n"
     "zimb at 0 hz sep 30 for 2 seconds\n"
     "source = zimb of 1 hz from -150 to 150\n"
     "zimb from 2000 hz sep 250 to 3 hz sep 120 for 3 seconds\n",
     1455723, 0x5c6bbb8a8627a8fbu, 0x867fd26027687320u},
    {"tone stereo, shifts", 1,
     "source = stereo\n"
     "source = tone of 180 hz\n"
     "source = zimb of 0.05 hz from -30 to 30 theta 45\n"
     "zimb from 10 hz sep 25 to 6 hz sep 35 for 12 seconds\n"
     "source = zimb of 0.3 hz from 12 to -8\n"
     "zimb at 6 hz for 8 seconds\n"
     "source = tone of 5512.5 hz\n"
     "source = zimb of 2 hz at 3\n"
     "zimb from 20 hz sep 60 to 0.5 hz sep 3 for 5 seconds\n",
     1102827, 0xc9c21b9c53041230u, 0xca58e926f0ebbe52u},
    {"cycles, shifts", 77,
     "source = zimb of 0.1 hz from -20 to 20\n"
     "zimb from 3 hz sep 40 to 1.5 hz sep 50 for 15 seconds 6 cycles\n"
     "source = tone of 440 hz\n"
     "source = inverse\n"
     "zimb to 9 hz sep 10 in 10 seconds 2.5 cycles\n"
     "source = zimb of 0 hz at 0\n"
     "zimb from 2 hz sep -20 to 12 hz sep 90 for 5 seconds 0.75 cycles\n",
     1323387, 0x29db0f938d38be07u, 0xfd2f0b0523dcded4u},
    {"mono, block sizes", 4242,
     "source = mono\n"
     "source = noise at 12\n"
     "blocksize = 2\n"
     "zimb from 8 hz sep 10 to 12 hz sep 30 for 1 seconds\n"
     "blocksize = 4\n"
     "zimb at 12 hz for 1 seconds\n"
     "blocksize = 100\n"
     "zimb to 5 hz sep 8 for 4 seconds\n"
     "zimb at 5 hz for 0 seconds\n"
     "zimb at 5 hz for 0.0001 seconds\n"
     "source = noise at 0\n"
     "zimb at 5 hz for 1 seconds\n"
     "source = noise at 150\n"
     "zimb at 5 hz for 2 seconds\n"
     "blocksize = 1000000\n"
     "source = tone of 3 hz\n"
     "zimb from 6 hz sep 30 to 9 hz sep 20 for 12 seconds\n"
     "blocksize = 44100\n"
     "zimb to 4 hz for 7 seconds\n",
     1522591, 0x04c00c9680b3b691u, 0x927cc46cae4d122eu},
};

// A voice file to be read back: a slow tone in short blocks, most of them
// extended, and noise in stereo.
const char* const kVoiceSource =
    "blocksize = 1000\n"
    "source = stereo\n"
    "source = tone of 7 hz\n"
    "zimb from 5 hz sep 30 to 8 hz sep 5 for 2 seconds\n"
    "source = noise at 9\n"
    "zimb at 8 hz for 1.5 seconds\n";

const char* const kVoiceUse =
    "source = file src.voc\n"
    "source = mono\n"
    "zimb from 6 hz sep 20 to 4 hz sep 40 for 12 seconds\n"
    "source = stereo\n"
    "source = zimb of 0.2 hz from -10 to 25\n"
    "zimb at 4 hz for 6 seconds\n"
    "source = inverse\n"
    "zimb to 9 hz sep 12 for 4 seconds 3 cycles\n";

void expectRecorded(const Render& got, std::uint64_t size, std::uint64_t fileHash, std::uint64_t consoleHash) {
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.fileSize, size);
    EXPECT_EQ(got.fileHash, fileHash) << std::hex << "0x" << got.fileHash;
    EXPECT_EQ(got.consoleHash, consoleHash) << std::hex << "0x" << got.consoleHash;
}

// Script names of input files are taken relative to the working folder.
struct WorkingFolder {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit WorkingFolder(const std::filesystem::path& path) { std::filesystem::current_path(path); }
    ~WorkingFolder() { std::filesystem::current_path(previous); }
};

}  // namespace

TEST(GoldenRender, ScriptsRenderAsRecorded) {
    for (const GoldenCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        expectRecorded(render(dir, c.script, "out.voc", c.seed), c.fileSize, c.fileHash, c.consoleHash);
    }
}

TEST(GoldenRender, VoiceFileSourceRendersAsRecorded) {
    TempDir dir;
    WorkingFolder folder(dir.path);
    expectRecorded(render(dir, kVoiceSource, "src.voc", 99), 155265, 0x021bbc082853d7a6u, 0x064a4e45a7d93973u);
    expectRecorded(render(dir, kVoiceUse, "out.voc", 5), 970491, 0x55727968a0366c36u, 0x017a7559fae21599u);
}
