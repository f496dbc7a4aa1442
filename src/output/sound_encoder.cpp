#include "output/sound_encoder.h"

#include "output/voc_writer.h"

#ifdef ZIMB_HAVE_SNDFILE
#include <dlfcn.h>
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/shared_library.h"
#endif

#ifdef ZIMB_HAVE_SNDFILE

namespace {

// libsndfile and libsamplerate, loaded when a compressed file is first asked
// for: their dozen codec libraries would otherwise be loaded by every run,
// voice files and WAV included, taking a good part of its start and a
// megabyte of memory.
struct EncoderLibraries {
    decltype(&sf_open_virtual) openVirtual = nullptr;
    decltype(&sf_writef_short) writeShorts = nullptr;
    decltype(&sf_writef_float) writeFloats = nullptr;
    decltype(&sf_close) close = nullptr;
    decltype(&sf_command) command = nullptr;
    decltype(&sf_strerror) strerror = nullptr;
    decltype(&src_new) newResampler = nullptr;
    decltype(&src_process) process = nullptr;
    decltype(&src_delete) deleteResampler = nullptr;
    bool sndfile = false;
    bool samplerate = false;
};

EncoderLibraries loadLibraries() {
    EncoderLibraries l;
    // Both stay loaded for the rest of the run.
    if (void* sndfile = ::dlopen(ZIMB_SNDFILE_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        l.sndfile = findFunction(sndfile, "sf_open_virtual", l.openVirtual) && findFunction(sndfile, "sf_writef_short", l.writeShorts) &&
                    findFunction(sndfile, "sf_writef_float", l.writeFloats) && findFunction(sndfile, "sf_close", l.close) && findFunction(sndfile, "sf_command", l.command) &&
                    findFunction(sndfile, "sf_strerror", l.strerror);
    }
    if (void* samplerate = ::dlopen(ZIMB_SAMPLERATE_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        l.samplerate = findFunction(samplerate, "src_new", l.newResampler) && findFunction(samplerate, "src_process", l.process) &&
                       findFunction(samplerate, "src_delete", l.deleteResampler);
    }
    return l;
}

const EncoderLibraries& libraries() {
    static const EncoderLibraries loaded = loadLibraries();
    return loaded;
}

constexpr std::size_t kChunkFrames = 2048;

int sndfileFormat(OutputFormat format, int bits) {
    switch (format) {
        case OutputFormat::FLAC:
            return SF_FORMAT_FLAC | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_S8);
        case OutputFormat::VORBIS:
            return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case OutputFormat::OPUS:
            return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case OutputFormat::MP3:
            return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        case OutputFormat::VOC:
        case OutputFormat::WAV:
            break;
    }
    return 0;
}

bool resampled(OutputFormat format) { return formatFrameRate(format) != 22050; }

}  // namespace

struct SoundEncoder {
    SF_VIRTUAL_IO io;
    SNDFILE* file = nullptr;
    SRC_STATE* resampler = nullptr;  // Opus only
    double ratio = 1.0;
    bool lossy = false;  // all but FLAC
    // A seek on a stream failed: what the encoder writes next was meant for
    // another place (the lengths that a FLAC stream gets at its end where it
    // can), and is dropped.
    bool misplaced = false;
    // A FLAC stream's total frames, still to be written into its stream
    // info when the encoder has written that.
    bool lengthToDeclare = false;
    bool hasLone = false;  // a byte of a frame whose other byte is still to come
    unsigned char lone = 0;
    std::array<short, 2 * kChunkFrames> shorts{};
    std::array<float, 2 * kChunkFrames> floats{};
    std::array<float, 2 * 2 * kChunkFrames> out{};  // resampled, room for any ratio up to 2

    SoundEncoder();
    ~SoundEncoder() {
        if (file != nullptr) libraries().close(file);
        if (resampler != nullptr) libraries().deleteResampler(resampler);
    }
};

namespace {

// Writes output.declaredFrames into the FLAC stream info once the encoder
// has written it (with its first frames), while it is still in the buffer:
// "fLaC", the stream info block's 4-byte header (type 0, length 34), then
// the stream info, whose total frames are its 36 bits from byte 13 on
// (after the sample rate, channels and bits per sample).
void declareInStreamInfo(VoiceOutput& output) {
    constexpr std::size_t kInfoStart = 8;
    constexpr std::size_t kTotalAt = kInfoStart + 13;
    constexpr std::size_t kInfoEnd = kInfoStart + 34;
    if (output.used < kInfoEnd && output.flushed == 0) return;  // not written yet
    output.encoder->lengthToDeclare = false;
    const unsigned char* b = output.buffer.data();
    if (output.flushed != 0 || std::memcmp(b, "fLaC", 4) != 0 || (b[4] & 0x7F) != 0 || b[7] != 34) return;
    const std::uint64_t frames = std::min<std::uint64_t>(static_cast<std::uint64_t>(output.declaredFrames),
                                                         (std::uint64_t{1} << 36) - 1);
    unsigned char* total = output.buffer.data() + kTotalAt;
    total[0] = static_cast<unsigned char>((total[0] & 0xF0) | (frames >> 32));
    for (int i = 1; i <= 4; ++i) total[i] = static_cast<unsigned char>(frames >> (8 * (4 - i)));
}

// libsndfile's file operations on the output: the output's buffer and file.
// A stream "seeks" only to where it is.
sf_count_t outputLength(void* user) { return static_cast<VoiceOutput*>(user)->end; }

sf_count_t outputSeek(sf_count_t offset, int whence, void* user) {
    VoiceOutput& output = *static_cast<VoiceOutput*>(user);
    const std::int64_t here = outputPosition(output);
    const std::int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? here + offset : output.end + offset;
    if (target == here) return here;
    if (output.stream || target < 0) {
        if (output.encoder) output.encoder->misplaced = true;
        return -1;
    }
    flushVoiceOutput(output);
    if (output.error == 0 && ::lseek(output.fd.get(), static_cast<off_t>(target), SEEK_SET) != target) return -1;
    output.flushed = target;
    return target;
}

sf_count_t outputRead(void*, sf_count_t, void*) { return 0; }

sf_count_t outputWrite(const void* bytes, sf_count_t count, void* user) {
    VoiceOutput& output = *static_cast<VoiceOutput*>(user);
    if (output.encoder && output.encoder->misplaced) return count;
    writeContainerBytes(output, static_cast<const unsigned char*>(bytes), static_cast<std::size_t>(count));
    if (output.encoder && output.encoder->lengthToDeclare) declareInStreamInfo(output);
    return count;
}

sf_count_t outputTell(void* user) { return outputPosition(*static_cast<VoiceOutput*>(user)); }

// Where the encoder's trial run writes: nowhere.
struct Sink {
    sf_count_t position = 0;
    sf_count_t end = 0;
};
sf_count_t sinkLength(void* user) { return static_cast<Sink*>(user)->end; }
sf_count_t sinkSeek(sf_count_t offset, int whence, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    sink.position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? sink.position + offset : sink.end + offset;
    return sink.position;
}
sf_count_t sinkWrite(const void*, sf_count_t count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    sink.position += count;
    sink.end = std::max(sink.end, sink.position);
    return count;
}
sf_count_t sinkTell(void* user) { return static_cast<Sink*>(user)->position; }

SNDFILE* openEncoded(OutputFormat format, SF_VIRTUAL_IO& io, void* user, int bits = 8) {
    SF_INFO info{};
    info.samplerate = formatFrameRate(format);
    info.channels = 2;
    info.format = sndfileFormat(format, bits);
    return libraries().openVirtual(&io, SFM_WRITE, &info, user);
}

const char* missingLibraries(OutputFormat format) {
    if (!libraries().sndfile) {
        return resampled(format) && !libraries().samplerate
                   ? "libsndfile (" ZIMB_SNDFILE_LIBRARY ") and libsamplerate (" ZIMB_SAMPLERATE_LIBRARY ")"
                   : "libsndfile (" ZIMB_SNDFILE_LIBRARY ")";
    }
    if (resampled(format) && !libraries().samplerate) return "libsamplerate (" ZIMB_SAMPLERATE_LIBRARY ")";
    return nullptr;
}

}  // namespace

SoundEncoder::SoundEncoder() : io{outputLength, outputSeek, outputRead, outputWrite, outputTell} {}

void SoundEncoderDeleter::operator()(SoundEncoder* encoder) const noexcept { delete encoder; }

bool checkEncoder(OutputFormat format, std::string& reason) {
    if (const char* missing = missingLibraries(format)) {
        reason = std::string(formatTitle(format)) + " needs " + missing + ", which cannot be loaded";
        return false;
    }
    Sink sink;
    SF_VIRTUAL_IO io{sinkLength, sinkSeek, outputRead, sinkWrite, sinkTell};
    SNDFILE* file = openEncoded(format, io, &sink);
    if (file == nullptr) {
        reason = std::string("libsndfile cannot write ") + formatTitle(format) + ": " + libraries().strerror(nullptr);
        return false;
    }
    libraries().close(file);
    return true;
}

bool startEncoder(VoiceOutput& output, std::string& reason) {
    if (const char* missing = missingLibraries(output.format)) {
        reason = std::string(formatTitle(output.format)) + " needs " + missing + ", which cannot be loaded";
        return false;
    }
    std::unique_ptr<SoundEncoder, SoundEncoderDeleter> encoder(new SoundEncoder);
    encoder->lossy = output.format != OutputFormat::FLAC;
    if (resampled(output.format)) {
        int error = 0;
        encoder->resampler = libraries().newResampler(SRC_SINC_FASTEST, 2, &error);
        encoder->ratio = static_cast<double>(formatFrameRate(output.format)) / 22050;
        if (encoder->resampler == nullptr) {
            reason = "libsamplerate cannot resample for " + std::string(formatTitle(output.format));
            return false;
        }
    }
    encoder->file = openEncoded(output.format, encoder->io, &output, output.bits);
    if (encoder->file == nullptr) {
        reason = std::string("libsndfile cannot write ") + formatTitle(output.format) + ": " +
                 libraries().strerror(nullptr);
        return false;
    }
    if (output.format == OutputFormat::MP3 && output.stream) {
        // A stream at one bit rate throughout: players reckon an MP3's
        // length from its size and its first frame's rate, and seek by them.
        // (A varying rate needs a table in the first frame, written at the
        // end, which a file gets and a stream cannot go back to.)
        int mode = SF_BITRATE_MODE_CONSTANT;
        libraries().command(encoder->file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    output.encoder = std::move(encoder);
    return true;
}

namespace {

// Resamples `frames` frames of e.floats (or, with `end`, what the resampler
// still holds) and hands the result to the encoder.
void resampleAndWrite(SoundEncoder& e, std::size_t frames, bool end) {
    SRC_DATA data{};
    data.data_in = e.floats.data();
    data.input_frames = static_cast<long>(frames);
    data.src_ratio = e.ratio;
    data.end_of_input = end ? 1 : 0;
    for (;;) {
        data.data_out = e.out.data();
        data.output_frames = static_cast<long>(e.out.size() / 2);
        if (libraries().process(e.resampler, &data) != 0) return;
        if (data.output_frames_gen > 0) libraries().writeFloats(e.file, e.out.data(), data.output_frames_gen);
        data.data_in += 2 * data.input_frames_used;
        data.input_frames -= data.input_frames_used;
        if (data.input_frames == 0 && (!end || data.output_frames_gen == 0)) return;
    }
}

// FLAC takes 16-bit values, which it stores as 8-bit samples again; the
// lossy encoders take floats (libsndfile 1.2's MP3 encoder halves 16-bit
// values and distorts them).
void encodeFrames(SoundEncoder& e, const unsigned char* bytes, std::size_t frames) {
    if (!e.lossy) {
        for (std::size_t i = 0; i < 2 * frames; ++i) e.shorts[i] = sampleFromByte(bytes[i]);
        libraries().writeShorts(e.file, e.shorts.data(), static_cast<sf_count_t>(frames));
        return;
    }
    for (std::size_t i = 0; i < 2 * frames; ++i) e.floats[i] = static_cast<float>(bytes[i] - 128) / 128.0f;
    if (e.resampler != nullptr) {
        resampleAndWrite(e, frames, false);
    } else {
        libraries().writeFloats(e.file, e.floats.data(), static_cast<sf_count_t>(frames));
    }
}

// 16-bit values: as they are to FLAC, as floats to the lossy encoders.
void encodeWideFrames(SoundEncoder& e, const std::int16_t* samples, std::size_t frames) {
    if (!e.lossy) {
        for (std::size_t i = 0; i < 2 * frames; ++i) e.shorts[i] = samples[i];
        libraries().writeShorts(e.file, e.shorts.data(), static_cast<sf_count_t>(frames));
        return;
    }
    for (std::size_t i = 0; i < 2 * frames; ++i) e.floats[i] = static_cast<float>(samples[i]) / 32768.0f;
    if (e.resampler != nullptr) {
        resampleAndWrite(e, frames, false);
    } else {
        libraries().writeFloats(e.file, e.floats.data(), static_cast<sf_count_t>(frames));
    }
}

}  // namespace

void encodeWideSamples(VoiceOutput& output, const std::int16_t* samples, std::size_t frames) {
    SoundEncoder& e = *output.encoder;
    while (frames > 0) {
        const std::size_t n = std::min(frames, kChunkFrames);
        encodeWideFrames(e, samples, n);
        samples += 2 * n;
        frames -= n;
    }
}

void encodeSamples(VoiceOutput& output, const unsigned char* bytes, std::size_t count) {
    SoundEncoder& e = *output.encoder;
    if (e.hasLone && count > 0) {
        const unsigned char frame[2] = {e.lone, bytes[0]};
        encodeFrames(e, frame, 1);
        e.hasLone = false;
        ++bytes;
        --count;
    }
    while (count >= 2) {
        const std::size_t frames = std::min(count / 2, kChunkFrames);
        encodeFrames(e, bytes, frames);
        bytes += 2 * frames;
        count -= 2 * frames;
    }
    if (count == 1) {
        e.lone = bytes[0];
        e.hasLone = true;
    }
}

void declareStreamLength(VoiceOutput& output) {
    if (output.format != OutputFormat::FLAC || !output.encoder) return;
    output.encoder->lengthToDeclare = true;
    declareInStreamInfo(output);
}

void finishEncoder(VoiceOutput& output) {
    SoundEncoder& e = *output.encoder;
    if (e.resampler != nullptr) resampleAndWrite(e, 0, true);
    libraries().close(e.file);
    e.file = nullptr;
    output.encoder.reset();
}

#else  // built without libsndfile

struct SoundEncoder {};

void SoundEncoderDeleter::operator()(SoundEncoder* encoder) const noexcept { delete encoder; }

bool checkEncoder(OutputFormat format, std::string& reason) {
    reason = std::string(formatTitle(format)) + " needs libsndfile, which this zimb was built without";
    return false;
}

bool startEncoder(VoiceOutput& output, std::string& reason) { return checkEncoder(output.format, reason); }

void encodeSamples(VoiceOutput&, const unsigned char*, std::size_t) {}

void encodeWideSamples(VoiceOutput&, const std::int16_t*, std::size_t) {}
void declareStreamLength(VoiceOutput&) {}

void finishEncoder(VoiceOutput& output) { output.encoder.reset(); }

#endif
