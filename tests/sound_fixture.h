#pragma once
// Sound files of other formats for the tests, written with libsndfile (in a
// build that has it), and measures of the frames a source gives.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Frame = std::pair<int, int>;

// A sine of `hz` in every channel, channel c at peak level levels[c] (full
// scale 1), `frames` frames at `rate`, in the libsndfile format `format`
// (SF_FORMAT_...). False when the file cannot be written, and always in a
// build without libsndfile.
bool writeToneFile(const std::string& path, int format, int rate, const std::vector<double>& levels, double hz,
                   std::int64_t frames);

// Sample bytes (first, second, first, ...) as frames.
std::vector<Frame> framesOf(const std::string& bytes);

// The frames of a channel (0: first value, 1: second) as 8-bit samples.
std::vector<int> channel(const std::vector<Frame>& frames, int which);

// The frequency of a tone in `samples` at 22050 per second, from the time
// between its first and last upward pass through the midpoint 128.
double toneFrequency(const std::vector<int>& samples);

// The largest distance of a sample from 128.
int peakLevel(const std::vector<int>& samples);

// The smallest period p in [low, high] with frames[i] == frames[i + p] for
// every i with i + p < frames.size(), or 0 when there is none.
std::size_t repeatPeriod(const std::vector<Frame>& frames, std::size_t low, std::size_t high);

// Expects a tone of `hz` (within `hzTolerance`) in both channels of
// `frames`, channel c at the peak level 127 x levels[c] within
// `levelTolerance` sample steps (one level: both channels).
void expectTone(const std::vector<Frame>& frames, double hz, double hzTolerance, const std::vector<double>& levels,
                int levelTolerance);
