#pragma once
// The frames of one segment, worked out in chunks of consecutive frames
// apart from the renderer's block loop: the source values, the oscillator
// phases, the ring values, the sample bytes, and the writing of the output
// in order. With helper threads, the source walk, the oscillators, the
// per-frame work and the file writes each run on threads of their own, ahead
// of the block loop; without, the same steps run in the calling thread,
// chunk by chunk when the block loop asks for its frames. Either way every
// byte and every running value is what the frame step gives, except that the
// noise walk is worked chunk by chunk in an order of its own (sources.h):
// the same walk to far below the sample scale, and the same on any machine.
//
// Frames are numbered from 0, the first frame written in the segment; the
// ring pre-fill takes the kRingSize source frames before frame 0.

#include <cstdint>
#include <memory>

#include "interp/state.h"
#include "synth/renderer.h"

struct VoiceOutput;

// What the frames of one segment depend on besides the generator state.
struct SegmentShape {
    SegmentSteps steps;
    double shiftStep = 0.0;
    bool shiftOn = false;
    bool averageNoise = false;
    // The most frames the segment can write (its frames less one per block).
    std::int64_t maxFrames = 0;
};

struct FramePipeline;
struct FramePipelineDeleter {
    void operator()(FramePipeline* pipeline) const noexcept;
};
using FramePipelinePtr = std::unique_ptr<FramePipeline, FramePipelineDeleter>;

// Starts the frames of a segment; the source then belongs to the pipeline
// until finishFrames. Helper threads are used when `helpers` allows, the
// machine has cores to spare, the segment is long enough and the source can
// be read ahead (see fileSourceCanRewind).
FramePipelinePtr startFrames(GeneratorState& gen, const SegmentShape& shape, VoiceOutput& output,
                             bool helpers);

// Whether helper threads do the work.
bool framesThreaded(const FramePipeline& pipeline);

// The beat's phase step after frame `frame` (what the progress line shows).
double rateAfter(FramePipeline& pipeline, std::int64_t frame);
// The cycle oscillator's phase after frame `frame` (cycles mode).
double cyclePhaseAfter(FramePipeline& pipeline, std::int64_t frame);

// Opens a block pair of planned `length` in the output.
void beginBlock(FramePipeline& pipeline, std::int32_t length);
// Renders frames [from, to), all in one block of `separation`; `previous`
// is the separation of frame from - 1 (used by the noise read-out).
void renderFrames(FramePipeline& pipeline, std::int64_t from, std::int64_t to, std::int16_t separation,
                  std::int16_t previous);
// Renders frame `frame` at once and returns its right sample.
int renderFrameNow(FramePipeline& pipeline, std::int64_t frame, std::int16_t separation,
                   std::int16_t previous);
// Renders frames from `frame` on at `separation`, each after a frame of
// that separation, up to the first whose right sample lies in [low, high]
// (`reached` then set), at most `most` of them; gives how many.
std::int64_t renderFramesUntil(FramePipeline& pipeline, std::int64_t frame, std::int64_t most,
                               std::int16_t separation, int low, int high, bool& reached);
// Rewrites the length field of the current block.
void patchBlock(FramePipeline& pipeline, std::int32_t length);
// The first write failure so far (errno), 0 if none. With helper threads the
// writes run behind the block loop, so a failure shows a little later.
int writeFailure(FramePipeline& pipeline);

// Ends the segment after `frames` frames: every byte written, the helper
// threads stopped, and the source, the oscillator phases and the rings left
// as the frame loop leaves them.
void finishFrames(FramePipeline& pipeline, std::int64_t frames);
