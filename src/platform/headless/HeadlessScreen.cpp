/*
 * Keeps a camera screen's views, animation counts and preview layer in memory, so a caller can
 * play in gestures and read back the results. Setters and getters copy values in and out under the
 * object's own mutex. Playing in a gesture or a press picks the matching callbacks under that
 * lock, releases it and then calls them, because the mutex is not recursive and callbacks use the
 * same setters. The factory wires up a full set of views, and the casts at the end lead from
 * interface pointers back to the headless side.
 */
#include "platform/headless/HeadlessScreen.h"

#include <utility>

#include "platform/Log.h"

namespace vistrelo::platform::headless {

// --- View state ----------------------------------------------------------------------------

HeadlessViewState::HeadlessViewState(std::string name, Rect bounds)
    : name_(std::move(name)), bounds_(bounds) {}

void HeadlessViewState::setBounds(const Rect& bounds) {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
}

// Changes this view's own flag alone. Views hold no links to parents or children, so hiding a
// container does not make the views meant to lie inside it report hidden.
void HeadlessViewState::setHiddenState(bool hidden) {
    std::lock_guard lock(mutex_);
    hidden_ = hidden;
}

bool HeadlessViewState::hiddenState() const {
    std::lock_guard lock(mutex_);
    return hidden_;
}

void HeadlessViewState::setTransformState(const AffineTransform& transform) {
    std::lock_guard lock(mutex_);
    transform_ = transform;
}

AffineTransform HeadlessViewState::transformState() const {
    std::lock_guard lock(mutex_);
    return transform_;
}

// Gives the rectangle as it was set; the stored transform and corner radius are not applied to it.
Rect HeadlessViewState::boundsState() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

void HeadlessViewState::setCornerRadiusState(double radius) {
    std::lock_guard lock(mutex_);
    cornerRadius_ = radius;
}

double HeadlessViewState::cornerRadiusState() const {
    std::lock_guard lock(mutex_);
    return cornerRadius_;
}

void HeadlessViewState::setBackgroundColorState(const Color& color) {
    std::lock_guard lock(mutex_);
    backgroundColor_ = color;
}

Color HeadlessViewState::backgroundColorState() const {
    std::lock_guard lock(mutex_);
    return backgroundColor_;
}

// Adds to the recognisers already there and replaces none, so adding the same handler twice makes
// it fire twice for one gesture.
void HeadlessViewState::addTap(int tapsRequired, std::function<void(const TapGesture&)> handler) {
    std::lock_guard lock(mutex_);
    taps_.push_back({tapsRequired, std::move(handler)});
}

void HeadlessViewState::addPinch(std::function<void(const PinchGesture&)> handler) {
    std::lock_guard lock(mutex_);
    pinches_.push_back(std::move(handler));
}

void HeadlessViewState::addSwipe(uint32_t directionMask,
                                 std::function<void(const SwipeGesture&)> handler) {
    std::lock_guard lock(mutex_);
    swipes_.push_back({directionMask, std::move(handler)});
}

size_t HeadlessViewState::recognizerCount() const {
    std::lock_guard lock(mutex_);
    // The three lists must be read under one lock for the sum to describe a single moment.
    return taps_.size() + pinches_.size() + swipes_.size();
}

// The handlers run without the view's lock: they change views, this one included.
int HeadlessViewState::tap(Point location, int taps) {
    // Copies of the handlers, not references: a handler may add a recogniser to this view, which
    // can reallocate taps_. One added that way first fires at the next gesture.
    std::vector<std::function<void(const TapGesture&)>> fire;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : taps_) {
            // The count must match exactly: a double tap (taps = 2) does not also fire the
            // single-tap recognisers. The hidden flag plays no part here, unlike in
            // HeadlessButton::press().
            if (r.taps == taps) fire.push_back(r.handler);
        }
    }
    for (const auto& handler : fire) handler(TapGesture{location});
    return static_cast<int>(fire.size());
}

int HeadlessViewState::pinch(GestureState state, double scale) {
    std::vector<std::function<void(const PinchGesture&)>> fire;
    {
        std::lock_guard lock(mutex_);
        // Pinches have no filter, so the whole list is copied, and every state and scale reaches
        // each handler.
        fire = pinches_;
    }
    for (const auto& handler : fire) handler(PinchGesture{state, scale});
    return static_cast<int>(fire.size());
}

int HeadlessViewState::swipe(uint32_t direction) {
    std::vector<std::function<void(const SwipeGesture&)>> fire;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : swipes_) {
            // One shared bit is enough: a recogniser with mask 3 fires for direction 1 or 2, but
            // not for 4. A mask or direction of 0 matches nothing.
            if ((r.mask & direction) != 0) fire.push_back(r.handler);
        }
    }
    // The handler receives the direction played in, not the mask it was registered with.
    for (const auto& handler : fire) handler(SwipeGesture{direction});
    return static_cast<int>(fire.size());
}

// --- Button and label ----------------------------------------------------------------------

HeadlessButton::HeadlessButton(std::string name, Rect bounds)
    : HeadlessViewOf<Button>(std::move(name), bounds) {}

// Gates press() alone; gestures played into the button still reach their recognisers.
void HeadlessButton::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
}

bool HeadlessButton::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void HeadlessButton::setImage(const std::string& imageName) {
    std::lock_guard lock(mutex_);
    imageName_ = imageName;
}

std::string HeadlessButton::imageName() const {
    std::lock_guard lock(mutex_);
    return imageName_;
}

void HeadlessButton::setAction(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
}

bool HeadlessButton::press() {
    // isHidden() takes mutex_ itself, so it has to run before the lock below; calling it with the
    // lock held would lock the same mutex twice on one thread.
    if (isHidden()) return false;
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_ || !action_) return false;
        // The copy keeps the callable alive while it runs, even if the action replaces itself
        // through setAction().
        action = action_;
    }
    action();
    return true;
}

HeadlessLabel::HeadlessLabel(std::string name, Rect bounds)
    : HeadlessViewOf<Label>(std::move(name), bounds) {}

void HeadlessLabel::setText(const std::string& text) {
    {
        // The lock covers just the store. The log line is built from the argument and the constant
        // name, so a slow log does not hold up readers of text().
        std::lock_guard lock(mutex_);
        text_ = text;
    }
    // One line per event: line breaks of the text are written as "\n".
    std::string oneLine;
    // A lower bound when the text has line breaks, since each one grows from one character to two.
    oneLine.reserve(text.size());
    for (const char c : text) {
        // Carriage returns are dropped, so "a\r\nb" is logged as a\nb, with a single visible
        // break. text() still returns the original characters.
        if (c == '\n') {
            oneLine += "\\n";
        } else if (c != '\r') {
            oneLine += c;
        }
    }
    logLine("Screen: %s: %s", name().c_str(), oneLine.c_str());
}

std::string HeadlessLabel::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

// --- Animations ----------------------------------------------------------------------------

void HeadlessAnimations::beginAnimations() {
    std::lock_guard lock(mutex_);
    ++begun_;
}

void HeadlessAnimations::commitAnimations() {
    std::lock_guard lock(mutex_);
    ++committed_;
}

int HeadlessAnimations::begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

int HeadlessAnimations::depth() const {
    std::lock_guard lock(mutex_);
    // Both counters are read under one lock so the difference is consistent. Two begins and one
    // commit give 1; a commit without a begin shows up as a negative depth.
    return begun_ - committed_;
}

// --- Preview -------------------------------------------------------------------------------

void HeadlessPreviewLayer::removeFromSuperlayer() {
    // Just the link to the host goes; frame, orientation, transform and the frame count stay as
    // they were for the next attachToView().
    std::lock_guard lock(mutex_);
    host_.reset();
}

void HeadlessPreviewLayer::attachToView(const std::shared_ptr<View>& host) {
    std::lock_guard lock(mutex_);
    // Held weakly, so the layer does not keep its host view alive. A second attach replaces the
    // first host.
    host_ = host;
}

std::shared_ptr<View> HeadlessPreviewLayer::hostView() const {
    std::lock_guard lock(mutex_);
    // Null when the layer was never attached, was removed, or its host has since been destroyed.
    return host_.lock();
}

void HeadlessPreviewLayer::setFrame(const Rect& frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

Rect HeadlessPreviewLayer::frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

void HeadlessPreviewLayer::setConnectionOrientation(int64_t orientation) {
    std::lock_guard lock(mutex_);
    orientation_ = orientation;
}

int64_t HeadlessPreviewLayer::connectionOrientation() const {
    std::lock_guard lock(mutex_);
    return orientation_;
}

void HeadlessPreviewLayer::setAffineTransform(const AffineTransform& transform) {
    std::lock_guard lock(mutex_);
    transform_ = transform;
}

AffineTransform HeadlessPreviewLayer::affineTransform() const {
    std::lock_guard lock(mutex_);
    return transform_;
}

void HeadlessPreviewLayer::presentFrame(const VideoFrame&) {
    std::lock_guard lock(mutex_);
    // The picture itself is ignored. Frames count whether or not a host is attached, so the total
    // says nothing about visibility.
    ++frames_;
}

uint64_t HeadlessPreviewLayer::framesPresented() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

// --- Factory -------------------------------------------------------------------------------

HeadlessScreenFactory::HeadlessScreenFactory(Size screenSize) : screenSize_(screenSize) {}

// Builds a new, independent set of views at each call. Every rectangle starts at the origin, so
// only the sizes carry layout: the default 320 by 568 screen gives a message box 280 wide with
// labels 260 wide. Views start visible and buttons enabled, but a press does nothing until an
// action is set.
CameraScreenViews HeadlessScreenFactory::makeCameraScreen() {
    const double w = screenSize_.width;
    const double h = screenSize_.height;
    const Rect full{{0, 0}, {w, h}};
    const Rect bar{{0, 0}, {w, 60}};
    const Rect button{{0, 0}, {44, 44}};
    CameraScreenViews v;
    v.rootView = std::make_shared<HeadlessView>("rootView", full);
    v.contentsView = std::make_shared<HeadlessView>("contentsView", full);
    v.cameraView = std::make_shared<HeadlessView>("cameraView", full);
    v.gesturesView = std::make_shared<HeadlessView>("gesturesView", full);
    v.viewTopControls = std::make_shared<HeadlessView>("viewTopControls", bar);
    v.viewBottomControls = std::make_shared<HeadlessView>("viewBottomControls", bar);
    v.viewMessage = std::make_shared<HeadlessView>("viewMessage", Rect{{0, 0}, {w - 40, 200}});
    v.labelMessageTitle =
        std::make_shared<HeadlessLabel>("labelMessageTitle", Rect{{0, 0}, {w - 60, 30}});
    v.labelMessage = std::make_shared<HeadlessLabel>("labelMessage", Rect{{0, 0}, {w - 60, 150}});
    v.buttonSwapCamera = std::make_shared<HeadlessButton>("buttonSwapCamera", button);
    v.buttonRotateCamera = std::make_shared<HeadlessButton>("buttonRotateCamera", button);
    v.buttonCameraFlash = std::make_shared<HeadlessButton>("buttonCameraFlash", button);
    v.buttonRecord = std::make_shared<HeadlessButton>("buttonRecord", Rect{{0, 0}, {64, 64}});
    v.buttonTakePhotoWhileRecord =
        std::make_shared<HeadlessButton>("buttonTakePhotoWhileRecord", button);
    v.buttonMirror = std::make_shared<HeadlessButton>("buttonMirror", button);
    v.buttonSettings = std::make_shared<HeadlessButton>("buttonSettings", button);
    v.labelRecordTime = std::make_shared<HeadlessLabel>("labelRecordTime", Rect{{0, 0}, {80, 24}});
    v.animations = std::make_shared<HeadlessAnimations>();
    // Gives the flash button an image name from the start; the other buttons' names stay empty
    // until setImage() is called.
    v.buttonCameraFlash->setImage("flash_light");
    return v;
}

std::shared_ptr<PreviewLayer> HeadlessScreenFactory::makePreviewLayer() {
    return std::make_shared<HeadlessPreviewLayer>();
}

// HeadlessViewState does not derive from View; the two meet only in the concrete class, so this
// sideways cast needs the run-time check. The result shares ownership with the argument, and a
// null argument gives null.
std::shared_ptr<HeadlessViewState> asHeadless(const std::shared_ptr<View>& view) {
    return std::dynamic_pointer_cast<HeadlessViewState>(view);
}

// Casts to the concrete button, which is what gives access to press().
std::shared_ptr<HeadlessButton> asHeadless(const std::shared_ptr<Button>& button) {
    return std::dynamic_pointer_cast<HeadlessButton>(button);
}

std::shared_ptr<HeadlessLabel> asHeadless(const std::shared_ptr<Label>& label) {
    return std::dynamic_pointer_cast<HeadlessLabel>(label);
}

}  // namespace vistrelo::platform::headless
