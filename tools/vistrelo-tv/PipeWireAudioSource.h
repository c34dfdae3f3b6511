#pragma once

// The camera's sound as a PipeWire audio source ("Audio/Source"), the microphone that call
// programs pick beside the PipeWire or v4l2loopback camera; on a machine whose sound server is
// PipeWire (with pipewire-pulse, Debian's default) PulseAudio programs list it too.
//
// The node appears with the stream's first AudioConfig, as 16-bit PCM at the camera's rate and
// channels (PipeWire converts to what its readers want). The graph's clock (a sound card, else
// PipeWire's own) asks for the samples: they wait in a short queue, reading starts once
// kStartSeconds are there, the queue never holds more than kMaxSeconds (older samples go, so
// the sound stays live), and silence fills in while the camera is late. A new AudioConfig with
// another format reconnects the stream in it.
//
// Threading: onAudioConfig(), onAudioSamples() and onCameraGone() are called on the session's
// thread; the graph asks for samples on the connection's thread loop. The queue and the format
// are guarded by that loop's lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "vistrelo-tv/PipeWireConnection.h"

struct pw_stream;

namespace vistrelo::tv {

class PipeWireAudioSource {
  public:
    static constexpr double kStartSeconds = 0.04;
    static constexpr double kMaxSeconds = 0.2;

    // Connects to the daemon; null with `error` when there is none. The node is named
    // "vistrelo.CAMERA.audio" and described as "Vistrelo CAMERA (sound)".
    static std::unique_ptr<PipeWireAudioSource> create(const std::string& camera,
                                                       std::string& error);
    ~PipeWireAudioSource();
    PipeWireAudioSource(const PipeWireAudioSource&) = delete;
    PipeWireAudioSource& operator=(const PipeWireAudioSource&) = delete;

    void onAudioConfig(int channels, int rate);
    // 16-bit signed little-endian PCM, interleaved.
    void onAudioSamples(std::span<const uint8_t> pcm);
    void onCameraGone();

    const std::string& nodeName() const { return _nodeName; }

  private:
    PipeWireAudioSource() = default;
    // Makes and connects the stream for this format (loop lock held).
    bool connectStream(int channels, int rate, std::string& error);
    static void onProcess(void* self);

    std::string _nodeName;
    std::string _description;
    std::unique_ptr<PipeWireConnection> _connection;
    pw_stream* _stream = nullptr;
    struct Listener;
    std::unique_ptr<Listener> _listener;

    // Guarded by the loop lock.
    int _channels = 0;
    int _rate = 0;
    std::deque<uint8_t> _queue;  // whole frames of PCM waiting for the graph
    bool _started = false;       // kStartSeconds were there since the queue last ran dry
};

}  // namespace vistrelo::tv
