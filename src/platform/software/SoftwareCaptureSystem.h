#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/CameraSource.h"

namespace vistrelo::platform::software {

// The software capture pipeline: a capture platform over cameras that stream their own frames
// (V4L2 devices, or the synthetic cameras of platform/sim) and a microphone. Its sessions apply the
// video connection's orientation and mirroring (and a camera's digital zoom) with libyuv, deliver
// frames and PCM buffers on the one queue given to setDataOutputs, and post the format-change
// notice on a thread of their own when the session starts, when a change of camera or preset gives
// a new camera format, and when a rotation turns the delivered picture between landscape and
// portrait shape. Up to three frames wait on the queue; later ones are dropped until it catches up.
// A frame that neither turns, mirrors nor zooms is delivered in the camera's own buffer (cameras
// hand out frames that keep their buffer alive); the others go into at most ten buffers of the
// session's. A consumer may keep a frame through VideoFrame::keepAlive.
class SoftwareCaptureSystem final : public CaptureSystem {
  public:
    SoftwareCaptureSystem(std::vector<std::shared_ptr<CameraSource>> cameras,
                          std::shared_ptr<Microphone> microphone);

    std::vector<std::shared_ptr<CaptureDevice>> videoDevices() override;
    std::shared_ptr<Microphone> defaultAudioDevice() override { return microphone_; }
    std::shared_ptr<CaptureInput> makeInput(std::shared_ptr<CaptureDevice> device,
                                            std::string* error) override;
    std::shared_ptr<CaptureInput> makeInput(std::shared_ptr<Microphone> microphone,
                                            std::string* error) override;
    std::unique_ptr<CaptureSession> makeSession() override;

    // Test hook: every makeInput for a camera fails with an error.
    void setFailCameraInputs(bool fail) { failCameraInputs_ = fail; }

  private:
    std::vector<std::shared_ptr<CameraSource>> cameras_;
    std::shared_ptr<Microphone> microphone_;
    std::atomic<bool> failCameraInputs_{false};
};

}  // namespace vistrelo::platform::software
