#include "tools/zimbplot/plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "interp/truncate.h"
#include "mix/mixer.h"
#include "synth/renderer.h"

namespace {

constexpr double kPi = std::numbers::pi;
// Points along a half cycle of the cycle oscillator, and the most points
// that one cycles segment gives its rate curve.
constexpr int kPointsPerHalfCycle = 16;
constexpr std::int64_t kMaxCyclePoints = 4096;
// The most blocks of one segment whose separation is worked out one by one;
// beyond that every n-th block stands for its neighbours.
constexpr std::int64_t kMaxBlocksEvaluated = std::int64_t{1} << 18;
// The points of all curves of a session together, shared out among its
// segments, each of which gets at least the least share.
constexpr std::int64_t kMostCurvePoints = std::int64_t{1} << 21;
constexpr std::int64_t kLeastPointsShare = 16;

}  // namespace

namespace {

// A negative frame count is treated as an empty segment, so the sums of frames built on this
// cannot run backwards.
std::int64_t framesOf(const SegmentPlan& segment) { return segment.frameCount > 0 ? segment.frameCount : 0; }

// The lower limit of 2 bytes, one frame, keeps plannedBlocks from dividing by zero and keeps
// blockSize / 2 - 1 in blockSeparation from going negative.
std::int64_t blockSizeOf(const SegmentPlan& segment) { return segment.blockSize >= 2 ? segment.blockSize : 2; }

double frameSeconds(std::int64_t frames) { return static_cast<double>(frames) / kFramesPerSecond; }

// Inverts hzToStep by dividing by the step of one hertz, which relies on the step being
// proportional to the rate.
double stepToHz(double step) { return step / hzToStep(1.0); }

// The frames of a segment that the oscillators step through: every block
// holds one frame less than half its length (without extensions, which
// move frames between blocks but keep the count).
std::int64_t steppedFrames(const SegmentPlan& segment) { return framesOf(segment) - plannedBlocks(segment); }

// The beat step after `k` frames of a sweep: the renderer's step rule, k
// steps at once.
double sweepStepAt(const SegmentSteps& steps, std::int64_t k) {
    // Works on a copy with the delta multiplied by k, so the cost is one call whatever k is; with
    // k = 0 the delta is zero.
    SegmentSteps scaled = steps;
    scaled.stepDelta = steps.stepDelta * static_cast<double>(k);
    return nextSweepStep(scaled, steps.startStep);
}

// The beat step after `k` frames of a cycles segment: the first frame runs
// at the start step, every later one at the cycle oscillator's value.
double cycleStepAt(const SegmentSteps& steps, std::int64_t k) {
    if (k == 0) return steps.startStep;
    return cycleRateStep(steps, std::sin(kCycleStartPhase + static_cast<double>(k) * steps.cycleStep));
}

// The frame counts (0 to `stepped`) at which a sine whose phase is
// `phase0` + k * `step` at frame k is drawn: the ends, and a grid along the
// phase that holds every extreme of the sine (phases pi/2 + n*pi), with
// points between them while the budget of `maxPoints` lasts.
std::vector<std::int64_t> sineFrames(double phase0, double step, std::int64_t stepped, std::int64_t maxPoints) {
    std::vector<std::int64_t> picked{0, stepped};
    const double span = static_cast<double>(stepped) * step;
    if (!std::isfinite(span) || span == 0.0) return picked;
    const double halfCycles = std::fabs(span) / kPi;
    if (halfCycles * 2 > static_cast<double>(stepped)) {
        // Less than two frames a half cycle: the frames themselves, evenly
        // picked, are all there is to show.
        const std::int64_t count = std::min(stepped, maxPoints);
        for (std::int64_t i = 1; i < count; ++i) picked.push_back(i * stepped / count);
        std::sort(picked.begin(), picked.end());
        return picked;
    }
    std::int64_t perHalf = kPointsPerHalfCycle;
    std::int64_t stride = 1;
    if (halfCycles * kPointsPerHalfCycle > static_cast<double>(maxPoints)) {
        perHalf = truncateTo<std::int64_t>(static_cast<double>(maxPoints) / halfCycles);
        if (perHalf < 1) {
            // Too many swings to draw one by one: every stride-th extreme,
            // the stride odd so that highs and lows still alternate.
            perHalf = 1;
            stride = truncateTo<std::int64_t>(std::ceil(halfCycles / static_cast<double>(maxPoints))) | 1;
        }
    }
    const double low = std::min(phase0, phase0 + span);
    const double high = std::max(phase0, phase0 + span);
    const double gridStep = kPi / static_cast<double>(perHalf);
    const std::int64_t first = truncateTo<std::int64_t>(std::ceil((low - kPi / 2) / gridStep));
    const std::int64_t last = truncateTo<std::int64_t>(std::floor((high - kPi / 2) / gridStep));
    for (std::int64_t g = first; g <= last; g += stride) {
        const double phase = kPi / 2 + static_cast<double>(g) * gridStep;
        const std::int64_t k = truncateTo<std::int64_t>(std::floor((phase - phase0) / step + 0.5));
        if (k > 0 && k < stepped) picked.push_back(k);
    }
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    return picked;
}

// The rate over the segment's span; the frames stepped are spread evenly
// over it (the frames a block does not hold are one per block).
void addRateCurve(SegmentCurves& curves, const SegmentPlan& segment, std::int64_t maxPoints) {
    const std::int64_t stepped = steppedFrames(segment);
    const SegmentSteps steps = segmentSteps(segment.startHz, segment.endHz, segment.frameCount, segment.cycles);
    if (steps.sweep) {
        curves.rate.push_back({curves.startSeconds, stepToHz(steps.startStep)});
        curves.rate.push_back({curves.endSeconds, stepToHz(sweepStepAt(steps, stepped))});
        return;
    }
    const double span = curves.endSeconds - curves.startSeconds;
    for (std::int64_t k : sineFrames(kCycleStartPhase, steps.cycleStep, stepped, std::min(kMaxCyclePoints, maxPoints))) {
        const double seconds =
            stepped > 0 ? curves.startSeconds + span * static_cast<double>(k) / stepped : curves.startSeconds;
        curves.rate.push_back({seconds, stepToHz(cycleStepAt(steps, k))});
    }
    if (stepped == 0) curves.rate.push_back({curves.endSeconds, stepToHz(steps.startStep)});
}

// The separation of block `b`, planned without extensions: a block holds
// one frame less than half its length, and the cycle oscillator moves on
// once per frame.
std::int16_t blockSeparation(const SegmentPlan& segment, const SegmentSteps& steps, std::int64_t b) {
    const std::int64_t blockSize = blockSizeOf(segment);
    const std::int64_t totalBytes = 2 * framesOf(segment);
    // A sweep is placed by the bytes still to come. With 2000 bytes in blocks of 200, block 3
    // passes 1400 of 2000.
    if (steps.sweep) return sweepSeparation(segment.startSep, segment.endSep, totalBytes - b * blockSize, totalBytes);
    // With blocks of 200 bytes each block steps 99 frames, so block 3 starts 297 cycle steps after
    // the start phase. The product is taken in double because only the phase is needed.
    const double framesBefore = static_cast<double>(b) * static_cast<double>(blockSize / 2 - 1);
    return cycleSeparation(segment.startSep, segment.endSep, kCycleStartPhase + framesBefore * steps.cycleStep);
}

void addSeparationCurve(SegmentCurves& curves, const SegmentPlan& segment, std::int64_t maxBlocks) {
    const SegmentSteps steps = segmentSteps(segment.startHz, segment.endHz, segment.frameCount, segment.cycles);
    const std::int64_t blocks = plannedBlocks(segment);
    const std::int64_t blockSize = blockSizeOf(segment);
    const std::int64_t evaluated = std::min(kMaxBlocksEvaluated, maxBlocks);
    const std::int64_t stride = (blocks + evaluated - 1) / evaluated;
    std::int16_t previous = 0;
    for (std::int64_t b = 0; b < blocks; b += stride) {
        const std::int16_t value = blockSeparation(segment, steps, b);
        const double seconds = curves.startSeconds + frameSeconds(b * blockSize / 2);
        if (b == 0) {
            curves.separation.push_back({seconds, static_cast<double>(value)});
        } else if (value != previous) {
            curves.separation.push_back({seconds, static_cast<double>(previous)});
            curves.separation.push_back({seconds, static_cast<double>(value)});
        }
        previous = value;
    }
    curves.separation.push_back({curves.endSeconds, static_cast<double>(previous)});
}

}  // namespace

FileSize outputFileSize(const std::vector<SegmentPlan>& plan, OutputFormat format) {
    FileSize size = voiceFileSize(plan);
    if (format == OutputFormat::VOC) return size;
    const std::int64_t frames = sessionFrames(plan);
    std::int64_t blocks = 0;
    for (const SegmentPlan& segment : plan) blocks += plannedBlocks(segment);
    if (format == OutputFormat::WAV) {
        // Each block's length field counts 2 bytes that carry no sample.
        size.bytes = 44 + 2 * frames - 2 * blocks;
        return size;
    }
    size.bytes = frames * approximateBytesPerSecond(format) / kFramesPerSecond;
    size.exact = false;
    return size;
}

namespace {

// " as FLAC" after a size for every container but the voice file.
std::string asContainer(OutputFormat format) {
    return format == OutputFormat::VOC ? std::string() : std::string(" as ") + formatTitle(format);
}

}  // namespace

std::string sourceText(const SegmentPlan& segment) {
    switch (segment.sourceKind) {
        case SourceKind::NOISE:
            return formatted("noise at %g", segment.noiseLevel);
        case SourceKind::TONE:
            return formatted("tone %g Hz", segment.toneFrequency);
        case SourceKind::FILE:
            break;
    }
    return "file " + segment.fileName;
}

std::string phasingText(const SegmentPlan& segment) {
    switch (segment.phasingMode) {
        case PhasingMode::INVERSE:
            return "inverse";
        case PhasingMode::MONO:
            return "mono";
        case PhasingMode::STEREO:
            break;
    }
    return "stereo";
}

std::vector<SegmentShift> segmentShifts(const std::vector<SegmentPlan>& plan) {
    std::vector<SegmentShift> shifts;
    // The shift phase the rendering pass reaches at each segment's start: a
    // start angle sets it, the frames of every segment move it on.
    double phase = 0.0;
    double lastAngle = 0.0;
    for (const SegmentPlan& segment : plan) {
        if (segment.shiftPhase != lastAngle) {
            phase = segment.shiftPhase;
            lastAngle = segment.shiftPhase;
        }
        SegmentShift shift;
        shift.startPhase = phase;
        shift.step = hzToStep(segment.shiftRate);
        shift.magnitude = (segment.shiftHigh - segment.shiftLow) * 0.5;
        shift.centre = (segment.shiftHigh + segment.shiftLow) * 0.5;
        shift.on = shift.magnitude != 0 || shift.centre != 0 || segment.shiftRate != 0;
        shifts.push_back(shift);
        phase += static_cast<double>(steppedFrames(segment)) * shift.step;
    }
    return shifts;
}

int shiftOffsetAt(const SegmentShift& shift, double phase) {
    if (!shift.on) return 0;
    return truncateTo<std::int16_t>(std::sin(phase) * shift.magnitude + shift.centre);
}

std::vector<std::string> shiftTexts(const std::vector<SegmentPlan>& plan) {
    std::vector<std::string> texts;
    const std::vector<SegmentShift> shifts = segmentShifts(plan);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        if (segment.shiftRate != 0.0 && shifts[i].magnitude != 0.0) {
            texts.push_back(formatted("%g Hz, %g to %g", segment.shiftRate, segment.shiftLow, segment.shiftHigh));
        } else {
            // The offset stays where the shift stands.
            const int offset = shiftOffsetAt(shifts[i], shifts[i].startPhase);
            texts.push_back(offset == 0 ? std::string("off") : formatted("fixed at %d", offset));
        }
    }
    return texts;
}

std::string kindText(const SegmentPlan& segment) {
    if (segment.cycles != 0.0) return "cycles";
    if (segment.startHz == segment.endHz && segment.startSep == segment.endSep) return "hold";
    return "sweep";
}

std::string rateText(const SegmentPlan& segment) {
    if (segment.cycles != 0.0) {
        const std::string swing = segment.startHz == segment.endHz
                                      ? formatted("%g Hz", segment.startHz)
                                      : formatted("%g <-> %g Hz", segment.startHz, segment.endHz);
        return swing + formatted(", %g cycle%s", segment.cycles, segment.cycles == 1.0 ? "" : "s");
    }
    if (segment.startHz == segment.endHz) return formatted("%g Hz", segment.startHz);
    return formatted("%g -> %g Hz", segment.startHz, segment.endHz);
}

std::string separationText(const SegmentPlan& segment) {
    if (segment.startSep == segment.endSep) return formatted("%d", segment.startSep);
    if (segment.cycles != 0.0) return formatted("%d <-> %d", segment.startSep, segment.endSep);
    return formatted("%d -> %d", segment.startSep, segment.endSep);
}

namespace {

// Where a segment leaves the rate and the separation: a sweep (or a hold)
// at its end settings, which its last frame and block come within a step of;
// a cycles segment where its oscillator stands after its last frame, which
// for a whole number of cycles is back at the start settings.
struct SegmentEnd {
    double hz = 0.0;
    double separation = 0.0;
};

SegmentEnd segmentEnd(const SegmentPlan& segment) {
    if (segment.cycles == 0.0) return {segment.endHz, static_cast<double>(segment.endSep)};
    const SegmentSteps steps = segmentSteps(segment.startHz, segment.endHz, segment.frameCount, segment.cycles);
    const double sine = std::sin(kCycleStartPhase + static_cast<double>(steppedFrames(segment)) * steps.cycleStep);
    const double middle = (segment.endSep + segment.startSep) / 2;
    return {stepToHz(cycleRateStep(steps, sine)), (segment.endSep - segment.startSep) * sine * 0.5 + middle};
}

// A change of rate that one hears as a jump: more than 1 % of the rate and
// more than 0.05 Hz. A change of separation of more than one frame.
bool rateJumps(double from, double to) {
    const double change = std::fabs(to - from);
    return change > 0.05 && change > 0.01 * std::max(std::fabs(from), std::fabs(to));
}
bool separationJumps(double from, double to) { return std::fabs(to - from) > 1.0; }

}  // namespace

std::vector<Jump> sessionJumps(const std::vector<SegmentPlan>& plan) {
    std::vector<Jump> jumps;
    std::int64_t start = 0;
    bool havePrevious = false;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        if (framesOf(segment) == 0) continue;
        if (havePrevious) {
            const SegmentEnd end = segmentEnd(plan[previous]);
            Jump jump;
            jump.segment = i;
            jump.previous = previous;
            jump.seconds = frameSeconds(start);
            jump.rateFrom = end.hz;
            jump.rateTo = segment.startHz;
            jump.rateJumps = rateJumps(jump.rateFrom, jump.rateTo);
            jump.separationFrom = end.separation;
            jump.separationTo = segment.startSep;
            jump.separationJumps = separationJumps(jump.separationFrom, jump.separationTo);
            const SegmentPlan& before = plan[previous];
            jump.rateUnwritten = before.cycles != 0.0 && jump.rateJumps && segment.startHz == before.endHz;
            jump.separationUnwritten =
                before.cycles != 0.0 && jump.separationJumps && segment.startSep == before.endSep;
            jump.unwritten = jump.rateUnwritten || jump.separationUnwritten;
            if (jump.rateJumps || jump.separationJumps) jumps.push_back(jump);
        }
        havePrevious = true;
        previous = i;
        start += framesOf(segment);
    }
    return jumps;
}

std::string levelText(const SegmentPlan& segment) {
    if (segment.startVol == segment.endVol) return formatted("%g", segment.endVol);
    return formatted(segment.cycles == 0.0 ? "%g -> %g" : "%g <-> %g", segment.startVol, segment.endVol);
}

std::string backgroundText(const SegmentPlan& segment) {
    return segment.backgroundName.empty() ? std::string("none")
                                          : formatted("%s at %g", segment.backgroundName.c_str(), segment.backgroundShare);
}

namespace {

// The level and the background of every segment, as a table of its own
// under the timeline's.
std::string levelTable(const std::vector<SegmentPlan>& plan) {
    std::vector<std::array<std::string, 3>> rows;
    rows.push_back({"Line", "Level (%)", "Background"});
    for (const SegmentPlan& segment : plan) {
        rows.push_back({formatted("%lld", static_cast<long long>(segment.line)), levelText(segment),
                        backgroundText(segment)});
    }
    std::array<std::size_t, 3> widths{};
    for (const auto& row : rows) {
        for (int c = 0; c < 3; ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string text;
    for (const auto& row : rows) {
        text.append(widths[0] - row[0].size(), ' ');
        text += row[0];
        text += "  ";
        text += row[1];
        text.append(widths[1] - row[1].size(), ' ');
        text += "  ";
        text += row[2];
        text += '\n';
    }
    return text;
}

}  // namespace

std::string timelineText(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                         OutputFormat outputFormat) {
    constexpr int kColumns = 8;
    std::vector<std::array<std::string, kColumns>> rows;
    rows.push_back({"Line", "Start", "Length", "Rate", "Separation", "Source", "Phasing", "Shift"});
    const std::vector<std::string> shifts = shiftTexts(plan);
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        rows.push_back({formatted("%lld", static_cast<long long>(segment.line)), clockTime(start),
                        clockTime(framesOf(segment)), rateText(segment), separationText(segment), sourceText(segment),
                        phasingText(segment), shifts[i]});
        start += framesOf(segment);
    }
    std::array<std::size_t, kColumns> widths{};
    for (const auto& row : rows) {
        for (int c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line(widths[0] - row[0].size(), ' ');
        line += row[0];
        for (int c = 1; c < kColumns; ++c) {
            line += "  " + row[c];
            if (c + 1 < kColumns) line.append(widths[c] - row[c].size(), ' ');
        }
        text += line + "\n";
    }
    if (showsLevel(plan)) {
        text += '\n';
        text += levelTable(plan);
        text += '\n';
    }
    text += sessionSummary(plan, outputFileSize(plan, outputFormat)) + asContainer(outputFormat) + "\n";
    return text + warningLines(warnings);
}

namespace {

// The most points of one segment's shift curve.
constexpr std::int64_t kMaxShiftPoints = 8192;

void addShiftCurve(SegmentCurves& curves, const SegmentShift& shift, std::int64_t maxPoints) {
    const std::int64_t stepped = curves.stepped;
    const double span = curves.endSeconds - curves.startSeconds;
    if (stepped <= 0 || !shift.on || shift.step == 0.0) {
        // The offset stays where the shift stands.
        const int offset = shiftOffsetAt(shift, shift.startPhase + (stepped > 0 ? shift.step : 0.0));
        curves.shift.push_back({curves.startSeconds, static_cast<double>(offset)});
        curves.shift.push_back({curves.endSeconds, static_cast<double>(offset)});
        return;
    }
    // Frame k (from 0) steps the phase k + 1 times; the last frame stands
    // for the segment's end.
    for (std::int64_t k :
         sineFrames(shift.startPhase + shift.step, shift.step, stepped, std::min(kMaxShiftPoints, maxPoints))) {
        const double phase = shift.startPhase + static_cast<double>(std::min(k, stepped - 1) + 1) * shift.step;
        curves.shift.push_back({curves.startSeconds + span * static_cast<double>(k) / static_cast<double>(stepped),
                                static_cast<double>(shiftOffsetAt(shift, phase))});
    }
}

}  // namespace

std::vector<SegmentCurves> sessionCurves(const std::vector<SegmentPlan>& plan) {
    std::vector<SegmentCurves> all;
    const std::vector<SegmentShift> shifts = segmentShifts(plan);
    // However many segments there are, the curves hold about as many points
    // in all as a few long segments do: each segment's share of them.
    std::int64_t sounding = 0;
    for (const SegmentPlan& segment : plan) sounding += framesOf(segment) > 0 ? 1 : 0;
    const std::int64_t share =
        std::max<std::int64_t>(kLeastPointsShare, kMostCurvePoints / std::max<std::int64_t>(sounding, 1));
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        const std::int64_t frames = framesOf(segment);
        if (frames == 0) continue;
        SegmentCurves curves;
        curves.startSeconds = frameSeconds(start);
        curves.endSeconds = frameSeconds(start + frames);
        curves.stepped = steppedFrames(segment);
        addRateCurve(curves, segment, share);
        addSeparationCurve(curves, segment, share);
        addShiftCurve(curves, shifts[i], share);
        all.push_back(std::move(curves));
        start += frames;
    }
    return all;
}

std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) secondLow = 0xA0;
        if (c == 0xED) secondHigh = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) secondLow = 0x90;
        if (c == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        const unsigned char low = k == 1 ? secondLow : 0x80;
        const unsigned char high = k == 1 ? secondHigh : 0xBF;
        if (next < low || next > high) return 0;
    }
    return length;
}

bool showsLevel(const std::vector<SegmentPlan>& plan) {
    return std::any_of(plan.begin(), plan.end(), [](const SegmentPlan& segment) {
        return segment.startVol != 100.0 || segment.endVol != 100.0 || !segment.backgroundName.empty();
    });
}

std::vector<LevelSpan> levelSpans(const std::vector<SegmentPlan>& plan) {
    std::vector<LevelSpan> spans;
    std::int64_t start = 0;
    for (const SegmentPlan& segment : plan) {
        const std::int64_t frames = framesOf(segment);
        if (frames == 0) continue;
        LevelSpan span;
        span.startSeconds = frameSeconds(start);
        span.endSeconds = frameSeconds(start + frames);
        span.background = segment.backgroundName;
        span.share = segment.backgroundShare;
        const LevelCurve curve{segment.startVol, segment.endVol, segment.frameCount, segment.cycles};
        // A swing: 16 points a cycle, at most 4000 a segment.
        const std::int64_t points =
            segment.cycles == 0.0 || segment.startVol == segment.endVol
                ? 1
                : std::clamp<std::int64_t>(truncateTo<std::int64_t>(std::fabs(segment.cycles) * 16.0), 16, 4000);
        for (std::int64_t k = 0; k <= points; ++k) {
            const std::int64_t frame = frames * k / points;
            span.level.push_back({frameSeconds(start + frame), levelAt(curve, frame)});
        }
        spans.push_back(std::move(span));
        start += frames;
    }
    return spans;
}

std::string xmlText(const std::string& text) {
    std::string out;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                default: out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        bool valid = length > 0;
        // U+FFFE and U+FFFF are no XML characters.
        if (valid && length == 3 && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
            valid = false;
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

namespace {

// A tick distance of 1, 2 or 5 times a power of ten that cuts `span` into at
// most `ticks` parts.
double tickFor(double span, int ticks) {
    // An empty, negative or non-finite span would break the logarithm below, so it gets a tick of
    // 1.
    if (!(span > 0.0) || !std::isfinite(span)) return 1.0;
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        // The small tolerance keeps a rounding error in `raw` from pushing a tick that fits up to
        // the next size. A span of 12 in 5 parts gives raw 2.4 and a tick of 5; a span of 37 gives
        // 7.4, which none of the factors reaches, so the tick is 10.
        if (factor * power >= raw * (1 - 1e-9)) return factor * power;
    }
    return 10.0 * power;
}

// Room above the highest tick and below the lowest, as a share of the
// ticks' span.
constexpr double kHeadroom = 0.06;

void addHeadroom(Axis& axis) {
    if (axis.tickHigh <= axis.tickLow) axis.tickHigh = axis.tickLow + axis.tick;
    const double room = (axis.tickHigh - axis.tickLow) * kHeadroom;
    axis.low = axis.tickLow - room;
    axis.high = axis.tickHigh + room;
}

enum class Curve { RATE, SEPARATION, SHIFT };

const std::vector<CurvePoint>& pointsOf(const SegmentCurves& curves, Curve curve) {
    switch (curve) {
        case Curve::RATE:
            return curves.rate;
        case Curve::SEPARATION:
            return curves.separation;
        case Curve::SHIFT:
            break;
    }
    return curves.shift;
}

// The value range of the rate or the separation: from 0 (or below) to the
// highest value, rounded out to whole ticks.
Axis valueAxis(const std::vector<SegmentCurves>& curves, Curve curve) {
    double low = 0.0;
    double high = 0.0;
    for (const SegmentCurves& segment : curves) {
        for (const CurvePoint& point : pointsOf(segment, curve)) {
            if (!std::isfinite(point.value)) continue;
            low = std::min(low, point.value);
            high = std::max(high, point.value);
        }
    }
    Axis axis;
    axis.tick = tickFor(high - low, curve == Curve::RATE ? 5 : 4);
    if (curve != Curve::RATE) axis.tick = std::max(axis.tick, 1.0);
    axis.tickLow = std::floor(low / axis.tick) * axis.tick;
    axis.tickHigh = std::ceil(high / axis.tick) * axis.tick;
    addHeadroom(axis);
    return axis;
}

// The shift's range: the same on both sides of 0, since the right read
// position moves by the negative of the left one's offset.
Axis shiftAxis(const std::vector<SegmentCurves>& curves) {
    double reach = 0.0;
    for (const SegmentCurves& segment : curves) {
        for (const CurvePoint& point : segment.shift) reach = std::max(reach, std::fabs(point.value));
    }
    Axis axis;
    axis.tick = std::max(tickFor(2 * reach, 4), 1.0);
    axis.tickHigh = std::max(std::ceil(reach / axis.tick), 1.0) * axis.tick;
    axis.tickLow = -axis.tickHigh;
    addHeadroom(axis);
    return axis;
}

// Picks the smallest listed step that cuts the time into at most ten parts: 3700 seconds are too
// long for 300 and get 600. Past ten days the one-day step is doubled until it fits, so 1000000
// seconds get 172800.
double timeTickFor(double totalSeconds) {
    constexpr double kSteps[] = {1,   2,    5,    10,   15,   30,   60,    120,   300,   600,
                                 900, 1200, 1800, 3600, 7200, 10800, 14400, 21600, 43200, 86400};
    for (double step : kSteps) {
        if (totalSeconds / step <= 10) return step;
    }
    double step = 86400;
    while (totalSeconds / step > 10) step *= 2;
    return step;
}

constexpr int kNaturalWidth = 960;
constexpr double kLeftMargin = 72.0;
constexpr double kRightMargin = 24.0;
constexpr double kTitleRoom = 52.0;    // above the first panel
constexpr double kPanelGap = 28.0;     // between panels, for the next one's name
constexpr double kUnderPanels = 40.0;  // the time labels and their unit
constexpr double kNaturalPanels[] = {150.0, 120.0, 100.0};
constexpr double kLeastPanel = 40.0;
constexpr double kLaneHeight = 16.0;
constexpr double kLaneGap = 5.0;
constexpr int kLaneCount = 4;
constexpr double kRowHeight = 14.0;  // a row of the key or a warning
constexpr double kBottomMargin = 10.0;
// A lane's span narrower than this (pixels) is drawn with its neighbours.
constexpr double kLeastSpanWidth = 2.0;
// The most rows the warnings take beneath the picture.
constexpr std::size_t kMaxWarningRows = 24;

// About how wide `text` comes out at 11 px in a common sans-serif face,
// erring on the wide side.
double textWidth(const std::string& text) {
    double width = 0.0;
    for (char c : text) {
        if (std::strchr("iljtfr", c) != nullptr) {
            width += 3.7;
        } else if (std::strchr(" .,:;'!|", c) != nullptr) {
            width += 3.6;
        } else if (std::strchr("-()[]{}", c) != nullptr) {
            width += 4.4;
        } else if (std::strchr("mwMW<>%", c) != nullptr) {
            width += 9.6;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
            width += 7.0;
        } else {
            width += 7.8;  // capitals and the rest
        }
    }
    return width;
}

// `text` cut at blanks into lines of about `width` at most; a word longer
// than that stands alone.
std::vector<std::string> wrapped(const std::string& text, double width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        const std::string longer = line.empty() ? word : line + " " + word;
        if (!line.empty() && textWidth(longer) > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = longer;
        }
        at = end + 1;
    }
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

PlotFrame plotFrame(const std::vector<SegmentPlan>& plan, const std::vector<SegmentCurves>& curves) {
    PlotFrame frame;
    std::int64_t frames = 0;
    for (const SegmentPlan& segment : plan) frames += framesOf(segment);
    frame.totalSeconds = frames > 0 ? frameSeconds(frames) : 1.0;
    frame.timeTick = timeTickFor(frame.totalSeconds);
    frame.rate = valueAxis(curves, Curve::RATE);
    frame.separation = valueAxis(curves, Curve::SEPARATION);
    frame.shift = shiftAxis(curves);
    frame.left = kLeftMargin;
    frame.width = kNaturalWidth - kLeftMargin - kRightMargin;
    Axis* const axes[] = {&frame.rate, &frame.separation, &frame.shift};
    double top = kTitleRoom;
    for (int i = 0; i < 3; ++i) {
        axes[i]->top = top;
        axes[i]->height = kNaturalPanels[i];
        top += kNaturalPanels[i] + kPanelGap;
    }
    return frame;
}

namespace {

struct Pixel {
    double x = 0.0;
    double y = 0.0;
};

// A y position kept inside [top, bottom]; what is not a number goes to the
// bottom.
double clampY(double y, double top, double bottom) {
    // Needs its own test: comparisons with NaN are false, so min and max would hand it through
    // into the coordinates. Infinities are handled by the limits below.
    if (std::isnan(y)) return bottom;
    return std::min(std::max(y, top), bottom);
}

std::int64_t column(double x) { return truncateTo<std::int64_t>(std::floor(x)); }

// The polyline's points, at most four per pixel column (the first, the
// lowest, the highest and the last that fall into it, in their order),
// which draws the same line as all of them.
std::string polylinePoints(const std::vector<Pixel>& pixels) {
    std::string points;
    std::string previous;
    const std::size_t n = pixels.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        std::size_t lowest = i;
        std::size_t highest = i;
        while (j < n && column(pixels[j].x) == column(pixels[i].x)) {
            if (pixels[j].y < pixels[lowest].y) lowest = j;
            if (pixels[j].y > pixels[highest].y) highest = j;
            ++j;
        }
        std::array<std::size_t, 4> kept{i, lowest, highest, j - 1};
        std::sort(kept.begin(), kept.end());
        for (std::size_t k = 0; k < kept.size(); ++k) {
            if (k > 0 && kept[k] == kept[k - 1]) continue;
            const std::string point = formatted("%.1f,%.1f", pixels[kept[k]].x, pixels[kept[k]].y);
            if (point == previous) continue;
            if (!points.empty()) points += ' ';
            points += point;
            previous = point;
        }
        i = j;
    }
    return points;
}

// The lanes under the time axis: the segments by their script line, then
// the source, the phasing and the shift in force.
enum class Lane { SEGMENT, SOURCE, PHASING, SHIFT };
// The enumerator values also serve as row numbers and as indexes into kLaneNames and kLaneFills in
// sessionSvg, so the order has to match in all of them.
inline constexpr Lane kLanes[] = {Lane::SEGMENT, Lane::SOURCE, Lane::PHASING, Lane::SHIFT};

// A stretch of the session: one segment, or a run of segments over which
// one setting stays the same. `brief` stands in for `text` where that does
// not fit; `shown` is what fits (empty when nothing does).
struct LaneSpan {
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::string text;
    std::string brief;
    std::string shown;
};

// The spans of one lane, from the segments that have frames, with what
// fits into each at the frame's scale.
std::vector<LaneSpan> laneSpans(const std::vector<SegmentPlan>& plan, const std::vector<std::string>& shifts, Lane lane,
                                const PlotFrame& frame) {
    std::vector<LaneSpan> spans;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const std::int64_t frames = framesOf(plan[i]);
        if (frames == 0) continue;
        LaneSpan span{frameSeconds(start), frameSeconds(start + frames), {}, {}, {}};
        start += frames;
        switch (lane) {
            case Lane::SEGMENT:
                span.text = formatted("line %lld", static_cast<long long>(plan[i].line));
                span.brief = formatted("%lld", static_cast<long long>(plan[i].line));
                spans.push_back(span);
                continue;
            case Lane::SOURCE:
                span.text = sourceText(plan[i]);
                break;
            case Lane::PHASING:
                span.text = phasingText(plan[i]);
                break;
            case Lane::SHIFT:
                span.text = "shift " + shifts[i];
                break;
        }
        if (!spans.empty() && spans.back().text == span.text) {
            spans.back().endSeconds = span.endSeconds;
        } else {
            spans.push_back(span);
        }
    }
    // Spans too narrow to see one by one are drawn as one: a crowd of them,
    // which the timeline lists; so a lane holds at most a few spans per
    // pixel of the picture's width, however many segments there are.
    std::vector<LaneSpan> drawn;
    std::size_t crowd = 0;  // narrow spans gathered into drawn.back(); 0 when it is no crowd
    const auto closeCrowd = [&] {
        if (crowd > 1) {
            drawn.back().text = formatted(lane == Lane::SEGMENT ? "%zu segments, see the timeline"
                                                                : "%zu changes, see the timeline",
                                          crowd);
            drawn.back().brief.clear();
        }
        crowd = 0;
    };
    for (LaneSpan& span : spans) {
        const bool narrow = timeToX(frame, span.endSeconds) - timeToX(frame, span.startSeconds) < kLeastSpanWidth;
        // A crowd as wide as a span can be seen is full: the next begins.
        if (crowd > 0 && timeToX(frame, drawn.back().endSeconds) - timeToX(frame, drawn.back().startSeconds) >=
                             kLeastSpanWidth) {
            closeCrowd();
        }
        if (narrow && crowd > 0) {
            drawn.back().endSeconds = span.endSeconds;
            ++crowd;
            continue;
        }
        closeCrowd();
        drawn.push_back(std::move(span));
        if (narrow) crowd = 1;
    }
    closeCrowd();
    spans = std::move(drawn);
    for (LaneSpan& span : spans) {
        const double width = timeToX(frame, span.endSeconds) - timeToX(frame, span.startSeconds);
        if (textWidth(span.text) + 8 <= width) {
            span.shown = span.text;
        } else if (!span.brief.empty() && textWidth(span.brief) + 8 <= width) {
            span.shown = span.brief;
        }
    }
    return spans;
}

// The key beneath the lanes: one row per segment statement, for the labels
// that the lanes have no room for.
constexpr int kKeyColumns = 9;
using KeyRow = std::array<std::string, kKeyColumns>;

// Past kKeyFirst + kKeyLast + 1 segments the key shows the first and the
// last of them, and a row that says how many more the timeline lists
// (`omitted` of them, at row `omittedRow`; else `omitted` is 0).
constexpr std::size_t kKeyFirst = 20;
constexpr std::size_t kKeyLast = 10;

std::vector<KeyRow> keyRows(const std::vector<SegmentPlan>& plan, const std::vector<std::string>& shifts,
                            std::size_t& omitted, std::size_t& omittedRow) {
    std::vector<KeyRow> rows;
    rows.push_back({"Line", "Start", "Length", "Kind", "Rate", "Separation", "Source", "Phasing", "Shift"});
    const bool summarised = plan.size() > kKeyFirst + kKeyLast + 1;
    omitted = summarised ? plan.size() - kKeyFirst - kKeyLast : 0;
    omittedRow = summarised ? kKeyFirst + 1 : 0;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        if (summarised && i >= kKeyFirst && i < plan.size() - kKeyLast) {
            if (i == kKeyFirst) rows.push_back({});
        } else {
            rows.push_back({formatted("line %lld", static_cast<long long>(segment.line)), clockTime(start),
                            clockTime(framesOf(segment)), kindText(segment), rateText(segment),
                            separationText(segment), sourceText(segment), phasingText(segment), shifts[i]});
        }
        start += framesOf(segment);
    }
    return rows;
}

// Where everything goes, for a picture of a given size.
struct Layout {
    PlotFrame frame;
    double width = kNaturalWidth;
    double height = 0.0;
    double laneTop = 0.0;
    std::array<std::vector<LaneSpan>, kLaneCount> lanes;
    bool key = false;  // some label did not fit its lane
    std::vector<KeyRow> keyRows;
    std::size_t keyOmitted = 0;     // segments the key leaves to the timeline
    std::size_t keyOmittedRow = 0;  // the row that says so
    double keyTop = 0.0;
    std::vector<std::string> warnings;  // "Warning on line N: ...", cut to the width
    double warningsTop = 0.0;
    bool levelPanel = false;  // under the shift's: the level and the background
    Axis level;
};

constexpr double kLevelPanel = 90.0;

// The level panel's scale: 0 to 100 percent in quarters.
Axis levelAxis() {
    Axis axis;
    axis.tickLow = 0.0;
    axis.tickHigh = 100.0;
    axis.tick = 25.0;
    axis.low = -6.0;
    axis.high = 106.0;
    return axis;
}

// The bottom of the last panel.
double panelsBottom(const Layout& layout) {
    const Axis& last = layout.levelPanel ? layout.level : layout.frame.shift;
    return last.top + last.height;
}

// The room the lanes, the key and the warnings take under the panels.
double roomUnderPanels(const Layout& layout) {
    double room = kUnderPanels + kLaneCount * (kLaneHeight + kLaneGap);
    if (layout.key) room += 14 + kRowHeight * static_cast<double>(layout.keyRows.size()) + 4;
    if (!layout.warnings.empty()) room += 10 + kRowHeight * static_cast<double>(layout.warnings.size());
    return room + kBottomMargin;
}

double fixedRoom(const Layout& layout) {
    return kTitleRoom + (layout.levelPanel ? 3 : 2) * kPanelGap + roomUnderPanels(layout);
}

// The layout at `width`; the panels at their natural heights when `height`
// is 0, else sharing what is left of it in the same proportions.
Layout layoutFor(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                 const std::vector<SegmentCurves>& curves, int width, int height) {
    Layout layout;
    layout.frame = plotFrame(plan, curves);
    layout.width = width > 0 ? width : kNaturalWidth;
    layout.frame.width = layout.width - kLeftMargin - kRightMargin;
    layout.levelPanel = showsLevel(plan);
    if (layout.levelPanel) layout.level = levelAxis();
    const std::vector<std::string> shifts = shiftTexts(plan);
    for (Lane lane : kLanes) {
        std::vector<LaneSpan>& spans = layout.lanes[static_cast<int>(lane)];
        spans = laneSpans(plan, shifts, lane, layout.frame);
        for (const LaneSpan& span : spans) {
            if (span.shown.empty()) layout.key = true;
        }
    }
    // A segment of no length has no span at all.
    for (const SegmentPlan& segment : plan) {
        if (framesOf(segment) == 0) layout.key = true;
    }
    if (layout.key) layout.keyRows = keyRows(plan, shifts, layout.keyOmitted, layout.keyOmittedRow);
    // The warnings as the timeline prints them, one line each, cut to the
    // width; as many as kMaxWarningRows take, then how many more there are.
    for (std::size_t w = 0; w < warnings.size(); ++w) {
        const std::string lines = warningLines({warnings[w]});
        std::vector<std::string> rows;
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at);
            for (std::string& line : wrapped(lines.substr(at, end - at), layout.frame.width)) {
                rows.push_back(std::move(line));
            }
            at = end == std::string::npos ? lines.size() : end + 1;
        }
        const bool last = w + 1 == warnings.size();
        if (layout.warnings.size() + rows.size() + (last ? 0 : 1) > kMaxWarningRows) {
            layout.warnings.push_back(formatted("%zu more warning(s), see the timeline", warnings.size() - w));
            break;
        }
        for (std::string& row : rows) layout.warnings.push_back(std::move(row));
    }

    // A shift that never moves the read positions gets a narrow panel.
    bool shifted = false;
    for (const SegmentCurves& segment : curves) {
        for (const CurvePoint& point : segment.shift) shifted = shifted || point.value != 0.0;
    }
    const double naturalHeights[] = {kNaturalPanels[0], kNaturalPanels[1], shifted ? kNaturalPanels[2] : 50.0};
    const double levelNatural = layout.levelPanel ? kLevelPanel : 0.0;
    const double natural = naturalHeights[0] + naturalHeights[1] + naturalHeights[2] + levelNatural;
    const double panels = height > 0 ? height - fixedRoom(layout) : natural;
    Axis* const axes[] = {&layout.frame.rate, &layout.frame.separation, &layout.frame.shift};
    double top = kTitleRoom;
    for (int i = 0; i < 3; ++i) {
        axes[i]->top = top;
        axes[i]->height = std::max(kLeastPanel, std::floor(panels * naturalHeights[i] / natural));
        top += axes[i]->height + kPanelGap;
    }
    if (layout.levelPanel) {
        layout.level.top = top;
        layout.level.height = std::max(kLeastPanel, std::floor(panels * levelNatural / natural));
    }
    layout.laneTop = panelsBottom(layout) + kUnderPanels;
    double next = layout.laneTop + kLaneCount * (kLaneHeight + kLaneGap);
    if (layout.key) {
        layout.keyTop = next + 14;
        next = layout.keyTop + kRowHeight * static_cast<double>(layout.keyRows.size()) + 4;
    }
    if (!layout.warnings.empty()) {
        layout.warningsTop = next + 10;
        next = layout.warningsTop + kRowHeight * static_cast<double>(layout.warnings.size());
    }
    layout.height = height > 0 ? height : std::ceil(next + kBottomMargin);
    return layout;
}

// How a time on the axis reads, and the unit the axis names: seconds for a
// session under two minutes, whole minutes where the ticks fall on them,
// else m:ss under an hour and h:mm beyond.
enum class TimeUnit { SECONDS, MINUTES, MINUTES_SECONDS, HOURS_MINUTES };

TimeUnit timeUnit(const PlotFrame& frame) {
    if (frame.totalSeconds >= 3600) return TimeUnit::HOURS_MINUTES;
    if (frame.totalSeconds < 120) return TimeUnit::SECONDS;
    if (std::fmod(frame.timeTick, 60.0) == 0.0) return TimeUnit::MINUTES;
    return TimeUnit::MINUTES_SECONDS;
}

const char* unitName(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::SECONDS:
            return "seconds";
        case TimeUnit::MINUTES:
            return "minutes";
        case TimeUnit::MINUTES_SECONDS:
            return "m:ss";
        case TimeUnit::HOURS_MINUTES:
            break;
    }
    return "h:mm";
}

std::string axisTime(double seconds, TimeUnit unit) {
    const auto whole = static_cast<long long>(truncateTo<std::int64_t>(std::floor(seconds + 0.5)));
    switch (unit) {
        case TimeUnit::SECONDS:
            return formatted("%lld", whole);
        case TimeUnit::MINUTES:
            return formatted("%lld", whole / 60);
        case TimeUnit::MINUTES_SECONDS:
            return formatted("%lld:%02lld", whole / 60, whole % 60);
        case TimeUnit::HOURS_MINUTES:
            break;
    }
    return formatted("%lld:%02lld", whole / 3600, whole / 60 % 60);
}

struct Panel {
    const char* name;
    const char* colour;
    const Axis* axis;
};

// The panel's box, its grid and value labels, and its name.
void drawPanel(std::string& svg, const PlotFrame& frame, const Panel& panel) {
    const Axis& axis = *panel.axis;
    const double right = frame.left + frame.width;
    const double bottom = axis.top + axis.height;
    svg +=
        formatted("<rect class=\"panel\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fbfbfb\" "
                  "stroke=\"#b0b0b0\"/>\n",
                  frame.left, axis.top, frame.width, axis.height);
    for (double t = 0; t <= frame.totalSeconds + 1e-9; t += frame.timeTick) {
        const double x = timeToX(frame, t);
        svg += formatted("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e6e6e6\"/>\n", x, axis.top, x,
                         bottom);
    }
    const int ticks = truncateTo<int>(std::floor((axis.tickHigh - axis.tickLow) / axis.tick + 0.5));
    for (int k = 0; k <= ticks; ++k) {
        const double value = axis.tickLow + k * axis.tick;
        const double y = valueToY(axis, value);
        svg += formatted("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", frame.left, y,
                         right, y, value == 0.0 ? "#bdbdbd" : "#e6e6e6");
        svg += formatted("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%g</text>\n", frame.left - 6,
                         y + 4, value == 0.0 ? 0.0 : value);
    }
    svg += formatted("<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" font-weight=\"bold\" fill=\"%s\">%s</text>\n",
                     frame.left, axis.top - 7, panel.colour, panel.name);
}

// The right ear's shift curve and its key are dashed, so that the ears
// differ in a print without colour too.
constexpr const char* kRightEarDashes = " stroke-dasharray=\"6 3\"";

void drawCurve(std::string& svg, const char* curveClass, const char* colour, const char* extra,
               const std::vector<Pixel>& curve) {
    if (curve.empty()) return;
    svg += formatted(
        "<polyline class=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.6\" stroke-linejoin=\"round\"%s "
        "points=\"%s\"/>\n",
        curveClass, colour, extra, polylinePoints(curve).c_str());
}

// One curve of every segment in pixels, kept inside its panel.
std::vector<Pixel> curvePixels(const std::vector<SegmentCurves>& curves, Curve curve, const PlotFrame& frame,
                               const Axis& axis, double sign = 1.0) {
    std::vector<Pixel> pixels;
    for (const SegmentCurves& segment : curves) {
        for (const CurvePoint& point : pointsOf(segment, curve)) {
            pixels.push_back({timeToX(frame, point.seconds),
                              clampY(valueToY(axis, sign * point.value), axis.top, axis.top + axis.height)});
        }
    }
    return pixels;
}

constexpr const char* kJumpColour = "#d0202a";

// A jump drawn over the curve: a thick stroke from where the sound was to
// where it goes, with a dot at each end.
void drawJump(std::string& svg, const Axis& axis, double x, double from, double to, const char* colour) {
    const double y1 = clampY(valueToY(axis, from), axis.top, axis.top + axis.height);
    const double y2 = clampY(valueToY(axis, to), axis.top, axis.top + axis.height);
    svg += formatted(
        "<line class=\"jump\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\" "
        "stroke-opacity=\"0.75\"/>\n",
        x, y1, x, y2, colour);
    for (double y : {y1, y2}) {
        svg +=
            formatted("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"#ffffff\" stroke=\"%s\" stroke-width=\"1.5\"/>\n",
                      x, y, colour);
    }
}

// The level panel: the level of every segment, the background's share as a
// shaded lane from the panel's foot up to its share (its name on it where it
// fits), and the backgrounds named on the panel's name line.
void drawLevelPanel(std::string& svg, const PlotFrame& frame, const Axis& axis, const std::vector<SegmentPlan>& plan) {
    const Panel panel{"Level (%) and background share", "#9c2f6b", &axis};
    drawPanel(svg, frame, panel);
    const std::vector<LevelSpan> spans = levelSpans(plan);
    std::vector<std::string> names;
    for (const LevelSpan& span : spans) {
        if (span.background.empty()) continue;
        if (std::find(names.begin(), names.end(), span.background) == names.end()) names.push_back(span.background);
        const double x = timeToX(frame, span.startSeconds);
        const double width = std::max(timeToX(frame, span.endSeconds) - x, 0.5);
        const double yTop = valueToY(axis, span.share);
        const double yFoot = valueToY(axis, 0.0);
        const std::string label = formatted("%s at %g", span.background.c_str(), span.share);
        svg += formatted(
            "<rect class=\"background\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#7fb7a8\" "
            "fill-opacity=\"0.35\"><title>%s</title></rect>\n",
            x, yTop, width, std::max(yFoot - yTop, 0.5), xmlText(label).c_str());
        if (textWidth(label) + 8 <= width && yFoot - yTop >= 12) {
            svg += formatted("<text x=\"%.1f\" y=\"%.1f\" fill=\"#2f6f5f\">%s</text>\n", x + 4, yFoot - 3,
                             xmlText(label).c_str());
        }
    }
    std::vector<Pixel> pixels;
    for (const LevelSpan& span : spans) {
        for (const CurvePoint& point : span.level) {
            pixels.push_back({timeToX(frame, point.seconds),
                              clampY(valueToY(axis, point.value), axis.top, axis.top + axis.height)});
        }
    }
    drawCurve(svg, "level", panel.colour, "", pixels);
    std::string key = "background: ";
    if (names.empty()) key += "none";
    for (std::size_t i = 0; i < names.size(); ++i) key += (i > 0 ? ", " : "") + names[i];
    svg += formatted("<text class=\"key\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%s</text>\n",
                     frame.left + frame.width, axis.top - 7, xmlText(key).c_str());
}

}  // namespace

int minimumPictureHeight(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings, int width) {
    const std::vector<SegmentCurves> curves = sessionCurves(plan);
    const Layout layout = layoutFor(plan, warnings, curves, width, 0);
    return truncateTo<int>(std::ceil(fixedRoom(layout) + (layout.levelPanel ? 4 : 3) * kLeastPanel));
}

PictureSize pictureSize(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                        PictureSize asked) {
    const Layout layout = layoutFor(plan, warnings, sessionCurves(plan), asked.width, asked.height);
    return {truncateTo<int>(layout.width), truncateTo<int>(layout.height)};
}

std::string sessionSvg(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                       const std::string& title, PictureSize size, OutputFormat outputFormat) {
    const std::vector<SegmentCurves> curves = sessionCurves(plan);
    const Layout layout = layoutFor(plan, warnings, curves, size.width, size.height);
    const PlotFrame& frame = layout.frame;
    const double right = frame.left + frame.width;
    const double shiftBottom = panelsBottom(layout);

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += formatted(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
        "font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\" "
        "data-time-left=\"%.1f\" data-time-width=\"%.1f\" data-seconds=\"%.6f\">\n",
        layout.width, layout.height, layout.width, layout.height, frame.left, frame.width, frame.totalSeconds);
    const std::string name = xmlText(title);
    svg += formatted("<title>zimbplot: %s</title>\n", name.c_str());
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    std::int64_t frames = 0;
    for (const SegmentPlan& segment : plan) frames += framesOf(segment);
    svg += formatted("<text x=\"%.1f\" y=\"24\" font-size=\"15\" font-weight=\"bold\">%s</text>\n", frame.left,
                     name.c_str());
    const FileSize fileSize = outputFileSize(plan, outputFormat);
    svg += formatted("<text x=\"%.1f\" y=\"24\" text-anchor=\"end\" fill=\"#555\">%s in %zu segment(s), %s%s%s</text>\n",
                     right, clockTime(frames).c_str(), plan.size(), fileSize.exact ? "" : "about ",
                     roundedSize(fileSize.bytes).c_str(), asContainer(outputFormat).c_str());

    const Panel ratePanel{"Beat rate (Hz)", "#1f5fbf", &frame.rate};
    const Panel separationPanel{"Separation (frames)", "#c2571a", &frame.separation};
    // The shift panel's long name where it leaves room for the legend.
    const char* const shiftName = frame.width - 200 >= 1.25 * textWidth("Shift of the read positions (frames)")
                                      ? "Shift of the read positions (frames)"
                                      : "Shift (frames)";
    const Panel shiftPanel{shiftName, "#2b8a3e", &frame.shift};
    const Panel* const panels[] = {&ratePanel, &separationPanel, &shiftPanel};
    for (const Panel* panel : panels) drawPanel(svg, frame, *panel);
    if (layout.levelPanel) drawLevelPanel(svg, frame, layout.level, plan);
    // The shift's legend, right-aligned on its name's line.
    const double legendY = frame.shift.top - 7;
    svg +=
        formatted("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#2b8a3e\" stroke-width=\"1.6\"/>\n",
                  right - 190, legendY - 4, right - 172, legendY - 4);
    svg += formatted("<text x=\"%.1f\" y=\"%.1f\" fill=\"#555\">left ear</text>\n", right - 167, legendY);
    svg += formatted(
        "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#8a2be2\" stroke-width=\"1.6\"%s/>\n",
        right - 100, legendY - 4, right - 82, legendY - 4, kRightEarDashes);
    svg += formatted("<text x=\"%.1f\" y=\"%.1f\" fill=\"#555\">right ear</text>\n", right - 77, legendY);
    bool shifted = false;
    for (const SegmentCurves& segment : curves) {
        for (const CurvePoint& point : segment.shift) shifted = shifted || point.value != 0.0;
    }
    if (!shifted && !curves.empty()) {
        svg += formatted(
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#777\">no shift: the read "
            "positions move with the beat only</text>\n",
            frame.left + frame.width / 2, valueToY(frame.shift, 0.0) - 6);
    }
    if (curves.empty()) {
        svg += formatted(
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#777\">no segment renders sound</text>\n",
            frame.left + frame.width / 2, frame.rate.top + frame.rate.height / 2);
    }

    // Time labels under the last panel, and their unit.
    const TimeUnit unit = timeUnit(frame);
    for (double t = 0; t <= frame.totalSeconds + 1e-9; t += frame.timeTick) {
        svg += formatted("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#555\">%s</text>\n",
                         timeToX(frame, t), shiftBottom + 15, axisTime(t, unit).c_str());
    }
    svg +=
        formatted("<text class=\"unit\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#555\">time (%s)</text>\n",
                  frame.left + frame.width / 2, shiftBottom + 29, unitName(unit));

    // The lanes. A span too narrow for its label leaves it to the key.
    static const char* const kLaneNames[] = {"Segment", "Source", "Phasing", "Shift"};
    static const char* const kLaneFills[][2] = {
        {"#ececec", "#dcdcdc"}, {"#e3ecf7", "#cddcf0"}, {"#efe6f5", "#dfcdec"}, {"#e6f2e6", "#cfe6cf"}};
    std::vector<double> boundaries;
    std::vector<double> changes;
    for (Lane lane : kLanes) {
        const int row = static_cast<int>(lane);
        const std::vector<LaneSpan>& spans = layout.lanes[row];
        const double top = layout.laneTop + row * (kLaneHeight + kLaneGap);
        svg += formatted("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%s</text>\n", frame.left - 6,
                         top + 12, kLaneNames[row]);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const LaneSpan& span = spans[i];
            const double x = timeToX(frame, span.startSeconds);
            const double width = std::max(timeToX(frame, span.endSeconds) - x, 0.5);
            if (i > 0) (lane == Lane::SEGMENT ? boundaries : changes).push_back(x);
            svg += formatted(
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"#ffffff\" "
                "stroke-width=\"0.5\"><title>%s</title></rect>\n",
                x, top, width, kLaneHeight, kLaneFills[row][i % 2], xmlText(span.text).c_str());
            if (!span.shown.empty()) {
                svg += formatted("<text x=\"%.1f\" y=\"%.1f\" fill=\"#333\">%s</text>\n", x + 4, top + 12,
                                 xmlText(span.shown).c_str());
            }
        }
    }
    // Segment boundaries, faint, and the changes of source, phasing or shift,
    // dashed, through the panels.
    for (int dashed = 0; dashed < 2; ++dashed) {
        std::vector<double>& lines = dashed ? changes : boundaries;
        std::sort(lines.begin(), lines.end());
        double last = -1e9;
        for (double x : lines) {
            if (x - last < 1) continue;
            last = x;
            for (const Panel* panel : panels) {
                svg += formatted(
                    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", x, panel->axis->top, x,
                    panel->axis->top + panel->axis->height,
                    dashed ? "class=\"change\" stroke=\"#7a4a9a\" stroke-dasharray=\"4 3\"" : "stroke=\"#c8c8c8\"");
            }
        }
    }

    drawCurve(svg, "rate", ratePanel.colour, "", curvePixels(curves, Curve::RATE, frame, frame.rate));
    drawCurve(svg, "separation", separationPanel.colour, "",
              curvePixels(curves, Curve::SEPARATION, frame, frame.separation));
    drawCurve(svg, "shift-right", "#8a2be2", formatted(" stroke-opacity=\"0.8\"%s", kRightEarDashes).c_str(),
              curvePixels(curves, Curve::SHIFT, frame, frame.shift, -1.0));
    drawCurve(svg, "shift-left", shiftPanel.colour, " stroke-opacity=\"0.8\"",
              curvePixels(curves, Curve::SHIFT, frame, frame.shift));
    // The lines that warnings name, to find a jump's quickly.
    std::vector<std::int64_t> warnedLines;
    warnedLines.reserve(warnings.size());
    for (const Warning& warning : warnings) warnedLines.push_back(warning.line);
    std::sort(warnedLines.begin(), warnedLines.end());
    // Jumps closer together than a pixel column are drawn as one, from the
    // lowest to the highest value among them, red when one of them is; in
    // the order of their first.
    struct ColumnJump {
        const Axis* axis = nullptr;
        std::int64_t column = 0;
        double x = 0.0;
        double from = 0.0;
        double to = 0.0;
        bool red = false;
    };
    std::vector<ColumnJump> drawnJumps;
    std::size_t lastOf[2] = {SIZE_MAX, SIZE_MAX};  // the last rate and separation jump in drawnJumps
    const auto addJump = [&](int panel, const Axis& axis, double x, double from, double to, bool red) {
        const std::int64_t at = column(x);
        std::size_t& last = lastOf[panel];
        if (last == SIZE_MAX || drawnJumps[last].column != at) {
            last = drawnJumps.size();
            drawnJumps.push_back({&axis, at, x, from, to, red});
            return;
        }
        ColumnJump& jump = drawnJumps[last];
        const double low = std::min({jump.from, jump.to, from, to});
        const double high = std::max({jump.from, jump.to, from, to});
        jump.from = low;
        jump.to = high;
        jump.red = jump.red || red;
    };
    for (const Jump& jump : sessionJumps(plan)) {
        const double x = timeToX(frame, jump.seconds);
        // A jump the script does not write, which a warning names, in red;
        // a step the script asks for in grey. The warning names the
        // segment's line, or that of a segment of no length before it that
        // took the setting on.
        bool warned = false;
        for (std::size_t k = jump.previous + 1; k <= jump.segment && !warned; ++k) {
            warned = std::binary_search(warnedLines.begin(), warnedLines.end(), plan[k].line);
        }
        if (jump.rateJumps) addJump(0, frame.rate, x, jump.rateFrom, jump.rateTo, jump.rateUnwritten && warned);
        if (jump.separationJumps) {
            addJump(1, frame.separation, x, jump.separationFrom, jump.separationTo,
                    jump.separationUnwritten && warned);
        }
    }
    const char* const grey = "#8c8c8c";
    for (const ColumnJump& jump : drawnJumps) {
        drawJump(svg, *jump.axis, jump.x, jump.from, jump.to, jump.red ? kJumpColour : grey);
    }

    // The key: every segment, in the columns of the timeline, in smaller
    // letters where the picture is too narrow for them.
    if (layout.key) {
        constexpr double kColumnGap = 14.0;
        std::array<double, kKeyColumns> widths{};
        for (std::size_t r = 0; r < layout.keyRows.size(); ++r) {
            if (layout.keyOmitted > 0 && r == layout.keyOmittedRow) continue;
            // The heading is bold, and bold letters are wider.
            const double factor = r == 0 ? 1.15 : 1.0;
            for (int c = 0; c < kKeyColumns; ++c) {
                widths[c] = std::max(widths[c], factor * textWidth(layout.keyRows[r][c]));
            }
        }
        double total = 0.0;
        for (double width : widths) total += width + kColumnGap;
        const double scale = std::min(1.0, (layout.width - frame.left - 8) / total);
        for (std::size_t r = 0; r < layout.keyRows.size(); ++r) {
            const double y = layout.keyTop + kRowHeight * static_cast<double>(r) + 10;
            double x = frame.left;
            if (layout.keyOmitted > 0 && r == layout.keyOmittedRow) {
                svg += formatted("<text class=\"key\" x=\"%.1f\" y=\"%.1f\" font-size=\"%.1f\" fill=\"#555\">"
                                 "%zu more segments, see the timeline</text>\n",
                                 x, y, 11 * scale, layout.keyOmitted);
                continue;
            }
            for (int c = 0; c < kKeyColumns; ++c) {
                svg +=
                    formatted("<text class=\"key\" x=\"%.1f\" y=\"%.1f\" font-size=\"%.1f\" fill=\"%s\"%s>%s</text>\n",
                              x, y, 11 * scale, r == 0 ? "#555" : "#333", r == 0 ? " font-weight=\"bold\"" : "",
                              xmlText(layout.keyRows[r][c]).c_str());
                x += (widths[c] + kColumnGap) * scale;
            }
        }
    }
    for (std::size_t w = 0; w < layout.warnings.size(); ++w) {
        svg += formatted("<text class=\"warning\" x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s</text>\n", frame.left,
                         layout.warningsTop + kRowHeight * static_cast<double>(w) + 10, kJumpColour,
                         xmlText(layout.warnings[w]).c_str());
    }
    svg += "</svg>\n";
    return svg;
}
