/*
 * Runs the camera screen: it wires buttons, gestures, battery and accelerometer events to camera
 * calls, and reports the outcome to the receiver as link messages. Views are touched on the main
 * queue; commands that may arrive on another thread do their camera work where they are called and
 * queue the view changes. Some state lives in the views themselves: the hidden state of the time
 * label says whether a recording runs, that of the top controls whether gestures count. The last
 * orientation code is shared by the button layout, the preview's mirror flip and the focus point
 * sent for a tap.
 */
#include "screen/VistreloViewController.h"

#include <array>
#include <cassert>
#include <cstdio>
#include <utility>

#include "link/LinkProtocol.h"
#include "platform/BundleInfo.h"
#include "platform/Localize.h"
#include "platform/Log.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::screen {

using link::LinkMessageType;
using platform::logLine;

namespace {

constexpr double kHalfTurn = 3.141592653589793;
constexpr double kQuarterTurn = 1.5707963267948966;
constexpr double kMotionUpdateInterval = 0.2;
constexpr double kMessageCornerRadius = 8.0;
constexpr int64_t kPortraitVideoOrientation = 1;

constexpr const char* kImageTakeVideo = "takevideo";
constexpr const char* kImageTakingVideo = "takingvideo";
constexpr const char* kImageTakePhoto = "takephoto";
constexpr const char* kImageFlashOn = "flash_light_on";
constexpr const char* kImageFlashOff = "flash_light";

// The views point at string literals, which live as long as the program, so a row owns nothing.
struct ModelRow {
    std::string_view identifier;
    std::string_view name;
};

// Searched from the top; exact, case-sensitive matches.
constexpr std::array<ModelRow, 46> kModelTable{{
    {"iPhone1,1", "iPhone 1G"},
    {"iPhone1,2", "iPhone 3G"},
    {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4"},
    {"iPhone3,3", "Verizon iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},
    {"iPhone5,1", "iPhone 5 (GSM)"},
    {"iPhone5,2", "iPhone 5 (GSM+CDMA)"},
    {"iPhone5,3", "iPhone 5c (GSM)"},
    {"iPhone5,4", "iPhone 5c (GSM+CDMA)"},
    {"iPhone6,1", "iPhone 5s (GSM)"},
    {"iPhone6,2", "iPhone 5s (GSM+CDMA)"},
    {"iPhone7,1", "iPhone 6 Plus"},
    {"iPhone7,2", "iPhone 6"},
    {"iPhone8,1", "iPhone 6s Plus"},
    {"iPhone8,2", "iPhone 6s"},
    {"iPod1,1", "iPod Touch 1G"},
    {"iPod2,1", "iPod Touch 2G"},
    {"iPod3,1", "iPod Touch 3G"},
    {"iPod4,1", "iPod Touch 4G"},
    {"iPod5,1", "iPod Touch 5G"},
    {"iPad1,1", "iPad"},
    {"iPad2,1", "iPad 2 (WiFi)"},
    {"iPad2,2", "iPad 2 (GSM)"},
    {"iPad2,3", "iPad 2 (CDMA)"},
    {"iPad2,4", "iPad 2 (WiFi)"},
    {"iPad2,5", "iPad Mini (WiFi)"},
    {"iPad2,6", "iPad Mini (GSM)"},
    {"iPad2,7", "iPad Mini (GSM+CDMA)"},
    {"iPad3,1", "iPad 3 (WiFi)"},
    {"iPad3,2", "iPad 3 (GSM+CDMA)"},
    {"iPad3,3", "iPad 3 (GSM)"},
    {"iPad3,4", "iPad 4 (WiFi)"},
    {"iPad3,5", "iPad 4 (GSM)"},
    {"iPad3,6", "iPad 4 (GSM+CDMA)"},
    {"iPad4,1", "iPad Air (WiFi)"},
    {"iPad4,2", "iPad Air (Cellular)"},
    {"iPad4,4", "iPad mini 2G (WiFi)"},
    {"iPad4,5", "iPad mini 2G (Cellular)"},
    {"iPad4,7", "iPad mini 3 (WiFi)"},
    {"iPad4,8", "iPad mini 3 (Cellular)"},
    {"iPad4,9", "iPad mini 3 (China Model)"},
    {"iPad5,3", "iPad Air 2 (WiFi)"},
    {"iPad5,4", "iPad Air 2 (Cellular)"},
    {"i386", "Simulator"},
    {"x86_64", "Simulator"},
}};

// A camera already set in the link's environment wins; otherwise the link drives the same camera
// as the screen.
link::LinkEnvironment linkEnvironmentOf(const ScreenDependencies& deps) {
    link::LinkEnvironment env = deps.link;
    if (!env.camera) env.camera = deps.camera;
    return env;
}

// The preview's mirror flip for an orientation code: top to bottom in landscape, left to right
// otherwise.
platform::AffineTransform mirrorFlipFor(int64_t orientation) {
    // tapSent recognises these two flips by d == -1 and a == -1, so another kind of transform here
    // needs a matching change there.
    if (orientation == 3 || orientation == 4) return platform::AffineTransform::scale(1.0, -1.0);
    return platform::AffineTransform::scale(-1.0, 1.0);
}

}  // namespace

// --- Creation ------------------------------------------------------------------------------

std::shared_ptr<VistreloViewController> VistreloViewController::create(
    ScreenDependencies dependencies) {
    // The object has to be owned by a shared_ptr before viewDidLoad runs: shared_from_this and the
    // weak pointers in its callbacks depend on that.
    return std::shared_ptr<VistreloViewController>(
        new VistreloViewController(std::move(dependencies)));
}

// The base class is built first and reads `dependencies` while it is still whole; only then is it
// moved into deps_. From there on the code has to use deps_, as the line that makes the views
// does.
VistreloViewController::VistreloViewController(ScreenDependencies dependencies)
    : LinkService(linkEnvironmentOf(dependencies)), deps_(std::move(dependencies)) {
    assert(deps_.camera && "the screen needs a camera");
    assert(deps_.screens && "the screen needs a screen factory");
    views_ = deps_.screens->makeCameraScreen();
}

// The accelerometer callback holds the controller weakly, so a sample already queued when the
// updates stop finds it gone and does nothing.
VistreloViewController::~VistreloViewController() {
    if (motionManager) motionManager->stopAccelerometerUpdates();
}

bool VistreloViewController::isOnMainThread() const {
    return environment().mainQueue->isCurrent();
}

// Hands `work` to the main queue without waiting for it. The controller is held weakly, so queued
// work does not prolong its life and is skipped once it is gone. Callers capture their values by
// copy, because their own frame may have ended by the time the work runs.
void VistreloViewController::onMain(std::function<void(VistreloViewController&)> work) {
    std::weak_ptr<LinkService> weak = weak_from_this();
    environment().mainQueue->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(static_cast<VistreloViewController&>(*self));
    });
}

// The label is the record of the mode: updateUIForRecordMode shows it at the start and hides it at
// the end. Hiding it for any other reason would also let swipes and orientation changes through
// during a recording.
bool VistreloViewController::isRecordingMode() const {
    return !views_.labelRecordTime->isHidden();
}

// --- Set-up --------------------------------------------------------------------------------

void VistreloViewController::viewDidLoad() {
    assert(isOnMainThread());
    // The hook, when there is one, takes the place of the direct start and is given the
    // controller, so starting the server is then up to the hook.
    if (deps_.checkGrantAccessThenStartServer) {
        deps_.checkGrantAccessThenStartServer(*this);
    } else {
        startServer();
    }
    deps_.camera->setVistreloViewController(std::weak_ptr<capture::CaptureDelegate>(
        std::static_pointer_cast<capture::CaptureDelegate>(shared_from_this())));

    views_.viewMessage->setCornerRadius(kMessageCornerRadius);
    views_.viewMessage->setBackgroundColor(platform::Color::white(0.8, 1.0));

    initializeMotionManager();
    // The screen begins unconnected and not recording. The second call also hides the time label,
    // which isRecordingMode reads.
    updateUIForConnectedMode(false);
    updateUIForRecordMode(false);

    std::weak_ptr<LinkService> weak = weak_from_this();
    // The controller owns the views and the views own these callbacks. A strong pointer in them
    // would close a cycle and the controller would never be destroyed, so each callback locks a
    // weak one for the length of the call.
    auto bind = [weak](auto method) {
        return [weak, method](const auto& event) {
            if (auto self = weak.lock())
                (static_cast<VistreloViewController&>(*self).*method)(event);
        };
    };
    views_.gesturesView->addTapRecognizer(1, bind(&VistreloViewController::tapSent));
    views_.gesturesView->addPinchRecognizer(bind(&VistreloViewController::pinchToZoom));
    views_.gesturesView->addSwipeRecognizer(platform::SwipeRight | platform::SwipeLeft,
                                            bind(&VistreloViewController::handleSwipe));
    views_.gesturesView->addSwipeRecognizer(platform::SwipeUp | platform::SwipeDown,
                                            bind(&VistreloViewController::handleSwipe));

    auto action = [weak](void (VistreloViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) (static_cast<VistreloViewController&>(*self).*method)();
        };
    };
    views_.buttonSwapCamera->setAction(action(&VistreloViewController::onButtonSwapCamera));
    views_.buttonRotateCamera->setAction(action(&VistreloViewController::onButtonRotateCamera));
    views_.buttonCameraFlash->setAction(action(&VistreloViewController::onButtonCameraFlash));
    views_.buttonRecord->setAction(action(&VistreloViewController::onButtonRecord));
    views_.buttonTakePhotoWhileRecord->setAction(
        action(&VistreloViewController::onButtonTakePhoto));
    views_.buttonMirror->setAction(action(&VistreloViewController::onButtonMirror));
    views_.buttonSettings->setAction(action(&VistreloViewController::onButtonSettings));

    // Without a battery source nothing is observed, and updateBatteryState falls back to fixed
    // values.
    if (deps_.battery) {
        deps_.battery->setBatteryMonitoringEnabled(true);
        deps_.battery->observeBatteryLevelDidChange(
            environment().mainQueue, action(&VistreloViewController::batteryLevelChanged));
        deps_.battery->observeBatteryStateDidChange(
            environment().mainQueue, action(&VistreloViewController::batteryStateChanged));
    }

    // The double tap sits on the root view because private mode hides contentsView, and this tap
    // is the way back out of it.
    views_.rootView->addTapRecognizer(2, [weak](const platform::TapGesture&) {
        if (auto self = weak.lock()) static_cast<VistreloViewController&>(*self).doDoubleTap();
    });

    // Applies the stored flag, so a screen left in private mode opens with its contents hidden.
    gotoPrivateMode(privatemode::SettingsViewController::isPrivateMode());
}

void VistreloViewController::showNoCameraAccessPermissionError() {
    const std::string name = std::string(platform::BundleInfo::kDisplayName);
    views_.labelMessageTitle->setText(platform::localized("Authorization Denied"));
    std::string text = platform::localized(
        "This application does not have Camera access permission. Please open Settings "
        "application then turn on \"Privacy > Camera > %@\".");
    // The name goes in after translation, so each language can put the placeholder where it needs
    // it. A translation without "%@" is shown as it is.
    const auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, name);
    views_.labelMessage->setText(text);
}

void VistreloViewController::setMessageText(const std::string& text) {
    // Off the main thread the method queues a call to itself with a copy of the text; the second
    // pass finds itself on the main thread and sets the label.
    if (!isOnMainThread()) {
        onMain([text](VistreloViewController& self) { self.setMessageText(text); });
        return;
    }
    views_.labelMessage->setText(text);
}

// --- Modes ---------------------------------------------------------------------------------

void VistreloViewController::updateUIForConnectedMode(bool connected) {
    // The message panel and the camera buttons go opposite ways: the panel shows while there is no
    // connection, and the buttons work while there is one. Hiding buttons is left to
    // updateUIForRecordMode and showTorch.
    views_.viewMessage->setHidden(connected);
    views_.buttonRecord->setEnabled(connected);
    views_.buttonMirror->setEnabled(connected);
    views_.buttonSwapCamera->setEnabled(connected);
    views_.buttonRotateCamera->setEnabled(connected);
    views_.buttonCameraFlash->setEnabled(connected);
}

void VistreloViewController::startPreview() {
    // The layer may still be attached from an earlier start, so it is taken out before it is sized
    // and attached again. Without a capture preview this part is skipped, and the controls are
    // still switched to the connected state.
    if (auto preview = previewLayer()) {
        preview->removeFromSuperlayer();
        preview->setFrame(views_.cameraView->bounds());
        preview->setConnectionOrientation(kPortraitVideoOrientation);
        preview->attachToView(views_.cameraView);
    }
    updateUIForConnectedMode(true);
    showTorch(deps_.camera->hasTorch(), deps_.camera->isTorchOn());
}

// Also ends the recording display, so a link that drops in the middle of a recording does not
// leave the time label up and the screen in recording mode.
void VistreloViewController::stopPreview() {
    if (auto preview = previewLayer()) preview->removeFromSuperlayer();
    updateUIForConnectedMode(false);
    updateUIForRecordMode(false);
}

void VistreloViewController::allowControl(bool allow) {
    if (!isOnMainThread()) {
        onMain([allow](VistreloViewController& self) { self.allowControl(allow); });
        return;
    }
    views_.viewTopControls->setHidden(!allow);
    // Copies the state from the top controls, so the two bars cannot differ. The tap, pinch and
    // swipe handlers read the top bar's hidden state as their lock.
    views_.viewBottomControls->setHidden(views_.viewTopControls->isHidden());
}

void VistreloViewController::updateUIForRecordMode(bool recording) {
    if (recording) {
        views_.labelRecordTime->setHidden(false);
        // Clears the time of the previous recording, which would otherwise stay until the first
        // duration update.
        views_.labelRecordTime->setText("00:00");
    } else {
        views_.labelRecordTime->setHidden(true);
    }
    // The rotate button comes back with the other camera buttons when recording ends.
    views_.buttonRotateCamera->setHidden(recording);
    views_.buttonSwapCamera->setHidden(recording);
    views_.buttonMirror->setHidden(recording);
    views_.buttonSettings->setHidden(recording);
    views_.buttonCameraFlash->setHidden(recording);
    views_.buttonTakePhotoWhileRecord->setHidden(!recording);
    // Only the image change lies between begin and commit; the show and hide calls above are made
    // before the animation block opens.
    views_.animations->beginAnimations();
    views_.buttonRecord->setImage(recording ? kImageTakingVideo : kImageTakeVideo);
    views_.animations->commitAnimations();
}

// The image follows what onButtonRecord does with a press: take a still in photo mode, start or
// stop a recording otherwise.
void VistreloViewController::setupUIForCameraMode(bool photo) {
    views_.buttonRecord->setImage(photo ? kImageTakePhoto : kImageTakeVideo);
}

// Turns the controls to suit the orientation code: 3 by a quarter turn, 4 by a quarter turn the
// other way, 2 by half a turn. Code 1 and unknown codes set them upright again.
void VistreloViewController::setupUIForOrientation(int64_t orientation) {
    views_.animations->beginAnimations();
    platform::AffineTransform t = platform::AffineTransform::identity();
    switch (orientation) {
        case 3:
            t = platform::AffineTransform::rotation(kQuarterTurn);
            break;
        case 4:
            t = platform::AffineTransform::rotation(-kQuarterTurn);
            break;
        case 2:
            t = platform::AffineTransform::rotation(kHalfTurn);
            break;
        default:
            break;
    }
    // Plain pointers are enough here: views_ keeps the views alive and the array ends with the
    // call.
    const std::array<platform::View*, 8> turned = {
        views_.buttonSwapCamera.get(),
        views_.buttonRotateCamera.get(),
        views_.buttonCameraFlash.get(),
        views_.buttonRecord.get(),
        views_.buttonTakePhotoWhileRecord.get(),
        views_.buttonMirror.get(),
        views_.buttonSettings.get(),
        views_.viewMessage.get(),
    };
    for (platform::View* view : turned) view->setTransform(t);
    views_.animations->commitAnimations();

    auto preview = previewLayer();
    if (!preview) return;
    // An identity transform means the preview is not mirrored, and it stays so. A mirrored one
    // gets its flip anew because the axis depends on the orientation: going from code 1 to code 3
    // replaces scale(-1, 1) with scale(1, -1). The flip uses orientationLast(), so the new code
    // has to be stored before this method is called.
    if (preview->affineTransform().isIdentity()) return;
    preview->setAffineTransform(mirrorFlipFor(orientationLast()));
}

// Changes the view and not the stored flag; doDoubleTap clears the flag itself when it leaves
// private mode.
void VistreloViewController::gotoPrivateMode(bool on) {
    views_.contentsView->setHidden(on);
}

// --- Buttons -------------------------------------------------------------------------------

// The local swap tells the receiver what the remote one does: the new camera's torch, its
// mirroring and its focus point, so the receiver's controls never show the old camera's state.
void VistreloViewController::onButtonSwapCamera() {
    const bool torch = deps_.camera->swapCamera();
    showTorch(torch, deps_.camera->isTorchOn());
    reportTorchState();
    updateCameraMirroring();
    updateFocusPosition();
}

void VistreloViewController::onButtonCameraFlash() {
    const bool on = deps_.camera->toggleCameraFlash();
    // The button stays visible, since switching the light does not change whether the camera has
    // one.
    showTorch(true, on);
    onControlRequest(on ? LinkMessageType::TorchOn : LinkMessageType::TorchOff);
}

// The image is set even while the button is hidden, so it is already right when the button shows
// again.
void VistreloViewController::showTorch(bool available, bool lit) {
    views_.buttonCameraFlash->setHidden(!available);
    views_.buttonCameraFlash->setImage(lit ? kImageFlashOn : kImageFlashOff);
}

void VistreloViewController::onButtonRotateCamera() {
    deps_.camera->rotateCamera();
}

void VistreloViewController::onButtonRecord() {
    // In photo mode the record button is the shutter, and the recording state is left alone.
    if (deps_.camera->isPhotoCaptureMode()) {
        onButtonTakePhoto();
        return;
    }
    // Read before updateUIForRecordMode changes the label; afterwards the answer would be reversed
    // and the wrong message would go out.
    const bool starting = views_.labelRecordTime->isHidden();
    updateUIForRecordMode(starting);
    onControlRequest(starting ? LinkMessageType::RecordStart : LinkMessageType::RecordStop);
}

void VistreloViewController::onButtonTakePhoto() {
    deps_.camera->captureNow();
    onControlRequest(LinkMessageType::TakePhoto);
}

void VistreloViewController::onButtonMirror() {
    deps_.camera->toggleCameraMirroring();
    updateCameraMirroring();
    // The reported x is counted from the other side when the picture is mirrored, so the same
    // focus point has to be sent again.
    updateFocusPosition();
}

void VistreloViewController::onButtonSettings() {
    if (deps_.openSettings) deps_.openSettings();
}

// --- Command wrappers ----------------------------------------------------------------------

void VistreloViewController::swapCamera() {
    logLine("swapCamera");
    const bool torch = deps_.camera->swapCamera();
    const bool lit = deps_.camera->isTorchOn();
    // The torch values are read right after the swap and travel by copy, so the queued work shows
    // the state belonging to this camera.
    onMain([torch, lit](VistreloViewController& self) { self.showTorch(torch, lit); });
    reportTorchState();
    updateCameraMirroring();
    updateFocusPosition();
}

void VistreloViewController::turnOnCameraFlash(bool on) {
    // The answer carries the state the camera reports, not the one asked for: a request for light
    // that leaves the torch off is answered with TorchOff.
    const bool lit = deps_.camera->turnOnCameraFlash(on);
    // The button's change is queued before the answer goes out: a receiver that has the answer
    // and then looks at the screen sees it.
    onMain([lit](VistreloViewController& self) {
        self.views_.buttonCameraFlash->setImage(lit ? kImageFlashOn : kImageFlashOff);
    });
    onControlRequest(lit ? LinkMessageType::TorchOn : LinkMessageType::TorchOff);
}

void VistreloViewController::setCameraPhotoMode(bool photo) {
    deps_.camera->setCameraPhotoMode(photo);
    // On the main thread the image changes before the call returns, as for a swipe; from elsewhere
    // the change is queued.
    if (isOnMainThread()) {
        setupUIForCameraMode(photo);
    } else {
        onMain([photo](VistreloViewController& self) { self.setupUIForCameraMode(photo); });
    }
}

void VistreloViewController::onStartStopRecord(bool start) {
    // An H.264 decoder can begin only at a key frame, so one is asked for when a recording starts.
    // Stopping needs none.
    if (start) deps_.camera->requestKeyFrame();
    onMain([start](VistreloViewController& self) { self.updateUIForRecordMode(start); });
}

void VistreloViewController::onUpdateRecordDuration(int32_t seconds) {
    onMain([text = recordTimeText(seconds)](VistreloViewController& self) {
        self.views_.labelRecordTime->setText(text);
    });
}

// Formats minutes and seconds without an hours field: 125 gives 2 and 5, so "02:05", and 3725
// gives "62:05". The sum is made in double, which holds each int32_t exactly, so adding 0.5 cannot
// overflow, and the cast drops the half again.
std::string VistreloViewController::recordTimeText(int32_t seconds) {
    const int64_t n = static_cast<int64_t>(static_cast<double>(seconds) + 0.5);
    const int64_t minutes = n / 60;
    const int64_t rest = n - minutes * 60;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(rest));
    return text;
}

void VistreloViewController::autoRotateVideoOrientation(int64_t orientation) {
    // During a recording the capture keeps the orientation it has, so the picture does not turn
    // halfway through. The buttons still turn, because setupUIForOrientation is called separately.
    if (isRecordingMode()) return;
    deps_.camera->autoRotateVideoOrientation(orientation);
    updateFocusPosition();
}

std::shared_ptr<platform::PreviewLayer> VistreloViewController::previewLayer() {
    auto source = deps_.camera->getPreviewLayer();
    if (!source) return nullptr;  // no capture preview yet
    // One lock covers making the layer and comparing the source, so callers on different threads
    // share one layer. The camera is asked before the lock is taken, which keeps its own locking
    // apart from this one.
    std::lock_guard lock(_previewMutex);
    if (!_previewLayer) _previewLayer = deps_.screens->makePreviewLayer();
    if (source != _previewSource && _previewLayer) {
        // A new capture preview (a later start replaced it): show its pictures.
        std::weak_ptr<platform::PreviewLayer> weak = _previewLayer;
        // The capture holds the layer weakly, so frames that come after the layer is gone are
        // dropped.
        source->setFrameCallback([weak](const platform::VideoFrame& frame) {
            if (auto layer = weak.lock()) layer->presentFrame(frame);
        });
        _previewSource = source;
    }
    return _previewLayer;
}

void VistreloViewController::updateCameraMirroring() {
    // The mirroring state is read once the work runs on the main thread, not when it is queued, so
    // several quick toggles end with the preview showing the latest state.
    if (!isOnMainThread()) {
        onMain([](VistreloViewController& self) { self.updateCameraMirroring(); });
        return;
    }
    const bool mirrored = deps_.camera->isMirroring();
    auto preview = previewLayer();
    if (!preview) return;
    preview->setAffineTransform(mirrored ? mirrorFlipFor(orientationLast())
                                         : platform::AffineTransform::identity());
}

void VistreloViewController::updateFocusPosition() {
    const platform::PointOfInterest focus = deps_.camera->currentFocusPoint();
    float a = static_cast<float>(focus.x);
    // Mirroring swaps left and right, so x is counted from the other edge: 0.25 is reported as
    // 0.75, while y stays as it is. The payload holds x first, then y.
    if (deps_.camera->isMirroring()) a = 1.0f - a;
    const float b = static_cast<float>(focus.y);
    std::vector<uint8_t> payload;
    link::putF32(payload, a);
    link::putF32(payload, b);
    onControlRequest(LinkMessageType::FocusPoint, payload);
}

// --- Gestures ------------------------------------------------------------------------------

platform::Point VistreloViewController::focusPointForTap(float u, float v, int64_t orientation) {
    // Turns a tap, given as fractions of the view, into the frame of the turned device. A tap at
    // (0.25, 0.1) gives (0.9, 0.25) for code 4, (0.1, 0.75) for code 3 and (0.75, 0.9) for code 2;
    // other codes leave it unchanged.
    switch (orientation) {
        case 4:
            return {1.0f - v, u};
        case 3:
            return {v, 1.0f - u};
        case 2:
            return {1.0f - u, 1.0f - v};
        default:
            return {u, v};
    }
}

// A tap yields two points. The receiver gets one turned by the orientation code and taken from the
// tap as it was made; the camera gets one with the preview's mirror flip undone and the axes
// exchanged. The message has to be built before px and py are changed for the camera.
void VistreloViewController::tapSent(const platform::TapGesture& tap) {
    if (views_.viewTopControls->isHidden()) return;
    double px = tap.location.x;
    double py = tap.location.y;
    const platform::Size size = views_.gesturesView->bounds().size;
    const double w = size.width;
    const double h = size.height;
    // Guards the divisions below; written as a negation, the test also turns away a NaN size.
    if (!(w > 0.0) || !(h > 0.0)) return;  // nothing laid out yet

    const float u = static_cast<float>(px / w);
    const float v = static_cast<float>(py / h);
    const platform::Point sent = focusPointForTap(u, v, orientationLast());
    std::vector<uint8_t> payload;
    link::putF32(payload, static_cast<float>(sent.x));
    link::putF32(payload, static_cast<float>(sent.y));
    onControlRequest(LinkMessageType::FocusPoint, payload);

    // With no preview, the zero transform matches neither flip, and the tap is used as it is.
    platform::AffineTransform t{0, 0, 0, 0, 0, 0};
    if (auto preview = previewLayer()) t = preview->affineTransform();
    if (t.d == -1.0) {
        py = h - py;
    } else if (t.a == -1.0) {
        px = w - px;
    }
    // The camera's x runs down the view and its y across it, from the right except on the front
    // camera. In a 360 by 640 view, an unmirrored tap at (90, 160) gives x = 0.25 and y = 0.75 for
    // the back camera, or y = 0.25 for the front one.
    const double x = py / h;
    const double y = deps_.camera->isFontCamera() ? px / w : 1.0 - px / w;
    deps_.camera->focusCameraAtPoint(x, y);
}

void VistreloViewController::pinchToZoom(const platform::PinchGesture& pinch) {
    if (views_.viewTopControls->isHidden()) return;
    // Sets the reference at the start of each pinch, so the first step changes the zoom by nothing
    // more than float rounding and a new pinch does not jump.
    if (pinch.state == platform::GestureState::Began) _scale = static_cast<float>(pinch.scale);
    if (pinch.state == platform::GestureState::Began ||
        pinch.state == platform::GestureState::Changed) {
        const double z = deps_.camera->cameraZoomScale();
        // Adds the growth since the last event to the present zoom. From zoom 2.0 with the pinch
        // starting at 1.0, events at 1.25 and 1.5 lead to 2.25 and 2.5, provided the camera
        // accepts each value. Moving _scale along with each event keeps growth from being counted
        // twice.
        deps_.camera->zoomCameraToScale(static_cast<float>(z + (pinch.scale - double(_scale))));
        _scale = static_cast<float>(pinch.scale);
    }
}

// Either direction toggles between photo and video, so the gesture itself is not looked at. A
// swipe during a recording is ignored.
void VistreloViewController::handleSwipe(const platform::SwipeGesture& /*swipe*/) {
    if (views_.viewTopControls->isHidden()) return;
    if (isRecordingMode()) return;
    setCameraPhotoMode(!deps_.camera->isPhotoCaptureMode());
    // The camera is asked again after the change, so the receiver hears the mode really in force.
    onControlRequest(deps_.camera->isPhotoCaptureMode() ? LinkMessageType::PhotoMode
                                                        : LinkMessageType::VideoMode);
}

void VistreloViewController::doDoubleTap() {
    // Outside private mode a double tap does nothing. Without a password prompt to call, the
    // contents stay hidden.
    if (!views_.contentsView->isHidden()) return;
    if (!deps_.requestApplicationPassword) return;
    std::weak_ptr<LinkService> weak = weak_from_this();
    // The contents come back only through the first callback, which also clears the stored flag so
    // that the next start is not private. The second does nothing and leaves the screen hidden.
    // The prompt may outlast the controller, hence the weak pointer.
    deps_.requestApplicationPassword(
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            static_cast<VistreloViewController&>(*self).gotoPrivateMode(false);
            privatemode::SettingsViewController::setPrivateModeFlag(false);
        },
        [] {});
}

// --- Orientation ---------------------------------------------------------------------------

std::optional<int64_t> VistreloViewController::orientationForAcceleration(double x, double y) {
    // At rest the two values are parts of gravity, in g. Held at 45 degrees, each is about 0.71,
    // below the limit, so no code results and the last one stays; this gap stops the screen from
    // flipping back and forth near the diagonal. (0.8, -0.6) gives 4 and (0.1, -0.98) gives 1.
    if (x >= 0.75) return 4;
    if (x <= -0.75) return 3;
    if (y <= -0.75) return 1;
    if (y >= 0.75) return 2;
    return std::nullopt;
}

void VistreloViewController::initializeMotionManager() {
    // A repeated call stops the old manager before dropping it, so two sets of updates never run
    // side by side.
    if (motionManager) motionManager->stopAccelerometerUpdates();
    motionManager.reset();
    // Without a motion source the orientation code simply keeps its present value.
    if (!deps_.motionManagers) return;
    motionManager = deps_.motionManagers();
    if (!motionManager) return;
    motionManager->setAccelerometerUpdateInterval(kMotionUpdateInterval);
    motionManager->setGyroUpdateInterval(kMotionUpdateInterval);
    std::weak_ptr<LinkService> weak = weak_from_this();
    motionManager->startAccelerometerUpdates(
        environment().mainQueue,
        [weak](const platform::AccelerometerData& data, const std::optional<std::string>& error) {
            // A sample that comes with an error is logged and dropped; its acceleration is not
            // used.
            if (error) {
                logLine("%s", error->c_str());
                return;
            }
            if (auto self = weak.lock()) {
                static_cast<VistreloViewController&>(*self).outputAccelertionData(
                    data.acceleration);
            }
        });
}

void VistreloViewController::outputAccelertionData(const platform::Acceleration& acceleration) {
    const auto code = orientationForAcceleration(acceleration.x, acceleration.y);
    if (!code) return;
    // Samples keep coming while the device is held still, so the work below is done only when the
    // code changes.
    if (*code == orientationLast()) return;
    // Stored first, because setupUIForOrientation reads it back to choose the preview's flip.
    setOrientationLast(*code);
    setupUIForOrientation(orientationLast());
    autoRotateVideoOrientation(orientationLast());
}

int64_t VistreloViewController::orientationLast() const {
    // Relaxed order is enough: the code stands alone, and no other data is published through it.
    return orientationLast_.load(std::memory_order_relaxed);
}

void VistreloViewController::setOrientationLast(int64_t orientation) {
    orientationLast_.store(orientation, std::memory_order_relaxed);
}

// --- Device status -------------------------------------------------------------------------

std::vector<uint8_t> VistreloViewController::batteryStatusPayload(int64_t state, float level) {
    std::vector<uint8_t> payload;
    // The low 32 bits of the state come first, then the level. A state of -1 would go out as
    // 4294967295.
    link::putU32(payload, static_cast<uint32_t>(state & 0xFFFFFFFF));
    link::putF32(payload, level);
    return payload;
}

void VistreloViewController::updateBatteryState() {
    if (!deps_.camera) return;
    // These values are sent when there is no battery source, so the receiver still gets a status
    // message.
    int64_t state = static_cast<int64_t>(platform::BatteryState::Unknown);
    float level = -1.0f;
    if (deps_.battery) {
        state = static_cast<int64_t>(deps_.battery->batteryState());
        level = deps_.battery->batteryLevel();
    }
    onControlRequest(LinkMessageType::BatteryStatus, batteryStatusPayload(state, level));
}

// Level and state changes both send the complete status, so a message never depends on an earlier
// one.
void VistreloViewController::batteryLevelChanged() {
    updateBatteryState();
}

void VistreloViewController::batteryStateChanged() {
    updateBatteryState();
}

// An identifier the table lacks is returned unchanged, so a newer device shows its raw name:
// "iPad2,4" gives "iPad 2 (WiFi)", but "iPhone9,1" stays "iPhone9,1".
std::string VistreloViewController::modelNameForIdentifier(std::string_view identifier) {
    for (const ModelRow& row : kModelTable) {
        if (row.identifier == identifier) return std::string(row.name);
    }
    return std::string(identifier);
}

std::string VistreloViewController::platformString() {
    const std::string identifier =
        deps_.hardwareModel ? deps_.hardwareModel->machineIdentifier() : std::string();
    return modelNameForIdentifier(identifier);
}

}  // namespace vistrelo::screen
