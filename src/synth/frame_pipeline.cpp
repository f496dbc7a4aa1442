#include "synth/frame_pipeline.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "output/voc_writer.h"
#include "synth/fast_sine.h"
#include "synth/file_source.h"
#include "synth/helper_signals.h"
#include "synth/running_sums.h"
#include "synth/sources.h"
#include "synth/vector_lanes.h"

// The frames of a segment form one stream: stream frames 0 to kRingSize - 1
// are the ring pre-fill, stream frame kRingSize + f is frame f. The stream
// is worked in chunks of kChunkFrames frames, held in a ring of slots (as
// many as kSlotMemory holds, the more the further the threads can work
// ahead); chunk c covers stream frames [c K, (c + 1) K) and lives in slot
// c mod slots until the writer is past the next chunk too (whose frames
// read back up to kRingSize - 1 frames into it).
//
// Each kind of data in a slot comes with the stream frame up to which it is
// in place. Those marks only grow, also from one chunk in the slot to the
// next, so a mark at or beyond a frame of chunk c always means chunk c.
//
// Each chunk starts from where the source and the oscillators stand at its
// first frame (the tone's phase, the noise walk and its generator, the
// file's position; the beat, rate and shift); its values are worked out
// from there, by whoever works the chunk, in running sums that are those of
// the frame step value for value (running_sums.h).
//
// Threads (when used): the source thread carries the source from chunk to
// chunk (for the noise, from the local walks the workers take; for a file,
// reading its frames), the oscillator thread the beat, rate and shift. Once
// both are through a chunk, a worker works out its values: ring values,
// beat phases and shift offsets. The block loop
// (the caller) hands out spans of frames of one separation, which wait at
// their chunk and are rendered by the worker that put its values in place,
// and renders the frames that end blocks itself; the writer thread writes
// headers and frames in order and frees the slots behind it. The source and
// oscillators run ahead as far as the slots allow, rendering frames handed
// to the workers while they wait for a slot; at the end the source is taken
// back to the last frame written. Work a thread needs and no worker has
// begun (a local walk, the values the block loop waits for) it takes
// itself. The cycle sines are worked out by whoever needs them, in its own
// rows: writing them into the slots would cost more than working them.

namespace {

constexpr int kChunkFrames = 4096;
// The memory of the slots' rows, and the bounds of their number.
constexpr std::size_t kSlotMemory = 2 << 20;
constexpr int kMinSlots = 16;
constexpr int kMaxSlots = 32;
constexpr std::int64_t kFirstFrame = kRingSize;  // the stream frame of frame 0
// Frames worked at a time inside a task, and the scratch they need.
constexpr int kPieceFrames = 512;
// A segment this long at least is worth the threads' start.
constexpr std::int64_t kThreadedFrames = 4 * kChunkFrames;
constexpr int kMaxWorkers = 11;
constexpr std::size_t kQueueSize = 1024;
constexpr std::size_t kSpanSlots = 1024;
constexpr int kRecordBatch = 32;
// Frames the block loop renders at a time where it renders them itself: at
// first, and at most as a run of such frames goes on.
constexpr int kAheadFrames = 32;
constexpr int kMostAheadFrames = 1024;
// Spans a chunk holds for rendering right after its values.
constexpr int kPendingSpans = 32;

static_assert(kChunkFrames % kSineLanes == 0 && kPieceFrames % kSineLanes == 0);
static_assert(kChunkFrames >= kRingSize && kMinSlots >= 4 && kMaxSlots >= kMinSlots);
static_assert(kChunkFrames == kNoiseChunkFrames);

// The state of the source at the first frame of a chunk.
struct SourceMark {
    double noiseValue = 0.0;
    Random random;
    double tonePhase = 0.0;
    FileSourceMark file;
};

// The oscillators' running values before a frame.
struct Oscillators {
    double rateWalk = 0.0;  // sweep: the rate before clamping to the end step
    double rate = 0.0;      // what the next frame's beat advances by
    double beat = 0.0;
    double shift = 0.0;
};

// A value stepped from its start (value = value + step), followed forward
// as it is asked for.
struct SteppedCursor {
    double start = 0.0;
    double step = 0.0;
    double value = 0.0;
    std::int64_t steps = 0;
};

double steppedAt(SteppedCursor& cursor, std::int64_t steps) {
    if (steps < cursor.steps) {
        cursor.value = cursor.start;
        cursor.steps = 0;
    }
    cursor.value = advanceRepeatedly(cursor.value, cursor.step, steps - cursor.steps);
    cursor.steps = steps;
    return cursor.value;
}

// Stream frames [from, to) of one chunk, rendered at one separation as the
// span numbered `span`.
struct Span {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int16_t separation = 0;
    std::int16_t previous = 0;  // the separation of the frame before
    std::int64_t span = 0;
};

// Stream frames [from, to) the block loop has rendered at `separation`,
// the first after a frame of `previous`.
struct AheadRun {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int16_t separation = 0;
    std::int16_t previous = 0;
};

// A row of a slot: frames' worth of values in the pipeline's row memory.
template <typename T>
struct Row {
    T* data = nullptr;
    T* get() const { return data; }
    T& operator[](std::size_t i) const { return data[i]; }
};

// The memory of the slots' rows, in one mapping: where the kernel gives
// huge pages on request, its first use takes one page fault for every two
// megabytes instead of one for every four kilobytes (a fault costs
// microseconds on a virtual machine, and a segment's start waits on them).
struct RowMemory {
    unsigned char* base = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
    RowMemory() = default;
    RowMemory(const RowMemory&) = delete;
    RowMemory& operator=(const RowMemory&) = delete;
    ~RowMemory() {
        if (base != nullptr) ::munmap(base, size);
    }
};

constexpr std::size_t kHugePage = 2 << 20;

// Maps `bytes` of row memory, starting on a huge page's boundary.
void mapRows(RowMemory& memory, std::size_t bytes) {
    // Rows of a megabyte or more fill a huge page: the rest of it is
    // little beside them.
    const std::size_t size = bytes >= kHugePage / 2 ? (bytes + kHugePage - 1) / kHugePage * kHugePage
                                                    : (bytes + 4095) / 4096 * 4096;
    const std::size_t room = size + kHugePage;
    void* mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<unsigned char*>(mapped);
    const std::size_t head = (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
    if (head > 0) ::munmap(start, head);
    if (room - head > size) ::munmap(start + head + size, room - head - size);
    memory.base = start + head;
    memory.size = size;
    memory.used = 0;
    if (size >= kHugePage) ::madvise(memory.base, size, MADV_HUGEPAGE);
    // Every page faulted in here, before the helpers start: left to them,
    // the first faults come all at once at the segment's start and hold up
    // the chunks that every other one waits on.
    auto* const touch = static_cast<volatile unsigned char*>(memory.base);
    for (std::size_t at = 0; at < bytes; at += 4096) touch[at] = 0;
}

// The next `count` values of row memory.
template <typename T>
Row<T> takeRow(RowMemory& memory, std::size_t count) {
    Row<T> row{reinterpret_cast<T*>(memory.base + memory.used)};
    memory.used += (count * sizeof(T) + 63) / 64 * 64;
    return row;
}

struct Chunk {
    // File frames: each value a byte, or -1 past the end of the file.
    Row<std::int16_t> pairs;
    Row<double> beatPhase;
    double cycleStart = 0.0;              // cycles mode: the cycle phase before the chunk's first frame
    Row<std::int16_t> shiftOffset;        // shift on
    Row<std::uint8_t> left;
    Row<std::uint8_t> right;
    Row<std::uint8_t> out;  // two sample bytes a frame
    SourceMark mark;
    // Where the tone and the oscillators stand at the chunk's first frame
    // (its first frame after the pre-fill, for the oscillators): the values
    // of its frames are worked out from there where they are needed.
    double toneStart = 0.0;
    Oscillators oscillatorStart;
    // The noise walk worked in chunks: the local walk, and whether the chunk
    // is clear of the band (its values then come from its start).
    Row<double> noiseLocal;
    NoiseLocal local;
    double noiseStart = 0.0;
    bool noiseClear = false;
    std::atomic<std::int64_t> localEnd{0};
    // The chunk whose local walk someone has begun (its number), and the
    // generator at its start.
    std::atomic<std::int64_t> localTaken{-1};
    Random localRandom;
    std::atomic<std::int64_t> oscillatorEnd{0};
    std::atomic<std::int64_t> valuesEnd{0};
    // The chunk whose values were handed to the workers, and the one whose
    // values someone has begun (their numbers).
    std::atomic<std::int64_t> valuesQueued{-1};
    std::atomic<std::int64_t> valuesTaken{-1};
    // Source and oscillators each arrive once per chunk; the second one
    // hands the chunk to the workers.
    std::atomic<std::uint32_t> arrivals{0};
    // The chunk now in the slot (its number), once its source has begun.
    std::atomic<std::int64_t> begun{-1};
    // Spans handed out before this chunk's values and its predecessor's were
    // in place: the worker that puts the last of them in place renders them
    // there and then, while the values are still in its caches.
    std::mutex spanLock;
    bool valuesReady = false;  // under spanLock: this chunk's own values
    int pendingCount = 0;      // under spanLock
    Span pending[kPendingSpans];
};

// Per-thread room for the work inside one task.
struct Scratch {
    double work[kPieceFrames];
    double phases[kPieceFrames];
    double sines[kPieceFrames];
    std::int16_t leftOffset[kPieceFrames];
    std::int16_t rightOffset[kPieceFrames];
    // The ring values from kRingSize - 1 frames before a span to its end
    // (and room for the four-byte loads of the last ones).
    std::uint8_t left[kRingSize + kChunkFrames + 4];
    std::uint8_t right[kRingSize + kChunkFrames + 4];
};

// A helper thread clears its own scratch as it starts: its pages are then
// faulted in on its own core, instead of all of them on the caller's before
// the first helper starts.
void clearScratch(Scratch& scratch) {
    std::memset(&scratch, 0, sizeof scratch);
}

enum class TaskKind { NOISE_LOCAL, VALUES, FRAMES };

struct Task {
    TaskKind kind = TaskKind::VALUES;
    std::int64_t chunk = 0;
    Span frames;  // FRAMES: what to render
};

enum class RecordKind { HEADERS, FRAMES, PATCH, END };

struct Record {
    RecordKind kind = RecordKind::END;
    std::int32_t length = 0;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int64_t span = -1;  // the task that renders the frames; -1: rendered already
};

// Waiting: what a thread waits for is mostly a few microseconds away, less
// than it takes to put a thread to sleep and wake it, so a waiting thread
// first spins, then yields, and only then sleeps. Where every thread has a
// core of its own, it spins for some 3 ms instead of 0.1: a wait a little
// longer than the spin puts the threads to sleep, their waking makes the
// next waits longer still, and the pipeline falls into running at a third
// of its pace.
constexpr int kSpinRounds = 3000;
constexpr int kLongSpinRounds = 100000;
constexpr int kYieldRounds = 4;

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A bounded queue between threads, without a lock: each cell's sequence
// number tells whether it is free for the push of a given position or holds
// the item for the pop of one. A thread with nothing to pop spins for a
// while, then sleeps on the count of pushes. A push wakes a sleeper only when
// no thread is spinning, which will take the item; a spinner that takes one
// and sees more wakes a sleeper in turn. (Waking a thread costs the pusher
// more than the work it hands over.)
template <typename Item>
struct Queue {
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        Item item{};
    };
    std::unique_ptr<Cell[]> cells;  // kQueueSize of them, once threads start
    std::size_t mask = 0;
    alignas(64) std::atomic<std::size_t> pushAt{0};
    alignas(64) std::atomic<std::size_t> popAt{0};
    alignas(64) std::atomic<std::uint32_t> pushes{0};
    std::atomic<int> sleepers{0};
    std::atomic<int> spinners{0};
    std::atomic<bool> closed{false};
    int spinRounds = kSpinRounds;  // how long a consumer with nothing to take spins
};

template <typename Item>
void open(Queue<Item>& queue, std::size_t size, int spinRounds) {
    queue.spinRounds = spinRounds;
    queue.cells = std::make_unique<typename Queue<Item>::Cell[]>(size);
    queue.mask = size - 1;
    for (std::size_t i = 0; i < size; ++i) queue.cells[i].sequence.store(i, std::memory_order_relaxed);
}

// False (and nothing popped) when the queue is empty.
template <typename Item>
bool tryPop(Queue<Item>& queue, Item& item) {
    std::size_t at = queue.popAt.load(std::memory_order_relaxed);
    for (;;) {
        auto& cell = queue.cells[at & queue.mask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto lead = static_cast<std::ptrdiff_t>(sequence - (at + 1));
        if (lead == 0) {
            if (queue.popAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                item = cell.item;
                cell.sequence.store(at + queue.mask + 1, std::memory_order_release);
                return true;
            }
        } else if (lead < 0) {
            return false;
        } else {
            at = queue.popAt.load(std::memory_order_relaxed);
        }
    }
}

// False when the queue is full.
template <typename Item>
bool tryPush(Queue<Item>& queue, const Item& item) {
    std::size_t at = queue.pushAt.load(std::memory_order_relaxed);
    for (;;) {
        auto& cell = queue.cells[at & queue.mask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto lead = static_cast<std::ptrdiff_t>(sequence - at);
        if (lead == 0) {
            if (queue.pushAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                cell.item = item;
                cell.sequence.store(at + 1, std::memory_order_release);
                return true;
            }
        } else if (lead < 0) {
            return false;
        } else {
            at = queue.pushAt.load(std::memory_order_relaxed);
        }
    }
}

template <typename Item>
void wake(Queue<Item>& queue) {
    // Sequentially consistent with the counts and checks of the spinners
    // and sleepers: either a thread that stops spinning or goes to sleep
    // sees the push, or the push sees it spinning or asleep.
    queue.pushes.fetch_add(1);
    // Ordered against the spinner's count and look at the positions below.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queue.spinners.load() == 0 && queue.sleepers.load() > 0) queue.pushes.notify_one();
}

template <typename Item>
bool holdsItems(const Queue<Item>& queue) {
    return queue.pushAt.load() > queue.popAt.load();
}

// Pushes onto `queue`, whose consumers wait on `waiters` (the queue itself,
// or the one they take from when this one is empty).
template <typename Item>
void push(Queue<Item>& queue, const Item& item, Queue<Item>& waiters) {
    // Full only when the consumers are far behind: they are then busy.
    for (int round = 0; !tryPush(queue, item); ++round) {
        if (waiters.closed.load(std::memory_order_acquire)) return;
        if (round < kSpinRounds) {
            spinPause();
        } else {
            std::this_thread::yield();
        }
    }
    wake(waiters);
}

template <typename Item>
void push(Queue<Item>& queue, const Item& item) {
    push(queue, item, queue);
}

// Takes an item with `take` (false when there is none), waiting on the
// pushes to `queue`; false once that queue is closed.
template <typename Item, typename Take>
bool popWith(Queue<Item>& queue, Take take) {
    if (take()) return true;
    queue.spinners.fetch_add(1);
    for (int round = 0;; ++round) {
        if (queue.closed.load(std::memory_order_acquire)) {
            queue.spinners.fetch_sub(1);
            return false;
        }
        if (take()) {
            // The items behind this one are left to the other spinners, or
            // to a sleeper.
            const bool last = queue.spinners.fetch_sub(1) == 1;
            // Either this sees a later push, or that push sees no spinner.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (last && holdsItems(queue) && queue.sleepers.load() > 0) queue.pushes.notify_one();
            return true;
        }
        if (round < queue.spinRounds) {
            spinPause();
        } else if (round < queue.spinRounds + kYieldRounds) {
            std::this_thread::yield();
        } else {
            queue.spinners.fetch_sub(1);
            queue.sleepers.fetch_add(1);
            const std::uint32_t seen = queue.pushes.load();
            if (!queue.closed.load() && !take()) {
                queue.pushes.wait(seen);
                queue.sleepers.fetch_sub(1);
                queue.spinners.fetch_add(1);
                round = 0;
                continue;
            }
            queue.sleepers.fetch_sub(1);
            if (queue.closed.load(std::memory_order_acquire)) return false;
            return true;
        }
    }
}

template <typename Item>
bool pop(Queue<Item>& queue, Item& item) {
    return popWith(queue, [&] { return tryPop(queue, item); });
}

template <typename Item>
void close(Queue<Item>& queue) {
    queue.closed.store(true);
    queue.pushes.fetch_add(1);
    queue.pushes.notify_all();
}

// Something that threads wait for: they wait on its count, which the thread
// that makes progress raises.
struct Signal {
    std::atomic<std::uint32_t> count{0};
    std::atomic<int> sleepers{0};
};

// The sleepers count and the count are sequentially consistent, so that
// either the announcer sees a sleeper or the sleeper sees the new count.
void announce(Signal& signal) {
    signal.count.fetch_add(1);
    if (signal.sleepers.load() > 0) signal.count.notify_all();
}

// The bytes a slot's rows take for each frame (see allocate).
std::size_t bytesPerFrame(const GeneratorState& gen, const SegmentShape& shape) {
    std::size_t bytes = sizeof(double) + 4;  // beat phases; ring values and output samples
    if (gen.sourceKind == SourceKind::FILE) bytes += 2 * sizeof(std::int16_t);
    if (gen.sourceKind == SourceKind::NOISE) bytes += sizeof(double);
    if (shape.shiftOn) bytes += sizeof(std::int16_t);
    return bytes;
}

// The row memory of a slot of `frames` frames: each row starts on a cache
// line, so bytesPerFrame rounded up, and a line more for each of the seven
// rows at most.
std::size_t slotBytes(const GeneratorState& gen, const SegmentShape& shape, std::size_t frames) {
    return frames * bytesPerFrame(gen, shape) + 7 * 64;
}

int slotCount(const GeneratorState& gen, const SegmentShape& shape) {
    const std::size_t fit = kSlotMemory / slotBytes(gen, shape, kChunkFrames);
    return static_cast<int>(std::clamp<std::size_t>(fit, kMinSlots, kMaxSlots));
}

}  // namespace

struct FramePipeline {
    GeneratorState& gen;
    SegmentShape shape;
    VoiceOutput& output;
    SourceKind sourceKind;
    PhasingMode phasingMode;
    double shiftMagnitude;
    double shiftCentre;
    std::int64_t streamEnd;  // the stream frames the segment can need
    // As many slots as kSlotMemory holds, and no more than the segment has
    // chunks; a segment
    // of one chunk gets arrays only as long as it.
    int slots;
    std::size_t slotFrames;
    std::unique_ptr<Chunk[]> chunks;
    RowMemory rows;
    bool threaded = false;
    int spinRounds = kSpinRounds;  // see kLongSpinRounds
    // Noise: the walk's settings, and whether chunks are worked apart.
    std::unique_ptr<NoiseChunks> noise;
    bool noiseApart = false;

    // The running values of the producers: the next stream frame of the
    // source and of the oscillators, and the oscillators' values.
    std::int64_t sourceNext = 0;
    std::int64_t oscillatorNext = kFirstFrame;
    Oscillators oscillators;
    double cycle = kCycleStartPhase;
    // The rate and the cycle phase after a frame, for the block loop.
    SteppedCursor rateCursor;
    SteppedCursor cycleCursor;
    // The oscillators' own rows, which only they use.
    std::unique_ptr<double[]> oscillatorRates;
    std::unique_ptr<double[]> oscillatorBeats;
    std::unique_ptr<double[]> oscillatorPhases;
    std::unique_ptr<double[]> oscillatorSines;
    std::int64_t valuesNext = 0;  // without threads: values are in place up to here

    // The writer's position: the stream frame up to which frames are written,
    // and the current block's length field.
    std::int64_t written = kFirstFrame;
    std::int64_t lengthPosition = 0;
    std::atomic<std::int64_t> released{0};  // chunks whose slots are free again
    std::atomic<int> failure{0};

    Scratch scratch;  // the calling thread's
    std::unique_ptr<Scratch[]> workerScratch;
    Scratch* sourceScratch = nullptr;
    Scratch* oscillatorScratch = nullptr;

    // Threads only.
    std::atomic<bool> stopping{false};
    Signal slotFreed;
    Signal valuesDone;
    Signal spanDone;
    Signal localDone;
    Signal chunkBegun;
    std::unique_ptr<std::atomic<std::int64_t>[]> spans;  // finished span numbers, by span mod kSpanSlots
    std::int64_t nextSpan = 0;
    // The frames asked for last, while the next ask may continue them (see
    // renderFrames); empty when to == from.
    Span open;
    Record pendingFrames{RecordKind::FRAMES, 0, 0, 0, -1};  // see hand()
    // The frames the block loop rendered itself ahead of asking (see
    // renderFrameNow).
    AheadRun ahead;
    // Records go to the writer a batch at a time, and before the block
    // loop waits for anything.
    Record batch[kRecordBatch];
    int batchCount = 0;
    // A worker takes the values first (the block loop waits for them),
    // then the work that the source and the oscillators wait for, then the
    // frames. All three are waited on through `tasks`.
    Queue<Task> valueTasks;
    Queue<Task> urgent;
    Queue<Task> tasks;
    Queue<Record> records;
    std::atomic<bool> writerDone{false};
    std::vector<std::thread> threads;

    FramePipeline(GeneratorState& g, const SegmentShape& s, VoiceOutput& o)
        : gen(g),
          shape(s),
          output(o),
          sourceKind(g.sourceKind),
          phasingMode(g.phasingMode),
          shiftMagnitude(g.shiftMagnitude),
          shiftCentre(g.shiftCentre),
          streamEnd(kFirstFrame + s.maxFrames),
          slots(
              static_cast<int>(std::min<std::int64_t>(slotCount(g, s), (streamEnd - 1) / kChunkFrames + 1))),
          slotFrames(static_cast<std::size_t>(std::min<std::int64_t>(kChunkFrames, streamEnd))),
          chunks(std::make_unique<Chunk[]>(static_cast<std::size_t>(slots))) {}
    ~FramePipeline();
};

namespace {

Chunk& slot(FramePipeline& p, std::int64_t chunk) {
    return p.chunks[static_cast<std::size_t>(chunk % p.slots)];
}

std::int64_t chunkOf(std::int64_t stream) {
    return stream / kChunkFrames;
}
std::int64_t chunkStart(std::int64_t chunk) {
    return chunk * kChunkFrames;
}
int indexIn(std::int64_t stream) {
    return static_cast<int>(stream % kChunkFrames);
}

void flushRecords(FramePipeline& p);
bool takeOn(std::atomic<std::int64_t>& taken, std::int64_t c);
void chunkValues(FramePipeline& p, std::int64_t c, Scratch& scratch, bool keepSpan);

// Waits (threads only) until `ready` holds or the pipeline stops.
template <typename Ready>
void waitFor(FramePipeline& p, Signal& signal, Ready ready) {
    for (int round = 0; round < p.spinRounds + kYieldRounds; ++round) {
        if (ready()) return;
        if (round < p.spinRounds) {
            spinPause();
        } else {
            std::this_thread::yield();
        }
    }
    for (;;) {
        signal.sleepers.fetch_add(1);
        const std::uint32_t seen = signal.count.load();
        if (ready() || p.stopping.load()) {
            signal.sleepers.fetch_sub(1);
            return;
        }
        signal.count.wait(seen);
        signal.sleepers.fetch_sub(1);
    }
}

bool stopped(const FramePipeline& p) {
    return p.stopping.load(std::memory_order_acquire);
}

void runTask(FramePipeline& p, const Task& task, Scratch& scratch);

// Waits until the slot of `chunk` is free; with `scratch`, rendering frames
// handed to the workers meanwhile.
void claimSlot(FramePipeline& p, std::int64_t chunk, Scratch* scratch = nullptr) {
    if (!p.threaded) return;
    const auto ready = [&] { return chunk < p.released.load(std::memory_order_acquire) + p.slots; };
    if (scratch != nullptr) {
        Task task;
        for (int round = 0; round < p.spinRounds; ++round) {
            if (ready() || stopped(p)) return;
            if (tryPop(p.tasks, task)) {
                runTask(p, task, *scratch);
                round = 0;
                continue;
            }
            spinPause();
        }
    }
    waitFor(p, p.slotFreed, ready);
}

// The slot now holds chunk c, whose source begins (threads only).
void beginChunk(FramePipeline& p, std::int64_t c) {
    if (!p.threaded) return;
    Chunk& chunk = slot(p, c);
    {
        std::lock_guard lock(chunk.spanLock);
        chunk.valuesReady = false;
        chunk.pendingCount = 0;
    }
    chunk.begun.store(c, std::memory_order_release);
    announce(p.chunkBegun);
}

void allocate(FramePipeline& p) {
    p.oscillatorRates = std::make_unique_for_overwrite<double[]>(p.slotFrames);
    p.oscillatorBeats = std::make_unique_for_overwrite<double[]>(p.slotFrames);
    if (!p.shape.steps.sweep) {
        p.oscillatorPhases = std::make_unique_for_overwrite<double[]>(p.slotFrames);
        p.oscillatorSines = std::make_unique_for_overwrite<double[]>(p.slotFrames);
    }
    const std::size_t frames = p.slotFrames;
    mapRows(p.rows, static_cast<std::size_t>(p.slots) * slotBytes(p.gen, p.shape, frames));
    for (int i = 0; i < p.slots; ++i) {
        Chunk& c = p.chunks[static_cast<std::size_t>(i)];
        if (p.sourceKind == SourceKind::FILE) c.pairs = takeRow<std::int16_t>(p.rows, 2 * frames);
        if (p.sourceKind == SourceKind::NOISE) c.noiseLocal = takeRow<double>(p.rows, frames);
        c.beatPhase = takeRow<double>(p.rows, frames);
        if (p.shape.shiftOn) c.shiftOffset = takeRow<std::int16_t>(p.rows, frames);
        c.left = takeRow<std::uint8_t>(p.rows, frames);
        c.right = takeRow<std::uint8_t>(p.rows, frames);
        c.out = takeRow<std::uint8_t>(p.rows, 2 * frames);
    }
}

// --- The source ------------------------------------------------------------

SourceMark markSource(const GeneratorState& gen) {
    SourceMark mark{gen.noiseValue, gen.random, gen.tonePhase, {}};
    if (gen.sourceKind == SourceKind::FILE) mark.file = markFileSource(*gen.inputFile);
    return mark;
}

void rewindSource(GeneratorState& gen, const SourceMark& mark) {
    gen.noiseValue = mark.noiseValue;
    gen.random = mark.random;
    gen.tonePhase = mark.tonePhase;
    if (gen.sourceKind == SourceKind::FILE) rewindFileSource(*gen.inputFile, mark.file);
}

// `count` source frames into a chunk from index `at`: the one place where
// the pipeline looks at the source kind. Noise worked apart is taken a chunk
// (or the first part of one) at a time, from index 0.
void takeSource(FramePipeline& p, Chunk& chunk, int at, int count) {
    switch (p.sourceKind) {
        case SourceKind::NOISE:
            if (p.noiseApart) {
                chunk.noiseStart = p.gen.noiseValue;
                chunk.noiseClear = noiseChunk(*p.noise, p.gen, count, chunk.noiseLocal.get(), p.phasingMode,
                                              chunk.left.get(), chunk.right.get());
                return;
            }
            // The walk gives its ring values at once.
            chunk.noiseClear = false;
            return noiseRingValues(p.gen, kNoiseLow, kNoiseHigh, p.phasingMode, count, chunk.left.get() + at,
                                   chunk.right.get() + at);
        case SourceKind::TONE:
            // The phases themselves are taken where the values are worked out.
            if (at == 0) chunk.toneStart = p.gen.tonePhase;
            p.gen.tonePhase = advanceRepeatedly(p.gen.tonePhase, p.gen.tonePhaseStep, count);
            return;
        case SourceKind::FILE:
            // A file gives whole values from -1 to 255: two bytes each
            // hold them.
            fileSourceWholeFrames(*p.gen.inputFile, count, chunk.pairs.get() + 2 * at);
            return;
    }
}

// The source up to stream frame `end`.
void produceSource(FramePipeline& p, std::int64_t end) {
    while (p.sourceNext < end) {
        const std::int64_t c = chunkOf(p.sourceNext);
        Chunk& chunk = slot(p, c);
        if (p.sourceNext == chunkStart(c)) {
            claimSlot(p, c);
            if (stopped(p)) return;
            beginChunk(p, c);
            chunk.mark = markSource(p.gen);
        }
        const std::int64_t to = std::min(end, chunkStart(c + 1));
        takeSource(p, chunk, indexIn(p.sourceNext), static_cast<int>(to - p.sourceNext));
        p.sourceNext = to;
    }
}

// --- The oscillators -------------------------------------------------------

// The beat phases and rates of `count` frames from `state`, which is left
// after them, as the frame step advances them: the beat by the rate of the
// frame before, then the rate (toward the end step, or from the cycle's
// sine). The shift advances by its step (with the shift off, the step is 0
// and its phase stays as the first frame leaves it). The running sums are
// those of the frame step, value for value.
// With `endOnly` only where the beat ends is wanted: `beats` is then room
// for the way there.
//
// In cycles mode the rates come from the cycle's sines, which are the
// approximate ones (`sines`, of the phases stepped from `phaseBefore`, the
// cycle phase before the first frame; see cycleSines). A rate from an
// approximate sine lies within cycleTolerance of the exact one (one formed
// from the Taylor polynomial of a run of stepped phases, within the far
// tighter tolerance that steppedSineRates gives with it); where the
// beat's rounded increment is the same for every rate that close, that
// increment is what the beat adds, and only the other rates (and the last,
// which the next run starts with) are taken from std::sin. Where only the
// end is wanted, the rates are first formed on the way, without the rows
// (addSteppedSineRatesEndFast).
struct CycleRow {
    double phaseBefore = 0.0;
    double* phases = nullptr;  // room for the run's phases
    double* sines = nullptr;   // room for their sines
    bool filled = false;       // whether the rooms hold them
    double phaseAfter = 0.0;   // left by oscillatorValues: the phase after the run's last frame
};

// The cycle phases of the row's `count` frames, and their approximate
// sines, a piece at a time so that each piece's phases lie close together
// (see nearbySines).
void fillCycleRow(CycleRow& cycle, double step, int count) {
    if (cycle.filled) return;
    double phase = cycle.phaseBefore;
    stepRepeatedly(phase, step, count, cycle.phases);
    for (int at = 0; at < count; at += kPieceFrames) {
        nearbySines(cycle.phases + at, std::min(kPieceFrames, count - at), cycle.sines + at);
    }
    cycle.filled = true;
}

double cycleTolerance(const SegmentSteps& steps) {
    return std::fabs(steps.endStep - steps.startStep) * kSineError +
           0x1p-48 * (std::fabs(steps.endStep) + std::fabs(steps.startStep));
}

double exactCycleRate(const SegmentSteps& steps, double phase) {
    return cycleRateStep(steps, std::sin(phase));
}

// The exact rate of the frame at an index of a cycle row.
struct CycleRates {
    const SegmentSteps* steps;
    const CycleRow* cycle;
};

double exactRateAt(const void* context, int index) {
    const auto& rates = *static_cast<const CycleRates*>(context);
    return exactCycleRate(*rates.steps, rates.cycle->phases[index]);
}

// The beat's run over the cycle rates of count - 1 frames (`rates`: room
// for them) from state.beat; state.beat is left after it.
void cycleBeats(const SegmentShape& shape, Oscillators& state, CycleRow& cycle, int count, double* rates,
                double* beats, bool endOnly) {
    const SegmentSteps& steps = shape.steps;
    const int increments = count - 1;
    const double scale = steps.endStep - steps.startStep;
    const double offset = steps.endStep + steps.startStep;
    if (endOnly && !cycle.filled &&
        addSteppedSineRatesEndFast(state.beat, cycle.phaseBefore, steps.cycleStep, scale, offset, increments)) {
        return;
    }
    // The rates formed without the rows where they can be (within a
    // tolerance of their own); the phases then follow from the steps'
    // exact increment.
    double increment = 0.0;
    double formedTolerance = 0.0;
    const bool formed = !endOnly && !cycle.filled &&
                        steppedSineRates(cycle.phaseBefore, steps.cycleStep, scale, offset, increments, rates,
                                         increment, formedTolerance);
    const double tolerance = formed ? formedTolerance : cycleTolerance(steps);
    const auto phaseOf = [&](int i) {
        return formed ? cycle.phaseBefore + static_cast<double>(i + 1) * increment : cycle.phases[i];
    };
    if (!formed) {
        fillCycleRow(cycle, steps.cycleStep, count);
        if (endOnly) {
            // Where the beat ends, the rates formed from the sines on the way.
            const CycleRates context{&steps, &cycle};
            const SineRates sineRates{cycle.sines, scale, offset, cycleTolerance(steps),
                                      ExactRates{exactRateAt, &context}};
            if (addSineRatesEndFast(state.beat, sineRates, increments)) return;
        }
        for (int i = 0; i < increments; ++i) rates[i] = cycleRateStep(steps, cycle.sines[i]);
    }
    int unsure[kChunkFrames];
    int unsureCount = 0;
    bool done = false;
    if (roundIncrements(state.beat, tolerance, rates, increments, unsure, unsureCount)) {
        for (int k = 0; k < unsureCount; ++k) rates[unsure[k]] = exactCycleRate(steps, phaseOf(unsure[k]));
        done = endOnly ? addRunningEndFast(state.beat, rates, increments, beats + 1)
                       : addRunningFast(state.beat, rates, increments, beats + 1);
    }
    if (!done) {
        for (int i = 0; i < increments; ++i) rates[i] = exactCycleRate(steps, phaseOf(i));
        if (endOnly) {
            addRunningEnd(state.beat, rates, increments, beats + 1);
        } else {
            addRunning(state.beat, rates, increments, beats + 1);
        }
    }
}

// The rate of a sweep whose walk stands at `walk`: the walk, held at the
// end step once past it.
inline double sweepRate(const SegmentSteps& steps, double walk) {
    if (steps.stepDelta >= 0) return walk > steps.endStep ? steps.endStep : walk;
    return walk < steps.endStep ? steps.endStep : walk;
}

void oscillatorValues(const SegmentShape& shape, Oscillators& state, CycleRow* cycle, int count,
                      double* rates, double* beats, bool endOnly = false) {
    if (count <= 0) return;
    const SegmentSteps& steps = shape.steps;
    if (steps.sweep && endOnly) {
        // Where the beat ends, without the rates' row: they are formed on
        // the way.
        double beat = state.beat + state.rate;
        if (addSweepEndFast(beat, state.rateWalk, steps.stepDelta, steps.endStep, count - 1)) {
            state.beat = beat;
            state.rateWalk = advanceRepeatedly(state.rateWalk, steps.stepDelta, count);
            state.rate = sweepRate(steps, state.rateWalk);
            state.shift = shape.shiftOn ? advanceRepeatedly(state.shift, shape.shiftStep, count)
                                        : state.shift + shape.shiftStep;
            return;
        }
    }
    if (steps.sweep) {
        // The rate's own walk, unclamped; once past the end step, it stays
        // past it, and the clamped rate stays at the end step.
        stepRepeatedly(state.rateWalk, steps.stepDelta, count, rates);
        for (int i = 0; i < count; ++i) rates[i] = sweepRate(steps, rates[i]);
    }
    state.beat = state.beat + state.rate;
    beats[0] = state.beat;
    if (!steps.sweep) {
        cycleBeats(shape, state, *cycle, count, rates, beats, endOnly);
        cycle->phaseAfter = cycle->filled ? cycle->phases[count - 1]
                                          : advanceRepeatedly(cycle->phaseBefore, steps.cycleStep, count);
        state.rate = exactCycleRate(steps, cycle->phaseAfter);
    } else {
        if (endOnly) {
            addRunningEnd(state.beat, rates, count - 1, beats + 1);
        } else {
            addRunning(state.beat, rates, count - 1, beats + 1);
        }
        state.rate = rates[count - 1];
    }
    state.shift = shape.shiftOn ? advanceRepeatedly(state.shift, shape.shiftStep, count)
                                : state.shift + shape.shiftStep;
}

// The oscillators over stream frames [from, to) of one chunk, on their own
// rows; the chunk keeps where they stood at its first frame.
// The index of chunk c's first oscillator frame.
int firstOscillatorIndex(std::int64_t c) {
    return c == chunkOf(kFirstFrame) ? indexIn(kFirstFrame) : 0;
}

void oscillatorRun(FramePipeline& p, std::int64_t c, int from, int to) {
    if (to <= from) return;
    Chunk& chunk = slot(p, c);
    if (from == firstOscillatorIndex(c)) chunk.oscillatorStart = p.oscillators;
    CycleRow cycle;
    if (!p.shape.steps.sweep) {
        cycle.phaseBefore = from == firstOscillatorIndex(c)
                                ? chunk.cycleStart
                                : advanceRepeatedly(chunk.cycleStart, p.shape.steps.cycleStep,
                                                    from - firstOscillatorIndex(c));
        cycle.phases = p.oscillatorPhases.get() + from;
        cycle.sines = p.oscillatorSines.get() + from;
    }
    oscillatorValues(p.shape, p.oscillators, &cycle, to - from, p.oscillatorRates.get() + from,
                     p.oscillatorBeats.get() + from, true);
}

// The cycle phases of stream frames [from, to) of one chunk: only where
// they start is kept.
void cyclePhases(FramePipeline& p, std::int64_t c, int from, int to) {
    Chunk& chunk = slot(p, c);
    if (from == firstOscillatorIndex(c)) chunk.cycleStart = p.cycle;
    if (to > from) p.cycle = advanceRepeatedly(p.cycle, p.shape.steps.cycleStep, to - from);
}

// The oscillators up to stream frame `end`, without helper threads.
void produceOscillators(FramePipeline& p, std::int64_t end) {
    while (p.oscillatorNext < end) {
        const std::int64_t c = chunkOf(p.oscillatorNext);
        Chunk& chunk = slot(p, c);
        const std::int64_t to = std::min(end, chunkStart(c + 1));
        const int from = indexIn(p.oscillatorNext);
        const int upTo = static_cast<int>(to - chunkStart(c));
        if (!p.shape.steps.sweep) cyclePhases(p, c, from, upTo);
        oscillatorRun(p, c, from, upTo);
        p.oscillatorNext = to;
        chunk.oscillatorEnd.store(to, std::memory_order_release);
    }
}

// --- Ring values, sines, shift offsets ---------------------------------

template <PhasingMode mode>
void pairValues(const std::int16_t* pairs, int count, std::uint8_t* left, std::uint8_t* right) {
    for (int i = 0; i < count; ++i) {
        const ChannelValues channels = wholeChannelValues<mode>(pairs[2 * i], pairs[2 * i + 1]);
        left[i] = channels.left;
        right[i] = channels.right;
    }
}

// The ring values of the chunk's frames up to index `to`.
void ringValues(FramePipeline& p, Chunk& chunk, int to, Scratch& scratch) {
    std::uint8_t* left = chunk.left.get();
    std::uint8_t* right = chunk.right.get();
    double tonePhase = chunk.toneStart;
    for (int at = 0; at < to; at += kPieceFrames) {
        const int count = std::min(kPieceFrames, to - at);
        switch (p.sourceKind) {
            case SourceKind::NOISE:
                // A chunk near the band: the walk gave them.
                if (chunk.noiseClear) {
                    noiseChunkRingValues(*p.noise, chunk.noiseStart, chunk.noiseLocal.get(), at, count,
                                         p.phasingMode, left + at, right + at);
                }
                break;
            case SourceKind::TONE:
                // Each value is taken at the phase before its frame's step.
                // Both values of a tone pair are equal, so only INVERSE
                // makes the two ring values differ.
                scratch.phases[0] = tonePhase;
                stepRepeatedly(tonePhase, p.gen.tonePhaseStep, count - 1, scratch.phases + 1);
                tonePhase = p.gen.tonePhaseStep + tonePhase;
                toneRingValues(scratch.phases, count, scratch.work, p.phasingMode == PhasingMode::INVERSE,
                               left + at, right + at);
                break;
            case SourceKind::FILE: {
                const std::int16_t* pairs = chunk.pairs.get() + 2 * at;
                switch (p.phasingMode) {
                    case PhasingMode::INVERSE:
                        pairValues<PhasingMode::INVERSE>(pairs, count, left + at, right + at);
                        break;
                    case PhasingMode::MONO:
                        pairValues<PhasingMode::MONO>(pairs, count, left + at, right + at);
                        break;
                    case PhasingMode::STEREO:
                        pairValues<PhasingMode::STEREO>(pairs, count, left + at, right + at);
                        break;
                }
                break;
            }
        }
    }
}

// Everything of stream frames [from, to) of chunk `c` that does not depend
// on the block: the ring values, the beat sines and the shift offsets.
// Everything of chunk `c`'s stream frames up to `to` that does not depend on
// the block: the ring values, the beat phases, rates and sines, and the
// shift offsets, from where the source and the oscillators stood at the
// chunk's start (so always from its first frame on).
void computeValues(FramePipeline& p, std::int64_t c, std::int64_t to, Scratch& scratch) {
    Chunk& chunk = slot(p, c);
    const int end = static_cast<int>(to - chunkStart(c));
    ringValues(p, chunk, end, scratch);
    const int first = firstOscillatorIndex(c);
    Oscillators state = chunk.oscillatorStart;
    double shift = chunk.oscillatorStart.shift;
    CycleRow cycle{chunk.cycleStart, scratch.phases, scratch.sines};
    for (int at = first; at < end; at += kPieceFrames) {
        const int count = std::min(kPieceFrames, end - at);
        cycle.filled = false;
        oscillatorValues(p.shape, state, &cycle, count, scratch.work, chunk.beatPhase.get() + at);
        cycle.phaseBefore = cycle.phaseAfter;
        if (p.shape.shiftOn) {
            // The phases step one way: where the ends agree, all do, and
            // those in between are not needed.
            const double first = shift + p.shape.shiftStep;
            const double last = advanceRepeatedly(shift, p.shape.shiftStep, count);
            std::int16_t steady = 0;
            if (steadyShift(first, last, p.shiftMagnitude, p.shiftCentre, steady)) {
                std::fill_n(chunk.shiftOffset.get() + at, count, steady);
                shift = last;
            } else {
                stepRepeatedly(shift, p.shape.shiftStep, count, scratch.phases);
                shiftOffsets(scratch.phases, count, scratch.work, p.shiftMagnitude, p.shiftCentre,
                             chunk.shiftOffset.get() + at);
            }
        }
    }
    chunk.valuesEnd.store(to, std::memory_order_release);
}

// Without helper threads: everything block-free up to stream frame `end`,
// or up to the end of its chunk when `ahead`.
void produceValues(FramePipeline& p, std::int64_t end, bool ahead = true) {
    if (ahead) end = std::min(p.streamEnd, chunkStart(chunkOf(end - 1) + 1));
    produceSource(p, end);
    produceOscillators(p, end);
    while (p.valuesNext < end) {
        const std::int64_t c = chunkOf(p.valuesNext);
        const std::int64_t to = std::min(end, chunkStart(c + 1));
        computeValues(p, c, to, p.scratch);
        p.valuesNext = to;
    }
}

// The ring values and the rest of every frame before stream frame `end`
// (from kRingSize frames before `from` on) are in place.
void requireValues(FramePipeline& p, std::int64_t from, std::int64_t end) {
    if (!p.threaded) return produceValues(p, end);
    for (std::int64_t c = chunkOf(from - (kRingSize - 1)); chunkStart(c) < end; ++c) {
        const std::int64_t upTo = std::min(end, chunkStart(c + 1));
        Chunk& chunk = slot(p, c);
        const auto ready = [&] { return chunk.valuesEnd.load(std::memory_order_acquire) >= upTo; };
        if (ready()) continue;
        // The records held back go first: the values may wait for slots
        // that only their writing frees.
        flushRecords(p);
        // Values still queued are worked here rather than waited for.
        if (chunk.valuesQueued.load(std::memory_order_acquire) == c && takeOn(chunk.valuesTaken, c)) {
            chunkValues(p, c, p.scratch, false);
            continue;
        }
        waitFor(p, p.valuesDone, ready);
    }
}

// --- Frames ------------------------------------------------------------

// How many frames ago the value in the ring slot that displacement `d`
// reads was stored: slot (write + d + 100) mod 200 holds the value stored
// (-d - 100) mod 200 frames earlier (0: the current frame).
inline int ringAge(int displacement) {
    const int age = kRingSize - kRestingDelay - displacement;
    if (age >= 0 && age < kRingSize) [[likely]]
        return age;
    const int wrapped = age % kRingSize;
    return wrapped < 0 ? wrapped + kRingSize : wrapped;
}

const std::uint8_t* leftValues(FramePipeline& p, std::int64_t c) {
    return slot(p, c).left.get();
}
const std::uint8_t* rightValues(FramePipeline& p, std::int64_t c) {
    return slot(p, c).right.get();
}

// The ages that the noise read-out of stream frame `stream` compares with:
// those of the slots read in the frame before, as they are one frame later.
void previousAges(FramePipeline& p, std::int64_t stream, std::int16_t separation, Scratch& scratch, int& left,
                  int& right) {
    const std::int64_t before = stream - 1;
    Chunk& chunk = slot(p, chunkOf(before));
    const int at = indexIn(before);
    std::int16_t leftOffset = 0;
    std::int16_t rightOffset = 0;
    double sine = 0.0;
    approximateSines(chunk.beatPhase.get() + at, 1, &sine);
    beatOffsets(&sine, chunk.beatPhase.get() + at, 1, scratch.work, separation, &leftOffset, &rightOffset);
    const int shift = p.shape.shiftOn ? chunk.shiftOffset[static_cast<std::size_t>(at)] : 0;
    const int leftAge = ringAge(leftOffset + shift);
    const int rightAge = ringAge(rightOffset - shift);
    left = leftAge + 1 == kRingSize ? 0 : leftAge + 1;
    right = rightAge + 1 == kRingSize ? 0 : rightAge + 1;
}

// Reads both rings for `count` frames; `left` and `right` point at the ring
// values of the first of them, with kRingSize - 1 frames before it.
template <bool averageNoise, bool shiftOn>
void readRings(const std::int16_t* leftOffset, const std::int16_t* rightOffset,
               const std::int16_t* shiftOffset, const std::uint8_t* left, const std::uint8_t* right,
               int count, bool& hasPrevious, int& previousLeft, int& previousRight, std::uint8_t* out) {
    for (int i = 0; i < count; ++i) {
        const int shift = shiftOn ? shiftOffset[i] : 0;
        const int leftAge = ringAge(leftOffset[i] + shift);
        const int rightAge = ringAge(rightOffset[i] - shift);
        int leftOut = left[i - leftAge];
        int rightOut = right[i - rightAge];
        if (averageNoise) {
            // Where the read position moved, the mean with the slot read in
            // the previous frame.
            if (hasPrevious && previousLeft != leftAge) leftOut = (left[i - previousLeft] + leftOut) / 2;
            if (hasPrevious && previousRight != rightAge)
                rightOut = (right[i - previousRight] + rightOut) / 2;
            hasPrevious = true;
            previousLeft = leftAge + 1 == kRingSize ? 0 : leftAge + 1;
            previousRight = rightAge + 1 == kRingSize ? 0 : rightAge + 1;
        }
        out[2 * i] = static_cast<std::uint8_t>(leftOut);
        out[2 * i + 1] = static_cast<std::uint8_t>(rightOut);
    }
}

// readRings eight frames at a time, for as long as every age read lies in
// the ring without wrapping (a displacement beyond the ring takes the plain
// loop for its group). Each value is a four-byte load from the ring values'
// row, of which the low byte counts. Gives how many frames it did.
template <bool averageNoise, bool shiftOn>
__attribute__((target("avx2"))) int readRingsWide(const std::int16_t* leftOffset,
                                                  const std::int16_t* rightOffset,
                                                  const std::int16_t* shiftOffset, const std::uint8_t* left,
                                                  const std::uint8_t* right, int count, bool& hasPrevious,
                                                  int& previousLeft, int& previousRight, std::uint8_t* out) {
    const __m256i resting = _mm256_set1_epi32(kRingSize - kRestingDelay);
    const __m256i ringSize = _mm256_set1_epi32(kRingSize);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i before = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    const auto* leftRow = reinterpret_cast<const int*>(left);
    const auto* rightRow = reinterpret_cast<const int*>(right);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i leftDisplacement =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leftOffset + i)));
        __m256i rightDisplacement =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rightOffset + i)));
        if (shiftOn) {
            const __m256i shift =
                _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(shiftOffset + i)));
            leftDisplacement = _mm256_add_epi32(leftDisplacement, shift);
            rightDisplacement = _mm256_sub_epi32(rightDisplacement, shift);
        }
        const __m256i leftAge = _mm256_sub_epi32(resting, leftDisplacement);
        const __m256i rightAge = _mm256_sub_epi32(resting, rightDisplacement);
        // Ages outside 0 .. 199 wrap: the plain loop takes this group.
        const __m256i outside =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), leftAge),
                                            _mm256_cmpgt_epi32(leftAge, _mm256_set1_epi32(kRingSize - 1))),
                            _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), rightAge),
                                            _mm256_cmpgt_epi32(rightAge, _mm256_set1_epi32(kRingSize - 1))));
        if (!_mm256_testz_si256(outside, outside)) break;
        // Mostly a group reads at one age in each ring, and, for the noise,
        // averages with the values one frame older: rows of eight bytes.
        const int leftFirst = _mm256_cvtsi256_si32(leftAge);
        const int rightFirst = _mm256_cvtsi256_si32(rightAge);
        const __m256i sameAges = _mm256_and_si256(_mm256_cmpeq_epi32(leftAge, _mm256_set1_epi32(leftFirst)),
                                                  _mm256_cmpeq_epi32(rightAge, _mm256_set1_epi32(rightFirst)));
        if (_mm256_movemask_epi8(sameAges) == -1) {
            const int leftNext = leftFirst + 1 == kRingSize ? 0 : leftFirst + 1;
            const int rightNext = rightFirst + 1 == kRingSize ? 0 : rightFirst + 1;
            if (!averageNoise || (hasPrevious && previousLeft == leftNext && previousRight == rightNext)) {
                const auto row = [](const std::uint8_t* at) {
                    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
                };
                __m128i leftBytes = row(left + i - leftFirst);
                __m128i rightBytes = row(right + i - rightFirst);
                if (averageNoise) {
                    // (a + b) / 2 rounded down: the rounding-up mean less
                    // the odd bit.
                    const __m128i olderLeft = row(left + i - leftNext);
                    const __m128i olderRight = row(right + i - rightNext);
                    const __m128i oddLeft = _mm_and_si128(_mm_xor_si128(leftBytes, olderLeft), _mm_set1_epi8(1));
                    const __m128i oddRight =
                        _mm_and_si128(_mm_xor_si128(rightBytes, olderRight), _mm_set1_epi8(1));
                    leftBytes = _mm_sub_epi8(_mm_avg_epu8(leftBytes, olderLeft), oddLeft);
                    rightBytes = _mm_sub_epi8(_mm_avg_epu8(rightBytes, olderRight), oddRight);
                    previousLeft = leftNext;
                    previousRight = rightNext;
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(leftBytes, rightBytes));
                continue;
            }
        }
        const __m256i frame = _mm256_add_epi32(_mm256_set1_epi32(i), lanes);
        __m256i leftOut =
            _mm256_and_si256(_mm256_i32gather_epi32(leftRow, _mm256_sub_epi32(frame, leftAge), 1), lowByte);
        __m256i rightOut =
            _mm256_and_si256(_mm256_i32gather_epi32(rightRow, _mm256_sub_epi32(frame, rightAge), 1), lowByte);
        if (averageNoise) {
            // The ages read in the frame before, one frame on: each lane's
            // from the lane before, the first lane's carried over.
            __m256i leftBefore =
                _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(leftAge, before),
                                                    _mm256_set1_epi32(previousLeft - 1), 0x01),
                                 one);
            leftBefore = _mm256_andnot_si256(_mm256_cmpeq_epi32(leftBefore, ringSize), leftBefore);
            __m256i rightBefore =
                _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(rightAge, before),
                                                    _mm256_set1_epi32(previousRight - 1), 0x01),
                                 one);
            rightBefore = _mm256_andnot_si256(_mm256_cmpeq_epi32(rightBefore, ringSize), rightBefore);
            __m256i leftMoved =
                _mm256_xor_si256(_mm256_cmpeq_epi32(leftBefore, leftAge), _mm256_set1_epi32(-1));
            __m256i rightMoved =
                _mm256_xor_si256(_mm256_cmpeq_epi32(rightBefore, rightAge), _mm256_set1_epi32(-1));
            if (!hasPrevious) {
                const __m256i notFirst = _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1);
                leftMoved = _mm256_and_si256(leftMoved, notFirst);
                rightMoved = _mm256_and_si256(rightMoved, notFirst);
            }
            const __m256i leftPrevious = _mm256_and_si256(
                _mm256_i32gather_epi32(leftRow, _mm256_sub_epi32(frame, leftBefore), 1), lowByte);
            const __m256i rightPrevious = _mm256_and_si256(
                _mm256_i32gather_epi32(rightRow, _mm256_sub_epi32(frame, rightBefore), 1), lowByte);
            leftOut = _mm256_blendv_epi8(
                leftOut, _mm256_srli_epi32(_mm256_add_epi32(leftPrevious, leftOut), 1), leftMoved);
            rightOut = _mm256_blendv_epi8(
                rightOut, _mm256_srli_epi32(_mm256_add_epi32(rightPrevious, rightOut), 1), rightMoved);
            hasPrevious = true;
            const int lastLeft = _mm256_extract_epi32(leftAge, 7) + 1;
            const int lastRight = _mm256_extract_epi32(rightAge, 7) + 1;
            previousLeft = lastLeft == kRingSize ? 0 : lastLeft;
            previousRight = lastRight == kRingSize ? 0 : lastRight;
        }
        // Left and right bytes side by side, eight frames in sixteen bytes.
        const __m256i pairs = _mm256_or_si256(leftOut, _mm256_slli_epi32(rightOut, 8));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm256_castsi256_si128(packed));
    }
    return i;
}

// Both ways together: eight at a time where they can, the rest one by one.
template <bool averageNoise, bool shiftOn>
void readAllRings(const Scratch& scratch, const std::int16_t* shiftOffset, const std::uint8_t* left,
                  const std::uint8_t* right, int count, bool& hasPrevious, int& previousLeft,
                  int& previousRight, std::uint8_t* out) {
    int done = 0;
    while (done < count) {
        const std::int16_t* shift = shiftOn ? shiftOffset + done : nullptr;
        if (wideLanes()) {
            done += readRingsWide<averageNoise, shiftOn>(
                scratch.leftOffset + done, scratch.rightOffset + done, shift, left + done, right + done,
                count - done, hasPrevious, previousLeft, previousRight, out + 2 * done);
            if (done == count) break;
            shift = shiftOn ? shiftOffset + done : nullptr;
        }
        // A group the wide way cannot take, or what is left of eight.
        const int n = std::min(8, count - done);
        readRings<averageNoise, shiftOn>(scratch.leftOffset + done, scratch.rightOffset + done, shift,
                                         left + done, right + done, n, hasPrevious, previousLeft,
                                         previousRight, out + 2 * done);
        done += n;
    }
}

// Renders stream frames [from, to) of one chunk into its sample bytes.
void renderSpan(FramePipeline& p, std::int64_t from, std::int64_t to, std::int16_t separation,
                std::int16_t previous, Scratch& scratch) {
    const std::int64_t c = chunkOf(from);
    Chunk& chunk = slot(p, c);
    // The ring values from kRingSize - 1 frames before the span on, in one row.
    const std::int64_t historyStart = from - (kRingSize - 1);
    for (std::int64_t at = historyStart; at < to;) {
        const std::int64_t k = chunkOf(at);
        const std::int64_t upTo = std::min(to, chunkStart(k + 1));
        const auto n = static_cast<std::size_t>(upTo - at);
        std::memcpy(scratch.left + (at - historyStart), leftValues(p, k) + indexIn(at), n);
        std::memcpy(scratch.right + (at - historyStart), rightValues(p, k) + indexIn(at), n);
        at = upTo;
    }
    bool hasPrevious = false;
    int previousLeft = 0;
    int previousRight = 0;
    if (p.shape.averageNoise && from > kFirstFrame) {
        hasPrevious = true;
        previousAges(p, from, previous, scratch, previousLeft, previousRight);
    }
    for (std::int64_t at = from; at < to; at += kPieceFrames) {
        const int count = static_cast<int>(std::min<std::int64_t>(kPieceFrames, to - at));
        const int index = indexIn(at);
        approximateSines(chunk.beatPhase.get() + index, count, scratch.phases);
        beatOffsets(scratch.phases, chunk.beatPhase.get() + index, count, scratch.work, separation,
                    scratch.leftOffset, scratch.rightOffset);
        const std::int16_t* shift = p.shape.shiftOn ? chunk.shiftOffset.get() + index : nullptr;
        // The ring values of frame `at`, with those before it.
        const std::uint8_t* left = scratch.left + (at - historyStart);
        const std::uint8_t* right = scratch.right + (at - historyStart);
        std::uint8_t* out = chunk.out.get() + 2 * index;
        if (p.shape.averageNoise) {
            if (p.shape.shiftOn) {
                readAllRings<true, true>(scratch, shift, left, right, count, hasPrevious, previousLeft,
                                         previousRight, out);
            } else {
                readAllRings<true, false>(scratch, shift, left, right, count, hasPrevious, previousLeft,
                                          previousRight, out);
            }
        } else if (p.shape.shiftOn) {
            readAllRings<false, true>(scratch, shift, left, right, count, hasPrevious, previousLeft,
                                      previousRight, out);
        } else {
            readAllRings<false, false>(scratch, shift, left, right, count, hasPrevious, previousLeft,
                                       previousRight, out);
        }
    }
}

// --- The writer ------------------------------------------------------------

void release(FramePipeline& p) {
    // Chunk c is free once the frames of chunk c + 1 are written.
    const std::int64_t free = chunkOf(p.written) - 1;
    if (free > p.released.load(std::memory_order_relaxed)) {
        p.released.store(free, std::memory_order_release);
        if (p.threaded) {
            announce(p.slotFreed);
        }
    }
}

void writeRecord(FramePipeline& p, const Record& record) {
    switch (record.kind) {
        case RecordKind::HEADERS:
            p.lengthPosition = writeBlockHeaders(p.output, record.length);
            break;
        case RecordKind::FRAMES: {
            const Chunk& chunk = slot(p, chunkOf(record.from));
            writeSamples(p.output, chunk.out.get() + 2 * indexIn(record.from),
                       2 * static_cast<std::size_t>(record.to - record.from));
            p.written = record.to;
            release(p);
            break;
        }
        case RecordKind::PATCH:
            patchBlockLength(p.output, p.lengthPosition, record.length);
            break;
        case RecordKind::END:
            break;
    }
    if (p.output.error != 0 && p.failure.load(std::memory_order_relaxed) == 0) {
        p.failure.store(p.output.error, std::memory_order_release);
    }
}

void flushRecords(FramePipeline& p) {
    if (p.batchCount == 0) return;
    // One wake-up for the batch.
    for (int i = 0; i < p.batchCount; ++i) {
        for (int round = 0; !tryPush(p.records, p.batch[i]); ++round) {
            if (p.records.closed.load(std::memory_order_acquire)) return;
            wake(p.records);  // the writer may be asleep on a full queue's items
            if (round < kSpinRounds) {
                spinPause();
            } else {
                std::this_thread::yield();
            }
        }
    }
    wake(p.records);
    p.batchCount = 0;
}

void send(FramePipeline& p, const Record& record) {
    if (!p.threaded) return writeRecord(p, record);
    p.batch[p.batchCount++] = record;
    if (p.batchCount == kRecordBatch || record.kind == RecordKind::END) flushRecords(p);
}

// Hands a record to the writer. Frames rendered by the block loop itself
// one by one (the ends of blocks) go as one record while they follow each
// other within a chunk.
void hand(FramePipeline& p, const Record& record) {
    Record& pending = p.pendingFrames;
    const bool rendered = record.kind == RecordKind::FRAMES && record.span < 0;
    if (rendered && pending.to == record.from && pending.to > pending.from &&
        chunkOf(pending.from) == chunkOf(record.to - 1)) {
        pending.to = record.to;
        return;
    }
    if (pending.to > pending.from) send(p, pending);
    pending = Record{RecordKind::FRAMES, 0, 0, 0, -1};
    if (rendered) {
        pending = record;
        return;
    }
    send(p, record);
}

// --- Threads ---------------------------------------------------------------

void handSpan(FramePipeline& p, const Span& span);

// Hands over the frames asked for last (threads only). The frames the block
// loop asks for between two progress points follow each other at one
// separation for most of a block: they go to the workers as one span for
// each chunk, when the block loop asks for something else or the span
// reaches the end of its chunk.
void closeSpan(FramePipeline& p) {
    Span& open = p.open;
    if (open.to <= open.from) return;
    open.span = p.nextSpan++;
    handSpan(p, open);
    hand(p, Record{RecordKind::FRAMES, 0, open.from, open.to, open.span});
    open = Span{};
}

void spanFinished(FramePipeline& p, std::int64_t span) {
    p.spans[static_cast<std::size_t>(span % kSpanSlots)].store(span, std::memory_order_release);
    announce(p.spanDone);
}

void arrive(FramePipeline& p, std::int64_t c) {
    if (slot(p, c).arrivals.fetch_add(1, std::memory_order_acq_rel) % 2 == 1) {
        slot(p, c).valuesQueued.store(c, std::memory_order_release);
        push(p.valueTasks, Task{TaskKind::VALUES, c, {}}, p.tasks);
    }
}

std::int64_t chunkCount(const FramePipeline& p) {
    return chunkOf(p.streamEnd - 1) + 1;
}

int chunkFrames(const FramePipeline& p, std::int64_t c) {
    return static_cast<int>(std::min(p.streamEnd, chunkStart(c + 1)) - chunkStart(c));
}

// Takes on a piece of work for chunk c, which a worker or the thread that
// needs it first does: false when someone already has. `taken` holds the
// last chunk of the slot that it was taken for.
bool takeOn(std::atomic<std::int64_t>& taken, std::int64_t c) {
    std::int64_t last = taken.load(std::memory_order_relaxed);
    while (last < c) {
        if (taken.compare_exchange_weak(last, c, std::memory_order_acq_rel)) return true;
    }
    return false;
}

// Chunk c's local noise walk.
void localWalk(FramePipeline& p, std::int64_t c) {
    Chunk& chunk = slot(p, c);
    const int count = chunkFrames(p, c);
    chunk.local = noiseLocalWalk(*p.noise, chunk.localRandom, count, chunk.noiseLocal.get(), true);
    chunk.localEnd.store(chunkStart(c) + count, std::memory_order_release);
    announce(p.localDone);
}

// The noise worked apart: the local walks run on the workers, as far ahead
// as the slots allow, each from the generator's state at its chunk's start
// (two draws a frame, as long as no chunk redraws); this thread follows
// the walk from chunk to chunk and takes the chunks near the band itself.
void noiseSourceThread(FramePipeline& p) {
    const std::int64_t chunks = chunkCount(p);
    std::int64_t launched = 0;
    Random launchRandom = p.gen.random;  // the generator at the start of chunk `launched`
    bool ahead = true;                   // false once a chunk redrew: the local walks launched are then off
    const auto launch = [&] {
        slot(p, launched).localRandom = launchRandom;
        push(p.urgent, Task{TaskKind::NOISE_LOCAL, launched, {}}, p.tasks);
        launchRandom = advanceRandom(launchRandom, 2 * static_cast<std::uint64_t>(chunkFrames(p, launched)));
        ++launched;
    };
    for (std::int64_t c = 0; c < chunks; ++c) {
        Chunk& chunk = slot(p, c);
        const int count = chunkFrames(p, c);
        if (ahead && launched == c) {
            claimSlot(p, c, p.sourceScratch);
            if (stopped(p)) return;
            launch();
        }
        if (!ahead) {
            claimSlot(p, c, p.sourceScratch);
            if (stopped(p)) return;
        }
        while (ahead && launched < chunks &&
               launched < p.released.load(std::memory_order_acquire) + p.slots) {
            launch();
        }
        beginChunk(p, c);
        chunk.mark = markSource(p.gen);
        chunk.noiseStart = p.gen.noiseValue;
        chunk.noiseClear = false;
        if (ahead) {
            const std::int64_t end = chunkStart(c) + count;
            // A walk still queued is taken here rather than waited for.
            if (chunk.localEnd.load(std::memory_order_acquire) < end && takeOn(chunk.localTaken, c))
                localWalk(p, c);
            waitFor(p, p.localDone, [&] { return chunk.localEnd.load(std::memory_order_acquire) >= end; });
            if (stopped(p)) return;
            chunk.noiseClear = noiseChunkClear(*p.noise, chunk.local, p.gen.noiseValue);
        }
        if (chunk.noiseClear) {
            p.gen.noiseValue = noiseChunkValue(*p.noise, p.gen.noiseValue, chunk.noiseLocal.get(), count - 1);
            p.gen.random = chunk.local.end;
        } else {
            const Random expected = advanceRandom(p.gen.random, 2 * static_cast<std::uint64_t>(count));
            noiseRingValues(p.gen, kNoiseLow, kNoiseHigh, p.phasingMode, count, chunk.left.get(),
                            chunk.right.get());
            if (p.gen.random.state != expected.state) ahead = false;
        }
        p.sourceNext = chunkStart(c) + count;
        arrive(p, c);
    }
}

void sourceThread(FramePipeline& p) {
    pthread_setname_np(pthread_self(), "zimb source");
    clearScratch(*p.sourceScratch);
    if (p.noiseApart) return noiseSourceThread(p);
    for (std::int64_t c = 0; c < chunkCount(p) && !stopped(p); ++c) {
        produceSource(p, std::min(p.streamEnd, chunkStart(c + 1)));
        if (stopped(p)) return;
        arrive(p, c);
    }
}

void oscillatorThread(FramePipeline& p) {
    pthread_setname_np(pthread_self(), "zimb beat");
    clearScratch(*p.oscillatorScratch);
    for (std::int64_t c = 0; c < chunkCount(p) && !stopped(p); ++c) {
        const std::int64_t from = std::max(chunkStart(c), kFirstFrame);
        const std::int64_t to = std::min(p.streamEnd, chunkStart(c + 1));
        Chunk& chunk = slot(p, c);
        claimSlot(p, c, p.oscillatorScratch);
        if (stopped(p)) return;
        if (from < to) {
            const int first = indexIn(from);
            const int last = static_cast<int>(to - chunkStart(c));
            if (!p.shape.steps.sweep) cyclePhases(p, c, first, last);
            oscillatorRun(p, c, first, last);
        }
        p.oscillatorNext = to;
        chunk.oscillatorEnd.store(to, std::memory_order_release);
        arrive(p, c);
    }
}

// Whether the values of chunk c and of the chunk before are in place, with
// c's lock held.
bool spansCanRun(FramePipeline& p, std::int64_t c, const Chunk& chunk) {
    return chunk.valuesReady &&
           (c == 0 || slot(p, c - 1).valuesEnd.load(std::memory_order_acquire) >= chunkStart(c));
}

// Takes the spans chunk c holds once they can run; `valuesNow`: c's own
// values have just been put in place.
int takePending(FramePipeline& p, std::int64_t c, bool valuesNow, Span* spans) {
    if (c >= chunkCount(p)) return 0;
    Chunk& chunk = slot(p, c);
    std::lock_guard lock(chunk.spanLock);
    if (chunk.begun.load(std::memory_order_acquire) != c) return 0;
    if (valuesNow) chunk.valuesReady = true;
    if (!spansCanRun(p, c, chunk)) return 0;
    const int count = chunk.pendingCount;
    std::copy(chunk.pending, chunk.pending + count, spans);
    chunk.pendingCount = 0;
    return count;
}

void renderSpans(FramePipeline& p, const Span* spans, int count, Scratch& scratch) {
    for (int i = 0; i < count; ++i) {
        renderSpan(p, spans[i].from, spans[i].to, spans[i].separation, spans[i].previous, scratch);
        spanFinished(p, spans[i].span);
    }
}

// Renders the first of the spans here (unless `keep` is false) and hands
// the others to the workers, so that a chunk's spans are rendered side by
// side.
void shareSpans(FramePipeline& p, const Span* spans, int count, Scratch& scratch, bool keep) {
    const int kept = keep ? std::min(count, 1) : 0;
    for (int i = kept; i < count; ++i) push(p.tasks, Task{TaskKind::FRAMES, chunkOf(spans[i].from), spans[i]});
    renderSpans(p, spans, kept, scratch);
}

// Chunk c's values, and the spans waiting for them, here and in the next
// chunk.
void chunkValues(FramePipeline& p, std::int64_t c, Scratch& scratch, bool keepSpan) {
    const std::int64_t to = std::min(p.streamEnd, chunkStart(c + 1));
    computeValues(p, c, to, scratch);
    announce(p.valuesDone);
    Span spans[kPendingSpans];
    shareSpans(p, spans, takePending(p, c, true, spans), scratch, keepSpan);
    shareSpans(p, spans, takePending(p, c + 1, false, spans), scratch, keepSpan);
}

void runTask(FramePipeline& p, const Task& task, Scratch& scratch) {
    switch (task.kind) {
        case TaskKind::NOISE_LOCAL:
            if (takeOn(slot(p, task.chunk).localTaken, task.chunk)) localWalk(p, task.chunk);
            break;
        case TaskKind::VALUES:
            if (takeOn(slot(p, task.chunk).valuesTaken, task.chunk)) chunkValues(p, task.chunk, scratch, true);
            break;
        case TaskKind::FRAMES:
            renderSpans(p, &task.frames, 1, scratch);
            break;
    }
}

// Hands a span to the workers: held by its chunk until the values it reads
// are in place, or as a task of its own once they are (or when the chunk
// holds as many as it can).
void handSpan(FramePipeline& p, const Span& span) {
    const std::int64_t c = chunkOf(span.from);
    Chunk& chunk = slot(p, c);
    if (chunk.begun.load(std::memory_order_acquire) < c) {
        flushRecords(p);
        waitFor(p, p.chunkBegun, [&] { return chunk.begun.load(std::memory_order_acquire) >= c; });
    }
    if (stopped(p)) return;
    {
        std::lock_guard lock(chunk.spanLock);
        if (!spansCanRun(p, c, chunk) && chunk.pendingCount < kPendingSpans) {
            chunk.pending[chunk.pendingCount++] = span;
            return;
        }
    }
    requireValues(p, span.from, span.to);
    push(p.tasks, Task{TaskKind::FRAMES, c, span});
}

void workerThread(FramePipeline& p, Scratch& scratch) {
    pthread_setname_np(pthread_self(), "zimb frames");
    clearScratch(scratch);
    Task task;
    while (popWith(p.tasks, [&] { return tryPop(p.valueTasks, task) || tryPop(p.urgent, task) || tryPop(p.tasks, task); }))
        runTask(p, task, scratch);
}

void writerThread(FramePipeline& p) {
    pthread_setname_np(pthread_self(), "zimb writer");
    Record record;
    while (pop(p.records, record)) {
        if (record.kind == RecordKind::FRAMES && record.span >= 0) {
            std::atomic<std::int64_t>& done = p.spans[static_cast<std::size_t>(record.span % kSpanSlots)];
            waitFor(p, p.spanDone, [&] { return done.load(std::memory_order_acquire) == record.span; });
            if (stopped(p)) return;
        }
        writeRecord(p, record);
        if (record.kind == RecordKind::END) {
            p.writerDone.store(true, std::memory_order_release);
            announce(p.spanDone);
            return;
        }
    }
}

void stopThreads(FramePipeline& p) {
    p.stopping.store(true, std::memory_order_release);
    for (Signal* signal : {&p.slotFreed, &p.valuesDone, &p.spanDone, &p.localDone, &p.chunkBegun}) {
        announce(*signal);
    }
    close(p.tasks);
    close(p.records);
    for (std::thread& thread : p.threads) {
        if (thread.joinable()) thread.join();
    }
    p.threads.clear();
}

// The cores this process may run on.
int usableCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0
               ? CPU_COUNT(&allowed)
               : static_cast<int>(std::thread::hardware_concurrency());
}

// The threads besides the workers, and the core left free.
constexpr int kOtherThreads = 6;

int workerCount(int cores) {
    // The calling thread, the source, the oscillators, the writer and the
    // progress lines' thread each take one, and one more is left to the
    // rest of the machine: the threads that wait spin for a while, and one
    // that is put off its core to make room holds up all the others.
    return cores < 4 ? 0 : std::clamp(cores - kOtherThreads, 1, kMaxWorkers);
}

// Starts the threads; false (none left running) when that fails.
bool startThreads(FramePipeline& p, int workers, int cores) {
    p.spinRounds = workers + kOtherThreads <= cores ? kLongSpinRounds : kSpinRounds;
    open(p.urgent, kQueueSize, p.spinRounds);
    open(p.valueTasks, kQueueSize, p.spinRounds);
    open(p.tasks, kQueueSize, p.spinRounds);
    open(p.records, kQueueSize, p.spinRounds);
    p.spans = std::make_unique<std::atomic<std::int64_t>[]>(kSpanSlots);
    for (std::size_t i = 0; i < kSpanSlots; ++i) p.spans[i].store(-1, std::memory_order_relaxed);
    p.workerScratch = std::make_unique_for_overwrite<Scratch[]>(static_cast<std::size_t>(workers) + 2);
    p.sourceScratch = &p.workerScratch[static_cast<std::size_t>(workers)];
    p.oscillatorScratch = &p.workerScratch[static_cast<std::size_t>(workers) + 1];
    p.threaded = true;
    // Signals stay with the calling thread, which looks at them.
    sigset_t stops;
    sigset_t before;
    blockableSignals(stops);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    try {
        // The first thread created here is often put on the caller's own
        // core, where it waits until that core is free, or shares it with
        // the caller for some milliseconds; and every thread of the pipeline
        // holds up the others. A thread that does nothing takes that place.
        std::thread([] {}).detach();
        p.threads.emplace_back(writerThread, std::ref(p));
        for (int i = 0; i < workers; ++i)
            p.threads.emplace_back(workerThread, std::ref(p),
                                   std::ref(p.workerScratch[static_cast<std::size_t>(i)]));
        p.threads.emplace_back(oscillatorThread, std::ref(p));
        p.threads.emplace_back(sourceThread, std::ref(p));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        stopThreads(p);
        p.threaded = false;
        p.stopping.store(false, std::memory_order_release);
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

}  // namespace

FramePipeline::~FramePipeline() {
    stopThreads(*this);
}

void FramePipelineDeleter::operator()(FramePipeline* pipeline) const noexcept {
    delete pipeline;
}

FramePipelinePtr startFrames(GeneratorState& gen, const SegmentShape& shape, VoiceOutput& output,
                             bool helpers) {
    FramePipelinePtr p(new FramePipeline(gen, shape, output));
    if (gen.sourceKind == SourceKind::NOISE) {
        p->noise = std::make_unique<NoiseChunks>();
        planNoiseChunks(*p->noise, gen, kNoiseLow, kNoiseHigh);
        p->noiseApart = p->noise->apart;
    }
    allocate(*p);
    p->oscillators.rate = shape.steps.startStep;
    p->rateCursor = SteppedCursor{shape.steps.startStep, shape.steps.stepDelta, shape.steps.startStep, 0};
    p->cycleCursor = SteppedCursor{kCycleStartPhase, shape.steps.cycleStep, kCycleStartPhase, 0};
    p->oscillators.rateWalk = shape.steps.startStep;
    p->oscillators.beat = gen.beatPhase;
    p->oscillators.shift = gen.shiftPhase;
    const int cores = usableCores();
    const int workers = workerCount(cores);
    const bool rewindable = gen.sourceKind != SourceKind::FILE || fileSourceCanRewind(*gen.inputFile);
    if (helpers && workers > 0 && rewindable && shape.maxFrames >= kThreadedFrames) startThreads(*p, workers, cores);
    return p;
}

bool framesThreaded(const FramePipeline& pipeline) {
    return pipeline.threaded;
}

// Both from the segment's start, as the oscillators step them.
double rateAfter(FramePipeline& p, std::int64_t frame) {
    const SegmentSteps& steps = p.shape.steps;
    if (!steps.sweep) return cycleRateStep(steps, std::sin(cyclePhaseAfter(p, frame)));
    return sweepRate(steps, steppedAt(p.rateCursor, frame + 1));
}

double cyclePhaseAfter(FramePipeline& p, std::int64_t frame) {
    return steppedAt(p.cycleCursor, frame + 1);
}

void beginBlock(FramePipeline& p, std::int32_t length) {
    closeSpan(p);
    hand(p, Record{RecordKind::HEADERS, length, 0, 0, -1});
}

void renderFrames(FramePipeline& p, std::int64_t from, std::int64_t to, std::int16_t separation,
                  std::int16_t previous) {
    for (std::int64_t at = kFirstFrame + from, end = kFirstFrame + to; at < end;) {
        const std::int64_t upTo = std::min(end, chunkStart(chunkOf(at) + 1));
        const std::int16_t before = at == kFirstFrame + from ? previous : separation;
        if (p.threaded) {
            Span& open = p.open;
            if (open.to == at && open.to > open.from && chunkOf(open.from) == chunkOf(at) &&
                separation == open.separation && before == separation) {
                open.to = upTo;
            } else {
                closeSpan(p);
                open = Span{at, upTo, separation, before, 0};
            }
            // A span that reaches the end of its chunk goes at once, and
            // with it the records so far: the writer frees the slots.
            if (indexIn(upTo) == 0) {
                closeSpan(p);
                flushRecords(p);
            }
        } else {
            requireValues(p, at, upTo);
            renderSpan(p, at, upTo, separation, before, p.scratch);
            hand(p, Record{RecordKind::FRAMES, 0, at, upTo, -1});
        }
        at = upTo;
    }
}

namespace {

// Stream frame `stream` rendered by the block loop itself, and a few after
// it at the same separation.
void renderAhead(FramePipeline& p, std::int64_t stream, std::int16_t separation, std::int16_t previous) {
    // The frames that end a block come one after the other at one
    // separation, so a few more are rendered with each: a frame rendered so
    // is what it would be alone as long as it follows at that separation.
    // Where a block goes on past its planned end, each run rendered ahead
    // is twice as long as the one before.
    AheadRun& ahead = p.ahead;
    const bool rendered = stream >= ahead.from && stream < ahead.to && separation == ahead.separation &&
                          (stream > ahead.from ? previous == separation : previous == ahead.previous);
    if (!rendered) {
        const bool goesOn = stream == ahead.to && separation == ahead.separation && previous == separation;
        const std::int64_t length =
            goesOn ? std::min<std::int64_t>(2 * (ahead.to - ahead.from), kMostAheadFrames) : kAheadFrames;
        const std::int64_t to = std::min({stream + length, chunkStart(chunkOf(stream) + 1), p.streamEnd});
        requireValues(p, stream, to);
        renderSpan(p, stream, to, separation, previous, p.scratch);
        ahead = AheadRun{stream, to, separation, previous};
    }
}

int rightSample(FramePipeline& p, std::int64_t stream) {
    return slot(p, chunkOf(stream)).out[static_cast<std::size_t>(2 * indexIn(stream) + 1)];
}

}  // namespace

int renderFrameNow(FramePipeline& p, std::int64_t frame, std::int16_t separation, std::int16_t previous) {
    closeSpan(p);
    const std::int64_t stream = kFirstFrame + frame;
    renderAhead(p, stream, separation, previous);
    hand(p, Record{RecordKind::FRAMES, 0, stream, stream + 1, -1});
    return rightSample(p, stream);
}

std::int64_t renderFramesUntil(FramePipeline& p, std::int64_t frame, std::int64_t most, std::int16_t separation,
                               int low, int high, bool& reached) {
    closeSpan(p);
    reached = false;
    std::int64_t done = 0;
    while (done < most && !reached) {
        const std::int64_t stream = kFirstFrame + frame + done;
        renderAhead(p, stream, separation, separation);
        // The frames rendered ahead, up to the first in the range.
        const std::int64_t end = std::min(p.ahead.to, stream + (most - done));
        std::int64_t at = stream;
        while (at < end && !reached) {
            const int right = rightSample(p, at++);
            reached = right >= low && right <= high;
        }
        hand(p, Record{RecordKind::FRAMES, 0, stream, at, -1});
        done += at - stream;
    }
    return done;
}

void patchBlock(FramePipeline& p, std::int32_t length) {
    closeSpan(p);
    hand(p, Record{RecordKind::PATCH, length, 0, 0, -1});
}

int writeFailure(FramePipeline& p) {
    if (p.threaded) return p.failure.load(std::memory_order_acquire);
    // Without threads every byte handed over so far is written first.
    if (p.pendingFrames.to > p.pendingFrames.from) {
        send(p, p.pendingFrames);
        p.pendingFrames = Record{RecordKind::FRAMES, 0, 0, 0, -1};
    }
    return p.output.error;
}

void finishFrames(FramePipeline& p, std::int64_t frames) {
    const std::int64_t end = kFirstFrame + frames;
    const bool wasThreaded = p.threaded;
    closeSpan(p);
    hand(p, Record{RecordKind::END, 0, 0, 0, -1});
    if (p.threaded) {
        waitFor(p, p.spanDone, [&] { return p.writerDone.load(std::memory_order_acquire); });
        stopThreads(p);
        p.threaded = false;
    }
    GeneratorState& gen = p.gen;
    // The source back to the stream frame after the last one written: from
    // the mark of its chunk, taking the frames before it again.
    if (p.sourceNext > end) {
        const std::int64_t c = chunkOf(end);
        rewindSource(gen, slot(p, c).mark);
        p.sourceNext = chunkStart(c);
        // A chunk of its own, so that the frames kept are not overwritten.
        Chunk scratchChunk;
        const auto pairs = std::make_unique_for_overwrite<std::int16_t[]>(2 * kChunkFrames);
        const auto left = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkFrames);
        const auto right = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkFrames);
        const auto noiseLocal = std::make_unique_for_overwrite<double[]>(kChunkFrames);
        scratchChunk.pairs = Row<std::int16_t>{pairs.get()};
        scratchChunk.left = Row<std::uint8_t>{left.get()};
        scratchChunk.right = Row<std::uint8_t>{right.get()};
        scratchChunk.noiseLocal = Row<double>{noiseLocal.get()};
        takeSource(p, scratchChunk, 0, static_cast<int>(end - p.sourceNext));
        p.sourceNext = end;
    }
    produceSource(p, end);  // at least the pre-fill
    if (frames > 0) {
        const Chunk& last = slot(p, chunkOf(end - 1));
        gen.beatPhase = last.beatPhase[static_cast<std::size_t>(indexIn(end - 1))];
        const std::int64_t steps = indexIn(end - 1) - firstOscillatorIndex(chunkOf(end - 1)) + 1;
        gen.shiftPhase = p.shape.shiftOn
                             ? advanceRepeatedly(last.oscillatorStart.shift, p.shape.shiftStep, steps)
                             : gen.shiftPhase + p.shape.shiftStep;
    }
    // The rings as the frame loop leaves them: slot i holds the value of the
    // last frame written to it; values of stream frame s go to slot
    // (s - kRingSize) mod kRingSize.
    if (!wasThreaded) produceValues(p, end, false);
    for (std::int64_t s = std::max<std::int64_t>(end - kRingSize, 0); s < end; ++s) {
        std::int64_t ringSlot = (s - kRingSize) % kRingSize;
        if (ringSlot < 0) ringSlot += kRingSize;
        const auto i = static_cast<std::size_t>(ringSlot);
        gen.leftRing[i] = leftValues(p, chunkOf(s))[indexIn(s)];
        gen.rightRing[i] = rightValues(p, chunkOf(s))[indexIn(s)];
    }
}
