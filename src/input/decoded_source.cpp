#include "input/decoded_source.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/truncate.h"

#ifdef ZIMB_HAVE_SNDFILE
#include <dlfcn.h>
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "platform/shared_library.h"
#endif

unsigned char decodedSampleByte(float x) {
    // Without branches on the value, which changes sign all the time. A NaN
    // passes the clamp and is truncated to 0, the midpoint.
    const double value = std::min(std::max(static_cast<double>(x), -1.0), 1.0);
    // Half a step away from zero, then truncation toward zero: halves are
    // rounded away from 128 on both sides.
    return static_cast<unsigned char>(128 + truncateTo<int>(127.0 * value + std::copysign(0.5, value)));
}

std::string resampleRangeProblem(std::int64_t rate) {
    // The converter takes ratios from 1/256 to 256.
    constexpr std::int64_t kMaxRatio = 256;
    const std::int64_t lowest = (kInputFrameRate + kMaxRatio - 1) / kMaxRatio;
    return "its rate of " + std::to_string(rate) + " Hz cannot be resampled to " + std::to_string(kInputFrameRate) +
           " Hz (" + std::to_string(lowest) + " to " + std::to_string(kInputFrameRate * kMaxRatio) + " Hz can)";
}

#ifdef ZIMB_HAVE_SNDFILE

namespace {

// Floats of one decoded chunk, all channels interleaved: at least 16 frames
// for the most channels a file can have.
constexpr std::size_t kDecodeFloats = 4 * kDecodedChunkFrames;
// Times one refill goes back to the start before it takes the file as one
// that no longer gives a frame.
constexpr int kMaxRestarts = 2;
constexpr unsigned char kSilence = 128;

// libsndfile and libsamplerate, loaded when a script first reads a sound
// file other than a voice file: the decoder brings a dozen codec libraries
// along, whose loading would otherwise take a good part of the start of
// every run, and a megabyte of memory.
struct SoundLibraries {
    decltype(&sf_open_fd) openFd = nullptr;
    decltype(&sf_readf_float) readFrames = nullptr;
    decltype(&sf_seek) seek = nullptr;
    decltype(&sf_close) close = nullptr;
    decltype(&sf_error) error = nullptr;
    decltype(&sf_strerror) errorText = nullptr;
    decltype(&src_is_valid_ratio) validRatio = nullptr;
    decltype(&src_new) newResampler = nullptr;
    decltype(&src_process) process = nullptr;
    decltype(&src_reset) reset = nullptr;
    decltype(&src_delete) deleteResampler = nullptr;
    decltype(&src_set_ratio) setRatio = nullptr;
    bool loaded = false;
};

SoundLibraries loadSoundLibraries() {
    SoundLibraries l;
    void* sndfile = ::dlopen(ZIMB_SNDFILE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    void* samplerate = ::dlopen(ZIMB_SAMPLERATE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    l.loaded = sndfile != nullptr && samplerate != nullptr && findFunction(sndfile, "sf_open_fd", l.openFd) &&
               findFunction(sndfile, "sf_readf_float", l.readFrames) && findFunction(sndfile, "sf_seek", l.seek) &&
               findFunction(sndfile, "sf_close", l.close) && findFunction(sndfile, "sf_error", l.error) &&
               findFunction(sndfile, "sf_strerror", l.errorText) && findFunction(samplerate, "src_is_valid_ratio", l.validRatio) &&
               findFunction(samplerate, "src_new", l.newResampler) && findFunction(samplerate, "src_process", l.process) &&
               findFunction(samplerate, "src_reset", l.reset) && findFunction(samplerate, "src_delete", l.deleteResampler) &&
               findFunction(samplerate, "src_set_ratio", l.setRatio);
    return l;  // the libraries stay loaded for the rest of the run
}

const SoundLibraries& soundLibraries() {
    static const SoundLibraries libraries = loadSoundLibraries();
    return libraries;
}

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { soundLibraries().close(file); }
};
struct StateDeleter {
    void operator()(SRC_STATE* state) const { soundLibraries().deleteResampler(state); }
};

}  // namespace

bool builtWithSoundLibraries() { return true; }

bool decodesSoundFiles() {
    return soundLibraries().loaded;
}

bool resamples() { return soundLibraries().loaded; }

bool resamplesFrom(std::int32_t rate) {
    return rate > 0 && resamples() && soundLibraries().validRatio(static_cast<double>(kInputFrameRate) / rate) != 0;
}

struct Resampler {
    std::unique_ptr<SRC_STATE, StateDeleter> state;
    double ratio = 0.0;
};

void ResamplerDeleter::operator()(Resampler* resampler) const noexcept { delete resampler; }

ResamplerPtr newResampler(double ratio) {
    if (!resamples() || soundLibraries().validRatio(ratio) == 0) return nullptr;
    ResamplerPtr resampler(new Resampler);
    int error = 0;
    resampler->state.reset(soundLibraries().newResampler(SRC_LINEAR, 2, &error));
    if (!resampler->state) return nullptr;
    resampler->ratio = ratio;
    return resampler;
}

bool resample(Resampler& resampler, const float* in, long inFrames, long& used, float* out, long outFrames,
              long& made, double ratio) {
    // A block at another rate changes the ratio at once.
    if (ratio != resampler.ratio) {
        if (soundLibraries().setRatio(resampler.state.get(), ratio) != 0) return false;
        resampler.ratio = ratio;
    }
    SRC_DATA data{};
    data.data_in = in;
    data.input_frames = inFrames;
    data.data_out = out;
    data.output_frames = outFrames;
    data.src_ratio = ratio;
    if (soundLibraries().process(resampler.state.get(), &data) != 0) return false;
    used = data.input_frames_used;
    made = data.output_frames_gen;
    return true;
}

struct DecodedInput {
    int fd = -1;  // the input file's; it outlives this record
    std::unique_ptr<SNDFILE, SoundFileCloser> file;
    std::unique_ptr<SRC_STATE, StateDeleter> resampler;  // none at 22050 Hz
    int channels = 0;     // of the file
    int rate = 0;         // of the file, frames per second
    sf_count_t fileFrames = 0;  // as its header says (may be unknown: 0 or less)
    std::int64_t passes = 0;    // times it was started again from its first frame
    int used = 0;         // channels fed on: 1 or 2
    double ratio = 1.0;   // output frames per input frame
    sf_count_t readFrames = 0;  // frames asked for by one read

    // The last chunk read, its first `used` channels interleaved, and how
    // much of it the resampler has taken.
    std::array<float, kDecodeFloats> decoded{};
    std::size_t decodedFrames = 0;
    std::size_t decodedTaken = 0;
    bool inputEnded = false;  // the read met the end of the file

    std::array<float, 2 * kDecodedChunkFrames> resampled{};

    // The frames at hand on the sample scale: first, second, first, ...
    std::array<unsigned char, 2 * kDecodedChunkFrames> frames{};
    std::size_t position = 0;  // next frame
    std::size_t count = 0;     // frames at hand
    bool gaveOut = false;      // a pass from the start gave no frame any more
};

namespace {

void readChunk(DecodedInput& in) {
    in.decodedFrames = 0;
    in.decodedTaken = 0;
    const sf_count_t got =
        in.file ? soundLibraries().readFrames(in.file.get(), in.decoded.data(), in.readFrames) : 0;
    if (got <= 0) {
        in.inputEnded = true;
        return;
    }
    const auto frames = static_cast<std::size_t>(got);
    if (in.channels > 2) {
        // Keep the first two channels, in place (the write never passes the
        // read).
        const auto stride = static_cast<std::size_t>(in.channels);
        for (std::size_t i = 0; i < frames; ++i) {
            in.decoded[2 * i] = in.decoded[stride * i];
            in.decoded[2 * i + 1] = in.decoded[stride * i + 1];
        }
    }
    in.decodedFrames = frames;
}

// Back to the first frame of the file, with a resampler that has forgotten
// the end. False when the file cannot be read from its start any more.
bool rewind(DecodedInput& in) {
    in.inputEnded = false;
    in.decodedFrames = 0;
    in.decodedTaken = 0;
    if (in.resampler) soundLibraries().reset(in.resampler.get());
    if (in.file && soundLibraries().seek(in.file.get(), 0, SEEK_SET) == 0) return true;
    // A format that cannot seek is opened afresh.
    in.file.reset();
    if (::lseek(in.fd, 0, SEEK_SET) != 0) return false;
    SF_INFO info{};
    in.file.reset(soundLibraries().openFd(in.fd, SFM_READ, &info, SF_FALSE));
    if (in.file && info.channels == in.channels && info.samplerate == in.rate) return true;
    in.file.reset();
    return false;
}

void putFrames(DecodedInput& in, const float* values, std::size_t frames) {
    if (in.used == 1) {
        for (std::size_t i = 0; i < frames; ++i) {
            const unsigned char byte = decodedSampleByte(values[i]);
            in.frames[2 * i] = byte;
            in.frames[2 * i + 1] = byte;
        }
    } else {
        for (std::size_t i = 0; i < 2 * frames; ++i) in.frames[i] = decodedSampleByte(values[i]);
    }
    in.position = 0;
    in.count = frames;
}

// Puts the next frames of the file at hand, going back to its start when it
// has ended. False when even a pass from the start gives no frame.
bool refill(DecodedInput& in) {
    for (int restarts = 0;;) {
        if (in.decodedTaken == in.decodedFrames && !in.inputEnded) readChunk(in);
        const float* start = in.decoded.data() + in.decodedTaken * static_cast<std::size_t>(in.used);
        const std::size_t available = in.decodedFrames - in.decodedTaken;
        if (!in.resampler) {
            const std::size_t frames = std::min(available, kDecodedChunkFrames);
            in.decodedTaken += frames;
            if (frames > 0) {
                putFrames(in, start, frames);
                return true;
            }
        } else {
            SRC_DATA data{};
            data.data_in = start;
            data.input_frames = static_cast<long>(available);
            data.data_out = in.resampled.data();
            data.output_frames = static_cast<long>(kDecodedChunkFrames);
            data.end_of_input = in.inputEnded ? 1 : 0;
            data.src_ratio = in.ratio;
            if (soundLibraries().process(in.resampler.get(), &data) != 0) {
                // Taken as the end of the file.
                data.output_frames_gen = 0;
                in.decodedTaken = in.decodedFrames;
                in.inputEnded = true;
            } else {
                in.decodedTaken += static_cast<std::size_t>(data.input_frames_used);
            }
            if (data.output_frames_gen > 0) {
                putFrames(in, in.resampled.data(), static_cast<std::size_t>(data.output_frames_gen));
                return true;
            }
        }
        if (!in.inputEnded) continue;
        // Everything read and nothing more to come out: the end of the file.
        if (restarts == kMaxRestarts) return false;
        ++restarts;
        ++in.passes;
        if (!rewind(in)) return false;
    }
}

}  // namespace

void DecodedInputDeleter::operator()(DecodedInput* decoded) const noexcept { delete decoded; }

InputOpenResult openDecodedInput(InputFile& input) {
    if (!soundLibraries().loaded) {
        input.fd.reset();
        return InputOpenResult::NO_DECODER;
    }
    std::unique_ptr<DecodedInput, DecodedInputDeleter> decoded(new DecodedInput);
    DecodedInput& in = *decoded;
    in.fd = input.fd.get();
    SF_INFO info{};
    in.file.reset(soundLibraries().openFd(in.fd, SFM_READ, &info, SF_FALSE));
    if (!in.file || info.channels < 1 || info.samplerate < 1) {
        // A file of a kind the library knows but cannot take: its reason.
        std::string reason;
        if (!in.file && soundLibraries().error(nullptr) != SF_ERR_UNRECOGNISED_FORMAT) {
            reason = soundLibraries().errorText(nullptr);
            while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
        } else if (in.file && info.channels < 1) {
            reason = "it has no channels";
        } else if (in.file) {
            reason = "it declares no frame rate";
        }
        in.file.reset();
        input.fd.reset();
        if (reason.empty()) return InputOpenResult::UNREADABLE;
        input.problem = reason;
        return InputOpenResult::REFUSED;
    }
    in.channels = info.channels;
    in.rate = info.samplerate;
    in.fileFrames = info.frames;
    in.used = std::min(info.channels, 2);
    in.readFrames = static_cast<sf_count_t>(
        std::min(kDecodedChunkFrames, kDecodeFloats / static_cast<std::size_t>(info.channels)));
    if (in.rate != kInputFrameRate) {
        in.ratio = static_cast<double>(kInputFrameRate) / in.rate;
        int error = 0;
        if (soundLibraries().validRatio(in.ratio) != 0)
            in.resampler.reset(soundLibraries().newResampler(SRC_LINEAR, in.used, &error));
        if (!in.resampler) {
            in.file.reset();
            input.fd.reset();
            if (soundLibraries().validRatio(in.ratio) != 0) return InputOpenResult::UNREADABLE;
            input.problem = resampleRangeProblem(in.rate);
            return InputOpenResult::REFUSED;
        }
    }
    if (!refill(in)) {
        in.file.reset();
        input.fd.reset();
        return InputOpenResult::NO_FRAMES;
    }
    input.decoded = std::move(decoded);
    return InputOpenResult::OK;
}

std::int64_t decodedPasses(const DecodedInput& in) { return in.passes; }

double decodedSeconds(const DecodedInput& in) {
    if (in.fileFrames <= 0 || in.rate <= 0) return -1.0;
    return static_cast<double>(in.fileFrames) / in.rate;
}

InputFrame decodedSource(DecodedInput& in) {
    if (in.position == in.count && !refill(in)) {
        in.gaveOut = true;
        std::fill(in.frames.begin(), in.frames.end(), kSilence);
        in.position = 0;
        in.count = kDecodedChunkFrames;
    }
    const unsigned char* frame = &in.frames[2 * in.position++];
    return {frame[0], frame[1]};
}

bool decodedInputGaveOut(const DecodedInput& in) { return in.gaveOut; }

#else  // built without libsndfile and libsamplerate

struct DecodedInput {};
struct Resampler {};

double decodedSeconds(const DecodedInput&) { return -1.0; }
std::int64_t decodedPasses(const DecodedInput&) { return 0; }

bool builtWithSoundLibraries() { return false; }
bool decodesSoundFiles() { return false; }
bool resamples() { return false; }
bool resamplesFrom(std::int32_t) { return false; }
void ResamplerDeleter::operator()(Resampler* resampler) const noexcept { delete resampler; }
ResamplerPtr newResampler(double) { return nullptr; }
bool resample(Resampler&, const float*, long, long&, float*, long, long&, double) { return false; }

void DecodedInputDeleter::operator()(DecodedInput* decoded) const noexcept { delete decoded; }

InputOpenResult openDecodedInput(InputFile& input) {
    input.fd.reset();
    return InputOpenResult::NO_DECODER;
}

InputFrame decodedSource(DecodedInput&) { return {}; }
bool decodedInputGaveOut(const DecodedInput&) { return false; }

#endif
