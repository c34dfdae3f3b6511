#pragma once

// The screen without a display: views that keep their state in memory, where tests and the
// headless program read it. Label texts go to the log. Gestures and button presses are played
// in by calling tap(), pinch(), swipe() and press() on the main thread.
//
// Threading: the setters and the gesture/press entry points are for the main thread, like the
// interfaces they implement; every getter may also be called from any other thread (each view
// guards its state with its own mutex), so tests can watch the screen from outside.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Screen.h"

namespace vistrelo::platform::headless {

// The state of one headless view and the gestures played into it.
class HeadlessViewState {
  public:
    HeadlessViewState(std::string name, Rect bounds);
    virtual ~HeadlessViewState() = default;

    const std::string& name() const { return name_; }
    void setBounds(const Rect& bounds);

    // Plays in a gesture (main thread): the recognisers that match it fire, in the order they
    // were added. The result is how many fired.
    int tap(Point location, int taps = 1);
    int pinch(GestureState state, double scale);
    int swipe(uint32_t direction);
    size_t recognizerCount() const;

  protected:
    void setHiddenState(bool hidden);
    bool hiddenState() const;
    void setTransformState(const AffineTransform& transform);
    AffineTransform transformState() const;
    Rect boundsState() const;
    void setCornerRadiusState(double radius);
    double cornerRadiusState() const;
    void setBackgroundColorState(const Color& color);
    Color backgroundColorState() const;
    void addTap(int tapsRequired, std::function<void(const TapGesture&)> handler);
    void addPinch(std::function<void(const PinchGesture&)> handler);
    void addSwipe(uint32_t directionMask, std::function<void(const SwipeGesture&)> handler);

    mutable std::mutex mutex_;

  private:
    struct TapRecognizer {
        int taps;
        std::function<void(const TapGesture&)> handler;
    };
    struct SwipeRecognizer {
        uint32_t mask;
        std::function<void(const SwipeGesture&)> handler;
    };

    const std::string name_;
    Rect bounds_;                                                    // guarded by mutex_
    bool hidden_ = false;                                            // guarded by mutex_
    AffineTransform transform_;                                      // guarded by mutex_
    double cornerRadius_ = 0.0;                                      // guarded by mutex_
    Color backgroundColor_;                                          // guarded by mutex_
    std::vector<TapRecognizer> taps_;                                // guarded by mutex_
    std::vector<std::function<void(const PinchGesture&)>> pinches_;  // guarded by mutex_
    std::vector<SwipeRecognizer> swipes_;                            // guarded by mutex_
};

// A headless implementation of the view interface `Interface` (View, Button or Label).
template <class Interface>
class HeadlessViewOf : public Interface, public HeadlessViewState {
  public:
    HeadlessViewOf(std::string name, Rect bounds) : HeadlessViewState(std::move(name), bounds) {}

    void setHidden(bool hidden) override { setHiddenState(hidden); }
    bool isHidden() const override { return hiddenState(); }
    void setTransform(const AffineTransform& transform) override { setTransformState(transform); }
    AffineTransform transform() const override { return transformState(); }
    Rect bounds() const override { return boundsState(); }
    void setCornerRadius(double radius) override { setCornerRadiusState(radius); }
    double cornerRadius() const override { return cornerRadiusState(); }
    void setBackgroundColor(const Color& color) override { setBackgroundColorState(color); }
    Color backgroundColor() const override { return backgroundColorState(); }
    void addTapRecognizer(int tapsRequired,
                          std::function<void(const TapGesture&)> handler) override {
        addTap(tapsRequired, std::move(handler));
    }
    void addPinchRecognizer(std::function<void(const PinchGesture&)> handler) override {
        addPinch(std::move(handler));
    }
    void addSwipeRecognizer(uint32_t directionMask,
                            std::function<void(const SwipeGesture&)> handler) override {
        addSwipe(directionMask, std::move(handler));
    }
};

class HeadlessView final : public HeadlessViewOf<View> {
  public:
    explicit HeadlessView(std::string name, Rect bounds = {})
        : HeadlessViewOf<View>(std::move(name), bounds) {}
};

class HeadlessButton final : public HeadlessViewOf<Button> {
  public:
    explicit HeadlessButton(std::string name, Rect bounds = {});

    void setEnabled(bool enabled) override;
    bool isEnabled() const override;
    void setImage(const std::string& imageName) override;
    std::string imageName() const override;
    void setAction(std::function<void()> action) override;

    // A press by the user (main thread): runs the action unless the button is hidden or
    // disabled. True when the action ran.
    bool press();

  private:
    bool enabled_ = true;           // guarded by mutex_
    std::string imageName_;         // guarded by mutex_
    std::function<void()> action_;  // guarded by mutex_
};

class HeadlessLabel final : public HeadlessViewOf<Label> {
  public:
    explicit HeadlessLabel(std::string name, Rect bounds = {});

    // Logs "Screen: <name>: <text>" on one line (line breaks written as \n).
    void setText(const std::string& text) override;
    std::string text() const override;

  private:
    std::string text_;  // guarded by mutex_
};

// Counts the animation blocks; changes take effect at once.
class HeadlessAnimations final : public ViewAnimations {
  public:
    void beginAnimations() override;
    void commitAnimations() override;
    int begun() const;
    int depth() const;  // begun minus committed

  private:
    mutable std::mutex mutex_;
    int begun_ = 0;      // guarded by mutex_
    int committed_ = 0;  // guarded by mutex_
};

class HeadlessPreviewLayer final : public PreviewLayer {
  public:
    void removeFromSuperlayer() override;
    void attachToView(const std::shared_ptr<View>& host) override;
    std::shared_ptr<View> hostView() const override;
    void setFrame(const Rect& frame) override;
    Rect frame() const override;
    void setConnectionOrientation(int64_t orientation) override;
    int64_t connectionOrientation() const override;
    void setAffineTransform(const AffineTransform& transform) override;
    AffineTransform affineTransform() const override;
    void presentFrame(const VideoFrame& frame) override;

    uint64_t framesPresented() const;

  private:
    mutable std::mutex mutex_;
    std::weak_ptr<View> host_;   // guarded by mutex_
    Rect frame_;                 // guarded by mutex_
    int64_t orientation_ = 1;    // guarded by mutex_
    AffineTransform transform_;  // guarded by mutex_
    uint64_t frames_ = 0;        // guarded by mutex_
};

// Builds the main camera screen laid out for a portrait screen of `screenSize` points.
class HeadlessScreenFactory final : public ScreenFactory {
  public:
    explicit HeadlessScreenFactory(Size screenSize = {320.0, 568.0});
    CameraScreenViews makeCameraScreen() override;
    std::shared_ptr<PreviewLayer> makePreviewLayer() override;

  private:
    Size screenSize_;
};

// The headless view behind an interface pointer (null when it is not a headless view).
std::shared_ptr<HeadlessViewState> asHeadless(const std::shared_ptr<View>& view);
std::shared_ptr<HeadlessButton> asHeadless(const std::shared_ptr<Button>& button);
std::shared_ptr<HeadlessLabel> asHeadless(const std::shared_ptr<Label>& label);

}  // namespace vistrelo::platform::headless
