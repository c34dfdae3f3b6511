#pragma once

#include <functional>

#include "platform/Camera.h"

namespace vistrelo::platform {

// A camera that streams frames itself, in its native landscape orientation; a software capture
// session turns them (connection orientation, mirroring, digital zoom) and delivers them.
// Threading: startStreaming/stopStreaming from one controlling thread; the sink runs on a thread
// of the camera's own and must not block. stopStreaming returns when the sink will not run again.
class CameraSource : public CaptureDevice {
  public:
    using FrameSink = std::function<void(const VideoFrame&)>;
    // False when the camera cannot be opened; the sink is then never called.
    virtual bool startStreaming(SessionPreset preset, FrameSink sink) = 0;
    virtual void stopStreaming() = 0;
    // The zoom the session applies in software (1.0 when the camera zooms optically).
    virtual double digitalZoomFactor() const = 0;
};

}  // namespace vistrelo::platform
