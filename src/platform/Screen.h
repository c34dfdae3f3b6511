#pragma once

// The screen's views as the camera screen's logic sees them: plain views, buttons, labels,
// view animations, gesture recognisers and the camera preview layer, plus the factory that
// builds the main screen's whole view set. Backends: headless (in memory) and Qt Widgets.
//
// Threading: every operation here is called on the main thread (the thread of the main queue),
// except PreviewLayer::presentFrame, which the capture calls from its own queue. Gesture and
// button handlers are called on the main thread.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/VideoFrame.h"

namespace vistrelo::platform {

struct Point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;
};

// A 2-D affine transform in the screen's coordinates (y downwards):
// x' = a*x + c*y + tx, y' = b*x + d*y + ty. a is the x-scale, d the y-scale component.
struct AffineTransform {
    double a = 1.0, b = 0.0, c = 0.0, d = 1.0, tx = 0.0, ty = 0.0;

    static AffineTransform identity() { return {}; }
    // A positive angle turns clockwise on screen (y downwards).
    static AffineTransform rotation(double radians) {
        const double cs = std::cos(radians);
        const double sn = std::sin(radians);
        return {cs, sn, -sn, cs, 0.0, 0.0};
    }
    static AffineTransform scale(double sx, double sy) { return {sx, 0.0, 0.0, sy, 0.0, 0.0}; }
    bool isIdentity() const { return *this == AffineTransform{}; }
    bool operator==(const AffineTransform&) const = default;
};

// RGBA, each component 0.0 to 1.0.
struct Color {
    double red = 0.0, green = 0.0, blue = 0.0, alpha = 0.0;
    static Color white(double level, double alpha) { return {level, level, level, alpha}; }
    bool operator==(const Color&) const = default;
};

// Recogniser states, numbered as the touch platform numbers them.
enum class GestureState : int {
    Possible = 0,
    Began = 1,
    Changed = 2,
    Ended = 3,
    Cancelled = 4,
    Failed = 5,
};

// Swipe directions as bits of a direction mask.
enum SwipeDirection : uint32_t {
    SwipeRight = 1u << 0,
    SwipeLeft = 1u << 1,
    SwipeUp = 1u << 2,
    SwipeDown = 1u << 3,
};

struct TapGesture {
    Point location;  // in the coordinates of the view the recogniser is attached to (points)
};

struct PinchGesture {
    GestureState state = GestureState::Possible;
    double scale = 1.0;  // relative to the two touches' distance when the pinch began
};

struct SwipeGesture {
    uint32_t direction = SwipeRight;  // one SwipeDirection bit
};

// A rectangular view. Called on the main thread.
class View {
  public:
    virtual ~View() = default;

    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
    // Replaces the view's transform (about its centre); it is not combined with the old one.
    virtual void setTransform(const AffineTransform& transform) = 0;
    virtual AffineTransform transform() const = 0;
    // The view's own coordinate space: origin (0, 0) and its size in points.
    virtual Rect bounds() const = 0;
    virtual void setCornerRadius(double radius) = 0;  // of the view's layer
    virtual double cornerRadius() const = 0;
    virtual void setBackgroundColor(const Color& color) = 0;
    virtual Color backgroundColor() const = 0;

    // Gesture recognisers on this view; each recogniser calls its handler on the main thread.
    // A tap recogniser fires after `tapsRequired` taps in a row.
    virtual void addTapRecognizer(int tapsRequired,
                                  std::function<void(const TapGesture&)> handler) = 0;
    // Called for every pinch event (began, changed, ended...).
    virtual void addPinchRecognizer(std::function<void(const PinchGesture&)> handler) = 0;
    // Fires for a swipe in any direction of `directionMask` (SwipeDirection bits).
    virtual void addSwipeRecognizer(uint32_t directionMask,
                                    std::function<void(const SwipeGesture&)> handler) = 0;
};

// A push button. Called on the main thread.
class Button : public View {
  public:
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // The image for the normal control state, by the name of a bundled image asset.
    virtual void setImage(const std::string& imageName) = 0;
    virtual std::string imageName() const = 0;
    // The handler a press triggers (on the main thread). A hidden or disabled button is not
    // pressed.
    virtual void setAction(std::function<void()> action) = 0;
};

// A one- or multi-line text label. Called on the main thread.
class Label : public View {
  public:
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() const = 0;
};

// View animations: the view changes made between begin and commit are animated together with
// the platform's default duration. Called on the main thread.
class ViewAnimations {
  public:
    virtual ~ViewAnimations() = default;
    virtual void beginAnimations() = 0;
    virtual void commitAnimations() = 0;
};

// The camera preview on the screen: a layer inside a host view that shows the pictures of the
// capture's preview source (platform/Camera.h PreviewSurface feeds presentFrame).
// Threading: presentFrame is called on the capture's queue (any thread); everything else on
// the main thread.
class PreviewLayer {
  public:
    virtual ~PreviewLayer() = default;

    // Detaches the layer from whatever view holds it; nothing when it is not attached.
    virtual void removeFromSuperlayer() = 0;
    // Attaches the layer on top of `host`'s content.
    virtual void attachToView(const std::shared_ptr<View>& host) = 0;
    // The view that holds the layer, or null when detached.
    virtual std::shared_ptr<View> hostView() const = 0;
    // Position and size in the host view's coordinates.
    virtual void setFrame(const Rect& frame) = 0;
    virtual Rect frame() const = 0;
    // The orientation code of the preview's capture connection (1 portrait ... 4).
    virtual void setConnectionOrientation(int64_t orientation) = 0;
    virtual int64_t connectionOrientation() const = 0;
    // The layer's own affine transform (the mirror flip), about its centre.
    virtual void setAffineTransform(const AffineTransform& transform) = 0;
    virtual AffineTransform affineTransform() const = 0;

    // One captured picture to show (any thread); the layer copies what it keeps.
    virtual void presentFrame(const VideoFrame& frame) = 0;
};

// The main camera screen's views. The root view holds `contentsView`, which holds everything
// visible; `cameraView` hosts the preview and `gesturesView` lies over it. The buttons sit in
// the two control bars, `labelRecordTime` above the bottom bar, and the message panel over the
// picture.
struct CameraScreenViews {
    std::shared_ptr<View> rootView;
    std::shared_ptr<View> contentsView;
    std::shared_ptr<View> cameraView;
    std::shared_ptr<View> gesturesView;
    std::shared_ptr<View> viewTopControls;
    std::shared_ptr<View> viewBottomControls;
    std::shared_ptr<View> viewMessage;
    std::shared_ptr<Label> labelMessageTitle;
    std::shared_ptr<Label> labelMessage;
    std::shared_ptr<Button> buttonSwapCamera;
    std::shared_ptr<Button> buttonRotateCamera;
    std::shared_ptr<Button> buttonCameraFlash;
    std::shared_ptr<Button> buttonRecord;
    std::shared_ptr<Button> buttonTakePhotoWhileRecord;
    std::shared_ptr<Button> buttonMirror;
    std::shared_ptr<Button> buttonSettings;
    std::shared_ptr<Label> labelRecordTime;
    std::shared_ptr<ViewAnimations> animations;
};

// Builds screens and preview layers for one backend. Called on the main thread.
class ScreenFactory {
  public:
    virtual ~ScreenFactory() = default;
    // A new main camera screen, all views present, in their initial state (visible, enabled,
    // identity transforms); the controller's set-up gives them their modes.
    virtual CameraScreenViews makeCameraScreen() = 0;
    // A new, detached preview layer (identity transform, connection orientation 1).
    virtual std::shared_ptr<PreviewLayer> makePreviewLayer() = 0;
};

}  // namespace vistrelo::platform
