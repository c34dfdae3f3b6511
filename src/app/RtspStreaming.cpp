#include "app/RtspStreaming.h"

#include "capture/CameraServer.h"
#include "platform/Log.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::app {

namespace {

// Forwards every camera operation, except that the link's shutdown leaves the capture running
// for the RTSP players; the next startup then finds it running and does nothing.
class KeepCapturingCamera final : public screen::ScreenCamera {
  public:
    explicit KeepCapturingCamera(std::shared_ptr<screen::ScreenCamera> inner)
        : inner_(std::move(inner)) {}

    void startup() override { inner_->startup(); }
    void shutdown() override {}
    void setHasPreviousSession(bool value) override { inner_->setHasPreviousSession(value); }
    bool hasTorch() override { return inner_->hasTorch(); }
    bool isFontCamera() override { return inner_->isFontCamera(); }
    bool isRealMirroring() override { return inner_->isRealMirroring(); }
    void focusCameraAtPoint(double x, double y) override { inner_->focusCameraAtPoint(x, y); }
    void requestKeyFrame() override { inner_->requestKeyFrame(); }
    void setVistreloViewController(std::weak_ptr<capture::CaptureDelegate> controller) override {
        inner_->setVistreloViewController(std::move(controller));
    }
    bool swapCamera() override { return inner_->swapCamera(); }
    void rotateCamera() override { inner_->rotateCamera(); }
    void autoRotateVideoOrientation(int64_t orientation) override {
        inner_->autoRotateVideoOrientation(orientation);
    }
    void toggleCameraMirroring() override { inner_->toggleCameraMirroring(); }
    bool isMirroring() override { return inner_->isMirroring(); }
    void changeCameraResolution(uint8_t code) override { inner_->changeCameraResolution(code); }
    platform::Point currentFocusPoint() override { return inner_->currentFocusPoint(); }
    void zoomCameraToScale(float scale) override { inner_->zoomCameraToScale(scale); }
    float cameraZoomScale() override { return inner_->cameraZoomScale(); }
    void zoomWithChangeValue(float change) override { inner_->zoomWithChangeValue(change); }
    bool toggleCameraFlash() override { return inner_->toggleCameraFlash(); }
    bool turnOnCameraFlash(bool on) override { return inner_->turnOnCameraFlash(on); }
    void setCameraPhotoMode(bool photo) override { inner_->setCameraPhotoMode(photo); }
    bool isPhotoCaptureMode() override { return inner_->isPhotoCaptureMode(); }
    void captureNow() override { inner_->captureNow(); }
    std::shared_ptr<platform::PreviewLayer> getPreviewLayer() override {
        return inner_->getPreviewLayer();
    }

  private:
    std::shared_ptr<screen::ScreenCamera> inner_;
};

}  // namespace

std::unique_ptr<RtspStreaming> RtspStreaming::start(
    uint16_t port, std::shared_ptr<platform::SerialQueue> mainQueue) {
    rtsp::CameraRtspBridge::Options bridgeOptions;
    bridgeOptions.queue = std::move(mainQueue);
    auto bridge = std::make_shared<rtsp::CameraRtspBridge>(
        platform::linux_backend::linuxMovieBackend(), bridgeOptions);
    auto& camera = capture::CameraServer::server();
    camera.startup();
    if (!bridge->start(port, camera.captureWidth(), camera.captureHeight(), 30)) {
        platform::logLine("RTSP: cannot serve on port %u", static_cast<unsigned>(port));
        camera.shutdown();
        return nullptr;
    }
    camera.setFrameObserver(
        [weak = std::weak_ptr<rtsp::CameraRtspBridge>(bridge)](const platform::VideoFrame& frame) {
            if (auto strong = weak.lock()) strong->onCameraFrame(frame);
        });
    return std::unique_ptr<RtspStreaming>(new RtspStreaming(std::move(bridge)));
}

RtspStreaming::RtspStreaming(std::shared_ptr<rtsp::CameraRtspBridge> bridge)
    : bridge_(std::move(bridge)) {}

RtspStreaming::~RtspStreaming() {
    capture::CameraServer::server().setFrameObserver({});
    bridge_->stop();
    capture::CameraServer::server().shutdown();
}

std::shared_ptr<screen::ScreenCamera> RtspStreaming::keepCapturing(
    std::shared_ptr<screen::ScreenCamera> camera) {
    return std::make_shared<KeepCapturingCamera>(std::move(camera));
}

}  // namespace vistrelo::app
