#include "tools/zimbplot/plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>

#include "interp/truncate.h"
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

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

std::int64_t framesOf(const SegmentPlan& segment) { return segment.frameCount > 0 ? segment.frameCount : 0; }

std::int64_t blockSizeOf(const SegmentPlan& segment) { return segment.blockSize >= 2 ? segment.blockSize : 2; }

double frameSeconds(std::int64_t frames) { return static_cast<double>(frames) / kFramesPerSecond; }

double stepToHz(double step) { return step / hzToStep(1.0); }

// The frames of a segment that the oscillators step through: every block
// holds one frame less than half its length (without extensions, which
// move frames between blocks but keep the count).
std::int64_t steppedFrames(const SegmentPlan& segment) { return framesOf(segment) - plannedBlocks(segment); }

// The beat step after `k` frames of a sweep: the renderer's step rule, k
// steps at once.
double sweepStepAt(const SegmentSteps& steps, std::int64_t k) {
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

// The frame counts (0 to `stepped`) at which a cycles segment's rate is
// drawn: the ends, and a grid along the cycle oscillator's phase that holds
// every extreme of its sine (phases pi/2 + n*pi), with points between them
// while the budget lasts.
std::vector<std::int64_t> cycleFrames(const SegmentSteps& steps, std::int64_t stepped) {
    std::vector<std::int64_t> picked{0, stepped};
    const double span = static_cast<double>(stepped) * steps.cycleStep;
    if (!std::isfinite(span) || span == 0.0) return picked;
    const double halfCycles = std::fabs(span) / kPi;
    if (halfCycles * 2 > static_cast<double>(stepped)) {
        // Less than two frames a half cycle: the frames themselves, evenly
        // picked, are all there is to show.
        const std::int64_t count = std::min(stepped, kMaxCyclePoints);
        for (std::int64_t i = 1; i < count; ++i) picked.push_back(i * stepped / count);
        std::sort(picked.begin(), picked.end());
        return picked;
    }
    std::int64_t perHalf = kPointsPerHalfCycle;
    std::int64_t stride = 1;
    if (halfCycles * kPointsPerHalfCycle > kMaxCyclePoints) {
        perHalf = truncateTo<std::int64_t>(kMaxCyclePoints / halfCycles);
        if (perHalf < 1) {
            // Too many swings to draw one by one: every stride-th extreme,
            // the stride odd so that highs and lows still alternate.
            perHalf = 1;
            stride = truncateTo<std::int64_t>(std::ceil(halfCycles / kMaxCyclePoints)) | 1;
        }
    }
    const double low = std::min(kCycleStartPhase, kCycleStartPhase + span);
    const double high = std::max(kCycleStartPhase, kCycleStartPhase + span);
    const double gridStep = kPi / static_cast<double>(perHalf);
    const std::int64_t first = truncateTo<std::int64_t>(std::ceil((low - kPi / 2) / gridStep));
    const std::int64_t last = truncateTo<std::int64_t>(std::floor((high - kPi / 2) / gridStep));
    for (std::int64_t g = first; g <= last; g += stride) {
        const double phase = kPi / 2 + static_cast<double>(g) * gridStep;
        const std::int64_t k =
            truncateTo<std::int64_t>(std::floor((phase - kCycleStartPhase) / steps.cycleStep + 0.5));
        if (k > 0 && k < stepped) picked.push_back(k);
    }
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    return picked;
}

// The rate over the segment's span; the frames stepped are spread evenly
// over it (the frames a block does not hold are one per block).
void addRateCurve(SegmentCurves& curves, const SegmentPlan& segment) {
    const std::int64_t stepped = steppedFrames(segment);
    const SegmentSteps steps = segmentSteps(segment.startHz, segment.endHz, segment.frameCount, segment.cycles);
    if (steps.sweep) {
        curves.rate.push_back({curves.startSeconds, stepToHz(steps.startStep)});
        curves.rate.push_back({curves.endSeconds, stepToHz(sweepStepAt(steps, stepped))});
        return;
    }
    const double span = curves.endSeconds - curves.startSeconds;
    for (std::int64_t k : cycleFrames(steps, stepped)) {
        const double seconds = stepped > 0 ? curves.startSeconds + span * static_cast<double>(k) / stepped
                                           : curves.startSeconds;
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
    if (steps.sweep) return sweepSeparation(segment.startSep, segment.endSep, totalBytes - b * blockSize, totalBytes);
    const double framesBefore = static_cast<double>(b) * static_cast<double>(blockSize / 2 - 1);
    return cycleSeparation(segment.startSep, segment.endSep, kCycleStartPhase + framesBefore * steps.cycleStep);
}

void addSeparationCurve(SegmentCurves& curves, const SegmentPlan& segment) {
    const SegmentSteps steps = segmentSteps(segment.startHz, segment.endHz, segment.frameCount, segment.cycles);
    const std::int64_t blocks = plannedBlocks(segment);
    const std::int64_t blockSize = blockSizeOf(segment);
    const std::int64_t stride = (blocks + kMaxBlocksEvaluated - 1) / kMaxBlocksEvaluated;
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

std::string sourceText(const SegmentPlan& segment) {
    switch (segment.sourceKind) {
        case SourceKind::NOISE:
            return format("noise at %g", segment.noiseLevel);
        case SourceKind::TONE:
            return format("tone %g Hz", segment.toneFrequency);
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

std::vector<std::string> shiftTexts(const std::vector<SegmentPlan>& plan) {
    std::vector<std::string> texts;
    // The shift phase the rendering pass reaches at each segment's start: a
    // start angle sets it, the frames of every segment move it on.
    double phase = 0.0;
    double lastAngle = 0.0;
    for (const SegmentPlan& segment : plan) {
        if (segment.shiftPhase != lastAngle) {
            phase = segment.shiftPhase;
            lastAngle = segment.shiftPhase;
        }
        const double magnitude = (segment.shiftHigh - segment.shiftLow) * 0.5;
        const double centre = (segment.shiftHigh + segment.shiftLow) * 0.5;
        if (segment.shiftRate != 0.0 && magnitude != 0.0) {
            texts.push_back(format("%g Hz, %g to %g", segment.shiftRate, segment.shiftLow, segment.shiftHigh));
        } else {
            // The offset stays where the shift stands.
            const int offset = truncateTo<std::int16_t>(std::sin(phase) * magnitude + centre);
            texts.push_back(offset == 0 ? std::string("off") : format("fixed at %d", offset));
        }
        phase += static_cast<double>(steppedFrames(segment)) * hzToStep(segment.shiftRate);
    }
    return texts;
}

std::string timelineText(const std::vector<SegmentPlan>& plan) {
    constexpr int kColumns = 9;
    std::vector<std::array<std::string, kColumns>> rows;
    rows.push_back({"Line", "Start", "Length", "Rate (Hz)", "Separation", "Cycles", "Source", "Phasing", "Shift"});
    const std::vector<std::string> shifts = shiftTexts(plan);
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        rows.push_back({format("%lld", static_cast<long long>(segment.line)), clockTime(start),
                        clockTime(framesOf(segment)), format("%g -> %g", segment.startHz, segment.endHz),
                        format("%d -> %d", segment.startSep, segment.endSep),
                        segment.cycles == 0.0 ? std::string("-") : format("%g", segment.cycles), sourceText(segment),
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
    text += sessionSummary(plan) + "\n";
    return text;
}

std::vector<SegmentCurves> sessionCurves(const std::vector<SegmentPlan>& plan) {
    std::vector<SegmentCurves> all;
    std::int64_t start = 0;
    for (const SegmentPlan& segment : plan) {
        const std::int64_t frames = framesOf(segment);
        if (frames == 0) continue;
        SegmentCurves curves;
        curves.startSeconds = frameSeconds(start);
        curves.endSeconds = frameSeconds(start + frames);
        addRateCurve(curves, segment);
        addSeparationCurve(curves, segment);
        all.push_back(std::move(curves));
        start += frames;
    }
    return all;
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
        // A UTF-8 sequence: its length and the range of its second byte
        // (which rules out overlong forms, surrogates and values past
        // U+10FFFF).
        std::size_t length = 0;
        unsigned char secondLow = 0x80;
        unsigned char secondHigh = 0xBF;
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
        }
        bool valid = length > 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            const unsigned char lowest = k == 1 ? secondLow : 0x80;
            const unsigned char highest = k == 1 ? secondHigh : 0xBF;
            valid = next >= lowest && next <= highest;
        }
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
    if (!(span > 0.0) || !std::isfinite(span)) return 1.0;
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= raw * (1 - 1e-9)) return factor * power;
    }
    return 10.0 * power;
}

// The value range of one panel: from 0 or below to the highest value,
// rounded out to whole ticks.
void panelRange(const std::vector<SegmentCurves>& curves, bool rate, double& low, double& high, double& tick) {
    low = 0.0;
    high = 0.0;
    for (const SegmentCurves& segment : curves) {
        for (const CurvePoint& point : rate ? segment.rate : segment.separation) {
            if (!std::isfinite(point.value)) continue;
            low = std::min(low, point.value);
            high = std::max(high, point.value);
        }
    }
    tick = tickFor(high - low, rate ? 5 : 4);
    if (!rate) tick = std::max(tick, 1.0);
    low = std::floor(low / tick) * tick;
    high = std::ceil(high / tick) * tick;
    if (high <= low) high = low + tick;
}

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

}  // namespace

PlotFrame plotFrame(const std::vector<SegmentPlan>& plan, const std::vector<SegmentCurves>& curves) {
    PlotFrame frame;
    std::int64_t frames = 0;
    for (const SegmentPlan& segment : plan) frames += framesOf(segment);
    frame.totalSeconds = frames > 0 ? frameSeconds(frames) : 1.0;
    frame.timeTick = timeTickFor(frame.totalSeconds);
    panelRange(curves, true, frame.rateLow, frame.rateHigh, frame.rateTick);
    panelRange(curves, false, frame.separationLow, frame.separationHigh, frame.separationTick);
    return frame;
}

namespace {

constexpr double kPictureWidth = 960.0;
constexpr double kLaneHeight = 16.0;
constexpr double kLaneGap = 5.0;
constexpr double kCharWidth = 6.1;  // a generous width of one character at 11 px

// About how wide `text` comes out at 11 px, erring on the wide side: narrow
// letters, marks and blanks count half.
double textWidth(const std::string& text) {
    double width = 0.0;
    for (char c : text) {
        const bool narrow = c == 'i' || c == 'l' || c == 'j' || c == 't' || c == 'f' || c == 'r' || c == '.' ||
                            c == ',' || c == ':' || c == ' ' || c == '-' || c == '(' || c == ')';
        width += narrow ? kCharWidth / 2 : kCharWidth;
    }
    return width;
}

void append(std::string& svg, const char* pattern, ...) __attribute__((format(printf, 2, 3)));

void append(std::string& svg, const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    if (length > 0) {
        const std::size_t at = svg.size();
        svg.resize(at + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(svg.data() + at, static_cast<std::size_t>(length) + 1, pattern, again);
        svg.resize(at + static_cast<std::size_t>(length));
    }
    va_end(again);
}

struct Pixel {
    double x = 0.0;
    double y = 0.0;
};

// A y position kept inside [top, bottom]; what is not a number goes to the
// bottom.
double clampY(double y, double top, double bottom) {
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
            const std::string point = format("%.1f,%.1f", pixels[kept[k]].x, pixels[kept[k]].y);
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
inline constexpr Lane kLanes[] = {Lane::SEGMENT, Lane::SOURCE, Lane::PHASING, Lane::SHIFT};

// A stretch of the session: one segment, or a run of segments over which
// one setting stays the same. `brief` stands in for `text` where that does
// not fit.
struct LaneSpan {
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::string text;
    std::string brief;
};

// The spans of one lane, from the segments that have frames.
std::vector<LaneSpan> laneSpans(const std::vector<SegmentPlan>& plan, const std::vector<std::string>& shifts,
                                Lane lane) {
    std::vector<LaneSpan> spans;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const std::int64_t frames = framesOf(plan[i]);
        if (frames == 0) continue;
        LaneSpan span{frameSeconds(start), frameSeconds(start + frames), {}, {}};
        start += frames;
        switch (lane) {
            case Lane::SEGMENT:
                span.text = format("line %lld", static_cast<long long>(plan[i].line));
                span.brief = format("%lld", static_cast<long long>(plan[i].line));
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
    return spans;
}

std::string axisTime(double seconds, bool hours) {
    const std::int64_t whole = truncateTo<std::int64_t>(std::floor(seconds + 0.5));
    if (hours) return format("%lld:%02lld", static_cast<long long>(whole / 3600), static_cast<long long>(whole / 60 % 60));
    return format("%lld:%02lld", static_cast<long long>(whole / 60), static_cast<long long>(whole % 60));
}

struct Panel {
    const char* name;
    const char* curveClass;
    const char* colour;
    double top;
    double height;
    double low;
    double high;
    double tick;
};

// The panel's box, its grid and value labels, and its name.
void drawPanel(std::string& svg, const PlotFrame& frame, const Panel& panel) {
    const double right = frame.left + frame.width;
    const double bottom = panel.top + panel.height;
    append(svg, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fbfbfb\" stroke=\"#b0b0b0\"/>\n",
           frame.left, panel.top, frame.width, panel.height);
    for (double t = 0; t <= frame.totalSeconds + 1e-9; t += frame.timeTick) {
        const double x = timeToX(frame, t);
        append(svg, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e6e6e6\"/>\n", x, panel.top, x,
               bottom);
    }
    const int ticks = truncateTo<int>(std::floor((panel.high - panel.low) / panel.tick + 0.5));
    for (int k = 0; k <= ticks; ++k) {
        const double value = panel.low + k * panel.tick;
        const double y = bottom - (value - panel.low) / (panel.high - panel.low) * panel.height;
        append(svg, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", frame.left, y, right,
               y, value == 0.0 ? "#c8c8c8" : "#e6e6e6");
        append(svg, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%g</text>\n", frame.left - 6,
               y + 4, value);
    }
    append(svg, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" font-weight=\"bold\" fill=\"%s\">%s</text>\n",
           frame.left, panel.top - 7, panel.colour, panel.name);
}

void drawCurve(std::string& svg, const Panel& panel, const std::vector<Pixel>& curve) {
    if (curve.empty()) return;
    append(svg,
           "<polyline class=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.6\" stroke-linejoin=\"round\" "
           "points=\"%s\"/>\n",
           panel.curveClass, panel.colour, polylinePoints(curve).c_str());
}

}  // namespace

std::string sessionSvg(const std::vector<SegmentPlan>& plan, const std::string& title) {
    const std::vector<SegmentCurves> curves = sessionCurves(plan);
    const PlotFrame frame = plotFrame(plan, curves);
    const std::vector<std::string> shifts = shiftTexts(plan);
    const double right = frame.left + frame.width;
    const double separationBottom = frame.separationTop + frame.separationHeight;
    const double laneTop = separationBottom + 30;
    const double height = laneTop + 4 * (kLaneHeight + kLaneGap) + 6;

    std::string svg;
    append(svg, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    append(svg,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
           "font-family=\"sans-serif\" font-size=\"11\">\n",
           kPictureWidth, height, kPictureWidth, height);
    const std::string name = xmlText(title);
    append(svg, "<title>zimbplot: %s</title>\n", name.c_str());
    append(svg, "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n");

    std::int64_t frames = 0;
    for (const SegmentPlan& segment : plan) frames += framesOf(segment);
    append(svg, "<text x=\"%.1f\" y=\"24\" font-size=\"15\" font-weight=\"bold\">%s</text>\n", frame.left,
           name.c_str());
    const FileSize size = voiceFileSize(plan);
    append(svg, "<text x=\"%.1f\" y=\"24\" text-anchor=\"end\" fill=\"#555\">%s in %zu segment(s), %s%s</text>\n",
           right, clockTime(frames).c_str(), plan.size(), size.exact ? "" : "about ", roundedSize(size.bytes).c_str());

    // Curves in pixels; the rate and separation panels share the time axis.
    std::vector<Pixel> rate;
    std::vector<Pixel> separation;
    for (const SegmentCurves& segment : curves) {
        for (const CurvePoint& point : segment.rate) {
            rate.push_back({timeToX(frame, point.seconds),
                            clampY(rateToY(frame, point.value), frame.rateTop, frame.rateTop + frame.rateHeight)});
        }
        for (const CurvePoint& point : segment.separation) {
            separation.push_back({timeToX(frame, point.seconds),
                                  clampY(separationToY(frame, point.value), frame.separationTop, separationBottom)});
        }
    }
    const Panel ratePanel{"Beat rate (Hz)", "rate",        "#1f5fbf",     frame.rateTop, frame.rateHeight,
                          frame.rateLow,    frame.rateHigh, frame.rateTick};
    const Panel separationPanel{"Separation (frames)", "separation",          "#c2571a",
                                frame.separationTop,   frame.separationHeight, frame.separationLow,
                                frame.separationHigh,  frame.separationTick};
    drawPanel(svg, frame, ratePanel);
    drawPanel(svg, frame, separationPanel);
    if (curves.empty()) {
        append(svg, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#777\">no segment renders sound</text>\n",
               frame.left + frame.width / 2, frame.rateTop + frame.rateHeight / 2);
    }

    // Time labels under the separation panel.
    const bool hours = frame.totalSeconds >= 3600;
    for (double t = 0; t <= frame.totalSeconds + 1e-9; t += frame.timeTick) {
        append(svg, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#555\">%s</text>\n",
               timeToX(frame, t), separationBottom + 15, axisTime(t, hours).c_str());
    }

    // The lanes; a span narrower than a few pixels joins the one before.
    static const char* const kLaneNames[] = {"Segment", "Source", "Phasing", "Shift"};
    static const char* const kLaneFills[][2] = {
        {"#ececec", "#dcdcdc"}, {"#e3ecf7", "#cddcf0"}, {"#efe6f5", "#dfcdec"}, {"#e6f2e6", "#cfe6cf"}};
    std::vector<double> boundaries;
    std::vector<double> changes;
    for (Lane lane : kLanes) {
        const int row = static_cast<int>(lane);
        std::vector<LaneSpan> spans;
        for (LaneSpan& span : laneSpans(plan, shifts, lane)) {
            if (!spans.empty() && timeToX(frame, span.startSeconds) - timeToX(frame, spans.back().startSeconds) < 3) {
                spans.back().endSeconds = span.endSeconds;
                spans.back().text = spans.back().brief = "";
            } else {
                spans.push_back(std::move(span));
            }
        }
        const double top = laneTop + row * (kLaneHeight + kLaneGap);
        append(svg, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%s</text>\n", frame.left - 6,
               top + 12, kLaneNames[row]);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const LaneSpan& span = spans[i];
            const double x = timeToX(frame, span.startSeconds);
            const double width = std::max(timeToX(frame, span.endSeconds) - x, 0.5);
            if (i > 0) (lane == Lane::SEGMENT ? boundaries : changes).push_back(x);
            const std::string text = xmlText(span.text);
            append(svg,
                   "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"#ffffff\" "
                   "stroke-width=\"0.5\">",
                   x, top, width, kLaneHeight, kLaneFills[row][i % 2]);
            if (!text.empty()) append(svg, "<title>%s</title>", text.c_str());
            append(svg, "</rect>\n");
            const std::string& shown = textWidth(span.text) + 8 <= width ? span.text : span.brief;
            if (!shown.empty() && textWidth(shown) + 8 <= width) {
                append(svg, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#333\">%s</text>\n", x + 4, top + 12,
                       xmlText(shown).c_str());
            }
        }
    }
    // Segment boundaries, faint, and the changes of source, phasing or shift,
    // dashed, through both panels.
    for (int dashed = 0; dashed < 2; ++dashed) {
        std::vector<double>& lines = dashed ? changes : boundaries;
        std::sort(lines.begin(), lines.end());
        double last = -1e9;
        for (double x : lines) {
            if (x - last < 1) continue;
            last = x;
            for (const Panel* panel : {&ratePanel, &separationPanel}) {
                append(svg, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", x, panel->top, x,
                       panel->top + panel->height,
                       dashed ? "class=\"change\" stroke=\"#7a4a9a\" stroke-dasharray=\"4 3\"" : "stroke=\"#c8c8c8\"");
            }
        }
    }
    drawCurve(svg, ratePanel, rate);
    drawCurve(svg, separationPanel, separation);
    append(svg, "</svg>\n");
    return svg;
}
