/*
 * Writes sine tones through libsndfile and measures tones in 8-bit stereo samples. Raw bytes
 * become frames in framesOf, channel splits those into one list per channel, and toneFrequency and
 * peakLevel measure such a list; expectTone runs these last three steps and reports through gtest.
 * The functions share no state. Without ZIMB_HAVE_SNDFILE only the writer is lost, and the
 * measures still work.
 */
#include "sound_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#ifdef ZIMB_HAVE_SNDFILE
#include <sndfile.h>
#endif

bool writeToneFile(const std::string& path, int format, int rate, const std::vector<double>& levels, double hz,
                   std::int64_t frames) {
#ifdef ZIMB_HAVE_SNDFILE
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(levels.size());
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<double> chunk(1024 * levels.size());
    const double step = 2 * M_PI * hz / rate;
    bool written = true;
    for (std::int64_t done = 0; done < frames && written;) {
        const std::int64_t count = std::min<std::int64_t>(1024, frames - done);
        for (std::int64_t i = 0; i < count; ++i) {
            // The phase comes from the frame's index in the whole file, so the sine runs on
            // without a jump from one chunk to the next.
            const double s = std::sin(step * static_cast<double>(done + i));
            for (std::size_t c = 0; c < levels.size(); ++c) {
                chunk[static_cast<std::size_t>(i) * levels.size() + c] = levels[c] * s;
            }
        }
        written = sf_writef_double(file, chunk.data(), count) == count;
        done += count;
    }
    // sf_close stands first so that the file is closed even after a failed write.
    return sf_close(file) == 0 && written;
#else
    (void)path, (void)format, (void)rate, (void)levels, (void)hz, (void)frames;
    return false;
#endif
}

std::vector<Frame> framesOf(const std::string& bytes) {
    std::vector<Frame> frames;
    frames.reserve(bytes.size() / 2);
    // An odd last byte makes no frame and is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        frames.emplace_back(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1]));
    }
    return frames;
}

std::vector<int> channel(const std::vector<Frame>& frames, int which) {
    std::vector<int> samples;
    samples.reserve(frames.size());
    for (const Frame& frame : frames) samples.push_back(which == 0 ? frame.first : frame.second);
    return samples;
}

double toneFrequency(const std::vector<int>& samples) {
    // The times of the upward passes, between the two samples around each.
    double firstPass = -1;
    double lastPass = -1;
    int passes = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // This test also keeps the divisor below positive. Samples 120 and 136 at indexes 9 and 10
        // give a pass at 9 + 8/16 = 9.5.
        if (samples[i - 1] >= 128 || samples[i] < 128) continue;
        const double at = static_cast<double>(i - 1) + (128.0 - samples[i - 1]) / (samples[i] - samples[i - 1]);
        if (passes++ == 0) firstPass = at;
        lastPass = at;
    }
    if (passes < 2) return 0;
    // n passes enclose n - 1 periods: 3 passes over 100 samples give 2 * 22050 / 100 = 441 Hz.
    return (passes - 1) * 22050.0 / (lastPass - firstPass);
}

int peakLevel(const std::vector<int>& samples) {
    int peak = 0;
    for (int sample : samples) peak = std::max(peak, std::abs(sample - 128));
    return peak;
}

// `low` must be at least 1: a shift of 0 matches any frames, and its result would read as no
// period.
std::size_t repeatPeriod(const std::vector<Frame>& frames, std::size_t low, std::size_t high) {
    for (std::size_t p = low; p <= high && p < frames.size(); ++p) {
        bool repeats = true;
        for (std::size_t i = 0; i + p < frames.size() && repeats; ++i) repeats = frames[i] == frames[i + p];
        if (repeats) return p;
    }
    return 0;
}

void expectTone(const std::vector<Frame>& frames, double hz, double hzTolerance, const std::vector<double>& levels,
                int levelTolerance) {
    for (int which : {0, 1}) {
        SCOPED_TRACE(which == 0 ? "first value" : "second value");
        const std::vector<int> samples = channel(frames, which);
        EXPECT_NEAR(toneFrequency(samples), hz, hzTolerance);
        const double level = levels[levels.size() == 1 ? 0 : static_cast<std::size_t>(which)];
        // Level 0.8 expects 101.6, so a tolerance of 1 accepts the peaks 101 and 102.
        EXPECT_NEAR(peakLevel(samples), 127 * level, levelTolerance);
    }
}
