#include "output/sound_device.h"

#ifdef ZIMB_HAVE_PULSE
#include <dlfcn.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/shared_library.h"
#endif

#ifdef ZIMB_HAVE_PULSE

namespace {

// The simple API of the PulseAudio client library, loaded when a device is
// first opened: the library and what it brings along (some thirty shared
// libraries) take some 2.5 MiB of memory and a good part of a short render's
// start.
struct PulseLibrary {
    decltype(&pa_simple_new) newStream = nullptr;
    decltype(&pa_simple_write) write = nullptr;
    decltype(&pa_simple_drain) drain = nullptr;
    decltype(&pa_simple_flush) flush = nullptr;
    decltype(&pa_simple_free) free = nullptr;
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
    // pa_strerror lies in libpulse, which the simple API's library brings
    // along: a look-up through its handle finds it there.
    if (!findFunction(library, "pa_simple_new", l.newStream) || !findFunction(library, "pa_simple_write", l.write) ||
        !findFunction(library, "pa_simple_drain", l.drain) || !findFunction(library, "pa_simple_flush", l.flush) ||
        !findFunction(library, "pa_simple_free", l.free) || !findFunction(library, "pa_strerror", l.errorText)) {
        l.failure = ZIMB_PULSE_LIBRARY " lacks the simple API";
    }
    return l;  // the library stays loaded for the rest of the run
}

const PulseLibrary& pulseLibrary() {
    static const PulseLibrary library = loadPulseLibrary();
    return library;
}

std::string errorText(int error) {
    const char* text = pulseLibrary().errorText(error);
    return text != nullptr ? text : "unknown error";
}

// The client library runs the connection on a thread of its own, started
// with the stream. It leaves the asynchronous signals to the program's
// thread, which records them and stops in good order.
class AsynchronousSignalsBlocked {
public:
    AsynchronousSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH,
                                 SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE}) {
            sigaddset(&set, signal);
        }
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~AsynchronousSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked&) = delete;
    AsynchronousSignalsBlocked& operator=(const AsynchronousSignalsBlocked&) = delete;

private:
    sigset_t before_;
};

}  // namespace

struct SoundStream {
    pa_simple* simple = nullptr;
};

void SoundStreamCloser::operator()(SoundStream* stream) const noexcept {
    if (stream->simple != nullptr) pulseLibrary().free(stream->simple);
    delete stream;
}

bool openSoundDevice(SoundDevice& device, const std::string& streamName, std::string& reason) {
    const PulseLibrary& library = pulseLibrary();
    if (!library.failure.empty()) {
        reason = library.failure;
        return false;
    }
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_U8;
    spec.rate = 22050;
    spec.channels = 2;
    // The server's buffer holds what is written and not yet played: its
    // target length is how far the writer runs ahead. The rest is left to
    // the server.
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.tlength = kSoundBufferBytes;
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = static_cast<std::uint32_t>(-1);
    buffer.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* simple;
    {
        AsynchronousSignalsBlocked blocked;
        simple = library.newStream(nullptr, "zimb", PA_STREAM_PLAYBACK, nullptr, streamName.c_str(), &spec, nullptr,
                                   &buffer, &error);
    }
    if (simple == nullptr) {
        reason = "PulseAudio: " + errorText(error);
        return false;
    }
    device.stream.reset(new SoundStream{simple});
    device.failure.clear();
    return true;
}

namespace {

void handOver(SoundDevice& device, const unsigned char* bytes, std::size_t count) {
    int error = 0;
    if (pulseLibrary().write(device.stream->simple, bytes, count, &error) < 0) {
        device.failure = "PulseAudio: " + errorText(error);
    }
}

}  // namespace

void playSamples(SoundDevice& device, const unsigned char* bytes, std::size_t count) {
    while (count > 0 && soundPlaying(device)) {
        const std::size_t n = std::min(count, kSoundChunkBytes - device.pendingCount);
        std::memcpy(device.pending + device.pendingCount, bytes, n);
        device.pendingCount += n;
        bytes += n;
        count -= n;
        if (device.pendingCount == kSoundChunkBytes) {
            device.pendingCount = 0;
            handOver(device, device.pending, kSoundChunkBytes);
        }
    }
}

void drainSound(SoundDevice& device) {
    if (!soundPlaying(device)) return;
    if (device.pendingCount > 0) handOver(device, device.pending, device.pendingCount);
    device.pendingCount = 0;
    int error = 0;
    if (soundPlaying(device) && pulseLibrary().drain(device.stream->simple, &error) < 0) {
        device.failure = "PulseAudio: " + errorText(error);
    }
}

void silenceSound(SoundDevice& device) {
    device.pendingCount = 0;
    if (!soundPlaying(device)) return;
    int error = 0;
    if (pulseLibrary().flush(device.stream->simple, &error) < 0) device.failure = "PulseAudio: " + errorText(error);
}

#else  // a build without the client library

struct SoundStream {};

void SoundStreamCloser::operator()(SoundStream* stream) const noexcept { delete stream; }

bool openSoundDevice(SoundDevice&, const std::string&, std::string& reason) {
    reason = "this build of zimb plays no sound (it was built without PulseAudio's client library)";
    return false;
}

void playSamples(SoundDevice&, const unsigned char*, std::size_t) {}
void drainSound(SoundDevice&) {}
void silenceSound(SoundDevice&) {}

#endif
