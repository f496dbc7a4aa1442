#include "output/sound_device.h"

#include <algorithm>

#include "output/voc_writer.h"

#ifdef ZIMB_HAVE_PULSE
#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstring>

#include "platform/keyboard.h"
#include "platform/shared_library.h"
#include "platform/signals.h"
#endif

void playSamples(SoundDevice& device, const unsigned char* bytes, std::size_t count) {
    std::int16_t samples[kSoundChunkSamples];
    while (count > 0 && soundPlaying(device) && !device.silenced) {
        const std::size_t n = std::min(count, kSoundChunkSamples);
        for (std::size_t i = 0; i < n; ++i) samples[i] = sampleFromByte(bytes[i]);
        playSamples16(device, samples, n);
        bytes += n;
        count -= n;
    }
}

#ifdef ZIMB_HAVE_PULSE

namespace {

// The asynchronous API of the PulseAudio client library, run on the
// program's own thread by a main loop that the waits below drive; loaded
// when a device is first opened: the library and what it brings along take
// some 2.5 MiB of memory and a good part of a short render's start.
struct PulseLibrary {
    decltype(&pa_mainloop_new) newLoop = nullptr;
    decltype(&pa_mainloop_get_api) loopApi = nullptr;
    decltype(&pa_mainloop_prepare) prepare = nullptr;
    decltype(&pa_mainloop_poll) poll = nullptr;
    decltype(&pa_mainloop_dispatch) dispatch = nullptr;
    decltype(&pa_mainloop_free) freeLoop = nullptr;
    decltype(&pa_context_new) newContext = nullptr;
    decltype(&pa_context_connect) connect = nullptr;
    decltype(&pa_context_get_state) contextState = nullptr;
    decltype(&pa_context_errno) contextError = nullptr;
    decltype(&pa_context_disconnect) disconnect = nullptr;
    decltype(&pa_context_unref) unrefContext = nullptr;
    decltype(&pa_stream_new) newStream = nullptr;
    decltype(&pa_stream_connect_playback) connectPlayback = nullptr;
    decltype(&pa_stream_get_state) streamState = nullptr;
    decltype(&pa_stream_writable_size) writableSize = nullptr;
    decltype(&pa_stream_write) write = nullptr;
    decltype(&pa_stream_drain) drain = nullptr;
    decltype(&pa_stream_flush) flush = nullptr;
    decltype(&pa_stream_disconnect) disconnectStream = nullptr;
    decltype(&pa_stream_unref) unrefStream = nullptr;
    decltype(&pa_operation_get_state) operationState = nullptr;
    decltype(&pa_operation_unref) unrefOperation = nullptr;
    decltype(&pa_strerror) errorText = nullptr;
    std::string failure;  // why it could not be loaded; empty when it was
};

PulseLibrary loadPulseLibrary() {
    PulseLibrary l;
    void* library = ::dlopen(ZIMB_PULSE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        l.failure = error != nullptr ? error : "cannot load " ZIMB_PULSE_LIBRARY;
        return l;
    }
    const bool found =
        findFunction(library, "pa_mainloop_new", l.newLoop) && findFunction(library, "pa_mainloop_get_api", l.loopApi) &&
        findFunction(library, "pa_mainloop_prepare", l.prepare) && findFunction(library, "pa_mainloop_poll", l.poll) &&
        findFunction(library, "pa_mainloop_dispatch", l.dispatch) &&
        findFunction(library, "pa_mainloop_free", l.freeLoop) && findFunction(library, "pa_context_new", l.newContext) &&
        findFunction(library, "pa_context_connect", l.connect) &&
        findFunction(library, "pa_context_get_state", l.contextState) &&
        findFunction(library, "pa_context_errno", l.contextError) &&
        findFunction(library, "pa_context_disconnect", l.disconnect) &&
        findFunction(library, "pa_context_unref", l.unrefContext) && findFunction(library, "pa_stream_new", l.newStream) &&
        findFunction(library, "pa_stream_connect_playback", l.connectPlayback) &&
        findFunction(library, "pa_stream_get_state", l.streamState) &&
        findFunction(library, "pa_stream_writable_size", l.writableSize) &&
        findFunction(library, "pa_stream_write", l.write) && findFunction(library, "pa_stream_drain", l.drain) &&
        findFunction(library, "pa_stream_flush", l.flush) &&
        findFunction(library, "pa_stream_disconnect", l.disconnectStream) &&
        findFunction(library, "pa_stream_unref", l.unrefStream) &&
        findFunction(library, "pa_operation_get_state", l.operationState) &&
        findFunction(library, "pa_operation_unref", l.unrefOperation) &&
        findFunction(library, "pa_strerror", l.errorText);
    if (!found) l.failure = ZIMB_PULSE_LIBRARY " lacks the functions zimb plays with";
    return l;  // the library stays loaded for the rest of the run
}

const PulseLibrary& pulseLibrary() {
    static const PulseLibrary library = loadPulseLibrary();
    return library;
}

std::string errorText(int error) {
    const char* text = pulseLibrary().errorText(error);
    return "PulseAudio: " + std::string(text != nullptr ? text : "unknown error");
}

// The longest a single wait on the main loop blocks: a stop signal that
// comes just before the poll starts is seen by then at the latest.
constexpr int kLongestPollUs = 20000;

constexpr std::size_t kBytesPerSample = sizeof(std::int16_t);

}  // namespace

struct SoundStream {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // The keyboard's descriptor in the main loop, while a key can come.
    pa_io_event* keyEvent = nullptr;
    bool keyReadable = false;
    bool drained = false;
};

void SoundStreamCloser::operator()(SoundStream* s) const noexcept {
    const PulseLibrary& library = pulseLibrary();
    if (s->keyEvent != nullptr) library.loopApi(s->loop)->io_free(s->keyEvent);
    if (s->stream != nullptr) {
        library.disconnectStream(s->stream);
        library.unrefStream(s->stream);
    }
    if (s->context != nullptr) {
        library.disconnect(s->context);
        library.unrefContext(s->context);
    }
    if (s->loop != nullptr) library.freeLoop(s->loop);
    delete s;
}

namespace {

// One turn of the main loop: waits up to `waitUs` (0: not at all) for the
// server or a key, then runs what came.
void turnLoop(SoundStream& s, int waitUs) {
    const PulseLibrary& library = pulseLibrary();
    if (library.prepare(s.loop, waitUs) < 0) return;
    if (library.poll(s.loop) < 0) return;  // a signal, or nothing to wait on
    library.dispatch(s.loop);
}

void keyboardReadable(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user) {
    static_cast<SoundStream*>(user)->keyReadable = true;
}

// Why the connection or the stream has failed; empty while both stand.
std::string streamFailure(const SoundStream& s) {
    const PulseLibrary& library = pulseLibrary();
    const pa_context_state_t context = library.contextState(s.context);
    const bool contextGone = context == PA_CONTEXT_FAILED || context == PA_CONTEXT_TERMINATED;
    if (!contextGone && s.stream != nullptr) {
        const pa_stream_state_t stream = library.streamState(s.stream);
        if (stream != PA_STREAM_FAILED && stream != PA_STREAM_TERMINATED) return {};
    } else if (!contextGone) {
        return {};
    }
    const int error = library.contextError(s.context);
    return errorText(error != PA_OK ? error : PA_ERR_CONNECTIONTERMINATED);
}

// Waits until the connection, then the stream, is ready, for at most
// kSoundOpenTimeoutMs. Empty on success; else why not (empty with a stop
// signal received).
std::string waitUntilReady(SoundStream& s, bool& stopped) {
    const PulseLibrary& library = pulseLibrary();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSoundOpenTimeoutMs);
    for (;;) {
        if (std::string failure = streamFailure(s); !failure.empty()) return failure;
        const bool ready = s.stream == nullptr ? library.contextState(s.context) == PA_CONTEXT_READY
                                               : library.streamState(s.stream) == PA_STREAM_READY;
        if (ready) return {};
        if (stopSignalReceived() != 0) {
            stopped = true;
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) return errorText(PA_ERR_TIMEOUT);
        turnLoop(s, kLongestPollUs);
    }
}

}  // namespace

bool openSoundDevice(SoundDevice& device, const std::string& streamName, std::string& reason) {
    const PulseLibrary& library = pulseLibrary();
    reason.clear();
    if (!library.failure.empty()) {
        reason = library.failure;
        return false;
    }
    std::unique_ptr<SoundStream, SoundStreamCloser> s(new SoundStream);
    s->loop = library.newLoop();
    if (s->loop == nullptr) {
        reason = "PulseAudio: cannot start its main loop";
        return false;
    }
    s->context = library.newContext(library.loopApi(s->loop), "zimb");
    if (s->context == nullptr) {
        reason = "PulseAudio: cannot make a connection";
        return false;
    }
    bool stopped = false;
    if (library.connect(s->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        reason = errorText(library.contextError(s->context));
        return false;
    }
    reason = waitUntilReady(*s, stopped);
    if (!reason.empty() || stopped) return false;

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 22050;
    spec.channels = 2;
    s->stream = library.newStream(s->context, streamName.c_str(), &spec, nullptr);
    if (s->stream == nullptr) {
        reason = errorText(library.contextError(s->context));
        return false;
    }
    // The server's buffer holds what is written and not yet played: its
    // target length is how far the writer runs ahead. The rest is left to
    // the server.
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.tlength = static_cast<std::uint32_t>(kSoundBufferSamples * kBytesPerSample);
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = static_cast<std::uint32_t>(-1);
    buffer.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (library.connectPlayback(s->stream, nullptr, &buffer, flags, nullptr, nullptr) < 0) {
        reason = errorText(library.contextError(s->context));
        return false;
    }
    reason = waitUntilReady(*s, stopped);
    if (!reason.empty() || stopped) return false;
    device.stream = std::move(s);
    device.failure.clear();
    device.pendingCount = 0;
    device.backlog.clear();
    device.silenced = false;
    return true;
}

namespace {

// Watches the device's keyboard in the main loop while a key can come.
void watchKeyboard(SoundDevice& device) {
    SoundStream& s = *device.stream;
    if (s.keyEvent != nullptr || device.keyboard == nullptr || device.keyboard->fd < 0 || device.keyboard->ended) {
        return;
    }
    s.keyEvent = pulseLibrary().loopApi(s.loop)->io_new(pulseLibrary().loopApi(s.loop), device.keyboard->fd,
                                                         PA_IO_EVENT_INPUT, keyboardReadable, &s);
}

// Whether a key waits to be read by the renderer.
bool keyCame(SoundDevice& device) {
    SoundStream& s = *device.stream;
    if (device.keyboard == nullptr) return false;
    if (!s.keyReadable && device.keyboard->pendingCount == 0 && device.keyboard->secondCode < 0) return false;
    s.keyReadable = false;
    const bool waiting = keyWaiting(*device.keyboard);
    if (device.keyboard->ended && s.keyEvent != nullptr) {
        // At its end the descriptor stays readable: no key can come from it.
        pulseLibrary().loopApi(s.loop)->io_free(s.keyEvent);
        s.keyEvent = nullptr;
    }
    return waiting;
}

// Hands `count` samples to the server, as it makes room for them. Returns
// the samples handed over: fewer when a stop signal or (with `watchKeys`) a
// key ended a wait, or the device failed.
std::size_t handOver(SoundDevice& device, const std::int16_t* samples, std::size_t count, bool watchKeys) {
    const PulseLibrary& library = pulseLibrary();
    SoundStream& s = *device.stream;
    watchKeyboard(device);
    std::size_t done = 0;
    while (done < count) {
        if (std::string failure = streamFailure(s); !failure.empty()) {
            device.failure = failure;
            return done;
        }
        const std::size_t room = library.writableSize(s.stream);
        if (room == static_cast<std::size_t>(-1)) {
            device.failure = errorText(library.contextError(s.context));
            return done;
        }
        // Whole frames only.
        const std::size_t fit = std::min(count - done, room / kBytesPerSample) & ~std::size_t{1};
        if (fit > 0) {
            if (library.write(s.stream, samples + done, fit * kBytesPerSample, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                device.failure = errorText(library.contextError(s.context));
                return done;
            }
            done += fit;
            turnLoop(s, 0);  // on its way to the server now
            continue;
        }
        if (stopSignalReceived() != 0 || (watchKeys && keyCame(device))) return done;
        turnLoop(s, kLongestPollUs);
    }
    return done;
}

// How many samples the backlog takes while a key that ended a wait is not
// read yet (a second): past that, waits end for stop signals only.
constexpr std::size_t kLongestBacklog = 2 * 22050;

// The backlog, then the samples given; what a wait that a key ended left
// goes to the backlog. While that key waits to be read by the renderer (at
// its next progress point), what comes is added to the backlog without a
// wait, up to kLongestBacklog.
void handOverChunk(SoundDevice& device, const std::int16_t* samples, std::size_t count) {
    const bool keyUnread =
        device.keyboard != nullptr && (device.keyboard->pendingCount > 0 || device.keyboard->secondCode >= 0);
    if (keyUnread && device.backlog.size() < kLongestBacklog) {
        device.backlog.insert(device.backlog.end(), samples, samples + count);
        return;
    }
    const bool watchKeys = !keyUnread;
    if (!device.backlog.empty()) {
        const std::size_t done = handOver(device, device.backlog.data(), device.backlog.size(), watchKeys);
        device.backlog.erase(device.backlog.begin(), device.backlog.begin() + static_cast<std::ptrdiff_t>(done));
        if (!device.backlog.empty()) {
            device.backlog.insert(device.backlog.end(), samples, samples + count);
            return;
        }
    }
    const std::size_t done = handOver(device, samples, count, watchKeys);
    if (done < count && stopSignalReceived() == 0) device.backlog.assign(samples + done, samples + count);
}

void turnUntilSent(SoundStream& s) {
    for (int i = 0; i < 4; ++i) turnLoop(s, 0);
}

}  // namespace

void playSamples16(SoundDevice& device, const std::int16_t* samples, std::size_t count) {
    while (count > 0 && soundPlaying(device) && !device.silenced) {
        const std::size_t n = std::min(count, kSoundChunkSamples - device.pendingCount);
        std::memcpy(device.pending + device.pendingCount, samples, n * kBytesPerSample);
        device.pendingCount += n;
        samples += n;
        count -= n;
        if (device.pendingCount == kSoundChunkSamples) {
            device.pendingCount = 0;
            handOverChunk(device, device.pending, kSoundChunkSamples);
        }
    }
}

namespace {

void drainDone(pa_stream*, int, void* user) { static_cast<SoundStream*>(user)->drained = true; }

}  // namespace

void drainSound(SoundDevice& device) {
    if (!soundPlaying(device) || device.silenced) return;
    const PulseLibrary& library = pulseLibrary();
    SoundStream& s = *device.stream;
    // The keyboard is not read any more: only a stop signal ends the waits.
    device.keyboard = nullptr;
    if (s.keyEvent != nullptr) {
        library.loopApi(s.loop)->io_free(s.keyEvent);
        s.keyEvent = nullptr;
    }
    if (device.pendingCount > 0) handOverChunk(device, device.pending, device.pendingCount);
    device.pendingCount = 0;
    if (!device.backlog.empty()) handOverChunk(device, nullptr, 0);
    if (!soundPlaying(device)) return;
    if (stopSignalReceived() != 0) {
        silenceSound(device);
        return;
    }
    s.drained = false;
    pa_operation* drain = library.drain(s.stream, drainDone, &s);
    if (drain == nullptr) {
        device.failure = errorText(library.contextError(s.context));
        return;
    }
    while (!s.drained) {
        if (std::string failure = streamFailure(s); !failure.empty()) {
            device.failure = failure;
            break;
        }
        if (stopSignalReceived() != 0) {
            silenceSound(device);
            break;
        }
        turnLoop(s, kLongestPollUs);
    }
    library.unrefOperation(drain);
}

void silenceSound(SoundDevice& device) {
    device.pendingCount = 0;
    device.backlog.clear();
    if (!soundPlaying(device) || device.silenced) return;
    device.silenced = true;
    const PulseLibrary& library = pulseLibrary();
    SoundStream& s = *device.stream;
    if (pa_operation* flush = library.flush(s.stream, nullptr, nullptr)) library.unrefOperation(flush);
    // Sent without waiting for the answer: a server that does not answer
    // any more does not keep the program.
    turnUntilSent(s);
}

#else  // a build without the client library

struct SoundStream {};

void SoundStreamCloser::operator()(SoundStream* stream) const noexcept { delete stream; }

bool openSoundDevice(SoundDevice&, const std::string&, std::string& reason) {
    reason = "this build of zimb plays no sound (it was built without PulseAudio's client library)";
    return false;
}

void playSamples16(SoundDevice&, const std::int16_t*, std::size_t) {}
void drainSound(SoundDevice&) {}
void silenceSound(SoundDevice&) {}

#endif
