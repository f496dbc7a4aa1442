#include "synth/progress_points.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <iostream>
#include <streambuf>
#include <thread>

#include "output/progress.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "synth/helper_signals.h"
#include "synth/pause.h"

namespace {

constexpr std::size_t kPoints = 256;  // points handed over and not yet dealt with, at most
constexpr int kSpinRounds = 3000;
// How long the writing thread waits before it looks for a point again.
constexpr int kPointPollMicroseconds = 20;

enum class PointKind { PROGRESS, STOP_BETWEEN_BLOCKS, END };

struct Point {
    PointKind kind = PointKind::END;
    std::int64_t byteCount = 0;
    double rate = 0.0;
    bool stop = false;  // the stop seen here: "Early Exit" follows
};

// The text of the points dealt with at one go, where standard output and
// error are the same device, or each a file, pipe or socket of its own:
// written there at once, with one write instead of two for each line (a
// write costs more than a line's formatting, and an hour of sound has some
// 40,000 lines). The flushes that order the two streams mean nothing on one
// device, nor between two files, so the text stays until writeOut.
class DeviceText : public std::streambuf {
public:
    explicit DeviceText(int fd) : fd_(fd) { discard(); }

    // False when the device took the text no more.
    bool writeOut() {
        const char* at = text_;
        const char* end = pptr();
        while (at < end) {
            const ssize_t n = ::write(fd_, at, static_cast<std::size_t>(end - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += n;
        }
        discard();
        return at == end;
    }

    void discard() { setp(text_, text_ + sizeof text_); }

protected:
    int_type overflow(int_type c) override {
        if (!writeOut()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

private:
    int fd_;
    char text_[16384];
};

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A stop asked for at a progress point: Esc, or a stop signal. Other keys,
// extended keys included, are read and dropped.
// While playing, the space bar pauses (see pause.h).
bool stopAsked(Keyboard* keyboard, bool signalled, Console* playing, std::int64_t byteCount) {
    if (signalled) return true;
    if (keyboard == nullptr) return false;
    while (keyWaiting(*keyboard)) {
        int code = readKey(*keyboard);
        if (code == 0) code = -readKey(*keyboard);
        if (code == kEscKey) return true;
        if (code == kPauseKey && playing != nullptr && pauseUntilResumed(*playing, *keyboard, byteCount)) return true;
    }
    return false;
}

}  // namespace

struct ProgressPoints {
    Console& console;
    Keyboard* keyboard;
    bool playing = false;  // the space bar pauses
    bool stopped = false;  // the block loop's: a stop seen
    // The writing thread's own SIGPIPE (a console nobody reads), passed on
    // to the thread that started it, where the stop signals are recorded.
    bool pipeBroken = false;
    std::atomic<bool> consoleGone{false};  // the same, for the block loop
    // The console is a pipe or a socket, which can lose its reader: the
    // block loop then waits for the lines of a block before the next.
    bool consoleMayBreak = false;
    pthread_t starter{};
    bool ownThread = false;  // set before the thread starts
    // Standard output and error are one device (a terminal, /dev/null, one
    // file or pipe), or two files, pipes or sockets: the writing thread
    // gathers the text of the points it finds waiting and writes it there in
    // one go, all of it to standard output where it is one device.
    bool oneDevice = false;
    bool twoStreams = false;
    DeviceText outText{STDOUT_FILENO};
    DeviceText errText{STDERR_FILENO};
    std::ostream outStream{&outText};
    std::ostream errStream{&errText};
    Console oneDeviceConsole{outStream, outStream};
    Console twoStreamsConsole{outStream, errStream};

    // With a thread of its own: points go through a ring, the block loop
    // adding at `added`, the thread writing up to `dealt`.
    Point ring[kPoints];
    std::atomic<std::uint64_t> added{0};
    std::atomic<std::uint64_t> dealt{0};
    std::thread thread;

    ProgressPoints(Console& c, Keyboard* k) : console(c), keyboard(k) {}
    ~ProgressPoints();
};

namespace {

// On the points' own thread SIGPIPE is blocked: a write to a console that
// nobody reads leaves it pending there. It is taken and passed on.
void takePipeSignal(ProgressPoints& points) {
    // A write to a console nobody reads has failed first.
    if (points.pipeBroken || (points.console.out.good() && points.console.err.good())) return;
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const struct timespec now {};
    if (sigtimedwait(&pipe, nullptr, &now) != SIGPIPE) return;
    // An ignored SIGPIPE stays ignored.
    struct sigaction action {};
    if (sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return;
    points.pipeBroken = true;
    points.consoleGone.store(true, std::memory_order_release);
    pthread_kill(points.starter, SIGPIPE);
}

// Whether the writing thread gathers the text (see oneDevice).
bool gathers(const ProgressPoints& points) { return points.oneDevice || points.twoStreams; }

void deal(ProgressPoints& points, const Point& point) {
    Console& console = points.oneDevice  ? points.oneDeviceConsole
                       : points.twoStreams ? points.twoStreamsConsole
                                         : points.console;
    if (point.kind == PointKind::PROGRESS) showProgress(console, point.byteCount, point.rate);
    if (point.stop) print(console.out, "Early Exit                  \n");
    if (points.ownThread && !gathers(points)) takePipeSignal(points);
}

// The gathered text onto the device, or onto each stream's file; a device
// that fails leaves both streams failed, a file its own, as their own
// writes would.
void writeGathered(ProgressPoints& points) {
    // `stream`'s text, and `sharing` the stream on the same device, if any.
    const auto writeOut = [](DeviceText& text, std::ostream& stream, std::ostream* sharing) {
        if (!stream.good()) return text.discard();
        if (text.writeOut()) return;
        stream.setstate(std::ios_base::badbit);
        if (sharing != nullptr) sharing->setstate(std::ios_base::badbit);
    };
    if (points.oneDevice) {
        writeOut(points.outText, points.console.out, &points.console.err);
    } else if (points.twoStreams) {
        writeOut(points.outText, points.console.out, nullptr);
        writeOut(points.errText, points.console.err, nullptr);
    }
}

void dealerThread(ProgressPoints& points) {
    pthread_setname_np(pthread_self(), "zimb progress");
    // On a pipe the block loop waits for this thread at every block's end:
    // its short sleeps kept short (the kernel lets a sleep run 50 us over by
    // default, which on a pipe made an hour take twice as long).
    if (points.consoleMayBreak) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    for (std::uint64_t next = 0;;) {
        // The block loop never waits for a line but at a block's end where
        // the console is a pipe, and at the end: the next point is looked
        // for a little later, which costs neither a core nor a wake-up.
        while (points.added.load(std::memory_order_acquire) == next) {
            std::this_thread::sleep_for(std::chrono::microseconds(kPointPollMicroseconds));
        }
        // Every point waiting is dealt with before the text goes out.
        const std::uint64_t added = points.added.load(std::memory_order_acquire);
        bool end = false;
        for (; next < added && !end; ++next) {
            const Point point = points.ring[next % kPoints];
            deal(points, point);
            end = point.kind == PointKind::END;
        }
        writeGathered(points);
        // A pipe or socket nobody reads any more failed the write.
        if (gathers(points)) takePipeSignal(points);
        points.dealt.store(next, std::memory_order_release);
        points.dealt.notify_all();
        if (end) return;
    }
}

// Whether a stop signal has come, or the console has lost its reader.
bool signalled(const ProgressPoints& points) {
    return stopSignalReceived() != 0 || points.consoleGone.load(std::memory_order_acquire);
}

void handOver(ProgressPoints& points, const Point& point) {
    if (!points.ownThread) return deal(points, point);
    const std::uint64_t at = points.added.load(std::memory_order_relaxed);
    while (at - points.dealt.load(std::memory_order_acquire) >= kPoints) spinPause();
    points.ring[at % kPoints] = point;
    points.added.store(at + 1, std::memory_order_release);
}

}  // namespace

ProgressPoints::~ProgressPoints() {
    if (!ownThread) return;
    handOver(*this, Point{PointKind::END, 0, 0.0, false});
    thread.join();
}

void ProgressPointsDeleter::operator()(ProgressPoints* points) const noexcept {
    delete points;
}

ProgressPointsPtr startProgressPoints(Console& console, Keyboard* keyboard, bool ownThread, bool playing) {
    ProgressPointsPtr points(new ProgressPoints(console, keyboard));
    points->playing = playing && !ownThread;
    if (!ownThread) return points;
    // Signals stay with the calling thread.
    points->starter = pthread_self();
    sigset_t stops;
    sigset_t before;
    blockableSignals(stops);
    sigaddset(&stops, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    points->ownThread = true;
    const auto pipeOrSocket = [](int fd) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    };
    points->consoleMayBreak =
        (&console.out == &std::cout && pipeOrSocket(1)) || (&console.err == &std::cerr && pipeOrSocket(2));
    struct stat out {};
    struct stat err {};
    const bool standard = &console.out == &std::cout && &console.err == &std::cerr && ::fstat(1, &out) == 0 &&
                          ::fstat(2, &err) == 0;
    const bool devices = standard && S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode);
    // Files, pipes and sockets: each takes its text in order however it
    // comes, in lines or in batches.
    const auto streamLike = [](const struct stat& status) {
        return S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
    };
    const bool files = standard && streamLike(out) && streamLike(err);
    const bool sameFile = files && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    points->oneDevice = (devices && out.st_rdev == err.st_rdev) || sameFile;
    points->twoStreams = files && !sameFile;
    // What the streams hold goes out before the gathered text.
    console.out.flush();
    console.err.flush();
    try {
        points->thread = std::thread(dealerThread, std::ref(*points));
    } catch (...) {
        points->ownThread = false;  // the points are dealt with at once
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return points;
}

// The stop signals are recorded by the block loop's thread (where a console
// nobody reads raises SIGPIPE too, passed on by the writing thread).
void progressPoint(ProgressPoints& points, std::int64_t byteCount, double rate, bool checkStop) {
    const bool stop = checkStop && !points.stopped && stopAsked(points.keyboard, signalled(points), points.playing ? &points.console : nullptr, byteCount);
    if (stop) points.stopped = true;
    handOver(points, Point{PointKind::PROGRESS, byteCount, rate, stop});
}

void stopBetweenBlocks(ProgressPoints& points) {
    if (points.consoleMayBreak) settled(points);
    const bool stop = !points.stopped && signalled(points);
    if (stop) points.stopped = true;
    handOver(points, Point{PointKind::STOP_BETWEEN_BLOCKS, 0, 0.0, stop});
}

bool stopSeen(const ProgressPoints& points) {
    return points.stopped;
}

bool settled(ProgressPoints& points) {
    if (!points.ownThread) return points.stopped;
    const std::uint64_t added = points.added.load(std::memory_order_relaxed);
    for (int round = 0; points.dealt.load(std::memory_order_acquire) < added; ++round) {
        if (round < kSpinRounds) {
            spinPause();
        } else {
            const std::uint64_t dealt = points.dealt.load(std::memory_order_acquire);
            if (dealt < added) points.dealt.wait(dealt);
        }
    }
    return points.stopped;
}
