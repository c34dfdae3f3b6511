#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CameraSource.h"
#include "platform/Clock.h"
#include "platform/FrameOps.h"

namespace vistrelo::platform::sim {

// What a synthetic camera can do.
struct SyntheticCameraTraits {
    std::string uniqueId;
    std::string name;
    int64_t position = kCameraPositionUnspecified;
    bool hasTorch = false;
    bool focusPoint = false;     // supports a focus point and focus mode 1
    bool exposurePoint = false;  // supports an exposure point and exposure mode 2
    double maxZoom = 1.0;
    std::map<SessionPreset, PictureSize> presets;  // absent: the preset is not offered
    int32_t fps = 30;
};

// The back camera (torch, focus and exposure point, zoom up to 16, High = 1920x1080) and the front
// camera (no torch, exposure point only, zoom up to 3, High = 1280x720, no 1280x720 preset).
SyntheticCameraTraits backCameraTraits();
SyntheticCameraTraits frontCameraTraits();

// A camera that draws a moving test pattern in NV12 at its frame rate: which camera, the torch,
// the zoom factor, the focus point and a frame counter are written on the picture, so that a
// recording shows what happened. Digital zoom (libyuv) is applied to the scene before the text.
// Presentation times are seconds on the monotonic clock. The zoom ramp follows `clock`.
// Once a second, the frame nearest a whole second of `clock` is a flash (the whole picture
// white); the synthetic microphone clicks at the same instants, so a recording shows its A/V
// offset.
// Threading: controls from any thread (guarded by mutex_); the frames are drawn on the camera's
// own streaming thread.
class SyntheticCamera final : public CameraSource {
  public:
    explicit SyntheticCamera(SyntheticCameraTraits traits,
                             std::shared_ptr<Clock> clock = systemClock());
    ~SyntheticCamera() override;

    std::string uniqueId() const override { return traits_.uniqueId; }
    std::string localizedName() const override { return traits_.name; }
    int64_t position() const override { return traits_.position; }
    bool lockForConfiguration() override;
    void unlockForConfiguration() override;
    bool isFocusPointOfInterestSupported() const override { return traits_.focusPoint; }
    bool isFocusModeSupported(int mode) const override;
    PointOfInterest focusPointOfInterest() const override;
    void setFocusPointOfInterest(PointOfInterest p) override;
    int focusMode() const override;
    void setFocusMode(int mode) override;
    bool isExposurePointOfInterestSupported() const override { return traits_.exposurePoint; }
    bool isExposureModeSupported(int mode) const override;
    PointOfInterest exposurePointOfInterest() const override;
    void setExposurePointOfInterest(PointOfInterest p) override;
    int exposureMode() const override;
    void setExposureMode(int mode) override;
    double videoZoomFactor() const override;
    double videoMaxZoomFactor() const override { return traits_.maxZoom; }
    void rampToVideoZoomFactor(double factor, float rate) override;
    bool hasTorch() const override { return traits_.hasTorch; }
    int torchMode() const override;
    void setTorchMode(int mode) override;
    PictureSize formatForPreset(SessionPreset preset) const override;

    bool startStreaming(SessionPreset preset, FrameSink sink) override;
    void stopStreaming() override;
    double digitalZoomFactor() const override { return 1.0; }

    // Test hooks: refuse the configuration lock; the target of the last zoom ramp; frames drawn.
    void setRefuseConfigurationLock(bool refuse);
    double zoomRampTarget() const;

    // Draws one frame of the pattern for the given state (used by the streaming thread; public
    // so that benchmarks can make the same frames without a thread).
    struct DrawState {
        bool torchOn = false;
        double zoom = 1.0;
        PointOfInterest focus;
        uint64_t frameNumber = 0;
        bool syncFlash = false;  // the once-a-second white frame instead of the pattern
    };
    // Luma of a flash frame (chroma neutral).
    static constexpr uint8_t kFlashLuma = 235;
    void draw(const DrawState& state, VideoFrameBuffer& scene, VideoFrameBuffer& out);

  private:
    double zoomAtLocked(double now) const;
    void run(PictureSize size, FrameSink sink);

    const SyntheticCameraTraits traits_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex mutex_;
    bool locked_ = false;            // guarded by mutex_
    bool refuseLock_ = false;        // guarded by mutex_
    PointOfInterest focusPoint_;     // guarded by mutex_
    PointOfInterest exposurePoint_;  // guarded by mutex_
    int focusMode_ = 2;              // guarded by mutex_ (continuous auto focus)
    int exposureMode_ = kExposureModeContinuousAutoExposure;  // guarded by mutex_
    int torchMode_ = kTorchModeOff;                           // guarded by mutex_
    double rampFrom_ = 1.0;                                   // guarded by mutex_
    double rampTo_ = 1.0;                                     // guarded by mutex_
    double rampRate_ = 0.0;                                   // guarded by mutex_
    double rampStart_ = 0.0;                                  // guarded by mutex_

    std::unique_ptr<FrameOps> ops_;  // streaming thread only
    std::thread thread_;             // controlling thread only
    std::atomic<bool> stop_{false};
};

// Decides which captures carry the once-a-second A/V sync mark: of captures `period` seconds
// apart, the one nearest each whole second of the capture clock. The first capture only sets the
// count, so a clock that stands still (a test's ManualClock) never marks. One device thread.
class SyncMarks {
  public:
    explicit SyncMarks(double period) : _period(period) {}
    // True when the capture at `captured` (seconds) is the mark of a new whole second.
    bool markAt(double captured);

  private:
    double _period;
    bool _started = false;
    int64_t _markedSecond = 0;
};

// The synthetic back and front cameras, zoom ramps on `clock`.
std::vector<std::shared_ptr<CameraSource>> makeSyntheticCameras(
    std::shared_ptr<Clock> clock = systemClock());

}  // namespace vistrelo::platform::sim
