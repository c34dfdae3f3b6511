#pragma once

// The scene items behind the Qt screen's views: one graphics item per view, so a view can be
// turned, hidden and animated as the touch platform's views are. The view interfaces of
// QtViews.h wrap them; the gesture recogniser (QtGestures.h) reads the recognisers they carry.
//
// Threading: main (GUI) thread only, except PreviewPicture, which the capture's queue fills.

#include <QColor>
#include <QFont>
#include <QGraphicsObject>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Screen.h"

class QVariantAnimation;

namespace vistrelo::platform::qt {

QRectF toQt(const Rect& r);
QColor toQt(const Color& c);

// View animation blocks, as the touch platform's beginAnimations/commitAnimations: while a
// block is open, a view's new transform is animated over the platform's default duration
// instead of taking effect at once. Blocks nest. Main thread only.
class ViewAnimationBlocks {
  public:
    static void begin();
    static void commit();
    static bool isOpen();
};

// While one lives, transform changes take effect at once even inside an open animation block.
class ImmediateViewChanges {
  public:
    ImmediateViewChanges();
    ~ImmediateViewChanges();
    ImmediateViewChanges(const ImmediateViewChanges&) = delete;
    ImmediateViewChanges& operator=(const ImmediateViewChanges&) = delete;

  private:
    int _savedDepth;
};

// The gesture recognisers added to one view, in the order they were added.
struct ViewRecognizers {
    struct Tap {
        int taps;
        std::function<void(const TapGesture&)> handler;
    };
    struct Swipe {
        uint32_t mask;
        std::function<void(const SwipeGesture&)> handler;
    };
    std::vector<Tap> taps;
    std::vector<std::function<void(const PinchGesture&)>> pinches;
    std::vector<Swipe> swipes;
};

// One view: a rectangle with an optional rounded background, a transform about its centre and
// the gesture recognisers added to it.
class ViewItem : public QGraphicsObject {
  public:
    ViewItem(QGraphicsItem* parent, const QRectF& frame, const char* name);

    QRectF boundingRect() const override { return {QPointF(0, 0), _size}; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

    QSizeF size() const { return _size; }
    void setFrame(const QRectF& frame);

    void setHiddenFlag(bool hidden);
    bool hiddenFlag() const { return _hidden; }
    // Visible on screen: this view and every view above it are shown.
    bool isShownOnScreen() const;

    // Sets what the view's transform is; animated when an animation block is open.
    void setLogicalTransform(const AffineTransform& transform);
    AffineTransform logicalTransform() const { return _logical; }

    void setCornerRadius(double radius);
    double cornerRadius() const { return _cornerRadius; }
    // The colour drawn, and the colour as set through the view interface.
    void setBackground(const QColor& colour);
    void setBackgroundColor(const Color& color);
    Color backgroundColor() const { return _backgroundColor; }
    // Receives touches; false lets them through to the view below.
    bool isInteractive() const { return _interactive; }
    void setInteractive(bool interactive) { _interactive = interactive; }

    ViewRecognizers& recognizers() { return _recognizers; }

  private:
    QSizeF _size;
    bool _hidden = false;
    double _cornerRadius = 0.0;
    QColor _background = Qt::transparent;
    Color _backgroundColor;
    bool _interactive = true;
    ViewRecognizers _recognizers;
    AffineTransform _logical;  // what the view's transform is (the end of any animation)
    AffineTransform _shown;    // what is drawn now
    QVariantAnimation* _animation = nullptr;
};

// A button: a named image, dimmed while disabled or pressed, and an action.
class ButtonItem final : public ViewItem {
  public:
    using ViewItem::ViewItem;

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    void setImageName(std::string name);
    const std::string& imageName() const { return _imageName; }
    void setEnabledFlag(bool enabled);
    bool enabledFlag() const { return _enabled; }
    void setPressed(bool pressed);
    bool canBePressed() const { return _enabled && isShownOnScreen(); }

    void setAction(std::function<void()> action) { _action = std::move(action); }
    const std::function<void()>& action() const { return _action; }

  private:
    std::string _imageName;
    bool _enabled = true;
    bool _pressed = false;
    std::function<void()> _action;
};

// A text label; touches go through it.
class LabelItem final : public ViewItem {
  public:
    LabelItem(QGraphicsItem* parent, const QRectF& frame, const char* name, QFont font,
              QColor color, int flags);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    void setText(const std::string& text);
    std::string text() const { return _text.toStdString(); }

  private:
    QFont _font;
    QColor _color;
    int _flags;
    QString _text;
};

// What the preview shows: the last picture, converted to RGB on the capture's queue.
struct PreviewPicture {
    std::mutex mutex;
    QImage image;  // guarded by mutex
    std::atomic<bool> repaintQueued{false};
    QPointer<QGraphicsObject> item;  // main thread only
};

// The camera preview: the last picture, turned into the connection's orientation and scaled
// to fit the layer whole (letterboxed).
class PreviewItem final : public ViewItem {
  public:
    explicit PreviewItem(std::shared_ptr<PreviewPicture> picture);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    void setOrientation(int64_t orientation);

  private:
    std::shared_ptr<PreviewPicture> _picture;
    int64_t _orientation = 1;
};

}  // namespace vistrelo::platform::qt
