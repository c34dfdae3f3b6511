/*
 * Passes the camera calls of the screen and the link on to one capture server, with logic of its
 * own in a few places: stopping can be held back, the focus point changes type, and the capture's
 * preview is shown through a layer of the screen backend. That layer is made once and kept; when
 * the capture offers a different preview, its frames are led into the same layer, so a view that
 * already shows the layer needs no change.
 */
#include "screen/CameraServerLink.h"

namespace vistrelo::screen {

CameraServerLink::CameraServerLink(std::shared_ptr<platform::ScreenFactory> screens,
                                   capture::CameraServer& server)
    : server_(server), screens_(std::move(screens)) {}

void CameraServerLink::startup() {
    server_.startup();
}

void CameraServerLink::shutdown() {
    // The flag counts at the moment of this call: clearing it later does not by itself stop a
    // capture that was left running.
    if (keepsCapturing_) return;
    server_.shutdown();
}

void CameraServerLink::setHasPreviousSession(bool value) {
    server_.setHasPreviousSession(value);
}

bool CameraServerLink::hasTorch() {
    return server_.hasTorch();
}

bool CameraServerLink::isFontCamera() {
    return server_.isFontCamera();
}

bool CameraServerLink::isRealMirroring() {
    return server_.isRealMirroring();
}

void CameraServerLink::focusCameraAtPoint(double x, double y) {
    server_.focusCameraAtPoint(x, y);
}

void CameraServerLink::requestKeyFrame() {
    server_.requestKeyFrame();
}

void CameraServerLink::setVistreloViewController(
    std::weak_ptr<capture::CaptureDelegate> controller) {
    server_.setVistreloViewController(std::move(controller));
}

bool CameraServerLink::swapCamera() {
    return server_.swapCamera();
}

void CameraServerLink::rotateCamera() {
    server_.rotateCamera();
}

void CameraServerLink::autoRotateVideoOrientation(int64_t orientation) {
    server_.autoRotateVideoOrientation(orientation);
}

void CameraServerLink::toggleCameraMirroring() {
    server_.toggleCameraMirroring();
}

bool CameraServerLink::isMirroring() {
    return server_.isMirroring();
}

void CameraServerLink::changeCameraResolution(uint8_t code) {
    server_.changeCameraResolution(code);
}

platform::Point CameraServerLink::currentFocusPoint() {
    const platform::PointOfInterest p = server_.currentFocusPoint();
    return {p.x, p.y};
}

void CameraServerLink::zoomCameraToScale(float scale) {
    server_.zoomCameraToScale(scale);
}

float CameraServerLink::cameraZoomScale() {
    return server_.cameraZoomScale();
}

void CameraServerLink::zoomWithChangeValue(float change) {
    server_.zoomWithChangeValue(change);
}

bool CameraServerLink::toggleCameraFlash() {
    return server_.toggleCameraFlash();
}

bool CameraServerLink::turnOnCameraFlash(bool on) {
    return server_.turnOnCameraFlash(on);
}

void CameraServerLink::setCameraPhotoMode(bool photo) {
    server_.setCameraPhotoMode(photo);
}

bool CameraServerLink::isPhotoCaptureMode() {
    return server_.isPhotoCaptureMode();
}

void CameraServerLink::captureNow() {
    server_.captureNow();
}

std::shared_ptr<platform::PreviewLayer> CameraServerLink::getPreviewLayer() {
    auto source = server_.getPreviewLayer();
    if (!source || !screens_) return nullptr;  // no capture preview yet
    // Making the layer and wiring the source share one lock, so two threads asking at once get the
    // same layer.
    std::lock_guard lock(mutex_);
    if (!layer_) layer_ = screens_->makePreviewLayer();
    if (source != source_ && layer_) {
        // A new capture preview (a later start replaced it): show its pictures.
        std::weak_ptr<platform::PreviewLayer> weak = layer_;
        // The layer is held weakly: the capture does not keep it alive, and frames that arrive
        // after it is gone are dropped.
        source->setFrameCallback([weak](const platform::VideoFrame& frame) {
            if (auto layer = weak.lock()) layer->presentFrame(frame);
        });
        // Holding the wired source keeps its address from being reused, so the comparison above
        // cannot take a new preview for the old one.
        source_ = source;
    }
    return layer_;
}

}  // namespace vistrelo::screen
