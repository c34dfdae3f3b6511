#include "app/Composition.h"

#include <mutex>

#include "capture/CameraServer.h"
#include "platform/Log.h"
#include "platform/linux/LinuxDeviceStatus.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SimDeviceStatus.h"
#include "platform/sim/SoftwareCaptureSystem.h"

namespace vistrelo::app {

using capture::CameraServer;

namespace {

// Binds the process-wide CameraServer to the screen's camera interface.
// Thread safety: every call goes straight to CameraServer, which locks for itself; the preview
// hook-up is guarded by mutex_.
class CameraServerLink final : public screen::ScreenCamera {
  public:
    explicit CameraServerLink(std::shared_ptr<platform::ScreenFactory> screens)
        : screens_(std::move(screens)) {}

    void startup() override { server().startup(); }
    void shutdown() override { server().shutdown(); }
    void setHasPreviousSession(bool value) override { server().setHasPreviousSession(value); }
    bool hasTorch() override { return server().hasTorch(); }
    bool isFontCamera() override { return server().isFontCamera(); }
    bool isRealMirroring() override { return server().isRealMirroring(); }
    void focusCameraAtPoint(double x, double y) override { server().focusCameraAtPoint(x, y); }
    void requestKeyFrame() override { server().requestKeyFrame(); }

    void setVistreloViewController(std::weak_ptr<capture::CaptureDelegate> controller) override {
        server().setVistreloViewController(std::move(controller));
    }
    bool swapCamera() override { return server().swapCamera(); }
    void rotateCamera() override { server().rotateCamera(); }
    void autoRotateVideoOrientation(int64_t orientation) override {
        server().autoRotateVideoOrientation(orientation);
    }
    void toggleCameraMirroring() override { server().toggleCameraMirroring(); }
    bool isMirroring() override { return server().isMirroring(); }
    void changeCameraResolution(uint8_t code) override { server().changeCameraResolution(code); }
    platform::Point currentFocusPoint() override {
        const auto point = server().currentFocusPoint();
        return {point.x, point.y};
    }
    void zoomCameraToScale(float scale) override { server().zoomCameraToScale(scale); }
    float cameraZoomScale() override { return server().cameraZoomScale(); }
    void zoomWithChangeValue(float change) override { server().zoomWithChangeValue(change); }
    bool toggleCameraFlash() override { return server().toggleCameraFlash(); }
    bool turnOnCameraFlash(bool on) override { return server().turnOnCameraFlash(on); }
    void setCameraPhotoMode(bool photo) override { server().setCameraPhotoMode(photo); }
    bool isPhotoCaptureMode() override { return server().isPhotoCaptureMode(); }
    void captureNow() override { server().captureNow(); }

    // The screen's layer, fed with the frames of the capture's current preview. None before
    // the capture's first start.
    std::shared_ptr<platform::PreviewLayer> getPreviewLayer() override {
        const auto source = server().getPreviewLayer();
        if (!source) return nullptr;
        std::lock_guard lock(mutex_);
        if (!layer_) layer_ = screens_->makePreviewLayer();
        if (source != hookedSource_) {
            source->setVideoGravity(platform::VideoGravity::ResizeAspectFill);
            source->setFrameCallback([weak = std::weak_ptr<platform::PreviewLayer>(layer_)](
                                         const platform::VideoFrame& frame) {
                if (auto layer = weak.lock()) layer->presentFrame(frame);
            });
            hookedSource_ = source;
        }
        return layer_;
    }

  private:
    static CameraServer& server() { return CameraServer::server(); }

    std::shared_ptr<platform::ScreenFactory> screens_;
    std::mutex mutex_;
    std::shared_ptr<platform::PreviewLayer> layer_;           // guarded by mutex_
    std::shared_ptr<platform::PreviewSurface> hookedSource_;  // guarded by mutex_
};

}  // namespace

std::string configureCapture(const Options& options) {
    capture::CaptureBackends backends;
    if (options.camera != "synthetic") {
        return "the camera source '" + options.camera + "' is not available in this build";
    }
    if (options.mic == "pulse") return "the PulseAudio microphone is not available in this build";
    backends.captureSystem =
        platform::sim::makeSyntheticCaptureSystem(platform::systemClock(), options.mic != "none");
    backends.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
    backends.jpeg = platform::linux_backend::makeTurboJpegEncoder();
    CameraServer::server().setBackends(std::move(backends));
    return "";
}

std::shared_ptr<screen::ScreenCamera> makeCameraServerLink(
    std::shared_ptr<platform::ScreenFactory> screens) {
    return std::make_shared<CameraServerLink>(std::move(screens));
}

platform::MotionManagerFactory makeMotionManagers(const Options& options) {
    if (const auto device = platform::linux_backend::findIioAccelerometer()) {
        platform::logLine("accelerometer: %s", device->c_str());
        return platform::linux_backend::makeIioMotionManagerFactory(*device);
    }
    auto gravity = std::make_shared<platform::sim::FixedGravity>();
    gravity->setOrientation(options.orientation);
    return platform::sim::makeFixedGravityMotionManagerFactory(gravity);
}

std::shared_ptr<platform::BatteryMonitor> makeBattery() {
    return platform::linux_backend::SysfsBattery::make();
}

std::shared_ptr<platform::HardwareModel> makeHardwareModel() {
    return std::make_shared<platform::linux_backend::LinuxHardwareModel>();
}

}  // namespace vistrelo::app
