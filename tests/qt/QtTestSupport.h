#pragma once

// The camera screen on Qt for tests and pictures: one QApplication for the process (offscreen
// unless a display or platform is chosen), the real controller over the Qt window with a
// camera double, loopback sockets, and a receiver that reads the link while the Qt loop runs.

#include <QPoint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/QtShell.h"
#include "capture/CameraControls.h"
#include "link/LinkProtocol.h"
#include "platform/Screen.h"
#include "platform/qt/QtCameraWindow.h"
#include "screen/VistreloViewController.h"
#include "support/LinkTestClient.h"

namespace vistrelo::qttest {

using namespace std::chrono_literals;

// The process's QApplication (offscreen unless a display or platform is chosen), made once.
void ensureApplication();

// Runs Qt's events until `done` holds or `limit` passes; true when it held.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
// Runs Qt's events for a while (for "nothing happens" checks).
void pumpFor(std::chrono::milliseconds duration);

// A camera double: a torch on the back camera only; remembers every request.
// Thread safety: every member under `m` (main thread and the link's socket queue).
class QtTestCamera final : public capture::CameraControls {
  public:
    void startup() override;
    void shutdown() override;
    void setHasPreviousSession(bool) override {}
    bool hasTorch() override;
    bool isFontCamera() override;
    bool isRealMirroring() override;
    void focusCameraAtPoint(double x, double y) override;
    void requestKeyFrame() override;
    void setBitrateLimit(int32_t) override {}
    void setVistreloViewController(std::weak_ptr<capture::CaptureDelegate>) override {}
    bool swapCamera() override;
    void rotateCamera() override;
    void autoRotateVideoOrientation(int64_t) override {}
    bool toggleCameraMirroring() override;
    bool isMirroring() override;
    void changeCameraResolution(uint8_t) override {}
    platform::PointOfInterest currentFocusPoint() override;
    void zoomCameraToScale(float scale) override;
    float cameraZoomScale() override;
    void zoomWithChangeValue(float change) override;
    bool toggleCameraFlash() override;
    bool turnOnCameraFlash(bool on) override;
    bool isTorchOn() override;
    void setCameraPhotoMode(bool photo) override;
    bool isPhotoCaptureMode() override;
    void captureNow() override;
    std::shared_ptr<platform::PreviewSurface> getPreviewLayer() override;

    std::mutex m;
    bool started = false;
    bool back = true;
    bool torchOn = false;
    bool mirroring = false;
    bool photo = false;
    float zoom = 1.0f;
    int captures = 0;
    int rotations = 0;
    std::vector<platform::Point> focusRequests;
    std::vector<float> zoomRequests;
    std::shared_ptr<platform::PreviewSurface> preview;  // set once before the controller exists
};

// An NV12 picture in four coloured quarters (top left red, top right green, bottom left blue,
// bottom right white), to see where each part of the picture lands on the screen.
platform::VideoFrameBuffer quarterPicture(int32_t width, int32_t height);

// The real controller on the Qt window.
class QtScreenHarness {
  public:
    QtScreenHarness();
    ~QtScreenHarness();

    app::QtShell& shell() { return *shell_; }
    platform::qt::QtCameraWindow& window() { return shell_->window(); }
    const platform::CameraScreenViews& views() const { return controller->views(); }

    // Input on the window, at a point in a view's own coordinates (its centre by default).
    void click(const std::shared_ptr<platform::View>& view,
               std::optional<platform::Point> at = std::nullopt);
    void doubleClick(const std::shared_ptr<platform::View>& view);
    void drag(const std::shared_ptr<platform::View>& view, platform::Point from,
              platform::Point to);
    void ctrlWheel(const std::shared_ptr<platform::View>& view, int degrees);

    // The receiver: connects and reads through the accept sequence while the Qt loop runs.
    bool connectReceiver();
    // The next frame of `type` (others are skipped), reading while the Qt loop runs.
    std::optional<testsupport::ReceivedFrame> awaitFrame(link::LinkMessageType type,
                                                         std::chrono::milliseconds limit = 10s);
    // Whether a frame of `type` arrives within `window` (others are skipped).
    bool frameArrives(link::LinkMessageType type, std::chrono::milliseconds window);
    // The first frame of any type that arrives within `window`, or none.
    std::optional<testsupport::ReceivedFrame> anyFrame(std::chrono::milliseconds window);
    bool sendCommand(link::LinkMessageType type) { return client.sendCommand(type); }

    // Whether the scene item of `view` is shown (it and all its parents).
    bool shownOnScreen(const std::shared_ptr<platform::View>& view);

    std::unique_ptr<app::QtShell> shell_;
    std::shared_ptr<QtTestCamera> camera;
    std::shared_ptr<screen::VistreloViewController> controller;
    testsupport::LinkTestClient client;
    int backgrounds = 0;
    int foregrounds = 0;
};

}  // namespace vistrelo::qttest
