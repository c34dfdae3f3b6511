#pragma once

// The screen's view interfaces (platform/Screen.h) over the Qt scene items of QtViewItems.h.
// A view holds its item weakly: once the scene has deleted the item, setters do nothing and
// getters answer as for an empty view.
//
// Threading: main (GUI) thread only, except QtPreviewLayer (see there).

#include <QPointer>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Screen.h"
#include "platform/qt/QtViewItems.h"

namespace vistrelo::platform::qt {

// What every Qt view has: the scene item behind it.
class QtViewBase {
  public:
    virtual ~QtViewBase() = default;
    virtual ViewItem* viewItem() const = 0;
};

template <class Interface, class Item = ViewItem>
class QtViewOf : public Interface, public QtViewBase {
  public:
    explicit QtViewOf(Item* item) : _item(item) {}
    ViewItem* viewItem() const override { return _item.data(); }

    void setHidden(bool hidden) override {
        if (_item) _item->setHiddenFlag(hidden);
    }
    bool isHidden() const override { return _item ? _item->hiddenFlag() : true; }
    void setTransform(const AffineTransform& transform) override {
        if (_item) _item->setLogicalTransform(transform);
    }
    AffineTransform transform() const override {
        return _item ? _item->logicalTransform() : AffineTransform{};
    }
    Rect bounds() const override {
        if (!_item) return {};
        return {{0, 0}, {_item->size().width(), _item->size().height()}};
    }
    void setCornerRadius(double radius) override {
        if (_item) _item->setCornerRadius(radius);
    }
    double cornerRadius() const override { return _item ? _item->cornerRadius() : 0.0; }
    void setBackgroundColor(const Color& color) override {
        if (_item) _item->setBackgroundColor(color);
    }
    Color backgroundColor() const override { return _item ? _item->backgroundColor() : Color{}; }
    void addTapRecognizer(int tapsRequired,
                          std::function<void(const TapGesture&)> handler) override {
        if (_item) _item->recognizers().taps.push_back({tapsRequired, std::move(handler)});
    }
    void addPinchRecognizer(std::function<void(const PinchGesture&)> handler) override {
        if (_item) _item->recognizers().pinches.push_back(std::move(handler));
    }
    void addSwipeRecognizer(uint32_t directionMask,
                            std::function<void(const SwipeGesture&)> handler) override {
        if (_item) _item->recognizers().swipes.push_back({directionMask, std::move(handler)});
    }

  protected:
    QPointer<Item> _item;
};

class QtView final : public QtViewOf<View> {
  public:
    using QtViewOf<View>::QtViewOf;
};

class QtButton final : public QtViewOf<Button, ButtonItem> {
  public:
    using QtViewOf<Button, ButtonItem>::QtViewOf;
    void setEnabled(bool enabled) override {
        if (_item) _item->setEnabledFlag(enabled);
    }
    bool isEnabled() const override { return _item && _item->enabledFlag(); }
    void setImage(const std::string& imageName) override {
        if (_item) _item->setImageName(imageName);
    }
    std::string imageName() const override { return _item ? _item->imageName() : std::string(); }
    void setAction(std::function<void()> action) override {
        if (_item) _item->setAction(std::move(action));
    }
};

class QtLabel final : public QtViewOf<Label, LabelItem> {
  public:
    using QtViewOf<Label, LabelItem>::QtViewOf;
    void setText(const std::string& text) override {
        if (_item) _item->setText(text);
    }
    std::string text() const override { return _item ? _item->text() : std::string(); }
};

class QtAnimations final : public ViewAnimations {
  public:
    void beginAnimations() override { ViewAnimationBlocks::begin(); }
    void commitAnimations() override { ViewAnimationBlocks::commit(); }
};

// The camera preview layer. It keeps its own state and makes its scene item on the main
// thread, when it is first attached: the capture may create the layer on another thread (Qt
// objects belong to the thread that makes them).
//
// Threading: presentFrame may be called from any thread; it converts the picture there and
// asks the main thread to repaint. The other calls come from the main thread; the layer's own
// state is kept under _mutex because the layer is made and fed off the main thread.
class QtPreviewLayer final : public PreviewLayer, public QtViewBase {
  public:
    // Pictures larger than this (longer side, in pixels) are thinned out for the screen.
    static constexpr int kMaxPreviewSide = 640;

    QtPreviewLayer();
    ~QtPreviewLayer() override;
    ViewItem* viewItem() const override { return _item.data(); }

    void removeFromSuperlayer() override;
    void attachToView(const std::shared_ptr<View>& host) override;
    std::shared_ptr<View> hostView() const override;
    void setFrame(const Rect& frame) override;
    Rect frame() const override;
    void setConnectionOrientation(int64_t orientation) override;
    int64_t connectionOrientation() const override;
    void setAffineTransform(const AffineTransform& transform) override;
    AffineTransform affineTransform() const override;

    // Any thread: converts the picture and asks the main thread to repaint once.
    void presentFrame(const VideoFrame& frame) override;

  private:
    // Main thread.
    void ensureItem();
    // The layer's transform is set directly, outside any view animation.
    void applyTransform(const AffineTransform& transform);

    mutable std::mutex _mutex;
    Rect _frame;                 // guarded by _mutex
    int64_t _orientation = 1;    // guarded by _mutex
    AffineTransform _transform;  // guarded by _mutex
    std::weak_ptr<View> _host;   // guarded by _mutex
    std::shared_ptr<PreviewPicture> _picture;
    QPointer<PreviewItem> _item;  // main thread
};

}  // namespace vistrelo::platform::qt
