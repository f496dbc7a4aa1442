#pragma once
// The sound device for playing live: a playback stream on the default device
// of the PulseAudio server (which PipeWire desktops serve as well), signed
// 16-bit stereo at 22050 frames a second. The writer runs at the pace of the
// sound, a fraction of a second ahead of what is heard.
//
// Signed samples, because a server fills whatever the stream leaves unplayed
// (a pause, the end of a play) with zero bytes in the stream's own format:
// silence for signed samples, full negative scale for unsigned 8-bit ones.
//
// Every wait on the server (opening, a full buffer, the drain at the end)
// is the program's own, a poll that ends at once for a stop signal, for a
// key pressed while rendering, or when the server goes away: a server that
// stops answering never keeps the program. Opening gives up after
// kSoundOpenTimeoutMs.
//
// The client library is loaded when a device is first opened, so that a
// render without one does not pay for loading it. A build without it, a
// machine without it, or a server that cannot be reached gives no device,
// with the reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Keyboard;

// The open stream; owned by SoundDevice.
struct SoundStream;
struct SoundStreamCloser {
    void operator()(SoundStream* stream) const noexcept;
};

// How far the server's buffer lets the writer run ahead of the device, in
// samples (0.2 s).
inline constexpr std::size_t kSoundBufferSamples = 8820;
// The samples handed to the server at one go (20 ms): however short the
// runs that come (blocks of a frame or two), the server is not given more
// pieces than it can keep up with.
inline constexpr std::size_t kSoundChunkSamples = 1764;
// How long opening the device may take before it counts as failed.
inline constexpr int kSoundOpenTimeoutMs = 5000;

struct SoundDevice {
    std::unique_ptr<SoundStream, SoundStreamCloser> stream;  // empty: no device
    std::string failure;  // why the device failed while playing; empty while it plays
    // Samples played and not yet handed to the server.
    std::int16_t pending[kSoundChunkSamples] = {};
    std::size_t pendingCount = 0;
    // Samples that waited for room in the server's buffer when a key came:
    // they go first at the next play.
    std::vector<std::int16_t> backlog;
    // Where a key that comes while a write waits can be seen (the renderer
    // reads it at its next key check); none: only a stop signal ends a wait.
    Keyboard* keyboard = nullptr;
    // Stopped: what the server held was dropped and nothing more is played.
    bool silenced = false;
};

// Opens a playback stream named `streamName` on the default device. False
// when there is none; `reason` then says why, in the client library's words,
// or is empty when a stop signal ended the wait.
bool openSoundDevice(SoundDevice& device, const std::string& streamName, std::string& reason);

// Plays `count` samples (whole frames: left, right), waiting while the
// server's buffer is full. The wait ends early for a stop signal (the rest
// is dropped: the render stops) and for a key waiting on the device's
// keyboard (the rest waits in the backlog for the next play). After a
// failure (the server went away) nothing more is played and `failure` says
// why.
void playSamples16(SoundDevice& device, const std::int16_t* samples, std::size_t count);

// The same for sample bytes (0 to 255, 128 the midpoint), each played as
// sampleFromByte (output/voc_writer.h) gives it.
void playSamples(SoundDevice& device, const unsigned char* bytes, std::size_t count);

// Hands over what is pending and waits until everything has been played,
// or until a stop signal comes (the sound is then silenced).
void drainSound(SoundDevice& device);

// Drops what is written but not yet played, so that the sound stops now.
void silenceSound(SoundDevice& device);

// Whether the device is open and has not failed.
inline bool soundPlaying(const SoundDevice& device) { return device.stream && device.failure.empty(); }
