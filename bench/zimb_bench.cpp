// zimb_bench: times the built zimb on fixed scripts of one hour (and one of
// eight hours) on one core, beside FFmpeg and SoX making an hour of brown
// noise into the same format on the same core (where they are installed),
// and beside the time the machine takes to write as many bytes: in 64 KiB
// pieces by the bench itself, and by dd bs=64K.
//
//   zimb_bench <zimb> <folder> [<zimb without the fast sine> <zimb without the noise walk in spans>
//               <zimb without the exact cycle sines> <zimb without the frame steps in lanes>]
//
// With the four other builds, each fast kernel is timed against the build
// without it, on the cases it serves, and what it saves is printed.
//
// Each case runs zimb as a user would (standard input a pipe on which no key
// is pressed, the console thrown away), pinned to the first core the bench
// may use, waits for it with wait4 for its CPU time and peak memory, counts
// the frames in its output and removes it. The figures depend on the
// machine and on what else runs on it; the load is printed with them.
// Nothing here fails on a figure.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

struct Case {
    const char* name;
    const char* script;
    double seconds;  // length of the sound
};

const Case kCases[] = {
    {"(a) noise, inverse, sweep", "zimb from 4 hz sep 30 to 8 hz sep 10 for 60 minutes\n", 3600},
    {"(b) tone, stereo, shift",
     "source = stereo\n"
     "source = tone of 180 hz\n"
     "source = zimb of 0.05 hz from -30 to 30 theta 0\n"
     "zimb from 10 hz sep 25 to 6 hz sep 35 for 60 minutes\n",
     3600},
    {"(c) cycles, shift",
     "source = zimb of 0.1 hz from -20 to 20\n"
     "zimb from 3 hz sep 40 to 1.5 hz sep 50 for 60 minutes 6 cycles\n",
     3600},
    {"(d) voice file source",
     "source = file bench-input.voc\n"
     "source = mono\n"
     "zimb from 6 hz sep 20 to 4 hz sep 40 for 60 minutes\n",
     3600},
    {"(e) noise, 8 hours", "zimb from 4 hz sep 30 to 8 hz sep 10 for 480 minutes\n", 28800},
};

// Case (f), played live: a tone of 0 Hz costs the renderer what any tone
// does, and is silent.
const char* const kPlayScript = "source = tone of 0 hz\nzimb from 4 hz sep 20 to 8 hz sep 10 for 20 seconds\n";
constexpr double kPlaySeconds = 20;

// The input of case (d): a minute of a tone in stereo, rendered first.
const char* const kInputScript =
    "source = stereo\n"
    "source = tone of 200 hz\n"
    "zimb from 8 hz sep 20 to 5 hz sep 30 for 1 minute\n";

struct Run {
    bool ok = false;
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
    long peakKiB = 0;
};

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The core every program timed here runs on: the first the bench may use.
int benchCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    }
    return -1;
}

// Runs `argv` in `folder` on the bench's core: standard input a pipe kept
// open and empty, standard output and error to /dev/null.
Run runProgram(const std::vector<std::string>& argv, const std::string& folder) {
    Run run;
    int keys[2];
    if (pipe(keys) != 0) return run;
    const double start = now();
    const pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (const int core = benchCore(); core >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        const int null = open("/dev/null", O_WRONLY);
        dup2(keys[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        close(keys[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(keys[0]);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wall = now() - start;
    close(keys[1]);
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.peakKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

std::int64_t fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// The sample frames of a voice file, by its block lengths.
std::int64_t framesIn(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::int64_t frames = 0;
    std::int64_t at = 26;
    unsigned char header[14];
    while (pread(fd, header, sizeof header, at) == static_cast<ssize_t>(sizeof header) && header[0] == 8) {
        const std::int64_t length = header[9] | header[10] << 8 | header[11] << 16;
        frames += length / 2 - 1;
        at += 14 + length - 2;
    }
    close(fd);
    return frames;
}

// Writes `bytes` bytes in 64 KiB pieces to a new file in `folder`, as fast
// as the machine takes them; the wall time in seconds.
double ioFloor(const std::string& folder, std::int64_t bytes) {
    const std::string path = folder + "/bench-floor.bin";
    std::vector<char> chunk(kChunk, 0x55);
    const double start = now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    for (std::int64_t left = bytes; left > 0;) {
        const std::size_t n =
            left < static_cast<std::int64_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk;
        if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
        left -= static_cast<std::int64_t>(n);
    }
    close(fd);
    const double wall = now() - start;
    unlink(path.c_str());
    return wall;
}

bool writeText(const std::string& path, const char* text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file);
}

bool have(const char* command) {
    return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string hms(double seconds) {
    char text[32];
    const long s = static_cast<long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Each figure is the median of this many runs: the machine's other work
// moves single runs by a good part of their time.
constexpr int kRuns = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median wall time of `runs` runs of `argv` in `folder`, removing
// `output` after each; -1 when a run fails.
double medianWall(const std::vector<std::string>& argv, const std::string& folder, const std::string& output,
                  int runs) {
    std::vector<double> walls;
    for (int r = 0; r < runs; ++r) {
        const Run run = runProgram(argv, folder);
        unlink((folder + "/" + output).c_str());
        if (!run.ok) return -1;
        walls.push_back(run.wall);
    }
    return median(walls);
}

// --- Input voice files of other layouts ----------------------------------

std::string le(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

const std::string kVoiceHeader("Creative Voice File\x1A\x1A\x00\x0A\x01\x29\x11", 26);
const std::string kStereoBlock("\x08\x04\x00\x00\x54\xE9\x00\x01", 8);

// A block of ZIMB's layout holding `frames` frames of (first, second).
std::string zimbBlock(int frames, unsigned char first, unsigned char second) {
    std::string block = kStereoBlock + '\x01' + le(static_cast<std::uint32_t>(2 + 2 * frames), 3) + "\xE9" + '\0';
    for (int i = 0; i < frames; ++i) block += {static_cast<char>(first), static_cast<char>(second)};
    return block;
}

// A minute of a 200 Hz tone in one or two channels of 8 or 16 bits at
// `rate`, in blocks of about a second: plain sound data for 8-bit mono,
// the newer sound data otherwise.
std::string toneFile(int channels, int bits, int rate) {
    std::string file = kVoiceHeader;
    for (int second = 0; second < 60; ++second) {
        std::string samples;
        for (int i = 0; i < rate; ++i) {
            const double x = 0.6 * std::sin(2 * M_PI * 200 * (second * rate + i) / rate);
            for (int c = 0; c < channels; ++c) {
                if (bits == 8) {
                    samples += static_cast<char>(128 + static_cast<int>(std::lround(127 * x)));
                } else {
                    samples += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(32767 * x))), 2);
                }
            }
        }
        if (channels == 1 && bits == 8 && rate == 22050) {
            file += '\x01' + le(static_cast<std::uint32_t>(2 + samples.size()), 3) + "\xD3" + '\0' + samples;
        } else {
            file += '\x09' + le(static_cast<std::uint32_t>(12 + samples.size()), 3) + le(static_cast<std::uint32_t>(rate), 4) +
                    static_cast<char>(bits) + static_cast<char>(channels) + le(bits == 8 ? 0 : 4, 2) + le(0, 4) +
                    samples;
        }
    }
    return file + '\0';
}

// An hour rendered from voice files of several layouts: a file of one frame
// beside one whose frame 1023 empty blocks follow, and a minute of a tone
// in ZIMB's layout (case (d)'s input) beside the same in mono and in 16
// bits. The targets, printed with the figures: the empty blocks cost
// nothing per frame, and a mono or 16-bit file takes at most twice the time
// of ZIMB's layout.
void voiceFileLayouts(const std::string& zimb, const std::string& folder) {
    constexpr int kLayoutRuns = 5;
    struct Layout {
        const char* name;
        const char* file;
        std::string bytes;
        int against;  // the layout it is measured against, or -1
        double target;
    };
    std::string empties = kVoiceHeader + zimbBlock(1, 90, 170);
    for (int i = 0; i < 1023; ++i) empties += zimbBlock(0, 0, 0);
    Layout layouts[] = {
        {"one frame", "one.voc", kVoiceHeader + zimbBlock(1, 90, 170) + '\0', -1, 0},
        {"one frame, 1023 empty blocks", "empties.voc", empties + '\0', 0, 1.2},
        {"ZIMB's layout", "bench-input.voc", std::string(), -1, 0},
        {"mono 8-bit at 22050", "mono8.voc", toneFile(1, 8, 22050), 2, 2},
        {"mono 16-bit at 22050", "mono16.voc", toneFile(1, 16, 22050), 2, 2},
        {"stereo 16-bit at 44100", "stereo16.voc", toneFile(2, 16, 44100), 2, 2},
    };
    std::printf("\nVoice file sources of several layouts, one hour each (median of %d runs):\n", kLayoutRuns);
    double walls[std::size(layouts)] = {};
    for (std::size_t i = 0; i < std::size(layouts); ++i) {
        const Layout& l = layouts[i];
        if (!l.bytes.empty()) {
            std::ofstream(folder + "/" + l.file, std::ios::binary) << l.bytes;
        }
        const std::string script = std::string("source = file ") + l.file +
                                   "\nsource = mono\nzimb from 6 hz sep 20 to 4 hz sep 40 for 60 minutes\n";
        writeText(folder + "/bench.zb", script.c_str());
        std::vector<double> times;
        for (int r = 0; r < kLayoutRuns; ++r) {
            const Run run = runProgram({zimb, "bench.voc", "bench.zb"}, folder);
            unlink((folder + "/bench.voc").c_str());
            if (!run.ok) break;
            times.push_back(run.wall);
        }
        if (!l.bytes.empty()) unlink((folder + "/" + l.file).c_str());
        if (times.size() != static_cast<std::size_t>(kLayoutRuns)) {
            std::printf("  %-30s failed\n", l.name);
            continue;
        }
        walls[i] = median(times);
        std::printf("  %-30s %8.3f s", l.name, walls[i]);
        if (l.against >= 0 && walls[l.against] > 0) {
            const double ratio = walls[i] / walls[l.against];
            std::printf("  %.2f x %s (target at most %.1f: %s)", ratio, layouts[l.against].name, l.target,
                        verdict(ratio <= l.target));
        }
        std::printf("\n");
    }
}

// --- Output formats -----------------------------------------------------
//
// An hour of default noise (seeded, so every run writes the same sound) in
// each container: WAV beside the voice file, and each compressed format
// beside libsndfile's own sndfile-convert turning the same hour's WAV into
// it (Opus: told the WAV runs at 24000 frames a second, as Opus takes no
// 22050; zimb resamples to 24000 besides), measured in the same run.

bool haveSndfileConvert() {
    return std::system("command -v sndfile-convert >/dev/null 2>&1") == 0;
}

// The run of the median wall time, with the largest peak memory of all.
Run medianRun(std::vector<Run> all) {
    std::sort(all.begin(), all.end(), [](const Run& x, const Run& y) { return x.wall < y.wall; });
    Run run = all[all.size() / 2];
    for (const Run& r : all) run.peakKiB = std::max(run.peakKiB, r.peakKiB);
    return run;
}

// zimb into `file` (in `folder`), `runs` times; the median run, not ok when
// one failed.
Run timeZimb(const std::string& zimb, const std::string& folder, const std::string& file, int runs) {
    std::vector<Run> all;
    for (int r = 0; r < runs; ++r) {
        const Run run = runProgram({zimb, "--seed", "1", file, "bench-formats.zb"}, folder);
        if (!run.ok) return run;
        all.push_back(run);
        if (r + 1 < runs) unlink((folder + "/" + file).c_str());
    }
    return medianRun(all);
}

// The median of `runs` runs of zimb on `script` (written to bench-level.zb)
// into `file`, with the largest peak memory.
Run timeLevelCase(const std::string& zimb, const std::string& folder, const char* script, const char* file,
                  int runs) {
    std::vector<Run> all;
    if (!writeText(folder + "/bench-level.zb", script)) return {};
    for (int r = 0; r < runs; ++r) {
        const Run run = runProgram({zimb, "--seed", "1", file, "bench-level.zb"}, folder);
        unlink((folder + "/" + file).c_str());
        if (!run.ok) return run;
        all.push_back(run);
    }
    return medianRun(all);
}

// The level and the background: a noise hour with a swell of its level
// against the same hour without it, and with a background of a 44100 Hz
// FLAC file against none, beside FFmpeg's amix of the same two inputs.
void printLevelFigures(const std::string& zimb, const std::string& folder) {
    constexpr int kLevelRuns = 3;
    mkdir(folder.c_str(), 0755);
    std::printf("\nLevel and background, one hour of noise (median of %d runs):\n", kLevelRuns);
    const char* const plainCycles = "zimb from 4 hz sep 30 to 8 hz sep 10 for 60 minutes 600 cycles\n";
    const char* const swell = "zimb from 4 hz sep 30 vol 40 to 8 hz sep 10 vol 90 for 60 minutes 600 cycles\n";
    const char* const plain = "zimb from 4 hz sep 30 to 8 hz sep 10 for 60 minutes\n";
    const char* const background =
        "background = file bench-bg.flac at 30\nzimb from 4 hz sep 30 to 8 hz sep 10 for 60 minutes\n";
    const Run without = timeLevelCase(zimb, folder, plainCycles, "bench-level.voc", kLevelRuns);
    const Run with = timeLevelCase(zimb, folder, swell, "bench-level.voc", kLevelRuns);
    std::printf("%-44s %8s %8s %10s\n", "case", "wall s", "cpu s", "peak MiB");
    const auto line = [](const char* name, const Run& run) {
        std::printf("%-44s %8.3f %8.3f %10.2f\n", name, run.wall, run.cpu, static_cast<double>(run.peakKiB) / 1024.0);
    };
    if (without.ok && with.ok) {
        line("noise, 600 cycles", without);
        line("noise, 600 cycles, level swell 40 to 90", with);
        std::printf("  swell against none: %.3f x (target at most 1.15: %s)\n", with.wall / without.wall,
                    verdict(with.wall <= 1.15 * without.wall));
    } else {
        std::printf("  zimb failed on the swell cases\n");
    }
    // Half a minute of two tones at 44100 Hz, looped under the hour (held in
    // memory once decoded).
    const bool madeBackground =
        have("ffmpeg") && runProgram({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=300:sample_rate=44100:duration=30", "-f", "lavfi", "-i",
                                      "sine=frequency=450:sample_rate=44100:duration=30", "-filter_complex",
                                      "[0][1]amerge=inputs=2", "-c:a", "flac", "bench-bg.flac"},
                                     folder)
                              .ok;
    if (!madeBackground) {
        std::printf("  FFmpeg is not installed (or failed): no FLAC background, not measured\n");
        return;
    }
    const Run alone = timeLevelCase(zimb, folder, plain, "bench-level.voc", kLevelRuns);
    const Run mixed = timeLevelCase(zimb, folder, background, "bench-level.voc", kLevelRuns);
    if (alone.ok && mixed.ok) {
        line("noise, sweep", alone);
        line("noise, sweep, FLAC background at 30", mixed);
        const double peak = static_cast<double>(mixed.peakKiB) / 1024.0;
        std::printf("  background against none: %.3f x (target at most 1.5: %s); peak memory %.2f MiB (target at "
                    "most 8: %s)\n",
                    mixed.wall / alone.wall, verdict(mixed.wall <= 1.5 * alone.wall), peak, verdict(peak <= 8.0));
        // The peer: FFmpeg mixing the rendered hour with the looped file.
        if (writeText(folder + "/bench-level.zb", plain) &&
            runProgram({zimb, "--seed", "1", "bench-hour.voc", "bench-level.zb"}, folder).ok) {
            std::vector<Run> amix;
            for (int r = 0; r < kLevelRuns; ++r) {
                amix.push_back(runProgram({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", "bench-hour.voc",
                                           "-stream_loop", "-1", "-i", "bench-bg.flac", "-filter_complex",
                                           "[0][1]amix=inputs=2:duration=first", "-ar", "22050", "-c:a", "pcm_u8",
                                           "bench-amix.voc"},
                                          folder));
                unlink((folder + "/bench-amix.voc").c_str());
            }
            const Run peer = medianRun(amix);
            if (peer.ok) {
                line("FFmpeg amix of the hour and the file", peer);
                std::printf("  zimb's render and mix against FFmpeg's mix alone: %.3f x\n", mixed.wall / peer.wall);
            }
            unlink((folder + "/bench-hour.voc").c_str());
        }
    }
    unlink((folder + "/bench-bg.flac").c_str());
    unlink((folder + "/bench-level.zb").c_str());
}

void printFormatFigures(const std::string& zimb, const std::string& folder) {
    constexpr int kPlainRuns = 5;    // voice file and WAV, a second or two each
    constexpr int kEncodedRuns = 3;  // the encoders take up to half a minute
    std::printf("\nOutput formats, one hour of default noise (median of %d runs for the voice file and WAV, "
                "%d for the others):\n",
                kPlainRuns, kEncodedRuns);
    mkdir(folder.c_str(), 0755);
    if (!writeText(folder + "/bench-formats.zb", "zimb from 10 hz sep 20 to 4 hz sep 40 for 60 minutes\n")) return;
    const Run voc = timeZimb(zimb, folder, "bench-formats.voc", kPlainRuns);
    const Run wav = timeZimb(zimb, folder, "bench-formats.wav", kPlainRuns);
    unlink((folder + "/bench-formats.voc").c_str());
    if (!voc.ok || !wav.ok) {
        std::printf("  zimb failed to write the voice file or the WAV\n");
        return;
    }
    std::vector<std::string> misses;
    std::printf("%-12s %8s %8s %10s %12s %9s %8s\n", "format", "wall s", "cpu s", "peak MiB", "MB written",
                "ref s", "x ref");
    const auto line = [&](const char* name, const Run& run, const std::string& file, double reference) {
        const double peak = static_cast<double>(run.peakKiB) / 1024.0;
        char ref[16] = "-";
        char ratio[16] = "-";
        if (reference > 0) {
            std::snprintf(ref, sizeof ref, "%.3f", reference);
            std::snprintf(ratio, sizeof ratio, "%.2f", run.wall / reference);
        }
        std::printf("%-12s %8.3f %8.3f %10.2f %12.1f %9s %8s\n", name, run.wall, run.cpu, peak,
                    static_cast<double>(fileSize(folder + "/" + file)) / 1e6, ref, ratio);
        if (peak > 16) misses.push_back(std::string(name) + ": peak memory above 16 MiB");
    };
    line("voice file", voc, "bench-formats.wav", -1);
    line("WAV", wav, "bench-formats.wav", voc.wall);
    if (wav.wall > 1.1 * voc.wall) misses.push_back("WAV: more than 1.1 x the voice file's time");

    const bool convert = haveSndfileConvert();
    struct Encoded {
        const char* name;
        const char* file;
        std::vector<std::string> convert;  // sndfile-convert's options before the two names
    };
    const Encoded encoded[] = {
        {"FLAC", "bench-formats.flac", {"-pcms8"}},
        {"Ogg Vorbis", "bench-formats.ogg", {"-vorbis"}},
        {"Opus", "bench-formats.opus", {"-override-sample-rate=24000", "-opus"}},
        {"MP3", "bench-formats.mp3", {}},
    };
    for (const Encoded& e : encoded) {
        const Run run = timeZimb(zimb, folder, e.file, kEncodedRuns);
        if (!run.ok) {
            std::printf("%-12s zimb failed (a build without libsndfile writes no %s)\n", e.name, e.name);
            continue;
        }
        double reference = -1;
        if (convert) {
            std::vector<double> walls;
            for (int r = 0; r < kEncodedRuns; ++r) {
                std::vector<std::string> argv = {"sndfile-convert"};
                argv.insert(argv.end(), e.convert.begin(), e.convert.end());
                argv.push_back("bench-formats.wav");
                argv.push_back(std::string("ref-") + e.file);
                const Run ref = runProgram(argv, folder);
                unlink((folder + "/ref-" + e.file).c_str());
                if (!ref.ok) break;
                walls.push_back(ref.wall);
            }
            if (walls.size() == static_cast<std::size_t>(kEncodedRuns)) reference = median(walls);
        }
        line(e.name, run, e.file, reference);
        unlink((folder + "/" + e.file).c_str());
        if (reference > 0 && run.wall > 1.3 * reference)
            misses.push_back(std::string(e.name) + ": more than 1.3 x sndfile-convert's time");
    }
    unlink((folder + "/bench-formats.wav").c_str());
    unlink((folder + "/bench-formats.zb").c_str());
    rmdir(folder.c_str());
    if (!convert) std::printf("sndfile-convert is not installed: no comparison with it\n");
    std::printf("Targets: WAV within 1.1 x the voice file's time, each compressed format at most 1.3 x "
                "sndfile-convert's, peak memory at most 16 MiB: %s\n",
                misses.empty() ? "all met" : "not all met");
    for (const std::string& miss : misses) std::printf("  missed: %s\n", miss.c_str());
}

// --- zimbplot's page ------------------------------------------------------
//
// The page of the same hour (its sound rendered into Opus as zimb renders
// it, the picture, the page) against zimb writing the hour's Opus, round by
// round; zimbplot is the one built beside zimb.

void printPageFigures(const std::string& zimb, const std::string& folder) {
    constexpr int kPageRuns = 3;
    const std::string zimbplot = zimb.substr(0, zimb.rfind('/') + 1) + "zimbplot";
    std::printf("\nzimbplot's page, one hour of default noise (median of %d rounds):\n", kPageRuns);
    mkdir(folder.c_str(), 0755);
    if (!writeText(folder + "/bench-page.zb", "zimb from 10 hz sep 20 to 4 hz sep 40 for 60 minutes\n")) return;
    std::vector<double> opusWalls;
    std::vector<double> pageWalls;
    std::vector<double> ratios;
    std::int64_t pageBytes = 0;
    std::int64_t soundBytes = 0;
    for (int r = 0; r < kPageRuns; ++r) {
        const Run opus = runProgram({zimb, "--seed", "1", "bench-page-zimb.opus", "bench-page.zb"}, folder);
        const Run page = runProgram({zimbplot, "--seed", "1", "bench-page.zb", "bench-page.html"}, folder);
        pageBytes = fileSize(folder + "/bench-page.html");
        soundBytes = fileSize(folder + "/bench-page.opus");
        for (const char* file : {"bench-page-zimb.opus", "bench-page.html", "bench-page.opus"}) {
            unlink((folder + "/" + file).c_str());
        }
        if (!opus.ok || !page.ok || pageBytes <= 0) {
            std::printf("  zimb or zimbplot failed (a build without libsndfile writes no Opus and no page)\n");
            unlink((folder + "/bench-page.zb").c_str());
            return;
        }
        opusWalls.push_back(opus.wall);
        pageWalls.push_back(page.wall);
        ratios.push_back(page.wall / opus.wall);
    }
    unlink((folder + "/bench-page.zb").c_str());
    rmdir(folder.c_str());
    const double ratio = median(ratios);
    std::printf("  zimb into Opus %.3f s, zimbplot's page %.3f s: %.2f x (rounds %.2f to %.2f; target at most 1.2: "
                "%s)\n",
                median(opusWalls), median(pageWalls), ratio, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), verdict(ratio <= 1.2));
    std::printf("  the page %.1f kB (target under 300 kB: %s), its sound %.1f MB\n",
                static_cast<double>(pageBytes) / 1e3, verdict(pageBytes < 300000),
                static_cast<double>(soundBytes) / 1e6);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3 && argc != 7) {
        std::fprintf(stderr,
                     "usage: zimb_bench <zimb> <folder> [<zimb without the fast sine> <zimb without the noise walk "
                     "in spans> <zimb without the exact cycle sines> <zimb without the frame steps in lanes>]\n");
        return 2;
    }
    const auto absolute = [](std::string path) {
        if (path.find('/') != std::string::npos && path[0] != '/') {
            char here[4096];
            if (getcwd(here, sizeof here) != nullptr) path = std::string(here) + "/" + path;
        }
        return path;
    };
    const std::string zimb = absolute(argv[1]);
    const std::string withoutSine = argc == 7 ? absolute(argv[3]) : "";
    const std::string withoutWalk = argc == 7 ? absolute(argv[4]) : "";
    const std::string withoutCycleSine = argc == 7 ? absolute(argv[5]) : "";
    const std::string withoutLanes = argc == 7 ? absolute(argv[6]) : "";
    const std::string folder = argv[2];
    mkdir(folder.c_str(), 0755);

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("zimb bench: one core (cpu %d) of %ld online, load average %.2f %.2f %.2f, folder %s\n",
                benchCore(), sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2], folder.c_str());
    std::printf(
        "(console to /dev/null, no key pressed; each case's I/O floor is measured right before it;\n"
        " each figure the median of %d runs, one of each case a round, peak memory the largest)\n\n",
        kRuns);

    if (!writeText(folder + "/bench-input.zb", kInputScript) ||
        !runProgram({zimb, "bench-input.voc", "bench-input.zb"}, folder).ok) {
        std::fprintf(stderr, "zimb_bench: cannot render the input of case (d) with %s\n", zimb.c_str());
        return 1;
    }

    // FFmpeg's and SoX's hour of brown noise, on the same core, into the
    // same format.
    const double ffmpegWall =
        have("ffmpeg") ? medianWall({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "anoisesrc=color=brown:sample_rate=22050:duration=3600", "-ac", "2", "-c:a",
                                     "pcm_u8", "bench-ffmpeg.voc"},
                                    folder, "bench-ffmpeg.voc", kRuns)
                       : -1;
    const double soxWall =
        have("sox") ? medianWall({"sox", "-n", "-r", "22050", "-c", "2", "-b", "8", "-e", "unsigned-integer",
                                  "bench-sox.voc", "synth", "3600", "brownnoise"},
                                 folder, "bench-sox.voc", 1)
                    : -1;

    // The runs go in rounds, each case once a round, so that every case
    // sees the same spread of what else the machine does over the whole
    // bench; the eight hours run right after the one hour of the same
    // noise, and their ratio is taken round by round: the machine's pace
    // wanders by a fifth over seconds, less from one run to the next.
    //
    // Each run comes right after its case's I/O floor, and the floor right
    // after a write of as many bytes, not timed: the memory that the file
    // takes in the page cache has then just been used and freed, whatever
    // the file's length. A first round, not timed, tells the cases' lengths.
    constexpr std::size_t kCaseCount = std::size(kCases);
    constexpr std::size_t kHour = 0;        // (a), one hour of noise
    constexpr std::size_t kEightHours = 4;  // (e), eight hours of the same
    constexpr std::size_t kOrder[kCaseCount] = {kHour, kEightHours, 1, 2, 3};
    static_assert(kCaseCount == 5);
    std::vector<Run> runs[kCaseCount];
    std::vector<double> floors[kCaseCount];
    std::int64_t bytes[kCaseCount] = {};
    std::int64_t frames[kCaseCount] = {};
    bool failed[kCaseCount] = {};
    const std::string script = folder + "/bench.zb";
    const std::string output = folder + "/bench.voc";
    for (int r = -1; r < kRuns; ++r) {
        for (const std::size_t i : kOrder) {
            if (failed[i]) continue;
            writeText(script, kCases[i].script);
            if (r >= 0) {
                ioFloor(folder, bytes[i]);
                floors[i].push_back(ioFloor(folder, bytes[i]));
            }
            const Run run = runProgram({zimb, "bench.voc", "bench.zb"}, folder);
            const std::int64_t size = fileSize(output);
            frames[i] = framesIn(output);
            unlink(output.c_str());
            // (A noise run's length differs from the last by a few bytes.)
            failed[i] = !run.ok || size <= 0;
            bytes[i] = size;
            if (r >= 0) runs[i].push_back(run);
        }
    }
    // dd writing as many bytes as the hour of noise, in the same pieces.
    double ddWall = -1;
    if (!failed[kHour] && have("dd")) {
        const std::string count = std::to_string((bytes[kHour] + 65535) / 65536);
        ddWall = medianWall({"dd", "if=/dev/zero", "of=bench-dd.bin", "bs=64K", "count=" + count}, folder,
                            "bench-dd.bin", kRuns);
    }

    std::printf("%-26s %8s %8s %8s %9s %10s %7s %8s %8s %7s %9s\n", "case", "sound", "wall s", "cpu s",
                "cpu/wall", "frames/s", "x real", "peak MiB", "floor s", "x floor", "x FFmpeg");

    // The one-hour targets: wall seconds, and the share of FFmpeg's hour.
    const double wallTargets[kCaseCount] = {0.9, 1.0, 1.0, 0, 0};
    const double ffmpegTargets[kCaseCount] = {0.6, 0.7, 0.7, 0, 0};
    std::vector<std::string> misses;
    const auto judge = [&](bool met, const std::string& what) {
        if (!met) misses.push_back(what);
    };
    for (std::size_t i = 0; i < kCaseCount; ++i) {
        const Case& c = kCases[i];
        if (failed[i]) {
            std::printf("%-26s failed\n", c.name);
            misses.push_back(std::string(c.name) + ": zimb failed");
            continue;
        }
        // The run of the median wall time, with the largest peak memory.
        std::vector<Run>& all = runs[i];
        std::sort(all.begin(), all.end(), [](const Run& x, const Run& y) { return x.wall < y.wall; });
        Run run = all[all.size() / 2];
        for (const Run& r : all) run.peakKiB = std::max(run.peakKiB, r.peakKiB);
        const double floor = median(floors[i]);
        const double peak = static_cast<double>(run.peakKiB) / 1024.0;
        const bool hour = c.seconds == 3600;
        char ffmpegRatio[16] = "-";
        if (hour && ffmpegWall > 0) std::snprintf(ffmpegRatio, sizeof ffmpegRatio, "%.2f", run.wall / ffmpegWall);
        std::printf("%-26s %8s %8.3f %8.3f %9.3f %10.3g %7.0f %8.2f %8.3f %7.2f %9s\n", c.name,
                    hms(c.seconds).c_str(), run.wall, run.cpu, run.cpu / run.wall,
                    static_cast<double>(frames[i]) / run.wall, c.seconds / run.wall, peak, floor, run.wall / floor,
                    ffmpegRatio);
        const std::string name = c.name;
        judge(peak <= 8.0, name + ": peak memory above 8 MiB");
        judge(run.cpu <= 1.05 * run.wall, name + ": CPU time above 1.05 x the wall time");
        if (wallTargets[i] > 0) {
            char what[96];
            std::snprintf(what, sizeof what, ": above %.1f s", wallTargets[i]);
            judge(run.wall <= wallTargets[i], name + what);
        }
        if (ffmpegTargets[i] > 0 && ffmpegWall > 0) {
            char what[96];
            std::snprintf(what, sizeof what, ": above %.1f x FFmpeg's hour", ffmpegTargets[i]);
            judge(run.wall <= ffmpegTargets[i] * ffmpegWall, name + what);
        }
    }
    voiceFileLayouts(zimb, folder);
    // Each fast kernel against the build without it: the one-hour cases it
    // serves, in rounds like the cases above.
    struct Kernel {
        const char* name;
        const std::string* without;
        std::vector<std::size_t> cases;
    };
    const Kernel kernels[] = {{"fast sine", &withoutSine, {0, 1, 2}},
                              {"noise walk in spans", &withoutWalk, {0, 2}},
                              {"exact cycle sines", &withoutCycleSine, {2}},
                              {"frame steps in lanes", &withoutLanes, {0, 1, 2}}};
    std::vector<std::string> kernelLines;
    if (argc == 7) {
        for (const Kernel& kernel : kernels) {
            for (const std::size_t i : kernel.cases) {
                if (failed[i]) continue;
                writeText(script, kCases[i].script);
                std::vector<double> with;
                std::vector<double> without;
                for (int r = 0; r < kRuns; ++r) {
                    for (const std::string* binary : {&zimb, kernel.without}) {
                        const Run run = runProgram({*binary, "bench.voc", "bench.zb"}, folder);
                        unlink(output.c_str());
                        (binary == &zimb ? with : without).push_back(run.ok ? run.wall : -1);
                    }
                }
                const double a = median(with);
                const double b = median(without);
                char line[200];
                std::snprintf(line, sizeof line, "%-20s %-26s %8.3f %8.3f %8.3f %7.0f %%  %s", kernel.name,
                              kCases[i].name, a, b, b - a, 100 * (b - a) / b,
                              b - a >= 0.1 * b ? "(at least a tenth: met)" : "(less than a tenth)");
                kernelLines.push_back(line);
            }
        }
    }
    // The console: the hour of noise with its progress lines thrown away
    // (into /dev/null, as every case above) against the same with -q, run
    // after run.
    double consoleRatio = -1;
    if (!failed[kHour]) {
        writeText(script, kCases[kHour].script);
        std::vector<double> ratios;
        for (int r = 0; r < kRuns; ++r) {
            const Run shown = runProgram({zimb, "bench.voc", "bench.zb"}, folder);
            unlink(output.c_str());
            const Run quiet = runProgram({zimb, "-q", "bench.voc", "bench.zb"}, folder);
            unlink(output.c_str());
            if (shown.ok && quiet.ok) ratios.push_back(shown.wall / quiet.wall);
        }
        if (!ratios.empty()) consoleRatio = median(ratios);
        judge(consoleRatio > 0 && consoleRatio <= 1.03, "(a) with its console against -q: above 1.03 x");
    }
    // Playing live: a session of silence (a tone of 0 Hz, so that nothing
    // is heard), paced by the sound device, without a file.
    writeText(script, kPlayScript);
    const Run play = runProgram({zimb, "--play", "bench.zb"}, folder);
    if (play.ok) {
        const double peak = static_cast<double>(play.peakKiB) / 1024.0;
        std::printf("\n(f) played live, %.0f s of silence: wall %.3f s, CPU %.3f s (%.2f %% of one core, "
                    "%.1f ms a second of sound), peak memory %.2f MiB\n",
                    kPlaySeconds, play.wall, play.cpu, 100.0 * play.cpu / play.wall, 1000.0 * play.cpu / kPlaySeconds,
                    peak);
        judge(peak <= 8.0, "(f): peak memory above 8 MiB");
    } else {
        std::printf("\n(f) played live: no sound device (or a build without it), not measured\n");
    }
    unlink((folder + "/bench.zb").c_str());
    unlink((folder + "/bench-input.zb").c_str());
    unlink((folder + "/bench-input.voc").c_str());
    rmdir(folder.c_str());

    std::printf("\n");
    if (ffmpegWall > 0) {
        std::printf("FFmpeg, one hour of brown noise into the same format: %.3f s\n", ffmpegWall);
    } else {
        std::printf("FFmpeg is not installed: no comparison with it\n");
    }
    if (soxWall > 0) {
        std::printf("SoX, the same: %.3f s\n", soxWall);
    } else {
        std::printf("SoX is not installed: no comparison with it\n");
    }
    if (!failed[kHour]) {
        std::printf("I/O floor of the hour of noise (%lld bytes in 64 KiB writes): %.3f s; dd bs=64K, as many: %.3f s\n",
                    static_cast<long long>(bytes[kHour]), median(floors[kHour]), ddWall);
    }
    if (consoleRatio > 0) {
        std::printf("The hour of noise with its console on /dev/null against -q, run after run: %.3f x "
                    "(target at most 1.03: %s)\n",
                    consoleRatio, verdict(consoleRatio <= 1.03));
    }
    if (!kernelLines.empty()) {
        std::printf("\nEach fast kernel against a build without it (one-hour cases, wall s, median of %d):\n", kRuns);
        std::printf("%-20s %-26s %8s %8s %8s %9s\n", "kernel", "case", "with", "without", "saves", "share");
        for (const std::string& line : kernelLines) std::printf("%s\n", line.c_str());
        std::printf("\n");
    }
    if (!failed[kHour] && !failed[kEightHours]) {
        std::vector<double> lengthRatios;
        std::vector<double> floorRatios;
        for (int r = 0; r < kRuns; ++r) {
            lengthRatios.push_back(runs[kEightHours][r].wall / runs[kHour][r].wall);
            floorRatios.push_back(floors[kEightHours][r] / floors[kHour][r]);
        }
        const double ratio = median(lengthRatios);
        std::printf("8 hours against 1 hour of noise, run after run: %.3f x (target at most 8.3: %s)\n", ratio,
                    verdict(ratio <= 8.3));
        std::printf("  rounds from %.2f to %.2f x; the I/O floor's own: %.2f x\n",
                    *std::min_element(lengthRatios.begin(), lengthRatios.end()),
                    *std::max_element(lengthRatios.begin(), lengthRatios.end()), median(floorRatios));
        judge(ratio <= 8.3, "(e) against (a): above 8.3 x");
    }
    std::printf(
        "Targets (one core): noise hour at most 0.9 s and 0.6 x FFmpeg's, tone-with-shift and cycles hours at most "
        "1.0 s and 0.7 x FFmpeg's, CPU at most 1.05 x wall, peak memory at most 8 MiB: %s\n",
        misses.empty() ? "all met" : "not all met");
    for (const std::string& miss : misses) std::printf("  missed: %s\n", miss.c_str());
    printLevelFigures(zimb, folder);
    printFormatFigures(zimb, folder);
    printPageFigures(zimb, folder);
    return 0;
}
