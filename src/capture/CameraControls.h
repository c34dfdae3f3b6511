#pragma once

#include <cstdint>
#include <memory>

#include "capture/CaptureDelegate.h"
#include "platform/Camera.h"

namespace vistrelo::capture {

// The camera as the link drives it: the capture's life, the state the link reads, and the
// receiver's commands that are camera operations alone. CameraServer in the application, a
// double in tests.
// Thread safety: called on the link's socket queue (under the controller lock) and on the main
// thread; implementations lock for themselves and never wait for the main thread.
class CameraCommands {
  public:
    virtual ~CameraCommands() = default;

    virtual void startup() = 0;
    virtual void shutdown() = 0;
    virtual void setHasPreviousSession(bool value) = 0;
    virtual bool hasTorch() = 0;
    virtual bool isFontCamera() = 0;
    // The picture is mirrored (the camera's default mirroring, inverted by the user's).
    virtual bool isRealMirroring() = 0;

    // Commands. The point is in the camera's point-of-interest frame, 0..1 each.
    virtual void focusCameraAtPoint(double x, double y) = 0;
    virtual void requestKeyFrame() = 0;
    // Holds the live encoder at or below `bitsPerSecond`, for a path that delivers less than the
    // picture size's own rate; 0 lifts the limit. It applies to the encoder in use and to every
    // one built after it.
    virtual void setBitrateLimit(int32_t bitsPerSecond) = 0;
    // Turns the captured picture a quarter turn.
    virtual void rotateCamera() = 0;
    // Whether the torch is on afterwards, as the device reports it (off when the camera has no
    // torch or refuses the change).
    virtual bool turnOnCameraFlash(bool on) = 0;
    // The camera in use has a torch and it is lit. A swap keeps each camera's torch as it was,
    // so this is what the receiver and the screen are told after a swap or an acceptance.
    virtual bool isTorchOn() = 0;
    // Asks the capture for one still, delivered later through the controller.
    virtual void captureNow() = 0;
    virtual void zoomWithChangeValue(float change) = 0;
    // Resolution codes 29 (high), 30 (1280x720), 31 (640x480).
    virtual void changeCameraResolution(uint8_t code) = 0;
};

// The camera as the camera screen uses it, on top of what the link calls.
class CameraControls : public CameraCommands {
  public:
    // The receiver of encoded output and stills; held weakly.
    virtual void setVistreloViewController(std::weak_ptr<CaptureDelegate> controller) = 0;
    // Switches between the back and the front camera; whether the camera now in use has a
    // torch.
    virtual bool swapCamera() = 0;
    // The capture connection follows the screen's orientation code (1..4).
    virtual void autoRotateVideoOrientation(int64_t orientation) = 0;
    // Inverts the camera's default mirroring; whether the picture is now mirrored.
    virtual bool toggleCameraMirroring() = 0;
    // The user has inverted the default mirroring.
    virtual bool isMirroring() = 0;
    // The point of interest of focus, (0.5, 0.5) when the camera reports none.
    virtual platform::PointOfInterest currentFocusPoint() = 0;
    virtual void zoomCameraToScale(float scale) = 0;
    virtual float cameraZoomScale() = 0;
    // The new torch state (off when the camera has no torch).
    virtual bool toggleCameraFlash() = 0;
    virtual void setCameraPhotoMode(bool photo) = 0;
    virtual bool isPhotoCaptureMode() = 0;
    // The capture's preview pictures, or null before the capture's first start.
    virtual std::shared_ptr<platform::PreviewSurface> getPreviewLayer() = 0;
};

}  // namespace vistrelo::capture
