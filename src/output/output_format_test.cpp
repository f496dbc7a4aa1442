/*
 * Checks how paths and names choose a container, and which frame rate and encoder need go with it.
 */
#include "output/output_format.h"

#include <gtest/gtest.h>

TEST(OutputFormat, ExtensionPicksTheContainerWhateverItsCase) {
    // The odd names pin the rules down: the last of several dots decides, a leading dot or one in
    // a directory does not count, and "wave" is not taken for "wav".
    const struct {
        const char* path;
        OutputFormat format;
    } cases[] = {
        {"a.wav", OutputFormat::WAV},      {"A.WAV", OutputFormat::WAV},       {"x/y.Flac", OutputFormat::FLAC},
        {"s.ogg", OutputFormat::VORBIS},   {"s.OGA", OutputFormat::VORBIS},    {"s.opus", OutputFormat::OPUS},
        {"s.mp3", OutputFormat::MP3},      {"s.voc", OutputFormat::VOC},       {"s", OutputFormat::VOC},
        {"s.wav.voc", OutputFormat::VOC},  {"s.voc.wav", OutputFormat::WAV},   {".wav", OutputFormat::VOC},
        {"dir.wav/s", OutputFormat::VOC},  {"s.wave", OutputFormat::VOC},      {"s.", OutputFormat::VOC},
        {"/dev/full", OutputFormat::VOC},
    };
    for (const auto& c : cases) EXPECT_EQ(formatForPath(c.path), c.format) << c.path;
}

TEST(OutputFormat, NamesAndRates) {
    EXPECT_EQ(formatNamed("VOC"), OutputFormat::VOC);
    EXPECT_EQ(formatNamed("ogg"), OutputFormat::VORBIS);
    // A name that is not known gives no container, where a path with that extension would give the
    // voice file.
    EXPECT_FALSE(formatNamed("aiff").has_value());
    EXPECT_FALSE(formatNamed("").has_value());
    EXPECT_FALSE(needsEncoder(OutputFormat::VOC));
    EXPECT_FALSE(needsEncoder(OutputFormat::WAV));
    EXPECT_TRUE(needsEncoder(OutputFormat::MP3));
    EXPECT_EQ(formatFrameRate(OutputFormat::WAV), 22050);
    EXPECT_EQ(formatFrameRate(OutputFormat::OPUS), 24000);
}
