#pragma once

// The camera as a camera of this machine for other programs: a session observer that decodes
// the stream as it arrives and hands each picture to the sinks it was given (a PipeWire video
// source, a v4l2loopback device), and the sound to a PipeWire audio source where it has one.
//
// Threading: a SessionObserver, so every call comes on the session's thread; the sinks are
// called there too (the PipeWire sink hands the picture to its own thread).

#include <memory>
#include <vector>

#include "vistrelo-tv/LiveDecoder.h"
#include "vistrelo-tv/PictureSink.h"
#include "vistrelo-tv/PipeWireAudioSource.h"
#include "vistrelo-tv/SessionObserver.h"

namespace vistrelo::tv {

class VirtualCamera final : public SessionObserver {
  public:
    VirtualCamera(std::vector<std::unique_ptr<PictureSink>> sinks,
                  std::unique_ptr<PipeWireAudioSource> sound = nullptr);

    void onVideoConfig(std::span<const uint8_t> avcC, int width, int height) override;
    void onVideoFrame(std::span<const uint8_t> accessUnit, double cameraTime, double arrival,
                      bool keyFrame) override;
    void onAudioConfig(int channels, int rate) override;
    void onAudioSamples(std::span<const uint8_t> pcm, double arrival) override;
    void onLost() override;

    uint64_t pictures() const { return _pictures; }

  private:
    std::vector<std::unique_ptr<PictureSink>> _sinks;
    std::unique_ptr<PipeWireAudioSource> _sound;
    LiveDecoder _decoder;
    uint64_t _pictures = 0;  // decoded and handed on
};

}  // namespace vistrelo::tv
