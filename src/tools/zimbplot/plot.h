#pragma once
// zimbplot's views of a session: the timeline text and the SVG picture, both
// made from the segment plan that the checking pass records (one SegmentPlan
// per segment statement). The curves use the segment renderer's own
// formulas, so the picture shows what zimb renders.

#include <cstdint>
#include <string>
#include <vector>

#include "interp/session.h"
#include "interp/state.h"

// The settings in force for a segment, as the timeline and the picture name
// them: "tone 200 Hz", "stereo", "0.1 Hz, -20 to 20".
std::string sourceText(const SegmentPlan& segment);
std::string phasingText(const SegmentPlan& segment);

// The shift in force for each segment of the plan: "off", "fixed N" (frames)
// or "R Hz, L to H". A held shift's offset depends on the phase the shift
// oscillator has reached, which carries over from segment to segment.
std::vector<std::string> shiftTexts(const std::vector<SegmentPlan>& plan);

// The timeline: a header, one row per segment, and the total length with the
// size of the voice file.
std::string timelineText(const std::vector<SegmentPlan>& plan);

// One point of a curve: seconds from the start of the session, and the beat
// rate in Hz or the separation in frames.
struct CurvePoint {
    double seconds = 0.0;
    double value = 0.0;
};

// The beat rate and the separation of one segment over its time span. The
// rate is given per frame: a sweep as its two ends (it is linear), a cycles
// segment sampled along the cycle oscillator with every extreme included.
// The separation is held for a whole block: a staircase with one step at
// every block whose value differs from the block before.
struct SegmentCurves {
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::vector<CurvePoint> rate;
    std::vector<CurvePoint> separation;
};

// The curves of every segment that has frames, in script order.
std::vector<SegmentCurves> sessionCurves(const std::vector<SegmentPlan>& plan);

// Layout of the picture, in SVG user units (pixels).
struct PlotFrame {
    double left = 72.0;
    double width = 864.0;
    double rateTop = 52.0;
    double rateHeight = 170.0;
    double separationTop = 250.0;
    double separationHeight = 150.0;
    // The value ranges of the two panels and the time span of the axis.
    double totalSeconds = 1.0;
    double rateLow = 0.0;
    double rateHigh = 1.0;
    double separationLow = 0.0;
    double separationHigh = 1.0;
    // Distance between tick marks on the three axes.
    double timeTick = 1.0;
    double rateTick = 1.0;
    double separationTick = 1.0;
};

// The frame for the plan: the panels' value ranges rounded out to their
// tick marks, the time axis spanning the whole session.
PlotFrame plotFrame(const std::vector<SegmentPlan>& plan, const std::vector<SegmentCurves>& curves);

inline double timeToX(const PlotFrame& frame, double seconds) {
    return frame.left + seconds / frame.totalSeconds * frame.width;
}
inline double rateToY(const PlotFrame& frame, double hz) {
    return frame.rateTop + frame.rateHeight -
           (hz - frame.rateLow) / (frame.rateHigh - frame.rateLow) * frame.rateHeight;
}
inline double separationToY(const PlotFrame& frame, double separation) {
    return frame.separationTop + frame.separationHeight -
           (separation - frame.separationLow) / (frame.separationHigh - frame.separationLow) * frame.separationHeight;
}

// `text` fit for XML character data and attribute values: markup characters
// escaped, control characters and bytes that are not UTF-8 made "?".
std::string xmlText(const std::string& text);

// The whole picture: a self-contained SVG document. `title` names the
// script.
std::string sessionSvg(const std::vector<SegmentPlan>& plan, const std::string& title);
