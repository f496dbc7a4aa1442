#include "input/voc_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "input/decoded_source.h"
#include "output/voc_format.h"
#include "platform/truncate.h"

// Frames of one converted chunk, and the bytes of voice data read for it.
inline constexpr std::size_t kConvertFrames = 4096;
inline constexpr std::size_t kConvertBytes = 16 * 1024;

struct VoiceConverter {
    // The sound-data block being converted: its format and the frames of
    // it still to be read, or the silent frames (at 22050) still to give.
    VoiceFormat format;
    std::int64_t sourceLeft = 0;
    std::int64_t silenceLeft = 0;
    ResamplerPtr resampler;
    // Frames read, as pairs of values on the centred 8-bit scale, and how
    // many of them have been converted.
    std::array<float, 2 * kConvertFrames> in{};
    std::size_t inFrames = 0;
    std::size_t inTaken = 0;
    std::array<float, 2 * kConvertFrames> out{};
    std::array<unsigned char, kConvertBytes> raw{};
    // The frames ready to be taken: first, second, first, ...
    std::array<unsigned char, 2 * kConvertFrames> ready{};
    std::size_t readyPosition = 0;
    std::size_t readyCount = 0;
};

void VoiceConverterDeleter::operator()(VoiceConverter* converter) const noexcept { delete converter; }

namespace {

// An offset past any end: a block read there meets the end of the file.
constexpr std::int64_t kPastTheEnd = std::numeric_limits<std::int64_t>::max() / 4;

// Rates for which a time constant written by the format's rule, with its
// quotient truncated or rounded, counts as exactly that rate.
constexpr std::int32_t kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// Silent frames handed out once the input failed.
constexpr std::array<unsigned char, 2 * kConvertFrames> kSilence = [] {
    std::array<unsigned char, 2 * kConvertFrames> bytes{};
    bytes.fill(128);
    return bytes;
}();

std::string format(const char* pattern, long long number, long long other = 0, long long third = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, number, other, third);
    return text;
}

// The rate that a time constant's divisor stands for: the format's rule
// gives divisor = numerator / (rate x channels).
std::int32_t rateOfDivisor(std::int64_t numerator, std::int64_t divisor, int channels) {
    for (const std::int32_t rate : kStandardRates) {
        const std::int64_t product = std::int64_t{rate} * channels;
        if (numerator / product == divisor || (numerator + product / 2) / product == divisor) return rate;
    }
    return static_cast<std::int32_t>(numerator / (divisor * channels));
}

// The rate of the time constant byte of a block of type 1 or 3 (one
// channel).
std::int32_t byteConstantRate(unsigned char constant) {
    static const std::array<std::int32_t, 256> rates = [] {
        std::array<std::int32_t, 256> r{};
        for (int c = 0; c < 256; ++c) r[static_cast<std::size_t>(c)] = rateOfDivisor(1000000, 256 - c, 1);
        return r;
    }();
    return rates[constant];
}

// Copies the next `count` bytes into `out`; the number of bytes copied,
// fewer when the file ends first.
std::size_t readInto(InputFile& input, unsigned char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (input.position == input.size && !refillInput(input)) break;
        const std::size_t n = std::min(count - done, input.size - input.position);
        std::memcpy(out + done, input.buffer.get() + input.position, n);
        input.position += n;
        done += n;
    }
    return done;
}

std::uint32_t getLe(const unsigned char* in, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | in[i];
    return value;
}

enum class BlockKind { END, SOUND, SILENCE, SKIP, EXTENDED, REPEAT, REPEAT_END };

struct Block {
    BlockKind kind = BlockKind::END;
    int type = 0;
    std::int64_t at = 0;    // offset of the header
    std::int64_t next = 0;  // offset of the block after it
    // SOUND: the sample bytes, their format and whole frames.
    std::int64_t dataStart = 0;
    VoiceFormat format;
    std::int64_t frames = 0;
    bool setsFormat = false;       // a sound-data block of type 1 or 9
    std::int64_t silentFrames = 0;  // SILENCE: at 22050 frames per second
    std::int32_t repeats = 0;       // REPEAT: times to go back
};

const char* adpcmName(unsigned pack) {
    switch (pack) {
        case 1:
            return "4-bit ADPCM voice data is not supported";
        case 2:
            return "3-bit ADPCM voice data is not supported";
        case 3:
            return "2-bit ADPCM voice data is not supported";
        default:
            return nullptr;
    }
}

// The codec of a pack byte (blocks of type 1 and 8), or a problem.
bool packCodec(unsigned pack, std::int64_t at, VoiceCodec& codec, std::string& problem) {
    if (pack == 0) {
        codec = VoiceCodec::UNSIGNED_8;
        return true;
    }
    const char* adpcm = adpcmName(pack);
    problem = adpcm != nullptr ? adpcm : format("voice data of pack %lld (block at byte %lld) is not supported", pack, at);
    return false;
}

// The codec of a block of type 9, or a problem.
bool newCodec(unsigned codecNumber, unsigned bits, VoiceCodec& codec, std::string& problem) {
    unsigned wantedBits = 8;
    switch (codecNumber) {
        case 0:
            codec = VoiceCodec::UNSIGNED_8;
            break;
        case 4:
            codec = VoiceCodec::SIGNED_16;
            wantedBits = 16;
            break;
        case 6:
            codec = VoiceCodec::ALAW;
            break;
        case 7:
            codec = VoiceCodec::MULAW;
            break;
        case 0x200:
            problem = "16-bit ADPCM voice data is not supported";
            return false;
        default:
            if (const char* adpcm = adpcmName(codecNumber)) {
                problem = adpcm;
            } else {
                problem = format("voice data of codec %lld is not supported", codecNumber);
            }
            return false;
    }
    if (bits != wantedBits) {
        problem = format("voice data of codec %lld in %lld bits is not supported", codecNumber, bits);
        return false;
    }
    return true;
}

int frameBytes(const VoiceFormat& f) { return f.channels * (f.codec == VoiceCodec::SIGNED_16 ? 2 : 1); }

bool isRaw(const VoiceFormat& f) {
    return f.codec == VoiceCodec::UNSIGNED_8 && f.channels == 2 && f.rate == kInputFrameRate;
}

// Whether a block header (or the terminator, or the end of the file) can
// begin at `at` of a file of `fileSize` bytes.
bool blockCanBeginAt(InputFile& input, std::int64_t at, std::int64_t fileSize) {
    if (at == fileSize) return true;
    if (at > fileSize) return false;
    seekInput(input, at);
    const int type = readInputByte(input);
    return type == kTerminator || (type > 0 && type <= 9 && at + 4 <= fileSize);
}

// Reads the block at cursor.next and carries out what it sets for the
// blocks after it (the format of a continuation, an extended block's
// format for the next sound data). With `checkSize`, the block's end is
// checked against the size the file had when it was opened. False, with
// the problem, for a block the reader cannot take.
bool readBlock(InputFile& input, VoiceCursor& cursor, bool checkSize, Block& block, std::string& problem) {
    const std::int64_t fileSize = checkSize ? input.fileSize : -1;
    block = Block{};
    block.at = cursor.next;
    seekInput(input, block.at);
    // The type first: the terminator is a file's last byte, and reading
    // past it would ask the file for more on every pass.
    unsigned char head[4];
    std::size_t got = readInto(input, head, 1);
    if (got == 0 || head[0] == kTerminator) return true;  // the end of the chain
    got += readInto(input, head + 1, 3);
    block.type = head[0];
    const std::int64_t length = got < 4 ? -1 : getU24le(head + 1);
    if (length < 0 || (fileSize >= 0 && block.at + 4 + length > fileSize)) {
        problem = format("block at byte %lld runs past the end of the file", block.at);
        return false;
    }
    block.next = block.at + 4 + length;
    static constexpr int kFieldBytes[10] = {0, 2, 0, 3, 0, 0, 2, 0, 4, 12};
    if (block.type > 9) {
        problem = format("block of unknown type %lld at byte %lld", block.type, block.at);
        return false;
    }
    unsigned char fields[12] = {};
    const int fieldBytes = kFieldBytes[block.type];
    if (length < fieldBytes) {
        problem = format("block at byte %lld is too short for its type (%lld)", block.at, block.type);
        return false;
    }
    if (readInto(input, fields, static_cast<std::size_t>(fieldBytes)) < static_cast<std::size_t>(fieldBytes)) {
        problem = format("block at byte %lld runs past the end of the file", block.at);
        return false;
    }
    block.dataStart = block.at + 4 + fieldBytes;
    switch (block.type) {
        case 1: {  // sound data
            block.kind = BlockKind::SOUND;
            block.setsFormat = true;
            if (cursor.extended) {
                // The extended block before it says what it holds.
                block.format = cursor.extendedFormat;
                cursor.extended = false;
            } else {
                if (!packCodec(fields[1], block.at, block.format.codec, problem)) return false;
                block.format.channels = 1;
                block.format.rate = byteConstantRate(fields[0]);
            }
            break;
        }
        case 2:  // continuation of the last sound data
            block.kind = BlockKind::SOUND;
            if (cursor.format.rate == 0) {
                problem = format("continuation block at byte %lld follows no sound data", block.at);
                return false;
            }
            block.format = cursor.format;
            break;
        case 3: {  // silence
            block.kind = BlockKind::SILENCE;
            const std::int64_t frames = std::int64_t{getLe(fields, 2)} + 1;
            const std::int32_t rate = byteConstantRate(fields[2]);
            block.silentFrames = frames * kInputFrameRate / rate;
            break;
        }
        case 4:  // marker
        case 5:  // text
            block.kind = BlockKind::SKIP;
            break;
        case 6: {  // repeat start
            block.kind = BlockKind::REPEAT;
            const std::uint32_t count = getLe(fields, 2);
            // The blocks up to the repeat end play count + 1 times; an
            // endless repeat plays twice in each pass through the file.
            block.repeats = count == 0xFFFF ? 1 : static_cast<std::int32_t>(count);
            break;
        }
        case 7:  // repeat end
            block.kind = BlockKind::REPEAT_END;
            break;
        case 8: {  // extended: the format of the next sound data
            block.kind = BlockKind::EXTENDED;
            VoiceFormat f;
            if (fields[3] > 1) {
                problem = format("extended block at byte %lld gives the unknown mode %lld", block.at, fields[3]);
                return false;
            }
            f.channels = fields[3] + 1;
            if (!packCodec(fields[2], block.at, f.codec, problem)) return false;
            // The same extended block over and over (as in files of
            // ZIMB's layout) is worked out once.
            const std::uint32_t key = getLe(fields, 2) | std::uint32_t{fields[3]} << 16;
            if (key != input.extendedKey) {
                input.extendedKey = key;
                input.extendedRate = rateOfDivisor(256000000, 65536 - std::int64_t{getLe(fields, 2)}, f.channels);
            }
            f.rate = input.extendedRate;
            cursor.extended = true;
            cursor.extendedFormat = f;
            break;
        }
        case 9: {  // sound data with its own rate, bits, channels and codec
            block.kind = BlockKind::SOUND;
            block.setsFormat = true;
            cursor.extended = false;
            const std::uint32_t rate = getLe(fields, 4);
            const unsigned bits = fields[4];
            const unsigned channels = fields[5];
            if (!newCodec(getLe(fields + 6, 2), bits, block.format.codec, problem)) return false;
            if (channels == 0 || rate == 0 || rate > 0x7FFFFFFF) {
                problem = format("block at byte %lld gives %lld channels at %lld frames per second", block.at, channels,
                                 rate);
                return false;
            }
            block.format.channels = static_cast<int>(channels);
            block.format.rate = static_cast<std::int32_t>(rate);
            // Some writers count only 4 of the 12 bytes before the samples:
            // where no block can follow the length given and one follows 8
            // bytes later, the block ends there.
            if (!blockCanBeginAt(input, block.next, input.fileSize) &&
                blockCanBeginAt(input, block.next + 8, input.fileSize)) {
                block.next += 8;
            }
            break;
        }
        default:
            break;
    }
    if (block.kind == BlockKind::SOUND) {
        block.frames = (block.next - block.dataStart) / frameBytes(block.format);
        if (block.setsFormat) cursor.format = block.format;
    }
    return true;
}

bool givesFrames(const Block& block) {
    return (block.kind == BlockKind::SOUND && block.frames > 0) ||
           (block.kind == BlockKind::SILENCE && block.silentFrames > 0);
}

// A block that gives no frame and leaves no repeat state: it may belong to
// a run that is jumped over.
bool skippable(const Block& block) {
    return block.kind == BlockKind::SKIP || block.kind == BlockKind::EXTENDED ||
           ((block.kind == BlockKind::SOUND || block.kind == BlockKind::SILENCE) && !givesFrames(block));
}

// Why frames at `rate` cannot be brought to 22050 per second, or empty.
std::string rateProblem(std::int32_t rate) {
    if (rate == kInputFrameRate) return {};
    if (!resamples()) {
        return format(builtWithSoundLibraries()
                          ? "voice data at %lld frames per second needs libsamplerate, which cannot be loaded"
                          : "voice data at %lld frames per second needs resampling, and this build of ZIMB has none",
                      rate);
    }
    if (!resamplesFrom(rate)) return format("voice data at %lld frames per second cannot be resampled", rate);
    return {};
}

// Checks the whole block chain from the first block: the blocks the reader
// cannot take, whether any frame is there, which blocks need converting,
// and the long runs of blocks without frames.
InputOpenResult scanVoiceFile(InputFile& input) {
    unsigned char header[kVoiceHeaderSize];
    seekInput(input, 0);
    if (readInto(input, header, sizeof header) < sizeof header) return InputOpenResult::NO_FRAMES;
    input.dataOffset = std::max<std::int64_t>(kVoiceHeaderSize, getLe(header + 20, 2));

    VoiceCursor cursor;
    cursor.next = input.dataOffset;
    bool frames = false;
    bool converts = false;
    // The run of skippable blocks being looked at: where it began, and the
    // last place in it where no extended block waits (where it may end).
    std::int64_t runStart = -1;
    int runBlocks = 0;
    bool runSetsFormat = false;
    VoiceJump clean;
    int cleanBlocks = 0;
    const auto endRun = [&] {
        if (runStart >= 0 && cleanBlocks >= kRememberedRun && input.jumps.size() < kMaxRememberedRuns) {
            input.jumps.push_back(clean);
        }
        runStart = -1;
    };
    for (;;) {
        const bool waiting = cursor.extended;
        Block block;
        if (!readBlock(input, cursor, true, block, input.problem)) return InputOpenResult::REFUSED;
        if (block.kind == BlockKind::END) break;
        if (skippable(block)) {
            if (runStart < 0 && !waiting) {
                runStart = block.at;
                runBlocks = 0;
                runSetsFormat = false;
                cleanBlocks = 0;
            }
            if (runStart >= 0) {
                ++runBlocks;
                runSetsFormat = runSetsFormat || block.setsFormat;
                if (!cursor.extended) {
                    clean = {runStart, block.next, runSetsFormat, cursor.format};
                    cleanBlocks = runBlocks;
                }
            }
        } else {
            endRun();
        }
        if (block.kind == BlockKind::REPEAT) {
            if (cursor.loopStart >= 0) {
                input.problem = format("repeat at byte %lld inside another repeat", block.at);
                return InputOpenResult::REFUSED;
            }
            cursor.loopStart = block.next;
        }
        if (block.kind == BlockKind::REPEAT_END) cursor.loopStart = -1;
        if (givesFrames(block)) {
            frames = true;
            if (block.kind == BlockKind::SILENCE || !isRaw(block.format)) converts = true;
            if (block.kind == BlockKind::SOUND) {
                input.problem = rateProblem(block.format.rate);
                if (!input.problem.empty()) return InputOpenResult::REFUSED;
            }
        }
        cursor.next = block.next;
    }
    endRun();
    if (!frames) return InputOpenResult::NO_FRAMES;
    input.allRaw = !converts;
    if (converts) input.converter.reset(new VoiceConverter);
    return InputOpenResult::OK;
}

// Whether the file begins with the voice file signature, or is shorter and
// matches it as far as it goes (a voice file cut short: refused as one
// without frames).
bool beginsAsVoiceFile(int fd) {
    unsigned char start[kSignatureLength];
    ssize_t n;
    do {
        n = ::pread(fd, start, sizeof start, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 || std::memcmp(start, kVoiceHeader, static_cast<std::size_t>(n)) == 0;
}

void fail(InputFile& input, const std::string& message) {
    input.failed = true;
    input.problem = message;
    input.framesLeft = 0;
}

// The jump remembered for a run beginning at `at`, or null.
const VoiceJump* jumpAt(const InputFile& input, std::int64_t at) {
    const auto it = std::lower_bound(input.jumps.begin(), input.jumps.end(), at,
                                     [](const VoiceJump& jump, std::int64_t offset) { return jump.from < offset; });
    return it != input.jumps.end() && it->from == at ? &*it : nullptr;
}

void stopKeepingPass(InputFile& input) {
    input.keepingPass = false;
    std::vector<unsigned char>().swap(input.keptPass);
}

// The file's size and change time now, into `size` and `changed`.
bool fileState(const InputFile& input, std::int64_t& size, std::int64_t& changed) {
    struct stat status {};
    if (::fstat(input.fd.get(), &status) != 0) return false;
    size = static_cast<std::int64_t>(status.st_size);
    changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    return true;
}

bool keepFileState(InputFile& input) {
    return fileState(input, input.keptFileSize, input.keptChangeTime);
}

bool keptFileUnchanged(const InputFile& input) {
    std::int64_t size = 0;
    std::int64_t changed = 0;
    return fileState(input, size, changed) && size == input.keptFileSize && changed == input.keptChangeTime;
}

// The file changed since its pass was kept: it is read again from its first
// block, and nothing read before is trusted.
void readFileAgain(InputFile& input) {
    stopKeepingPass(input);
    input.fromKeptPass = false;
    input.keptPosition = 0;
    input.size = 0;
    input.position = 0;
    input.bufferOffset = input.dataOffset;
    input.eof = false;
    input.endSeenAt = -1;
    input.cursor = VoiceCursor{};
    input.cursor.next = input.dataOffset;
    input.framesLeft = 0;
}

// Walks on to the next block that gives frames and gets ready to give them.
// False when the input failed (it lost its frames, or a block cannot be
// read any more).
bool nextFrameBlock(InputFile& input) {
    VoiceCursor& c = input.cursor;
    for (;;) {
        const bool waiting = c.extended;
        Block block;
        std::string problem;
        if (!readBlock(input, c, false, block, problem)) {
            fail(input, "Cannot read input file " + input.name + ": " + problem);
            return false;
        }
        switch (block.kind) {
            case BlockKind::END:
                if (c.loopStart >= 0 && c.loopLeft > 0 && c.loopGaveFrames) {
                    // A repeat that the file ends inside ends there.
                    --c.loopLeft;
                    c.loopGaveFrames = false;
                    c.next = c.loopStart;
                    continue;
                }
                // The end of a pass: again from the first block, from the
                // frames kept of this one when they are all there.
                if (input.keepingPass && !keptFileUnchanged(input)) stopKeepingPass(input);
                if (input.keepingPass && c.gaveFrames && !input.keptPass.empty()) {
                    input.keepingPass = false;
                    input.fromKeptPass = true;
                    input.keptPosition = 0;
                    input.framesSinceCheck = 0;
                    return true;
                }
                c.framelessPasses = c.gaveFrames ? 0 : c.framelessPasses + 1;
                if (c.framelessPasses >= 2) {
                    fail(input, "Input file " + input.name + " has no sample frames any more");
                    return false;
                }
                {
                    const int passes = c.framelessPasses;
                    c = VoiceCursor{};
                    c.next = input.dataOffset;
                    c.framelessPasses = passes;
                }
                continue;
            case BlockKind::REPEAT:
                if (c.loopStart >= 0) {
                    fail(input, "Cannot read input file " + input.name + ": " +
                                    format("repeat at byte %lld inside another repeat", block.at));
                    return false;
                }
                c.loopStart = block.next;
                c.loopLeft = block.repeats;
                c.loopGaveFrames = false;
                c.next = block.next;
                continue;
            case BlockKind::REPEAT_END:
                c.next = block.next;
                if (c.loopStart >= 0 && c.loopLeft > 0 && c.loopGaveFrames) {
                    --c.loopLeft;
                    c.loopGaveFrames = false;
                    c.next = c.loopStart;
                } else {
                    c.loopStart = -1;
                }
                continue;
            default:
                break;
        }
        if (!givesFrames(block)) {
            c.next = block.next;
            if (const VoiceJump* jump = waiting ? nullptr : jumpAt(input, block.at)) {
                c.next = jump->to;
                c.extended = false;
                if (jump->setsFormat) c.format = jump->format;
            }
            continue;
        }
        c.next = block.next;
        if (block.kind == BlockKind::SILENCE) {
            if (!input.converter) input.converter.reset(new VoiceConverter);  // the file changed
            input.converter->silenceLeft = block.silentFrames;
            return true;
        }
        seekInput(input, block.dataStart);
        if (isRaw(block.format)) {
            input.framesLeft = static_cast<std::int32_t>(std::min<std::int64_t>(block.frames, 0x7FFFFFFF));
            return true;
        }
        if (!rateProblem(block.format.rate).empty()) {
            fail(input, "Cannot read input file " + input.name + ": " + rateProblem(block.format.rate));
            return false;
        }
        if (!input.converter) input.converter.reset(new VoiceConverter);
        input.converter->format = block.format;
        input.converter->sourceLeft = block.frames;
        return true;
    }
}

// Reads the next piece of the block being converted into `raw`; the
// number of whole frames read.
std::size_t readRaw(InputFile& input, VoiceConverter& v) {
    const auto bytes = static_cast<std::size_t>(frameBytes(v.format));
    const std::size_t want = std::min<std::size_t>(
        {static_cast<std::size_t>(std::min<std::int64_t>(v.sourceLeft, kConvertFrames)), kConvertBytes / bytes});
    const std::size_t got = readInto(input, v.raw.data(), want * bytes) / bytes;
    if (got < want) {
        // The file ends inside the block: its whole frames are taken, then
        // the next pass begins.
        v.sourceLeft = 0;
        input.cursor.next = kPastTheEnd;
    } else {
        v.sourceLeft -= static_cast<std::int64_t>(got);
    }
    return got;
}

// The sample byte of a 16-bit value: 128 + 127 x / 32768 rounded, halves
// away from the midpoint, in whole numbers (what centredSampleByte gives
// for that value, which is exact in a float).
unsigned char sixteenBitByte(int sample) {
    return static_cast<unsigned char>(128 + (127 * sample + (sample < 0 ? -16384 : 16384)) / 32768);
}

struct LawBytes {
    std::array<unsigned char, 256> alaw{};
    std::array<unsigned char, 256> mulaw{};
};

const LawBytes& lawBytes() {
    static const LawBytes bytes = [] {
        LawBytes b;
        for (int code = 0; code < 256; ++code) {
            b.alaw[static_cast<std::size_t>(code)] = sixteenBitByte(alawSample(static_cast<unsigned char>(code)));
            b.mulaw[static_cast<std::size_t>(code)] = sixteenBitByte(mulawSample(static_cast<unsigned char>(code)));
        }
        return b;
    }();
    return bytes;
}

// `frames` frames of `raw` at 22050 per second straight into sample bytes.
void directBytes(const VoiceConverter& v, std::size_t frames, unsigned char* out) {
    const unsigned char* raw = v.raw.data();
    const auto channels = static_cast<std::size_t>(v.format.channels);
    const std::size_t second = channels > 1 ? 1 : 0;
    switch (v.format.codec) {
        case VoiceCodec::UNSIGNED_8:
            for (std::size_t i = 0; i < frames; ++i) {
                out[2 * i] = raw[channels * i];
                out[2 * i + 1] = raw[channels * i + second];
            }
            return;
        case VoiceCodec::SIGNED_16:
            for (std::size_t i = 0; i < frames; ++i) {
                const unsigned char* frame = raw + 2 * channels * i;
                out[2 * i] = sixteenBitByte(static_cast<std::int16_t>(frame[0] | frame[1] << 8));
                out[2 * i + 1] = sixteenBitByte(static_cast<std::int16_t>(frame[2 * second] | frame[2 * second + 1] << 8));
            }
            return;
        case VoiceCodec::ALAW:
        case VoiceCodec::MULAW: {
            const auto& table = v.format.codec == VoiceCodec::ALAW ? lawBytes().alaw : lawBytes().mulaw;
            for (std::size_t i = 0; i < frames; ++i) {
                out[2 * i] = table[raw[channels * i]];
                out[2 * i + 1] = table[raw[channels * i + second]];
            }
            return;
        }
    }
}

// Reads the next piece of the block being converted into `in`, as values on
// the centred 8-bit scale, for the resampler. A 16-bit value s becomes
// 127 s / 32768, exactly (127 s has at most 23 bits).
void readSource(InputFile& input, VoiceConverter& v) {
    const VoiceFormat& f = v.format;
    const std::size_t got = readRaw(input, v);
    const unsigned char* raw = v.raw.data();
    const auto channels = static_cast<std::size_t>(f.channels);
    const std::size_t second = channels > 1 ? 1 : 0;
    float* in = v.in.data();
    constexpr float kScale = 127.0f / 32768.0f;
    switch (f.codec) {
        case VoiceCodec::UNSIGNED_8:
            for (std::size_t i = 0; i < got; ++i) {
                in[2 * i] = static_cast<float>(raw[channels * i] - 128);
                in[2 * i + 1] = static_cast<float>(raw[channels * i + second] - 128);
            }
            break;
        case VoiceCodec::SIGNED_16:
            for (std::size_t i = 0; i < got; ++i) {
                const unsigned char* frame = raw + 2 * channels * i;
                in[2 * i] = kScale * static_cast<float>(static_cast<std::int16_t>(frame[0] | frame[1] << 8));
                in[2 * i + 1] = kScale * static_cast<float>(static_cast<std::int16_t>(frame[2 * second] |
                                                                                       frame[2 * second + 1] << 8));
            }
            break;
        case VoiceCodec::ALAW:
        case VoiceCodec::MULAW: {
            const bool alaw = f.codec == VoiceCodec::ALAW;
            for (std::size_t i = 0; i < got; ++i) {
                for (std::size_t c = 0; c < 2; ++c) {
                    const unsigned char code = raw[channels * i + c * second];
                    in[2 * i + c] = kScale * static_cast<float>(alaw ? alawSample(code) : mulawSample(code));
                }
            }
            break;
        }
    }
    v.inFrames = got;
    v.inTaken = 0;
}

// Puts the next converted frames at hand (possibly none, at the end of a
// block).
void convert(InputFile& input, VoiceConverter& v) {
    v.readyPosition = 0;
    v.readyCount = 0;
    if (v.silenceLeft > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(v.silenceLeft, kConvertFrames));
        std::fill_n(v.ready.begin(), 2 * n, 128);
        v.silenceLeft -= static_cast<std::int64_t>(n);
        v.readyCount = n;
        return;
    }
    if (v.format.rate == kInputFrameRate) {
        v.inTaken = v.inFrames = 0;
        const std::size_t got = readRaw(input, v);
        directBytes(v, got, v.ready.data());
        v.readyCount = got;
        return;
    }
    if (v.inTaken == v.inFrames) readSource(input, v);
    const float* start = v.in.data() + 2 * v.inTaken;
    const std::size_t available = v.inFrames - v.inTaken;
    const double ratio = static_cast<double>(kInputFrameRate) / v.format.rate;
    if (!v.resampler) v.resampler = newResampler(ratio);
    if (!v.resampler) {
        fail(input, "Cannot read input file " + input.name + ": libsamplerate cannot be used");
        return;
    }
    long used = 0;
    long made = 0;
    if (!resample(*v.resampler, start, static_cast<long>(available), used, v.out.data(),
                  static_cast<long>(kConvertFrames), made, ratio)) {
        fail(input, "Cannot read input file " + input.name + ": libsamplerate failed");
        return;
    }
    v.inTaken = used > 0 || made > 0 ? v.inTaken + static_cast<std::size_t>(used) : v.inFrames;
    for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(made); ++i) v.ready[i] = centredSampleByte(v.out[i]);
    v.readyCount = static_cast<std::size_t>(made);
}

}  // namespace

std::int16_t alawSample(unsigned char code) {
    code ^= 0x55;
    int value = (code & 0x0F) << 4;
    const int segment = (code & 0x70) >> 4;
    value += segment == 0 ? 8 : 0x108;
    if (segment > 1) value <<= segment - 1;
    return static_cast<std::int16_t>((code & 0x80) != 0 ? value : -value);
}

std::int16_t mulawSample(unsigned char code) {
    code = static_cast<unsigned char>(~code);
    int value = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return static_cast<std::int16_t>((code & 0x80) != 0 ? 0x84 - value : value - 0x84);
}

InputOpenResult openInputFile(InputFile& input, const std::string& name) {
    input.decoded.reset();
    input.converter.reset();
    input.fd.reset();
    input.name = name;
    input.position = 0;
    input.size = 0;
    input.bufferOffset = 0;
    input.eof = false;
    input.framesLeft = 0;
    input.jumps.clear();
    input.extendedKey = kNoExtendedKey;
    input.allRaw = true;
    input.cursor = VoiceCursor{};
    input.problem.clear();
    input.failed = false;
    // Only a regular file will do: the source seeks back to the first block,
    // and a device or a pipe may never end (dev/zero) or block the program.
    // Not blocking lets a named pipe be opened to be refused.
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InputOpenResult::NOT_FOUND;
    input.fd = UniqueFd(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        input.fd.reset();
        return InputOpenResult::NOT_FOUND;
    }
    input.identity = FileIdentity{status.st_dev, status.st_ino};
    if (!beginsAsVoiceFile(fd)) return openDecodedInput(input);
    if (!input.buffer) input.buffer = std::make_unique_for_overwrite<unsigned char[]>(kInputBufferSize);
    // Small reads for the headers spread over the file.
    input.readSize = 4096;
    input.fileSize = status.st_size;
    const InputOpenResult result = scanVoiceFile(input);
    input.readSize = kInputBufferSize;
    if (result != InputOpenResult::OK) {
        input.fd.reset();
        input.converter.reset();
        return result;
    }
    seekInput(input, input.dataOffset);
    input.cursor = VoiceCursor{};
    input.cursor.next = input.dataOffset;
    input.framesLeft = 0;
    input.keptPass.clear();
    // The pass is kept only when the file stays as it is now until its end.
    input.keepingPass = keepFileState(input);
    input.fromKeptPass = false;
    input.keptPosition = 0;
    input.framesSinceCheck = 0;
    return InputOpenResult::OK;
}

InputRun inputRun(InputFile& input) {
    for (;;) {
        if (input.fromKeptPass) {
            return {input.keptPass.data() + input.keptPosition, (input.keptPass.size() - input.keptPosition) / 2};
        }
        if (input.failed) return {kSilence.data(), kConvertFrames};
        if (input.framesLeft > 0) {
            if (input.size - input.position < 2 && (!refillInput(input) || input.size - input.position < 2)) {
                // The file ends inside the block: its whole frames are
                // taken, then the next pass begins.
                input.framesLeft = 0;
                input.cursor.next = kPastTheEnd;
                continue;
            }
            const std::size_t frames = std::min<std::size_t>(input.framesLeft, (input.size - input.position) / 2);
            return {input.buffer.get() + input.position, frames};
        }
        if (VoiceConverter* v = input.converter.get()) {
            if (v->readyPosition < v->readyCount) {
                return {v->ready.data() + 2 * v->readyPosition, v->readyCount - v->readyPosition};
            }
            if (v->silenceLeft > 0 || v->sourceLeft > 0 || v->inTaken < v->inFrames) {
                convert(input, *v);
                continue;
            }
        }
        nextFrameBlock(input);
    }
}

void takeInput(InputFile& input, std::size_t frames) {
    if (input.fromKeptPass) {
        input.keptPosition += 2 * frames;
        if (input.keptPosition == input.keptPass.size()) {
            input.keptPosition = 0;
            input.framesSinceCheck += static_cast<std::int64_t>(input.keptPass.size() / 2);
            if (input.framesSinceCheck >= kInputFrameRate) {
                input.framesSinceCheck = 0;
                if (!keptFileUnchanged(input)) readFileAgain(input);
            }
        }
        return;
    }
    if (input.failed) return;
    // Only a frame handed out counts: a block whose samples are gone (the
    // file changed) gives none.
    input.cursor.gaveFrames = true;
    input.cursor.loopGaveFrames = true;
    if (input.framesLeft > 0) {
        if (input.keepingPass) {
            if (input.keptPass.size() + 2 * frames > kMaxKeptPassBytes) {
                stopKeepingPass(input);
            } else {
                const unsigned char* bytes = input.buffer.get() + input.position;
                input.keptPass.insert(input.keptPass.end(), bytes, bytes + 2 * frames);
            }
        }
        input.position += 2 * frames;
        input.framesLeft -= static_cast<std::int32_t>(frames);
    } else {
        // Converted frames depend on what came before them: not kept.
        if (input.keepingPass) stopKeepingPass(input);
        input.converter->readyPosition += frames;
    }
}

InputFrame nextInputFrame(InputFile& input) {
    if (input.decoded) {
        const InputFrame frame = decodedSource(*input.decoded);
        // Cut or emptied while read: the render ends after its block, as
        // for a voice file.
        if (decodedInputGaveOut(*input.decoded) && !input.failed) {
            fail(input, "Input file " + input.name + " has no sample frames any more");
        }
        return frame;
    }
    const InputRun run = inputRun(input);
    const InputFrame frame{run.bytes[0], run.bytes[1]};
    takeInput(input, 1);
    return frame;
}

void seekInput(InputFile& input, std::int64_t offset) {
    input.eof = false;
    offset = std::max<std::int64_t>(offset, 0);
    // A seek within the bytes at hand (the usual restart of a short file at
    // its first block) costs no read.
    if (offset >= input.bufferOffset && offset <= input.bufferOffset + static_cast<std::int64_t>(input.size)) {
        input.position = static_cast<std::size_t>(offset - input.bufferOffset);
        return;
    }
    input.bufferOffset = offset;
    input.position = 0;
    input.size = 0;
}

bool refillInput(InputFile& input) {
    if (input.eof || !input.buffer) {
        input.eof = true;
        return false;
    }
    const std::int64_t next = inputPosition(input);
    if (next == input.endSeenAt) {
        input.eof = true;
        return false;
    }
    ++input.reads;
    ssize_t n;
    do {
        n = ::pread(input.fd.get(), input.buffer.get(), input.readSize, static_cast<off_t>(next));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The end of the file, or a read error, which ends the input. The
        // bytes at hand stay, so a seek back into them needs no read.
        if (n < 0) fail(input, "Cannot read input file " + input.name + ": " + std::strerror(errno));
        if (n == 0) input.endSeenAt = next;
        input.eof = true;
        return false;
    }
    input.bufferOffset = next;
    input.size = static_cast<std::size_t>(n);
    input.position = 0;
    return true;
}
