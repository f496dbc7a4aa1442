// End-to-end: sound files of other formats as the source of the built
// program, and voice files read as before.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "sound_fixture.h"
#include "voc_file.h"

#ifdef ZIMB_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;

ProcessResult zimb(const TempDir& dir, const std::vector<std::string>& args) {
    return runProgram(kZimb, args, dir.path);
}

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

void putLe(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// A voice file of the layout ZIMB writes, built byte by byte: two blocks of
// frames that follow no pattern the renderer could smooth away.
std::string handMadeVoiceFile() {
    std::string bytes("Creative Voice File\x1A\x1A\x00\x0A\x01\x29\x11", 26);
    std::uint32_t seed = 12345;
    for (std::uint32_t frames : {3000u, 1777u}) {
        bytes += std::string("\x08\x04\x00\x00\x54\xE9\x00\x01\x01", 9);
        putLe(bytes, 2 + 2 * frames, 3);
        bytes += std::string("\xE9\x00", 2);
        for (std::uint32_t i = 0; i < 2 * frames; ++i) {
            seed = seed * 1103515245u + 12345u;
            bytes += static_cast<char>(seed >> 24);
        }
    }
    bytes += '\0';
    return bytes;
}

// A WAV file header for 16-bit PCM, then `frames` frames of silence.
std::string handMadeWav(int rate, int channels, std::uint32_t frames) {
    const std::uint32_t data = frames * 2u * static_cast<std::uint32_t>(channels);
    std::string bytes = "RIFF";
    putLe(bytes, 36 + data, 4);
    bytes += "WAVEfmt ";
    putLe(bytes, 16, 4);
    putLe(bytes, 1, 2);
    putLe(bytes, static_cast<std::uint32_t>(channels), 2);
    putLe(bytes, static_cast<std::uint32_t>(rate), 4);
    putLe(bytes, static_cast<std::uint32_t>(rate) * static_cast<std::uint32_t>(channels) * 2u, 4);  // wraps, as a file may
    putLe(bytes, static_cast<std::uint32_t>(channels * 2), 2);
    putLe(bytes, 16, 2);
    bytes += "data";
    putLe(bytes, data, 4);
    bytes += std::string(data, '\0');
    return bytes;
}

}  // namespace

// The output of a script whose source is a voice file is pinned by the hash
// of its bytes as the program wrote them before other sound files could be
// read: voice files take the same path as they always did.
TEST(SoundFileSource, VoiceFileOutputIsUnchanged) {
    TempDir dir;
    writeFile(dir / "in.voc", handMadeVoiceFile());
    writeFile(dir / "s.zb",
              "blocksize = 20000\n"
              "source = file in.voc\n"
              "source = stereo\n"
              "source = zimb of 0.25 hz from -5 to 5\n"
              "zimb from 3 hz sep 10 to 6 hz sep 30 for 5 seconds\n"
              "source = inverse\n"
              "zimb at 2 hz sep 40 for 3 seconds 2 cycles\n");
    const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string bytes = readFile(dir / "out.voc");
    EXPECT_TRUE(parseVocFile(bytes).wellFormed);
    EXPECT_EQ(bytes.size(), 353043u);
    EXPECT_EQ(fnv1a(bytes), 15403908308693207970ull);
}

// A WAV, a FLAC and an Ogg file as the source, in stereo phasing without a
// beat: the output carries each file's tone, at its frequency and with each
// channel's level, and repeats the file without a gap.
TEST(SoundFileSource, SoundFilesRenderIntoAVoiceFile) {
#ifndef ZIMB_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile and libsamplerate";
#else
    struct Case {
        const char* name;
        int format;
        int rate;
        std::vector<double> levels;
        double hz;
        int levelTolerance;  // sample steps
    };
    const Case cases[] = {
        {"x.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.8, 0.3}, 441, 1},
        {"rain.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, {0.5}, 300, 1},
        {"surf.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, {0.6, 0.2}, 441, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::int64_t fileFrames = c.rate + c.rate / 100;  // 1.01 seconds
        ASSERT_TRUE(writeToneFile((dir / c.name).string(), c.format, c.rate, c.levels, c.hz, fileFrames));
        const std::string name = c.name;
        writeFile(dir / "s.zb", "source = file " + name +
                                    "\nsource = stereo\n"
                                    "zimb at 0 hz sep 0 for 3 seconds\n"
                                    "zimb from 4 hz sep 20 to 8 hz sep 10 for 2 seconds\n");
        const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(withoutProgress(run.out),
                  "Opening " + name + " for input...OK\n" +
                      "File syntax is OK\n"
                      "Opened out.voc\n"
                      "Opening " +
                      name + " for input...OK\n" +
                      "Source is File Inverse Phasing\n"
                      "Source is File Stereo Phasing\n"
                      "0 Hz at 0 separation to 0 Hz at 0 separation for 3 second(s)\n"
                      "4 Hz at 20 separation to 8 Hz at 10 separation for 2 second(s)\n"
                      "\n"
                      "Closing output file\n");

        const VocFile file = parseVocFile(readFile(dir / "out.voc"));
        ASSERT_TRUE(file.wellFormed) << file.problem;
        EXPECT_GE(file.frames(), 5u * 22050 - file.blocks.size());  // a block of L bytes holds L/2 - 1 frames
        const std::vector<Frame> frames = framesOf(file.samples());
        // The first segment, whose frames are the file's as they come.
        const std::vector<Frame> steady(frames.begin(), frames.begin() + 3 * 22050 - 100);
        expectTone(steady, c.hz, c.hz * 0.002, c.levels, c.levelTolerance);
        EXPECT_NE(repeatPeriod(steady, 22269, 22273), 0u);
    }
#endif
}

// Files that hold no sound ZIMB can use are refused in the checking pass,
// before any output exists, with a message that names them.
TEST(SoundFileSource, WhatIsNoSoundIsRefusedWhenOpened) {
    const std::string wav = handMadeWav(44100, 2, 1000);
    std::string noBits = wav;
    noBits[34] = 0;  // bits per sample
    struct Case {
        const char* name;
        std::string contents;
        std::string message;
    };
#ifdef ZIMB_HAVE_SNDFILE
    const Case cases[] = {
        {"notes.txt", "rain, surf and wind\n", "Not a sound file ZIMB can read: notes.txt\n"},
        {"cut.wav", wav.substr(0, 30), "Cannot read cut.wav: Error in WAV file. No 'data' chunk marker\n"},
        {"empty.wav", wav.substr(0, 44), "No sample frames in empty.wav\n"},
        // What cannot be resampled, or holds no channel or no bits, says why.
        {"slow.wav", handMadeWav(1, 2, 1000),
         "Cannot read slow.wav: its rate of 1 Hz cannot be resampled to 22050 Hz (87 to 5644800 Hz can)\n"},
        {"fast.wav", handMadeWav(2147483647, 1, 1000),
         "Cannot read fast.wav: its rate of 2147483647 Hz cannot be resampled to 22050 Hz (87 to 5644800 Hz can)\n"},
        {"nothing.wav", handMadeWav(44100, 0, 1000), "Cannot read nothing.wav: Channel count is zero\n"},
        {"nobits.wav", noBits, "Cannot read nobits.wav: File contains data in an unimplemented format\n"},
    };
#else
    const Case cases[] = {
        {"notes.txt", "rain, surf and wind\n",
         "notes.txt is not a voice file, and this build of ZIMB reads no other sound files\n"},
        {"x.wav", wav, "x.wav is not a voice file, and this build of ZIMB reads no other sound files\n"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / c.name, c.contents);
        const std::string statement = std::string("source = file ") + c.name;
        writeFile(dir / "s.zb", statement + "\nzimb at 4 hz for 1 second\n");
        const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, std::string("Opening ") + c.name + " for input..." + c.message + "\nError on line 1:\n" +
                               statement + "\n" + std::string(statement.size(), ' ') + "^\n");
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
}

// A WAV file cut short inside its samples plays what it still holds.
TEST(SoundFileSource, SoundFileCutInsideItsSamplesIsPlayed) {
#ifndef ZIMB_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile and libsamplerate";
#else
    TempDir dir;
    writeFile(dir / "cut.wav", handMadeWav(44100, 2, 44100).substr(0, 44 + 4 * 10000 + 3));
    writeFile(dir / "s.zb", "source = file cut.wav\nzimb at 4 hz sep 10 for 2 seconds\n");
    const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
    EXPECT_EQ(run.status, 0) << run.out;
    const VocFile file = parseVocFile(readFile(dir / "out.voc"));
    EXPECT_TRUE(file.wellFormed) << file.problem;
    EXPECT_GE(file.frames(), 2u * 22050 - file.blocks.size());
#endif
}
