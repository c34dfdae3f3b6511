#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "capture/CameraServer.h"
#include "platform/Screen.h"
#include "screen/ScreenCamera.h"

namespace vistrelo::screen {

// The screen's and the link's camera: the process-wide CameraServer. The on-screen preview is
// a PreviewLayer of the screen backend, fed by the capture's preview source once the capture
// has made one (from its first start on, as the capture's own preview).
// Thread safety: any thread; CameraServer locks for itself, `mutex_` guards the preview wiring.
class CameraServerLink final : public ScreenCamera {
  public:
    // `screens` makes the preview layer (on first use); null: no preview on screen.
    explicit CameraServerLink(std::shared_ptr<platform::ScreenFactory> screens,
                              capture::CameraServer& server = capture::CameraServer::server());

    void startup() override;
    void shutdown() override;
    void setHasPreviousSession(bool value) override;
    bool hasTorch() override;
    bool isFontCamera() override;
    bool isRealMirroring() override;
    void focusCameraAtPoint(double x, double y) override;
    void requestKeyFrame() override;

    void setVistreloViewController(std::weak_ptr<capture::CaptureDelegate> controller) override;
    bool swapCamera() override;
    void rotateCamera() override;
    void autoRotateVideoOrientation(int64_t orientation) override;
    void toggleCameraMirroring() override;
    bool isMirroring() override;
    void changeCameraResolution(uint8_t code) override;
    platform::Point currentFocusPoint() override;
    void zoomCameraToScale(float scale) override;
    float cameraZoomScale() override;
    void zoomWithChangeValue(float change) override;
    bool toggleCameraFlash() override;
    bool turnOnCameraFlash(bool on) override;
    void setCameraPhotoMode(bool photo) override;
    bool isPhotoCaptureMode() override;
    void captureNow() override;
    std::shared_ptr<platform::PreviewLayer> getPreviewLayer() override;

    // While set, shutdown() leaves the capture running: another consumer of the frames (the
    // RTSP server) needs the camera whether or not a receiver is on the link.
    void setKeepsCapturing(bool keep) { keepsCapturing_ = keep; }

  private:
    capture::CameraServer& server_;
    std::atomic<bool> keepsCapturing_{false};
    std::shared_ptr<platform::ScreenFactory> screens_;
    std::mutex mutex_;
    std::shared_ptr<platform::PreviewLayer> layer_;     // guarded by mutex_
    std::shared_ptr<platform::PreviewSurface> source_;  // guarded by mutex_: the one wired
};

}  // namespace vistrelo::screen
