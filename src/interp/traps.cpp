/*
 * Builds warning texts from the settings and only reads what it is given. Where a function has a
 * condition to test, an empty string means there is nothing to report; the texts on noise without
 * a level and on a script without segments are fixed, so there the caller decides. Both cycles
 * warnings take the real end of the sound from cyclesSoundEnd and compare it with the set end.
 */
#include "interp/traps.h"

#include <algorithm>
#include <cmath>

#include "input/decoded_source.h"
#include "interp/truncate.h"
#include "mix/mixer.h"
#include "platform/formatted.h"
#include "synth/renderer.h"

namespace {

// How far a read position may move from its place, in frames: slots
// -99 to 100 around it hold the values stored 199 to 0 frames ago.
constexpr double kReachBehind = -99;
// From -99 to 100 is 200 places, one for each of the kRingSize slots, so both limits depend on the
// ring size.
constexpr double kReachAhead = 100;
// 22050 / 2 = 11025, which toneWarning also has as a literal in its text.
constexpr double kHighestTone = kFramesPerSecond / 2.0;

std::string number(double value) {
    return formatted("%g", value);
}

}  // namespace

std::string noiseWithoutLevelWarning() {
    return "\"source = noise\" without a level selects nothing, the source stays as it was; "
           "\"source = noise at 9\" selects the noise";
}

std::string toneWarning(double frequency) {
    const double size = std::fabs(frequency);
    // The negated test also returns here for a NaN frequency, since comparing NaN is false; 11025
    // itself gives no warning either.
    if (!(size > kHighestTone)) return std::string();
    if (!std::isfinite(size))
        return "a tone of " + number(frequency) + " Hz has no sound a voice file can hold";
    // Folds the tone back to at most half the frame rate: 15000 Hz is over 11025, so 22050 - 15000
    // = 7050 is heard, while 30000 Hz leaves 7950 after fmod and stays there.
    double heard = std::fmod(size, static_cast<double>(kFramesPerSecond));
    if (heard > kHighestTone) heard = kFramesPerSecond - heard;
    return "a tone of " + number(frequency) +
           " Hz is above 11025 Hz, the highest a voice file of 22050 frames a second holds: it sounds as " +
           number(heard) + " Hz";
}

std::string lengthWarning(double seconds, std::int32_t frameCount) {
    if (frameCount > 0) return std::string();
    // The frame count decides whether to warn; seconds only picks the wording, with zero and
    // negative lengths going to the last text.
    if (seconds > 0) {
        return "a length of " + number(seconds) +
               " seconds is less than one frame (1/22050 second) and renders nothing";
    }
    return "a length of " + number(seconds) + " seconds renders nothing";
}

SoundEnd cyclesSoundEnd(const SegmentSettings& segment) {
    // The renderer's cycle oscillator: it starts at kCycleStartPhase and
    // makes `cycles` turns of kTurn over the segment.
    const double sine = std::sin(kCycleStartPhase + kTurn * segment.cycles);
    SoundEnd end;
    // A sine of 1 gives the end rate and -1 the start rate; from 4 to 10 Hz, a sine of 0 gives (0
    // + 14) * 0.5 = 7.
    end.hz = ((segment.endHz - segment.startHz) * sine + (segment.endHz + segment.startHz)) * 0.5;
    // Integer division drops the half: for separations 10 and 15 the middle is 12, so even a full
    // sine gives 2.5 + 12 = 14.5 and not 15.
    const int middle = (segment.endSep + segment.startSep) / 2;
    end.sep = truncateTo<std::int16_t>((segment.endSep - segment.startSep) * sine * 0.5 + middle);
    return end;
}

std::string cyclesEndWarning(const SegmentSettings& segment, std::int64_t cyclesLine) {
    if (segment.cycles == 0.0 || segment.frameCount <= 0) return std::string();
    const SoundEnd end = cyclesSoundEnd(segment);
    // Rates to three figures, as the progress line shows them.
    const std::string heardHz = formatted("%.3g", end.hz);
    // A separation one frame off is the truncation of a sine just short of
    // its peak, no jump to hear.
    if (heardHz == formatted("%.3g", segment.endHz) && std::abs(end.sep - segment.endSep) <= 1)
        return std::string();
    return "\"zimb to\" starts from " + number(segment.endHz) + " Hz at separation " +
           std::to_string(segment.endSep) + ", where the cycles segment on line " +
           std::to_string(cyclesLine) + " was set to end, but its sound ended at " + heardHz +
           " Hz at separation " + std::to_string(end.sep) + ": the sound jumps; \"zimb from " + heardHz +
           " hz sep " + std::to_string(end.sep) + " to ...\" goes on from where the sound is";
}

std::string cyclesEndTakenWarning(const SegmentSettings& segment, std::int64_t cyclesLine,
                                  const SegmentStart& start) {
    if (segment.cycles == 0.0 || segment.frameCount <= 0) return std::string();
    if (!start.rateTaken && !start.sepTaken) return std::string();
    const SoundEnd end = cyclesSoundEnd(segment);
    // Judged as the warning about "zimb to" judges them.
    const std::string heardHz = formatted("%.3g", end.hz);
    const bool rateJumps = start.rateTaken && heardHz != formatted("%.3g", segment.endHz);
    const bool sepJumps = start.sepTaken && std::abs(end.sep - segment.endSep) > 1;
    if (!rateJumps && !sepJumps) return std::string();
    // The three texts grow side by side, rate first, so an empty one tells the separation part
    // that it opens the phrase: "a separation" alone, but "a rate or separation" after a rate.
    std::string missing;
    std::string taken;
    std::string heard;
    if (start.rateTaken) {
        missing = "a rate";
        taken = number(segment.endHz) + " Hz";
        heard = heardHz + " Hz";
    }
    if (start.sepTaken) {
        missing += missing.empty() ? "a separation" : " or separation";
        taken += (taken.empty() ? "separation " : " at separation ") + std::to_string(segment.endSep);
        heard += (heard.empty() ? "separation " : " at separation ") + std::to_string(end.sep);
    }
    // The suggestion uses the heard value for what was taken and the segment's own value for what
    // it wrote.
    const std::string hz = start.rateTaken ? heardHz : number(start.hz);
    const std::string sep = std::to_string(start.sepTaken ? end.sep : start.sep);
    const std::string suggestion =
        start.held ? std::string("zimb ") + (std::string(start.word) == "of" ? "of " : "at ") + hz + " hz sep " + sep +
                         " for ..."
                   : "zimb from " + hz + " hz sep " + sep + " to ...";
    return "\"zimb " + std::string(start.word) + "\" without " + missing + " starts at " + taken +
           ", where the cycles segment on line " + std::to_string(cyclesLine) +
           " was set to end, but its sound ended at " + heard + ": the sound jumps; \"" + suggestion +
           "\" goes on from where the sound is";
}

std::string ringReachWarning(const GeneratorState& gen, std::int16_t startSep, std::int16_t endSep) {
    // Zero is among the candidates, so sepLow is never above 0 and sepHigh never below it, even
    // when both separations have the same sign.
    const double sepLow = std::min({0, static_cast<int>(startSep), static_cast<int>(endSep)});
    const double sepHigh = std::max({0, static_cast<int>(startSep), static_cast<int>(endSep)});
    // The shift offset swings within its centre plus or minus its
    // magnitude; without a shift it stays 0.
    const bool shiftOn = gen.shiftMagnitude != 0 || gen.shiftCentre != 0 || gen.shiftRate != 0;
    const double shiftLow = shiftOn ? gen.shiftCentre - std::fabs(gen.shiftMagnitude) : 0.0;
    const double shiftHigh = shiftOn ? gen.shiftCentre + std::fabs(gen.shiftMagnitude) : 0.0;
    // The left position moves by the beat plus the shift, the right one by
    // the beat minus the shift.
    const double ahead = std::max(sepHigh + shiftHigh, sepHigh - shiftLow);
    // With separation 80 and a shift from 10 to 30, ahead is max(110, 70) = 110, past its limit,
    // and behind is min(10, -30) = -30, within it.
    const double behind = std::min(sepLow + shiftLow, sepLow - shiftHigh);
    if (ahead <= kReachAhead && behind >= kReachBehind) return std::string();
    const double far = ahead > kReachAhead ? ahead : behind;
    std::string what = "the separation";
    if (shiftOn) what += " and the shift";
    return what + " move a read position " + number(std::trunc(far)) +
           " frames from its place, beyond the -99 to 100 that the delay rings reach: it wraps round the "
           "ring "
           "and the sound jumps";
}

// The 27 in the text is kFileOverhead written out, so the two must agree.
std::string noSegmentWarning() {
    return "the script has no segment: the voice file holds no sound, only its 27 bytes of header and "
           "terminator, which many players and converters refuse";
}

std::string levelJumpWarning(const SegmentSettings& before, const SegmentSettings& segment) {
    // The level is worked out at position frameCount rather than read from endVol, because a
    // segment with cycles need not finish at its set end.
    const double ended =
        levelAt({before.startVol, before.endVol, before.frameCount, before.cycles}, before.frameCount);
    // Below half a percent the step is below what 8 bits can show.
    if (std::fabs(ended - segment.startVol) < 0.5) return std::string();
    return "the level jumps from " + number(std::round(ended * 10.0) / 10.0) + " to " + number(segment.startVol) +
           " between segments, which clicks; sweep it with \"zimb to ... vol " + number(segment.startVol) +
           "\" over a second or more";
}

// Both ends must be exactly 0; a fade that touches 0 at one end is not reported.
std::string silentSegmentWarning(const SegmentSettings& segment) {
    if (segment.frameCount <= 0 || segment.startVol != 0.0 || segment.endVol != 0.0) return std::string();
    return "the level is 0 for the whole segment: it is silent";
}

std::string shortBackgroundWarning(const InputFile& background) {
    // A voice file: its length in the program's own layout, 8-bit stereo
    // at 22050 frames per second.
    const double seconds = background.decoded ? decodedSeconds(*background.decoded)
                                               : static_cast<double>(background.fileSize - background.dataOffset) /
                                                     (2.0 * kFramesPerSecond);
    // A negative length gives no warning. For a voice file, 22050 bytes after dataOffset are 0.5
    // seconds and warn, while 44100 bytes, a full second, do not.
    if (seconds < 0.0 || seconds >= 1.0) return std::string();
    return "the background lasts " + number(seconds) + " seconds, less than one: its loop will be heard";
}
