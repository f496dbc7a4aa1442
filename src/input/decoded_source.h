#pragma once
// Sound files other than voice files as the file source: WAV, FLAC,
// Ogg/Vorbis, Opus, MP3, AIFF and whatever else libsndfile decodes. The file
// is decoded chunk by chunk into buffers of fixed size, resampled to 22050
// frames per second by libsamplerate's linear converter, put on the sample
// scale and started again from its beginning when it ends, like a voice file.
//
// Channels: a mono file gives its value as both values of the pair; a file of
// more than two channels gives its first two.
//
// Sample scale: a decoded value x (nominally -1 to 1; clamped to that range,
// NaN taken as 0) becomes 128 + round(127 * x), rounding halves away from
// 128: 1 to 255, 128 for silence, x and -x always equally far from 128.
//
// Built without libsndfile and libsamplerate, openDecodedInput refuses every
// file with NO_DECODER.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "input/voc_reader.h"

// Whether this build was made with libsndfile and libsamplerate.
bool builtWithSoundLibraries();

// Whether this build decodes sound files other than voice files (the
// libraries were there to be loaded).
bool decodesSoundFiles();

// Resampling of voice data to 22050 frames per second, with the same
// linear converter, two channels interleaved.
bool resamples();
// Whether frames at `rate` can be brought to 22050 per second.
bool resamplesFrom(std::int32_t rate);
// Why frames at `rate` cannot be brought to 22050 per second.
std::string resampleRangeProblem(std::int64_t rate);
struct Resampler;
struct ResamplerDeleter {
    void operator()(Resampler* resampler) const noexcept;
};
using ResamplerPtr = std::unique_ptr<Resampler, ResamplerDeleter>;
// A resampler that starts at `ratio` (output frames per input frame); null
// when it cannot be had.
ResamplerPtr newResampler(double ratio);
// Converts what it can of `inFrames` frames at `in` into at most `outFrames`
// frames at `out`, at `ratio` from here on; `used` and `made` say how many.
// False when the converter fails.
bool resample(Resampler& resampler, const float* in, long inFrames, long& used, float* out, long outFrames,
              long& made, double ratio);

// Frames of one chunk: what one refill hands to the source at most.
inline constexpr std::size_t kDecodedChunkFrames = 4096;

// The sample byte for a decoded value x, as described above.
unsigned char decodedSampleByte(float x);

// Opens the file on `input.fd` (read from its start) as a sound file to be
// decoded and decodes its first chunk: OK (input.decoded set), UNREADABLE,
// NO_FRAMES when it decodes to no frame at all, or NO_DECODER in a build
// without the libraries. On failure `input.fd` is closed.
InputOpenResult openDecodedInput(InputFile& input);

// How long the decoded file lasts, in seconds, as its header says; -1 when
// it does not say.
double decodedSeconds(const DecodedInput& decoded);

// How many times the file has been started again from its first frame.
std::int64_t decodedPasses(const DecodedInput& decoded);

// The next frame of the decoded file. Refills its chunk when it is used up;
// at the end of the file starts again at its first frame. A file that no
// longer gives any frame (it changed after it was opened) gives silence,
// and decodedInputGaveOut says so from then on.
InputFrame decodedSource(DecodedInput& decoded);
bool decodedInputGaveOut(const DecodedInput& decoded);
