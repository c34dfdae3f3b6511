#pragma once

// The link without a screen or a camera worth the name, for tests and benchmarks of the link
// itself: every screen hook and camera operation does nothing. A test overrides what it
// watches.

#include <string>

#include "capture/CameraControls.h"
#include "link/LinkService.h"

namespace vistrelo::testsupport {

// A camera with no torch that ignores every request.
class QuietCamera : public capture::CameraCommands {
  public:
    void startup() override {}
    void shutdown() override {}
    void setHasPreviousSession(bool) override {}
    bool hasTorch() override { return false; }
    bool isFontCamera() override { return false; }
    bool isRealMirroring() override { return false; }
    void focusCameraAtPoint(double, double) override {}
    void requestKeyFrame() override {}
    void setBitrateLimit(int32_t) override {}
    void rotateCamera() override {}
    bool turnOnCameraFlash(bool) override { return false; }
    bool isTorchOn() override { return false; }
    void captureNow() override {}
    void zoomWithChangeValue(float) override {}
    void changeCameraResolution(uint8_t) override {}
};

// The link service with a screen side that shows nothing.
class QuietLinkService : public link::LinkService {
  public:
    using LinkService::LinkService;
    void startPreview() override {}
    void stopPreview() override {}
    void allowControl(bool) override {}
    void updateCameraMirroring() override {}
    void updateFocusPosition() override {}
    void updateBatteryState() override {}
    void setMessageText(const std::string&) override {}
    std::string platformString() override { return "Linux"; }
    void swapCamera() override {}
    void turnOnCameraFlash(bool on) override {
        const bool lit = environment().camera && environment().camera->turnOnCameraFlash(on);
        onControlRequest(lit ? link::LinkMessageType::TorchOn : link::LinkMessageType::TorchOff);
    }
    void setCameraPhotoMode(bool) override {}
    void onStartStopRecord(bool) override {}
    void onUpdateRecordDuration(int32_t) override {}
    void onButtonMirror() override {}
    int64_t orientationLast() const override { return 0; }
};

}  // namespace vistrelo::testsupport
