#pragma once
// The mixing step between the renderer and the writers: the segment's level
// and the background, applied to each run of frames the renderer hands on.
//
// The phased sound p (a byte b as the 16-bit value (b - 128) * 256) and the
// background's frame q (the same scale) become, at level L (percent) and
// share s (percent),
//
//     L/100 * (p * (100 - s)/100 + q * s/100)
//
// which cannot clip. A change of background or share at a segment's start
// is ramped over kMixRampFrames: the old layer fades out while the new one
// fades in, the phased sound's share moving between the two. The result goes
// to writeSamples16 when the output takes 16-bit samples (a 16-bit WAV or
// FLAC, a lossy encoder), else it is reduced to bytes for writeSamples.
//
// A segment at level 100 throughout with no background, no ramp and an
// 8-bit output needs no mixing: the renderer's bytes go straight to the
// writers then (mixNeeded).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/voc_reader.h"
#include "output/voc_writer.h"

// 20 ms at 22050 frames per second: long enough that no click is heard.
inline constexpr std::int32_t kMixRampFrames = 441;

// The level of one segment in percent: a linear sweep from `start` to `end`
// over frameCount frames (then held at `end`), or, with `cycles`, that many
// swings between them with the cycle oscillator's shape (starting at
// `start`).
struct LevelCurve {
    double start = 100.0;
    double end = 100.0;
    std::int32_t frameCount = 0;
    double cycles = 0.0;
};

// The level at `frame` frames into the segment, percent.
double levelAt(const LevelCurve& curve, std::int64_t frame);

// Whether the curve is 100 throughout.
inline bool fullLevel(const LevelCurve& curve) { return curve.start == 100.0 && curve.end == 100.0; }

// A decoded background of at most this many bytes of frames (about 37
// seconds) is decoded once and played from memory; a longer one, or a voice
// file (whose frames cost little to read), is read as it plays.
inline constexpr std::size_t kMixCacheBytes = 1600 * 1024;

// A background as the mixer plays it: the file (looped by its reader), or
// its frames held in memory, and its share as a fraction, 0 to 1.
struct MixLayer {
    std::shared_ptr<InputFile> file;
    double share = 0.0;
    std::shared_ptr<const std::vector<unsigned char>> frames;  // first, second, ...; none: read the file
    std::size_t position = 0;                                  // next byte of `frames`
};

struct Mixer {
    LevelCurve level;
    std::int64_t frame = 0;  // frames of the segment mixed so far
    MixLayer current;
    MixLayer fading;               // the layer a ramp leaves (its share moves to 0)
    std::int32_t rampLeft = 0;     // frames of the ramp still to go; 0: none
    std::vector<std::int16_t> mixed;  // scratch: one run's samples
    std::vector<unsigned char> bytes;
};

// Starts a segment: its level curve, and the background in force (none when
// `background` is null). A background or share other than the last one's
// starts a ramp.
void startMixSegment(Mixer& mixer, const LevelCurve& level, const std::shared_ptr<InputFile>& background,
                     double sharePercent);

// Whether the segment just started needs mixing on `output`.
bool mixNeeded(const Mixer& mixer, const VoiceOutput& output);

// Mixes `count` sample bytes (whole frames) of the phased sound and writes
// them to `output`.
void mixSamples(Mixer& mixer, VoiceOutput& output, const unsigned char* samples, std::size_t count);

// The mix of one run of frames into 16-bit samples: the step without the
// writing, for tests.
void mixFrames(Mixer& mixer, const unsigned char* samples, std::size_t frames, std::int16_t* out);
