#pragma once
// zimbplot's views of a session: the timeline text and the SVG picture, both
// made from the segment plan that the checking pass records (one SegmentPlan
// per segment statement) and the warnings it gathers, those zimb --check
// prints. The curves use the segment renderer's own formulas, so the
// picture shows what zimb renders.

#include <cstdint>
#include <string>
#include <vector>

#include "interp/session.h"
#include "interp/state.h"
#include "output/output_format.h"
#include "platform/formatted.h"
#include "script/warning.h"

// The size of the output in `format`: the voice file's as zimb --check
// gives it; a WAV's exact where the voice file's is (its 44-byte header and
// the samples); a compressed file's about, from the length of the session.
FileSize outputFileSize(const std::vector<SegmentPlan>& plan, OutputFormat format);

// The settings in force for a segment, as the timeline and the picture name
// them: "tone 200 Hz", "stereo", "0.1 Hz, -20 to 20".
std::string sourceText(const SegmentPlan& segment);
std::string phasingText(const SegmentPlan& segment);

// Where the shift oscillator stands for one segment as the rendering pass
// reaches it: its phase before the segment's first frame, its step per
// frame and, when it is on, the swing around its centre. With the shift
// off the offset stays 0.
struct SegmentShift {
    double startPhase = 0.0;
    double step = 0.0;
    double magnitude = 0.0;
    double centre = 0.0;
    bool on = false;
};
std::vector<SegmentShift> segmentShifts(const std::vector<SegmentPlan>& plan);

// The shift offset in frames at a phase of the shift oscillator, as the
// renderer takes it: the left read position moves by it, the right one by
// its negative.
int shiftOffsetAt(const SegmentShift& shift, double phase);

// The shift in force for each segment of the plan: "off", "fixed at N"
// (frames) or "R Hz, L to H". A held shift's offset depends on the phase the
// shift oscillator has reached, which carries over from segment to segment.
std::vector<std::string> shiftTexts(const std::vector<SegmentPlan>& plan);

// The beat rate and the separation of a segment as one reads them:
// "4 -> 8 Hz" for a sweep, "8 Hz" held, "8 <-> 2 Hz, 3 cycles" for a swing
// between two settings; "30 -> 10", "10", "10 <-> 40" likewise.
std::string rateText(const SegmentPlan& segment);
std::string separationText(const SegmentPlan& segment);
// "sweep", "hold" or "cycles".
std::string kindText(const SegmentPlan& segment);

// A place where the sound jumps between two segments: the rate or the
// separation at the start of segment `segment` (an index into the plan)
// differs from where the segment before left it. After a cycles segment
// that is where its oscillator stands, not its nominal end. A jump is
// `unwritten` when the segment takes a value that jumps from the nominal
// end of the cycles before it (a "to" segment, or a setting not given),
// not from the script: the trap the cycles-end warnings are about;
// rateUnwritten and separationUnwritten say which. Other jumps are steps
// the script asks for.
struct Jump {
    std::size_t segment = 0;
    std::size_t previous = 0;  // the segment before, that has frames
    double seconds = 0.0;
    bool rateJumps = false;
    double rateFrom = 0.0;
    double rateTo = 0.0;
    bool separationJumps = false;
    double separationFrom = 0.0;
    double separationTo = 0.0;
    bool rateUnwritten = false;
    bool separationUnwritten = false;
    bool unwritten = false;  // either of them
};
std::vector<Jump> sessionJumps(const std::vector<SegmentPlan>& plan);

// The timeline: a header, one row per segment, the total length with the
// size of the output, and `warnings` (those the checking pass gathered, as
// zimb --check prints them). The size is that of a file in `format`, named
// after the total ("... bytes as FLAC") for every format but the voice file.
std::string timelineText(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                         OutputFormat format = OutputFormat::VOC);

// One point of a curve: seconds from the start of the session, and the beat
// rate in Hz, the separation in frames or the shift offset in frames.
struct CurvePoint {
    double seconds = 0.0;
    double value = 0.0;
};

// The beat rate, the separation and the shift of one segment over its time
// span. The rate is given per frame: a sweep as its two ends (it is
// linear), a cycles segment sampled along the cycle oscillator with every
// extreme included. The separation is held for a whole block: a staircase
// with one step at every block whose value differs from the block before.
// The shift is the offset of the left read position (the right one moves
// by its negative), sampled along the shift oscillator: frame k of the
// `stepped` frames the oscillators step through lies at startSeconds +
// k / stepped of the span, as the rate's frames do.
struct SegmentCurves {
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::int64_t stepped = 0;
    std::vector<CurvePoint> rate;
    std::vector<CurvePoint> separation;
    std::vector<CurvePoint> shift;
};

// The curves of every segment that has frames, in script order.
std::vector<SegmentCurves> sessionCurves(const std::vector<SegmentPlan>& plan);

// Whether the picture has a level panel: some segment's level is not 100,
// or a background plays. Other pictures stay as they were.
bool showsLevel(const std::vector<SegmentPlan>& plan);
// A segment's level as one reads it ("0 -> 80", "80", "80 <-> 50"), and its
// background ("rain.flac at 30", or "none").
std::string levelText(const SegmentPlan& segment);
std::string backgroundText(const SegmentPlan& segment);

// The level of one segment in percent over its time span (as the mixing
// step follows it: a sweep's two ends, a swing sampled along its cycles),
// and the background under it ("" for none) with its share.
struct LevelSpan {
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::vector<CurvePoint> level;
    std::string background;
    double share = 0.0;
};
std::vector<LevelSpan> levelSpans(const std::vector<SegmentPlan>& plan);

// One panel's vertical scale: the ticks run from tickLow to tickHigh, and
// the panel shows a little more (low to high) so that no value lies on its
// border.
struct Axis {
    double top = 0.0;
    double height = 1.0;
    double low = 0.0;
    double high = 1.0;
    double tickLow = 0.0;
    double tickHigh = 1.0;
    double tick = 1.0;
};

// Layout of the picture, in SVG user units (pixels).
struct PlotFrame {
    double left = 72.0;
    double width = 864.0;
    double totalSeconds = 1.0;  // the time axis spans the whole session
    double timeTick = 1.0;
    Axis rate;
    Axis separation;
    Axis shift;
};

// The frame for the plan: the panels' value ranges rounded out to their
// tick marks, the separation's from 0, the shift's around 0; panels of
// their natural heights for a picture 960 wide.
PlotFrame plotFrame(const std::vector<SegmentPlan>& plan, const std::vector<SegmentCurves>& curves);

inline double timeToX(const PlotFrame& frame, double seconds) {
    return frame.left + seconds / frame.totalSeconds * frame.width;
}
inline double valueToY(const Axis& axis, double value) {
    return axis.top + axis.height - (value - axis.low) / (axis.high - axis.low) * axis.height;
}

// `text` fit for XML character data and attribute values: markup characters
// escaped, control characters and bytes that are not UTF-8 made "?".
std::string xmlText(const std::string& text);

// The length of the UTF-8 sequence that starts at `i`, or 0 when the bytes
// there are none (an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8SequenceLength(const std::string& text, std::size_t i);

// The size of the picture in pixels; 0 for the natural width (960) or
// height (what the panels, the lanes and the key take).
struct PictureSize {
    int width = 0;
    int height = 0;
};
inline constexpr int kMinPictureWidth = 480;
inline constexpr int kMaxPictureSide = 8192;

// The least height the picture of `plan` with `warnings` beneath it can
// have at `width` (or the natural width): the lanes, the key and the
// warnings take their room, and each panel keeps at least a little.
int minimumPictureHeight(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings, int width);

// The size the picture of `plan` with `warnings` comes out at: `asked`, its
// 0s replaced by the natural width and height.
PictureSize pictureSize(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                        PictureSize asked);

// The whole picture: a self-contained SVG document of the given size
// (whose height is at least minimumPictureHeight), with `warnings` listed
// beneath it. `title` names the script. A jump's stroke in a panel is red
// where that setting's jump is unwritten and a warning names the segment's
// line (or that of a segment of no length just before it), grey otherwise.
// For a page that shows the picture with the sound, the <svg> element
// carries its time axis (data-time-left and data-time-width, in user units,
// and data-seconds, the session's length), and every panel's frame is a
// <rect class="panel">.
std::string sessionSvg(const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                       const std::string& title, PictureSize size = {}, OutputFormat format = OutputFormat::VOC);
