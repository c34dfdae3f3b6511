#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Microphone.h"
#include "platform/SerialQueue.h"
#include "platform/VideoFrame.h"

namespace vistrelo::platform {

// Camera positions (the capture platform's numbering).
enum : int64_t {
    kCameraPositionUnspecified = 0,
    kCameraPositionBack = 1,
    kCameraPositionFront = 2,
};

// Video orientations of a connection: 1 portrait, 2 portrait upside down, 3 landscape right,
// 4 landscape left.
enum : int64_t {
    kVideoOrientationPortrait = 1,
    kVideoOrientationPortraitUpsideDown = 2,
    kVideoOrientationLandscapeRight = 3,
    kVideoOrientationLandscapeLeft = 4,
};
inline bool isLandscapeOrientation(int64_t o) {
    return o == kVideoOrientationLandscapeRight || o == kVideoOrientationLandscapeLeft;
}

// Focus mode 1: focus once at the point, then hold. Exposure mode 2: continuous auto exposure.
enum : int { kFocusModeAutoFocus = 1, kExposureModeContinuousAutoExposure = 2 };
// Torch modes.
enum : int { kTorchModeOff = 0, kTorchModeOn = 1, kTorchModeAuto = 2 };

enum class SessionPreset { Low, High, P1280x720, P640x480 };
inline const char* sessionPresetName(SessionPreset preset) {
    switch (preset) {
        case SessionPreset::Low:
            return "Low";
        case SessionPreset::High:
            return "High";
        case SessionPreset::P1280x720:
            return "1280x720";
        case SessionPreset::P640x480:
            return "640x480";
    }
    return "?";
}

struct PointOfInterest {
    double x = 0.5;
    double y = 0.5;
};

// A camera as the capture controls see it. Points of interest are normalised across the
// camera's whole picture in its native landscape orientation, (0,0) top left.
// Threading: every call may come from any thread; implementations lock for themselves. The
// setters (focus, exposure, zoom, torch) require the configuration lock to be held by the caller
// and change nothing otherwise.
class CaptureDevice {
  public:
    virtual ~CaptureDevice() = default;
    virtual std::string uniqueId() const = 0;
    virtual std::string localizedName() const = 0;
    virtual int64_t position() const = 0;

    // Exclusive lock on the camera settings; false when refused.
    virtual bool lockForConfiguration() = 0;
    virtual void unlockForConfiguration() = 0;

    virtual bool isFocusPointOfInterestSupported() const = 0;
    virtual bool isFocusModeSupported(int mode) const = 0;
    virtual PointOfInterest focusPointOfInterest() const = 0;
    virtual void setFocusPointOfInterest(PointOfInterest p) = 0;
    virtual int focusMode() const = 0;
    virtual void setFocusMode(int mode) = 0;

    virtual bool isExposurePointOfInterestSupported() const = 0;
    virtual bool isExposureModeSupported(int mode) const = 0;
    virtual PointOfInterest exposurePointOfInterest() const = 0;
    virtual void setExposurePointOfInterest(PointOfInterest p) = 0;
    virtual int exposureMode() const = 0;
    virtual void setExposureMode(int mode) = 0;

    // The zoom factor now (1.0 = none; it moves while a ramp runs), and the largest one of the
    // active format.
    virtual double videoZoomFactor() const = 0;
    virtual double videoMaxZoomFactor() const = 0;
    // Starts a smooth change from the factor now to `factor`, `rate` doublings per second.
    virtual void rampToVideoZoomFactor(double factor, float rate) = 0;

    virtual bool hasTorch() const = 0;
    virtual int torchMode() const = 0;
    virtual void setTorchMode(int mode) = 0;

    // The native (landscape) picture size this camera delivers for a preset; 0x0 when the
    // camera cannot take the preset.
    virtual PictureSize formatForPreset(SessionPreset preset) const = 0;
};

// A session input: a camera or a microphone.
class CaptureInput {
  public:
    virtual ~CaptureInput() = default;
    // The camera of a video input; null for the microphone's input.
    virtual std::shared_ptr<CaptureDevice> device() const = 0;
    virtual std::shared_ptr<Microphone> microphone() const = 0;
};

// The video output's connection: orientation and mirroring of the delivered frames.
// Threading: any thread; changes made between begin/commitConfiguration of the session take
// effect together at the commit.
class VideoConnection {
  public:
    virtual ~VideoConnection() = default;
    virtual int64_t videoOrientation() const = 0;
    virtual void setVideoOrientation(int64_t orientation) = 0;
    virtual bool isVideoMirroringSupported() const = 0;
    virtual bool isVideoMirrored() const = 0;
    virtual void setVideoMirrored(bool mirrored) = 0;
};

enum class VideoGravity { ResizeAspect, ResizeAspectFill, Resize };

// What the phone's screen shows of the session: the frames as the video connection delivers
// them. Threading: setFrameCallback and latestFrame from any thread; the callback runs on the
// session's capture queue and must return quickly.
class PreviewSurface {
  public:
    using FrameCallback = std::function<void(const VideoFrame&)>;
    virtual ~PreviewSurface() = default;
    virtual void setFrameCallback(FrameCallback callback) = 0;
    // The last frame shown, or null before the first.
    virtual std::shared_ptr<const VideoFrameBuffer> latestFrame() const = 0;
    virtual void setVideoGravity(VideoGravity gravity) = 0;
    virtual VideoGravity videoGravity() const = 0;
};

// The input-port format-change notice: which kind of port, and the camera format's size.
struct FormatChangeNotice {
    bool isVideo = false;
    bool hasFormat = false;
    PictureSize dimensions;
};

// A capture session: inputs, a preset, one video and one audio data output that deliver to the
// same serial queue, the video connection, the format-change notice and the preview.
// Threading: configuration calls from any thread (callers keep them from overlapping); sample
// handlers run on the queue given to setDataOutputs; the format-change handler on a thread of
// the session's own.
class CaptureSession {
  public:
    using VideoHandler = std::function<void(const VideoFrame&)>;
    using AudioHandler = std::function<void(const AudioBuffer&)>;
    using FormatChangeHandler = std::function<void(const FormatChangeNotice&)>;
    virtual ~CaptureSession() = default;

    virtual void beginConfiguration() = 0;
    virtual void commitConfiguration() = 0;

    virtual bool canSetSessionPreset(SessionPreset preset) const = 0;
    virtual void setSessionPreset(SessionPreset preset) = 0;
    virtual SessionPreset sessionPreset() const = 0;

    virtual bool canAddInput(const std::shared_ptr<CaptureInput>& input) const = 0;
    virtual void addInput(std::shared_ptr<CaptureInput> input) = 0;
    virtual void removeInput(const std::shared_ptr<CaptureInput>& input) = 0;

    // Both outputs deliver on `queue`. A null handler drops that kind of sample.
    virtual void setDataOutputs(std::shared_ptr<SerialQueue> queue, VideoHandler video,
                                AudioHandler audio) = 0;
    // The video output's connection; null while no camera input feeds it.
    virtual VideoConnection* videoConnection() = 0;

    virtual void setFormatChangeHandler(FormatChangeHandler handler) = 0;

    virtual void startRunning() = 0;
    // Returns when no handler of this session runs any more or will run.
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;

    virtual std::shared_ptr<PreviewSurface> makePreview() = 0;
};

// The capture platform: its cameras, its microphone, inputs and sessions.
class CaptureSystem {
  public:
    virtual ~CaptureSystem() = default;
    // All cameras in the platform's order.
    virtual std::vector<std::shared_ptr<CaptureDevice>> videoDevices() = 0;
    // The default microphone, or null when there is none.
    virtual std::shared_ptr<Microphone> defaultAudioDevice() = 0;
    // An input for a camera or microphone; null with `error` filled when it cannot be made.
    virtual std::shared_ptr<CaptureInput> makeInput(std::shared_ptr<CaptureDevice> device,
                                                    std::string* error) = 0;
    virtual std::shared_ptr<CaptureInput> makeInput(std::shared_ptr<Microphone> microphone,
                                                    std::string* error) = 0;
    virtual std::unique_ptr<CaptureSession> makeSession() = 0;
};

}  // namespace vistrelo::platform
