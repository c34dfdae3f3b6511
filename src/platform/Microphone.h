#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vistrelo::platform {

// The layout of linear PCM a microphone delivers.
struct AudioStreamDescription {
    double sampleRate = 0.0;
    int32_t channelsPerFrame = 0;
    int32_t bitsPerChannel = 0;
    bool isLinearPcm = true;
    bool isSignedInteger = true;
    bool isFloat = false;
    bool isBigEndian = false;
    bool isInterleaved = true;
};

// One captured PCM buffer. A view: valid during the callback that delivers it. With interleaved
// samples buffers[0] holds all channels.
struct AudioBuffer {
    AudioStreamDescription format;
    std::span<const uint8_t> data;  // the first (with interleaved samples, the only) buffer
    int32_t frames = 0;
    double time = 0.0;  // presentation time, seconds on the monotonic clock
};

// A source of PCM buffers.
// Threading: start/stop from one controlling thread; the sink runs on a thread of the
// microphone's own, one buffer at a time. stop() returns when the sink will not run again.
class Microphone {
  public:
    using Sink = std::function<void(const AudioBuffer&)>;
    virtual ~Microphone() = default;
    virtual std::string localizedName() const = 0;
    virtual AudioStreamDescription format() const = 0;
    // False when the device cannot be opened (refused or absent); the sink is then never called.
    virtual bool start(Sink sink) = 0;
    virtual void stop() = 0;
};

}  // namespace vistrelo::platform
