#pragma once

#include <cstdint>
#include <memory>

#include "capture/CaptureDelegate.h"
#include "link/LinkCamera.h"
#include "platform/Screen.h"

namespace vistrelo::screen {

// The camera operations the camera screen calls, on top of those the link calls: the capture
// singleton in the application (CameraServerLink), a double in tests.
// Thread safety: called from the main thread and from the link's socket queue (under the
// controller lock); implementations lock for themselves and never wait for the main thread.
class ScreenCamera : public link::LinkCamera {
  public:
    // The receiver of encoded output and stills; held weakly.
    virtual void setVistreloViewController(std::weak_ptr<capture::CaptureDelegate> controller) = 0;

    // Switches between the back and the front camera; whether the camera now in use has a
    // torch.
    virtual bool swapCamera() = 0;
    // Turns the captured picture a quarter turn.
    virtual void rotateCamera() = 0;
    // The capture connection follows the screen's orientation code (1..4).
    virtual void autoRotateVideoOrientation(int64_t orientation) = 0;
    // Inverts the camera's default mirroring.
    virtual void toggleCameraMirroring() = 0;
    // The user has inverted the default mirroring.
    virtual bool isMirroring() = 0;
    // Resolution codes 29 (high), 30 (1280x720), 31 (640x480).
    virtual void changeCameraResolution(uint8_t code) = 0;
    // The point of interest of focus, (0.5, 0.5) when the camera reports none.
    virtual platform::Point currentFocusPoint() = 0;
    virtual void zoomCameraToScale(float scale) = 0;
    virtual float cameraZoomScale() = 0;
    virtual void zoomWithChangeValue(float change) = 0;
    // The new torch state (off when the camera has no torch).
    virtual bool toggleCameraFlash() = 0;
    // Whether the torch is on afterwards.
    virtual bool turnOnCameraFlash(bool on) = 0;
    virtual void setCameraPhotoMode(bool photo) = 0;
    virtual bool isPhotoCaptureMode() = 0;
    // Asks the capture for one still, delivered later through the controller.
    virtual void captureNow() = 0;
    // The preview, or null before the capture's first start.
    virtual std::shared_ptr<platform::PreviewLayer> getPreviewLayer() = 0;
};

}  // namespace vistrelo::screen
