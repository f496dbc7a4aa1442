#pragma once
// The compressed containers (FLAC, Ogg Vorbis, Opus, MP3), written by
// libsndfile's encoders through the output's own buffer and file, so that
// write failures, pipes and the length patches are handled in one place
// (voc_writer.cpp). libsndfile, and libsamplerate for Opus, are loaded when
// such a file is first asked for. Built without them, every compressed
// format is refused.
//
// Samples: a byte b is given to the encoder as the 16-bit value
// (b - 128) * 256; FLAC stores 8-bit samples, so it decodes to the very
// bytes, unless the output is 16-bit (output.bits 16), when it stores
// 16-bit ones. Opus takes the sound resampled to 24000 frames per second.

#include <cstddef>
#include <cstdint>
#include <string>

#include "output/output_format.h"

struct VoiceOutput;
struct SoundEncoder;

// Whether this build and system write `format`: the libraries load, and the
// encoder takes the stream's settings. When not, `reason` says why, for a
// message after "Cannot write output file NAME: ".
bool checkEncoder(OutputFormat format, std::string& reason);

// Starts the encoder on the open `output`, which it writes through
// writeContainerBytes. False (with `reason`) when the encoder refuses.
bool startEncoder(VoiceOutput& output, std::string& reason);

// Sample bytes, whole frames or not (a lone last byte is kept for the next
// call).
void encodeSamples(VoiceOutput& output, const unsigned char* bytes, std::size_t count);

// Whole frames of 16-bit values (left, right), with no lone byte waiting:
// FLAC stores them as they are when the output is 16-bit (output.bits),
// the lossy encoders take them as floats.
void encodeWideSamples(VoiceOutput& output, const std::int16_t* samples, std::size_t frames);
// Declares the session's length (output.declaredFrames) in a stream's
// header where its container holds one: a FLAC stream's total frames in
// its stream info (libsndfile leaves it 0, "unknown", on a stream, which it
// cannot go back to at the end). Called right after the encoder started.
void declareStreamLength(VoiceOutput& output);

// Ends the stream: the encoder's last frames and the container's end (the
// FLAC stream's lengths where the file can seek). The encoder is gone after.
void finishEncoder(VoiceOutput& output);
