#pragma once
// The sound device for playing live: a playback stream on the default device
// of the PulseAudio server (which PipeWire desktops serve as well), in the
// format of the output file, unsigned 8-bit stereo at 22050 frames a second.
// A write blocks while the server's buffer is full, so the renderer that
// writes into it runs at the pace of the sound, a fraction of a second ahead
// of what is heard.
//
// The client library is loaded when a device is first opened, so that a
// render without one does not pay for loading it. A build without it, a
// machine without it, or a server that cannot be reached gives no device,
// with the reason.

#include <cstddef>
#include <memory>
#include <string>

// The open stream; owned by SoundDevice.
struct SoundStream;
struct SoundStreamCloser {
    void operator()(SoundStream* stream) const noexcept;
};

// How far the server's buffer lets the writer run ahead of the device, in
// sample bytes (0.2 s).
inline constexpr std::size_t kSoundBufferBytes = 8820;
// The sample bytes handed to the server at one go (20 ms): however short
// the runs that come (blocks of a frame or two), the server is not given
// more pieces than it can keep up with.
inline constexpr std::size_t kSoundChunkBytes = 1764;

struct SoundDevice {
    std::unique_ptr<SoundStream, SoundStreamCloser> stream;  // empty: no device
    std::string failure;  // why the device failed while playing; empty while it plays
    // Bytes played and not yet handed to the server.
    unsigned char pending[kSoundChunkBytes] = {};
    std::size_t pendingCount = 0;
};

// Opens a playback stream named `streamName` on the default device. False
// when there is none; `reason` then says why, in the client library's words.
bool openSoundDevice(SoundDevice& device, const std::string& streamName, std::string& reason);

// Plays `count` sample bytes (whole frames), waiting while the server's
// buffer is full. They go to the server in chunks of kSoundChunkBytes. After a failure (the server went away) nothing more is
// played and `failure` says why.
void playSamples(SoundDevice& device, const unsigned char* bytes, std::size_t count);

// Hands over what is pending and waits until everything has been played.
void drainSound(SoundDevice& device);

// Drops what is written but not yet played, so that the sound stops now.
void silenceSound(SoundDevice& device);

// Whether the device is open and has not failed.
inline bool soundPlaying(const SoundDevice& device) { return device.stream && device.failure.empty(); }
