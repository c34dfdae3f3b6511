/*
 * Draws the camera screen as a tree of graphics items in one window and feeds that window's input
 * back to them. The factory builds the items and wraps each in a view object that holds only a
 * guarded pointer, so the scene owns the items and a wrapper outliving its item does nothing.
 * Camera pictures are converted on the caller's thread, stored under a mutex and painted later on
 * the main thread. Mouse, wheel and touch input is hit-tested from the topmost item down, then
 * offered to the view hit and its ancestors. The window also rotates and scales the portrait
 * screen to fit, and reports being hidden or shown again as background and foreground changes.
 */
#include "platform/qt/QtScreen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGestureEvent>
#include <QGraphicsObject>
#include <QGraphicsScene>
#include <QGraphicsWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPinchGesture>
#include <QPointer>
#include <QSvgRenderer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "platform/BundleInfo.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/qt/QtDialogs.h"

namespace vistrelo::platform::qt {

namespace {

// The platform's default duration of a view animation, in milliseconds.
constexpr int kDefaultAnimationMs = 200;

// Open animation blocks (main thread only).
int gAnimationDepth = 0;

QRectF toQt(const Rect& r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

QColor toQt(const Color& c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

// The transform `t` about the centre of a `size` rectangle, as Qt composes it (row vectors).
QTransform aboutCentre(const AffineTransform& t, const QSizeF& size) {
    // With row vectors the leftmost factor acts first: the centre moves to the origin, `t`
    // applies, the centre moves back. Doubling a 100 x 50 item sends its corner (0, 0) to (-50,
    // -25), (-100, -50) and finally (-50, -25), so it grows evenly on all sides.
    const double cx = size.width() / 2.0;
    const double cy = size.height() / 2.0;
    return QTransform::fromTranslate(-cx, -cy) * QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty) *
           QTransform::fromTranslate(cx, cy);
}

// A transform without skew as rotation, then scale: a = sx cos, b = sx sin, c = -sy sin,
// d = sy cos. Animations interpolate these parts, so a turn stays a turn all the way.
struct TransformParts {
    double angle = 0.0;
    double sx = 1.0;
    double sy = 1.0;
    double tx = 0.0;
    double ty = 0.0;

    static TransformParts of(const AffineTransform& t) {
        TransformParts p;
        // sx is a length and so never negative; a mirror shows up as a negative sy, through the
        // determinant. A horizontal flip (a = -1, d = 1) becomes angle pi, sx 1, sy -1, which
        // toTransform() turns back into the same matrix.
        p.sx = std::hypot(t.a, t.b);
        p.angle = p.sx > 0.0 ? std::atan2(t.b, t.a) : 0.0;
        // With sx at zero there is no direction to take an angle from and no divisor, so the angle
        // stays 0 and d serves as sy.
        p.sy = p.sx > 0.0 ? (t.a * t.d - t.b * t.c) / p.sx : t.d;
        p.tx = t.tx;
        p.ty = t.ty;
        return p;
    }
    AffineTransform toTransform() const {
        const double cs = std::cos(angle);
        const double sn = std::sin(angle);
        return {sx * cs, sx * sn, -sy * sn, sy * cs, tx, ty};
    }
    static TransformParts mix(const TransformParts& from, const TransformParts& to, double f) {
        // Bringing the difference into -pi..pi makes the turn go the short way round: from 170 to
        // -170 degrees the raw difference is -340, which becomes +20.
        double turn = to.angle - from.angle;
        while (turn > std::numbers::pi) turn -= 2.0 * std::numbers::pi;
        while (turn < -std::numbers::pi) turn += 2.0 * std::numbers::pi;
        return {from.angle + turn * f, from.sx + (to.sx - from.sx) * f,
                from.sy + (to.sy - from.sy) * f, from.tx + (to.tx - from.tx) * f,
                from.ty + (to.ty - from.ty) * f};
    }
};

// Loads an image from the application's resources on first use and keeps the renderer for later
// paints. The result stays owned by the cache and is null for an unknown name. The maps have no
// lock, which holds because the lookup is made while painting, on the main thread.
QSvgRenderer* imageNamed(const std::string& name) {
    static std::map<std::string, std::unique_ptr<QSvgRenderer>> cache;
    static std::set<std::string> missing;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second.get();
    // Misses are remembered too, so a wrong name is logged once and not at every repaint.
    if (missing.count(name)) return nullptr;
    auto renderer =
        std::make_unique<QSvgRenderer>(QString::fromStdString(":/images/" + name + ".svg"));
    if (!renderer->isValid()) {
        logLine("Screen: no image named \"%s\"", name.c_str());
        missing.insert(name);
        return nullptr;
    }
    return cache.emplace(name, std::move(renderer)).first->second.get();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scene items: one per view.
// ---------------------------------------------------------------------------------------------

class ViewItem : public QGraphicsObject {
  public:
    struct TapRecognizer {
        int taps;
        std::function<void(const TapGesture&)> handler;
    };
    struct SwipeRecognizer {
        uint32_t mask;
        std::function<void(const SwipeGesture&)> handler;
    };

    // The frame's origin becomes the item's position in its parent, while its size is kept apart,
    // so the item draws in coordinates that start at (0, 0).
    ViewItem(QGraphicsItem* parent, const QRectF& frame, const char* name)
        : QGraphicsObject(parent), size_(frame.size()) {
        setObjectName(name);
        setPos(frame.topLeft());
    }

    QRectF boundingRect() const override { return {QPointF(0, 0), size_}; }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        // A fully transparent view draws nothing, but it still has a bounding rectangle and can
        // therefore be hit.
        if (background_.alpha() == 0) return;
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(background_);
        if (cornerRadius_ > 0.0) {
            painter->drawRoundedRect(boundingRect(), cornerRadius_, cornerRadius_);
        } else {
            painter->drawRect(boundingRect());
        }
    }

    QSizeF size() const { return size_; }
    void setFrame(const QRectF& frame) {
        // Must come before size_ changes: boundingRect() depends on size_, and the scene has to
        // learn of the change while the old rectangle is still in force.
        prepareGeometryChange();
        size_ = frame.size();
        setPos(frame.topLeft());
        // The centre moves with the size, so the same logical transform needs a new matrix.
        QGraphicsObject::setTransform(aboutCentre(logical_, size_));
    }

    // The view's own flag is kept beside Qt's visibility, because isVisible() also turns false
    // when a parent is hidden. hiddenFlag() therefore still tells what was set on this view
    // itself.
    void setHiddenFlag(bool hidden) {
        hidden_ = hidden;
        setVisible(!hidden);
    }
    bool hiddenFlag() const { return hidden_; }
    // Visible on screen: this view and every view above it are shown.
    bool isShownOnScreen() const {
        for (const QGraphicsItem* item = this; item; item = item->parentItem()) {
            if (!item->isVisible()) return false;
        }
        return true;
    }

    // Sets the transform at once, or glides to it when an animation block is open. logical_ takes
    // the target immediately, so logicalTransform() reports the end value during the glide, while
    // shown_ follows the drawing.
    void setLogicalTransform(const AffineTransform& transform) {
        // Starting from what is drawn now, and not from the previous target, keeps an interrupted
        // animation from jumping.
        const AffineTransform from = shownTransform();
        logical_ = transform;
        if (animation_) {
            // Stopping by hand does not emit finished(), so the old animation cannot snap the item
            // to its end.
            animation_->stop();
            animation_->deleteLater();
            animation_ = nullptr;
        }
        // No animation is made when the drawing already matches the target, even inside a block.
        if (gAnimationDepth == 0 || from == transform) {
            QGraphicsObject::setTransform(aboutCentre(transform, size_));
            shown_ = transform;
            return;
        }
        // Both ends are split once and captured by value; each tick mixes the parts and rebuilds a
        // matrix from them.
        const TransformParts start = TransformParts::of(from);
        const TransformParts end = TransformParts::of(transform);
        animation_ = new QVariantAnimation(this);
        animation_->setDuration(kDefaultAnimationMs);
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        animation_->setEasingCurve(QEasingCurve::InOutQuad);
        QObject::connect(animation_, &QVariantAnimation::valueChanged, this,
                         [this, start, end](const QVariant& value) {
                             shown_ =
                                 TransformParts::mix(start, end, value.toDouble()).toTransform();
                             QGraphicsObject::setTransform(aboutCentre(shown_, size_));
                         });
        QObject::connect(animation_, &QVariantAnimation::finished, this, [this] {
            // The last step uses the exact target, so rounding, or skew that the parts cannot
            // express, does not remain after the animation.
            shown_ = logical_;
            QGraphicsObject::setTransform(aboutCentre(logical_, size_));
        });
        animation_->start();
    }
    AffineTransform logicalTransform() const { return logical_; }
    AffineTransform shownTransform() const { return shown_; }

    double cornerRadius_ = 0.0;
    QColor background_ = Qt::transparent;
    Color backgroundColor_;    // as set through the view interface
    bool interactive_ = true;  // receives touches; false lets them through to the view below
    // Handlers run in the order they were added. The dispatch loops walk over a copy of these
    // lists, so a handler may add another recogniser to the same view.
    std::vector<TapRecognizer> taps_;
    std::vector<std::function<void(const PinchGesture&)>> pinches_;
    std::vector<SwipeRecognizer> swipes_;

  private:
    QSizeF size_;
    bool hidden_ = false;
    AffineTransform logical_;  // what the view's transform is (the end of any animation)
    AffineTransform shown_;    // what is drawn now
    // A Qt child of this item. It stays set after finishing, until the next transform change
    // deletes it.
    QVariantAnimation* animation_ = nullptr;
};

class ButtonItem final : public ViewItem {
  public:
    using ViewItem::ViewItem;

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget) override {
        ViewItem::paint(painter, option, widget);
        QSvgRenderer* image = imageNamed(imageName_);
        if (!image) return;
        // The image keeps its square shape in the middle of the button: in a 100 x 44 button the
        // side is 44 and the square starts at x = 28.
        const double side = std::min(size().width(), size().height());
        const QRectF square((size().width() - side) / 2.0, (size().height() - side) / 2.0, side,
                            side);
        painter->setRenderHint(QPainter::Antialiasing);
        // Disabled takes precedence over pressed when both are set.
        painter->setOpacity(!enabled_ ? 0.35 : pressed_ ? 0.6 : 1.0);
        image->render(painter, square);
    }

    void setImageName(std::string name) {
        imageName_ = std::move(name);
        update();
    }
    const std::string& imageName() const { return imageName_; }
    void setEnabledFlag(bool enabled) {
        enabled_ = enabled;
        update();
    }
    bool enabledFlag() const { return enabled_; }
    void setPressed(bool pressed) {
        pressed_ = pressed;
        update();
    }
    // Looks at the ancestors too, so a button inside a hidden bar does not count. The window asks
    // at the press and again at the release, since either state may change between them.
    bool canBePressed() const { return enabled_ && isShownOnScreen(); }

    std::function<void()> action_;

  private:
    std::string imageName_;
    bool enabled_ = true;
    bool pressed_ = false;
};

class LabelItem final : public ViewItem {
  public:
    LabelItem(QGraphicsItem* parent, const QRectF& frame, const char* name, QFont font,
              QColor color, int flags)
        : ViewItem(parent, frame, name), font_(std::move(font)), color_(color), flags_(flags) {
        // Labels let touches through, so a tap on a text reaches the view underneath.
        interactive_ = false;
    }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget) override {
        ViewItem::paint(painter, option, widget);
        painter->setRenderHint(QPainter::TextAntialiasing);
        painter->setFont(font_);
        painter->setPen(color_);
        // The text is inset by 4 points at the sides and 2 at top and bottom, so a 90 x 28 label
        // leaves 82 x 24 for it. The flags carry both alignment and word wrap.
        painter->drawText(boundingRect().adjusted(4, 2, -4, -2), flags_, text_);
    }

    void setText(const std::string& text) {
        text_ = QString::fromStdString(text);
        update();
    }
    std::string text() const { return text_.toStdString(); }

  private:
    QFont font_;
    QColor color_;
    int flags_;
    QString text_;
};

// What the preview shows: the last picture, converted to RGB on the capture's queue.
struct PreviewPicture {
    // Held only to swap or copy the image handle, never while converting or painting, so neither
    // thread waits long for the other.
    std::mutex mutex;
    QImage image;  // guarded by mutex
    // True from a repaint request until the main thread picks it up; however fast pictures arrive,
    // one task at most is waiting.
    std::atomic<bool> repaintQueued{false};
    QPointer<QGraphicsObject> item;  // main thread only
};

class PreviewItem final : public ViewItem {
  public:
    // Starts with no parent and no size; the layer supplies both when it is attached to a view.
    PreviewItem(std::shared_ptr<PreviewPicture> picture)
        : ViewItem(nullptr, QRectF(0, 0, 0, 0), "previewLayer"), picture_(std::move(picture)) {
        interactive_ = false;
        setFlag(QGraphicsItem::ItemClipsToShape);
        background_ = Qt::black;
    }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget) override {
        ViewItem::paint(painter, option, widget);
        QImage image;
        {
            std::lock_guard lock(picture_->mutex);
            // Copying a QImage shares its pixels, so this is cheap. The writer replaces the whole
            // image instead of drawing into it, which leaves this copy unchanged during the paint.
            image = picture_->image;
        }
        if (image.isNull()) return;
        // The delivered picture is turned into the connection's orientation: a landscape
        // picture in a portrait connection (1, 2) stands up by a quarter turn.
        double turn = 0.0;
        // Only a picture whose shape disagrees with the orientation is turned; one that already
        // stands or lies as wanted is drawn as it is.
        const bool landscapePicture = image.width() > image.height();
        if (landscapePicture && (orientation_ == 1 || orientation_ == 2)) {
            turn = orientation_ == 1 ? 90.0 : -90.0;
        } else if (!landscapePicture && (orientation_ == 3 || orientation_ == 4)) {
            turn = orientation_ == 3 ? -90.0 : 90.0;
        }
        const bool quarter = turn != 0.0;
        // Width and height as they appear after the turn. A 640 x 360 picture in orientation 1
        // counts as 360 x 640; on a 320 x 480 layer the scale is max(0.889, 0.75) = 0.889, giving
        // about 320 x 569, and the surplus height is clipped equally at top and bottom.
        const double pw = quarter ? image.height() : image.width();
        const double ph = quarter ? image.width() : image.height();
        // Aspect fill: cover the whole layer, centred, the overflow clipped.
        const double fill = std::max(size().width() / pw, size().height() / ph);
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // Set before the painter is moved and turned, so the clip follows the layer's rectangle
        // and not the picture's.
        painter->setClipRect(boundingRect());
        // The picture is drawn around the origin, so in effect it is scaled first, then turned
        // about its own centre, then moved to the layer's centre. Another order would turn it
        // about a corner or scale the offset.
        painter->translate(size().width() / 2.0, size().height() / 2.0);
        painter->rotate(turn);
        painter->scale(fill, fill);
        painter->drawImage(
            QRectF(-image.width() / 2.0, -image.height() / 2.0, image.width(), image.height()),
            image);
        painter->restore();
    }

    // 1 and 2 want a standing picture, 3 and 4 a lying one; with any other value the picture is
    // drawn unturned.
    int64_t orientation_ = 1;

  private:
    std::shared_ptr<PreviewPicture> picture_;
};

// ---------------------------------------------------------------------------------------------
// The view interfaces over the items.
// ---------------------------------------------------------------------------------------------

namespace {

// Gives a way back from an abstract view to its scene item: the window and the preview layer reach
// it by dynamic_cast, which yields null for a view of another implementation.
class QtViewBase {
  public:
    virtual ~QtViewBase() = default;
    virtual ViewItem* viewItem() const = 0;
};

// Forwards the view interface to an item it does not own. Once the item is deleted the guarded
// pointer is null, setters do nothing and getters return defaults; the subclasses follow the same
// rule.
template <class Interface, class Item = ViewItem>
class QtViewOf : public Interface, public QtViewBase {
  public:
    explicit QtViewOf(Item* item) : item_(item) {}
    ViewItem* viewItem() const override { return item_.data(); }

    void setHidden(bool hidden) override {
        if (item_) item_->setHiddenFlag(hidden);
    }
    // A view whose item is gone reads as hidden.
    bool isHidden() const override { return item_ ? item_->hiddenFlag() : true; }
    void setTransform(const AffineTransform& transform) override {
        if (item_) item_->setLogicalTransform(transform);
    }
    AffineTransform transform() const override {
        return item_ ? item_->logicalTransform() : AffineTransform{};
    }
    // The size in the view's own coordinates: the origin is always zero and the transform has no
    // influence.
    Rect bounds() const override {
        if (!item_) return {};
        return {{0, 0}, {item_->size().width(), item_->size().height()}};
    }
    void setCornerRadius(double radius) override {
        if (!item_) return;
        item_->cornerRadius_ = radius;
        item_->update();
    }
    double cornerRadius() const override { return item_ ? item_->cornerRadius_ : 0.0; }
    void setBackgroundColor(const Color& color) override {
        if (!item_) return;
        // Kept in two forms: the Qt colour for painting, and the colour as given, so the getter
        // returns the same numbers without conversion loss.
        item_->background_ = toQt(color);
        item_->backgroundColor_ = color;
        item_->update();
    }
    Color backgroundColor() const override { return item_ ? item_->backgroundColor_ : Color{}; }
    void addTapRecognizer(int tapsRequired,
                          std::function<void(const TapGesture&)> handler) override {
        if (item_) item_->taps_.push_back({tapsRequired, std::move(handler)});
    }
    void addPinchRecognizer(std::function<void(const PinchGesture&)> handler) override {
        if (item_) item_->pinches_.push_back(std::move(handler));
    }
    void addSwipeRecognizer(uint32_t directionMask,
                            std::function<void(const SwipeGesture&)> handler) override {
        if (item_) item_->swipes_.push_back({directionMask, std::move(handler)});
    }

  protected:
    QPointer<Item> item_;
};

class QtView final : public QtViewOf<View> {
  public:
    using QtViewOf<View>::QtViewOf;
};

class QtButton final : public QtViewOf<Button, ButtonItem> {
  public:
    using QtViewOf<Button, ButtonItem>::QtViewOf;
    void setEnabled(bool enabled) override {
        if (item_) item_->setEnabledFlag(enabled);
    }
    bool isEnabled() const override { return item_ && item_->enabledFlag(); }
    void setImage(const std::string& imageName) override {
        if (item_) item_->setImageName(imageName);
    }
    std::string imageName() const override { return item_ ? item_->imageName() : std::string(); }
    // Replaces the earlier action; a button holds one, unlike the recognisers, which add up.
    void setAction(std::function<void()> action) override {
        if (item_) item_->action_ = std::move(action);
    }
};

class QtLabel final : public QtViewOf<Label, LabelItem> {
  public:
    using QtViewOf<Label, LabelItem>::QtViewOf;
    void setText(const std::string& text) override {
        if (item_) item_->setText(text);
    }
    std::string text() const override { return item_ ? item_->text() : std::string(); }
};

// Opens and closes blocks by counting, so they may nest. The only thing that looks at the count is
// a transform change, which starts its animation right away and not at the commit; hiding and
// colours take effect at once.
class QtAnimations final : public ViewAnimations {
  public:
    void beginAnimations() override { ++gAnimationDepth; }
    void commitAnimations() override {
        // A commit without a matching begin is ignored; a negative count would be non-zero and so
        // animate every later change.
        if (gAnimationDepth > 0) --gAnimationDepth;
    }
};

// Converts an NV12 picture (video range, BT.601) to RGB, taking every `step`th pixel.
QImage toRgb(const VideoFrame& frame, int step) {
    const int w = frame.width / step;
    const int h = frame.height / step;
    QImage image(w, h, QImage::Format_RGB32);
    for (int row = 0; row < h; ++row) {
        const int sy = row * step;
        // Rows are found through the stride, which may be larger than the picture's width.
        const uint8_t* yRow = frame.y.data() + size_t(sy) * size_t(frame.yStride);
        // Chroma has half the rows of luma, so luma rows 0 and 1 both read chroma row 0.
        const uint8_t* uvRow = frame.uv.data() + size_t(sy / 2) * size_t(frame.uvStride);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int col = 0; col < w; ++col) {
            const int sx = col * step;
            const int c = 298 * (int(yRow[sx]) - 16);
            // Each pair of pixels shares two neighbouring chroma bytes, and clearing the lowest
            // bit finds the first: pixels 4 and 5 both use bytes 4 and 5.
            const int d = int(uvRow[(sx & ~1)]) - 128;
            const int e = int(uvRow[(sx & ~1) + 1]) - 128;
            // Fixed-point arithmetic with 8 fraction bits; 128 is one half, for rounding. Luma 235
            // with neutral chroma gives c = 298 * 219 = 65262, and (65262 + 128) >> 8 = 255.
            // Strong chroma can go beyond that, for example to 458 in red with e = 127, hence the
            // clamp.
            const int r = std::clamp((c + 409 * e + 128) >> 8, 0, 255);
            const int g = std::clamp((c - 100 * d - 208 * e + 128) >> 8, 0, 255);
            const int b = std::clamp((c + 516 * d + 128) >> 8, 0, 255);
            out[col] = qRgb(r, g, b);
        }
    }
    return image;
}

// The preview layer keeps its own state and makes its scene item on the main thread, when it is
// first attached: the capture may create the layer on another thread (Qt objects belong to the
// thread that makes them).
class QtPreviewLayer final : public PreviewLayer, public QtViewBase {
  public:
    // Pictures larger than this (longer side, in pixels) are thinned out for the screen.
    static constexpr int kMaxPreviewSide = 640;

    QtPreviewLayer() : picture_(std::make_shared<PreviewPicture>()) {}
    ~QtPreviewLayer() override {
        // Deletion is left to the item's own thread, as the layer may be released on another. If
        // the host's item has already deleted it as a child, the pointer is null.
        if (item_) item_->deleteLater();
    }
    ViewItem* viewItem() const override { return item_.data(); }

    // Detaches but keeps the item: taking it out of the scene hands its ownership back, so it
    // survives the old host and can be attached again.
    void removeFromSuperlayer() override {
        {
            std::lock_guard lock(mutex_);
            host_.reset();
        }
        if (!item_) return;
        if (item_->scene()) item_->scene()->removeItem(item_);
        item_->setParentItem(nullptr);
    }
    void attachToView(const std::shared_ptr<View>& host) override {
        auto* base = dynamic_cast<QtViewBase*>(host.get());
        // A host that is not one of these views, or whose item is gone, leaves the present
        // attachment as it was.
        if (!base || !base->viewItem()) return;
        removeFromSuperlayer();
        ensureItem();
        item_->setParentItem(base->viewItem());
        item_->setZValue(1000.0);  // over the host's own content
        std::lock_guard lock(mutex_);
        host_ = host;
    }
    std::shared_ptr<View> hostView() const override {
        std::lock_guard lock(mutex_);
        return host_.lock();
    }
    // Like the orientation and the transform, the frame is stored before the item is touched, so a
    // value set before the first attachment is not lost: ensureItem() applies it.
    void setFrame(const Rect& frame) override {
        {
            std::lock_guard lock(mutex_);
            frame_ = frame;
        }
        if (item_) item_->setFrame(toQt(frame));
    }
    Rect frame() const override {
        std::lock_guard lock(mutex_);
        return frame_;
    }
    void setConnectionOrientation(int64_t orientation) override {
        {
            std::lock_guard lock(mutex_);
            orientation_ = orientation;
        }
        if (!item_) return;
        item_->orientation_ = orientation;
        item_->update();
    }
    int64_t connectionOrientation() const override {
        std::lock_guard lock(mutex_);
        return orientation_;
    }
    void setAffineTransform(const AffineTransform& transform) override {
        {
            std::lock_guard lock(mutex_);
            transform_ = transform;
        }
        if (item_) applyTransform(transform);
    }
    AffineTransform affineTransform() const override {
        std::lock_guard lock(mutex_);
        return transform_;
    }

    // Any thread: converts the picture and asks the main thread to repaint once.
    void presentFrame(const VideoFrame& frame) override {
        // The conversion reads the planes without bounds checks of its own, so a frame whose
        // planes do not fit is dropped here and the previous picture stays.
        if (!frame.planesFit()) return;
        // Whole steps only: 1920 x 1080 gives 1920 / 640 = 3 and a 640 x 360 picture. The lower
        // bound of 1 covers pictures smaller than the limit.
        const int step = std::max(1, std::max(frame.width, frame.height) / kMaxPreviewSide);
        QImage image = toRgb(frame, step);
        {
            std::lock_guard lock(picture_->mutex);
            picture_->image = std::move(image);
        }
        // A repaint already on its way will show this newer picture, since painting reads whatever
        // is stored by then.
        if (picture_->repaintQueued.exchange(true)) return;
        std::weak_ptr<PreviewPicture> weak = picture_;
        mainQueue().async([weak] {
            auto picture = weak.lock();
            if (!picture) return;
            // Cleared before the update, so a picture that arrives from here on queues a repaint
            // of its own.
            picture->repaintQueued = false;
            if (picture->item) picture->item->update();
        });
    }

  private:
    // Main thread.
    void ensureItem() {
        if (item_) return;
        item_ = new PreviewItem(picture_);
        picture_->item = item_.data();
        AffineTransform transform;
        {
            std::lock_guard lock(mutex_);
            item_->setFrame(toQt(frame_));
            item_->orientation_ = orientation_;
            transform = transform_;
        }
        applyTransform(transform);
    }
    // The layer's transform is set directly, outside any view animation.
    void applyTransform(const AffineTransform& transform) {
        // The depth is set to zero for this one call, so setLogicalTransform() takes its immediate
        // path, and is then put back for the open block.
        const int depth = gAnimationDepth;
        gAnimationDepth = 0;
        item_->setLogicalTransform(transform);
        gAnimationDepth = depth;
    }

    mutable std::mutex mutex_;
    Rect frame_;                 // guarded by mutex_
    int64_t orientation_ = 1;    // guarded by mutex_
    AffineTransform transform_;  // guarded by mutex_
    std::weak_ptr<View> host_;   // guarded by mutex_
    std::shared_ptr<PreviewPicture> picture_;
    QPointer<PreviewItem> item_;  // main thread
};

// The size is set in pixels, which here are scene units: the text scales with the screen and does
// not depend on the desktop's resolution setting.
QFont fontOf(double pointSize, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(int(pointSize));
    font.setBold(bold);
    return font;
}

class QtScreenFactory final : public ScreenFactory {
  public:
    QtScreenFactory(QtCameraWindow* window, Size screenSize)
        : window_(window), screenSize_(screenSize) {}

    // Builds the item tree under the window's screen root and returns wrappers for it. If the
    // window is already gone, the result holds null views, which the caller has to expect.
    CameraScreenViews makeCameraScreen() override {
        CameraScreenViews v;
        if (!window_) return v;
        const double w = screenSize_.width;
        const double h = screenSize_.height;
        constexpr double kTopBar = 60.0;
        constexpr double kBottomBar = 96.0;
        constexpr double kButton = 44.0;
        constexpr double kRecord = 64.0;
        QGraphicsItem* top = window_->screenRoot();

        // Siblings made later lie on top, so the order of creation is also the order of drawing
        // and of hit testing: camera, gestures, message, top bar, time, bottom bar.
        auto* root = new ViewItem(top, QRectF(0, 0, w, h), "rootView");
        root->background_ = Qt::black;
        auto* contents = new ViewItem(root, QRectF(0, 0, w, h), "contentsView");
        auto* camera = new ViewItem(contents, QRectF(0, 0, w, h), "cameraView");
        // Keeps the preview layer, which becomes a child of the view it is attached to, inside
        // this view's bounds even when it is transformed.
        camera->setFlag(QGraphicsItem::ItemClipsChildrenToShape);
        camera->background_ = QColor(16, 16, 16);
        // Transparent and above the camera view, so it takes the gestures meant for the picture.
        // They go on to contentsView and rootView but not to cameraView, which is a sibling.
        auto* gestures = new ViewItem(contents, QRectF(0, 0, w, h), "gesturesView");

        const QRectF panel((w - 280.0) / 2.0, (h - 210.0) / 2.0, 280.0, 210.0);
        auto* message = new ViewItem(contents, panel, "viewMessage");
        auto* title =
            new LabelItem(message, QRectF(10, 14, 260, 30), "labelMessageTitle", fontOf(18, true),
                          QColor(20, 20, 20), Qt::AlignHCenter | Qt::AlignVCenter);
        title->setText(BundleInfo::kDisplayName);
        auto* text =
            new LabelItem(message, QRectF(10, 48, 260, 154), "labelMessage", fontOf(14, false),
                          QColor(40, 40, 40), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);

        auto* topBar = new ViewItem(contents, QRectF(0, 0, w, kTopBar), "viewTopControls");
        topBar->background_ = QColor(0, 0, 0, 110);
        // Centres the buttons in the bar: (60 - 44) / 2 leaves 8 points above and below.
        const double by = (kTopBar - kButton) / 2.0;
        auto* flash = new ButtonItem(topBar, QRectF(10, by, kButton, kButton), "buttonCameraFlash");
        // Mirror and rotate stand 16 points either side of the middle; on a 320 point wide screen
        // they start at x = 100 and x = 176.
        auto* mirror = new ButtonItem(topBar, QRectF(w * 0.5 - kButton - 16, by, kButton, kButton),
                                      "buttonMirror");
        auto* rotate = new ButtonItem(topBar, QRectF(w * 0.5 + 16, by, kButton, kButton),
                                      "buttonRotateCamera");
        auto* swap = new ButtonItem(topBar, QRectF(w - 10 - kButton, by, kButton, kButton),
                                    "buttonSwapCamera");

        // The label is 28 high and starts 34 above the bottom bar, which leaves a gap of 6.
        auto* time = new LabelItem(contents, QRectF((w - 90) / 2.0, h - kBottomBar - 34, 90, 28),
                                   "labelRecordTime", fontOf(17, true), Qt::white, Qt::AlignCenter);
        time->background_ = QColor(200, 30, 30, 200);
        time->cornerRadius_ = 6.0;

        auto* bottomBar =
            new ViewItem(contents, QRectF(0, h - kBottomBar, w, kBottomBar), "viewBottomControls");
        bottomBar->background_ = QColor(0, 0, 0, 110);
        // The bottom bar centres two sizes: the 44 point buttons get 26 points above them, the 64
        // point record button 16.
        const double sy = (kBottomBar - kButton) / 2.0;
        auto* settings =
            new ButtonItem(bottomBar, QRectF(20, sy, kButton, kButton), "buttonSettings");
        auto* record = new ButtonItem(
            bottomBar, QRectF((w - kRecord) / 2.0, (kBottomBar - kRecord) / 2.0, kRecord, kRecord),
            "buttonRecord");
        auto* photo = new ButtonItem(bottomBar, QRectF(w - 20 - kButton, sy, kButton, kButton),
                                     "buttonTakePhotoWhileRecord");

        flash->setImageName("flash_light");
        mirror->setImageName("mirror");
        rotate->setImageName("rotate_camera");
        swap->setImageName("swap_camera");
        settings->setImageName("settings");
        record->setImageName("takevideo");
        photo->setImageName("takephoto_small");

        // The wrappers may be dropped or kept freely; the items belong to their parents in the
        // scene.
        v.rootView = std::make_shared<QtView>(root);
        v.contentsView = std::make_shared<QtView>(contents);
        v.cameraView = std::make_shared<QtView>(camera);
        v.gesturesView = std::make_shared<QtView>(gestures);
        v.viewTopControls = std::make_shared<QtView>(topBar);
        v.viewBottomControls = std::make_shared<QtView>(bottomBar);
        v.viewMessage = std::make_shared<QtView>(message);
        v.labelMessageTitle = std::make_shared<QtLabel>(title);
        v.labelMessage = std::make_shared<QtLabel>(text);
        v.buttonSwapCamera = std::make_shared<QtButton>(swap);
        v.buttonRotateCamera = std::make_shared<QtButton>(rotate);
        v.buttonCameraFlash = std::make_shared<QtButton>(flash);
        v.buttonRecord = std::make_shared<QtButton>(record);
        v.buttonTakePhotoWhileRecord = std::make_shared<QtButton>(photo);
        v.buttonMirror = std::make_shared<QtButton>(mirror);
        v.buttonSettings = std::make_shared<QtButton>(settings);
        v.labelRecordTime = std::make_shared<QtLabel>(time);
        v.animations = std::make_shared<QtAnimations>();
        return v;
    }

    std::shared_ptr<PreviewLayer> makePreviewLayer() override {
        return std::make_shared<QtPreviewLayer>();
    }

  private:
    QPointer<QtCameraWindow> window_;
    Size screenSize_;
};

// Lists the view and its ancestors, nearest first, which is the order in which gestures are
// offered. A null start gives an empty list.
std::vector<ViewItem*> chainOf(ViewItem* hit) {
    std::vector<ViewItem*> chain;
    for (QGraphicsItem* item = hit; item; item = item->parentItem()) {
        // The screen root is a plain graphics widget and no view, so the cast leaves it out.
        if (auto* view = dynamic_cast<ViewItem*>(item)) chain.push_back(view);
    }
    return chain;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The window.
// ---------------------------------------------------------------------------------------------

struct QtCameraWindow::Tracking {
    // Cleared by the release, or by a touch pinch that takes the press over, after which the
    // release is ignored.
    bool active = false;
    QPoint pressPoint;
    // Guarded, because the view can be deleted between the press and the release.
    QPointer<ViewItem> hit;
    // Set only when the press began on a button that could be pressed; such a press never turns
    // into a tap or a swipe.
    QPointer<ButtonItem> button;
    bool secondClick = false;  // the press was the second of a double click
};

QtCameraWindow::QtCameraWindow(Size screenSize, QWidget* parent)
    : QGraphicsView(parent),
      screenSize_(screenSize),
      scene_(new QGraphicsScene(this)),
      root_(new QGraphicsWidget()),
      tracking_(std::make_unique<Tracking>()),
      wheelPinchEnd_(new QTimer(this)) {
    setObjectName("vistreloCameraWindow");
    setWindowTitle(BundleInfo::kDisplayName);
    setWindowIcon(QIcon(":/icons/vistrelo.svg"));
    setScene(scene_);
    // The scene owns the root from here on, and the window owns the scene.
    scene_->addItem(root_);
    root_->resize(screenSize_.width, screenSize_.height);
    setBackgroundBrush(Qt::black);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform |
                   QPainter::TextAntialiasing);
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    // Touches arrive at the viewport and not at the view around it, so both settings have to be
    // made there.
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    viewport()->grabGesture(Qt::PinchGesture);
    wheelPinchEnd_->setSingleShot(true);
    wheelPinchEnd_->setInterval(kWheelPinchEndMs);
    // The wheel gives no sign of its own when a pinch is over, so the end is reported once no step
    // has restarted this timer for the whole interval.
    QObject::connect(wheelPinchEnd_, &QTimer::timeout, this, [this] {
        if (!wheelPinching_) return;
        wheelPinching_ = false;
        dispatchPinch(wheelPoint_, GestureState::Ended, wheelScale_);
    });
    alerts_ = makeQtAlertPresenter(this);
    // Gives the scene its rectangle; the resize after it then starts the window at one pixel per
    // screen point.
    setDisplayOrientation(1);
    resize(int(screenSize_.width), int(screenSize_.height));
}

// Defined here because the unique pointer needs the complete Tracking type to delete it.
QtCameraWindow::~QtCameraWindow() = default;

std::shared_ptr<ScreenFactory> QtCameraWindow::screenFactory() {
    return std::make_shared<QtScreenFactory>(this, screenSize_);
}

std::shared_ptr<AlertPresenter> QtCameraWindow::alertPresenter() {
    return alerts_;
}

std::shared_ptr<SettingsPanelFactory> QtCameraWindow::settingsPanelFactory() {
    return makeQtSettingsPanelFactory(this);
}

QGraphicsWidget* QtCameraWindow::screenRoot() const {
    return root_;
}

// Turns the portrait screen inside the window; the items keep their portrait coordinates. A value
// other than 2, 3 or 4 is stored as 1.
void QtCameraWindow::setDisplayOrientation(int64_t orientation) {
    double degrees = 0.0;
    switch (orientation) {
        case 3:
            degrees = -90.0;  // home button on the right: the screen's top is on the left
            break;
        case 4:
            degrees = 90.0;
            break;
        case 2:
            degrees = 180.0;
            break;
        default:
            orientation = 1;
            break;
    }
    const bool wasLandscape = displayOrientation_ == 3 || displayOrientation_ == 4;
    displayOrientation_ = orientation;
    const QPointF centre(screenSize_.width / 2.0, screenSize_.height / 2.0);
    root_->setTransform(QTransform::fromTranslate(-centre.x(), -centre.y()) *
                        QTransform().rotate(degrees) *
                        QTransform::fromTranslate(centre.x(), centre.y()));
    // The scene rectangle must follow the turn. A 320 x 480 screen turned by 90 degrees about
    // (160, 240) covers 480 x 320 from (-80, 80), and fitScreen() scales and centres by that.
    scene_->setSceneRect(root_->mapRectToScene(root_->rect()));
    const bool landscape = orientation == 3 || orientation == 4;
    // The window's sides are swapped only between portrait and landscape. Going from 3 to 4
    // resizes nothing and so brings no resize event, which is why fitScreen() is called directly
    // as well.
    if (landscape != wasLandscape) resize(height(), width());
    fitScreen();
}

void QtCameraWindow::setLifecycleHandlers(std::function<void()> didEnterBackground,
                                          std::function<void()> willEnterForeground) {
    didEnterBackground_ = std::move(didEnterBackground);
    willEnterForeground_ = std::move(willEnterForeground);
}

QGraphicsItem* QtCameraWindow::itemOf(const std::shared_ptr<View>& view) const {
    auto* base = dynamic_cast<QtViewBase*>(view.get());
    return base ? base->viewItem() : nullptr;
}

// Maps through the item's transforms, the screen's turn and the window's scale. A view without an
// item gives the point (0, 0), which cannot be told from a real corner.
QPoint QtCameraWindow::viewportPointOf(const std::shared_ptr<View>& view, Point local) const {
    QGraphicsItem* item = itemOf(view);
    if (!item) return {};
    return mapFromScene(item->mapToScene(QPointF(local.x, local.y)));
}

void QtCameraWindow::fitScreen() {
    // The whole screen, as large as the window allows, centred (fitInView would keep a margin).
    const QRectF area = scene_->sceneRect();
    // Either size can be empty before the window is laid out; returning avoids a division by zero
    // and a zero scale.
    const QSize room = viewport()->size();
    if (area.isEmpty() || room.isEmpty()) return;
    // The smaller ratio keeps the whole screen visible: 320 x 480 in a 640 x 640 window gives
    // min(2, 1.33) = 1.33, with bars at the sides.
    const double scale = std::min(room.width() / area.width(), room.height() / area.height());
    setTransform(QTransform::fromScale(scale, scale));
    centerOn(area.center());
}

ViewItem* QtCameraWindow::hitViewItem(const QPoint& viewportPoint) const {
    const QPointF scenePoint = mapToScene(viewportPoint);
    const auto items = scene_->items(scenePoint, Qt::IntersectsItemShape, Qt::DescendingOrder);
    // Items come topmost first, so the first one that qualifies wins. Labels and the preview are
    // not interactive and are passed over in favour of what lies below them.
    for (QGraphicsItem* item : items) {
        auto* view = dynamic_cast<ViewItem*>(item);
        if (!view || !view->interactive_ || !view->isShownOnScreen()) continue;
        return view;
    }
    return nullptr;
}

void QtCameraWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    Tracking& t = *tracking_;
    // A new press starts from a clean state, whatever the last one left behind.
    t = Tracking{};
    t.active = true;
    t.pressPoint = event->position().toPoint();
    t.hit = hitViewItem(t.pressPoint);
    if (auto* button = dynamic_cast<ButtonItem*>(t.hit.data())) {
        if (button->canBePressed()) {
            t.button = button;
            button->setPressed(true);
        }
    }
}

// Only a press on a button follows the pointer: the button looks released while the pointer is
// outside and pressed again when it returns. Swipes are judged from the two end points at the
// release.
void QtCameraWindow::mouseMoveEvent(QMouseEvent* event) {
    Tracking& t = *tracking_;
    if (!t.active || !t.button) return;
    const QPointF local = t.button->mapFromScene(mapToScene(event->position().toPoint()));
    t.button->setPressed(t.button->boundingRect().contains(local));
}

void QtCameraWindow::mouseReleaseEvent(QMouseEvent* event) {
    Tracking& t = *tracking_;
    if (event->button() != Qt::LeftButton || !t.active) return;
    t.active = false;
    const QPoint releasePoint = event->position().toPoint();
    if (t.button) {
        ButtonItem* button = t.button.data();
        button->setPressed(false);
        const QPointF local = button->mapFromScene(mapToScene(releasePoint));
        // The action fires only if the pointer is still on the button and the button is still
        // enabled and shown.
        if (button->boundingRect().contains(local) && button->canBePressed() && button->action_) {
            // Called through a copy, so the action may replace the button's action, or delete the
            // button, while it runs.
            auto action = button->action_;
            action();
        }
        return;
    }
    if (!t.hit) return;
    // Distances in the portrait screen's own points.
    const QPointF from = root_->mapFromScene(mapToScene(t.pressPoint));
    const QPointF to = root_->mapFromScene(mapToScene(releasePoint));
    const QPointF moved = to - from;
    const double distance = std::hypot(moved.x(), moved.y());
    const std::vector<ViewItem*> chain = chainOf(t.hit.data());
    if (distance <= kTapSlop) {
        if (t.secondClick) return;  // the double tap fired on the second press
        for (ViewItem* view : chain) {
            const QPointF local = view->mapFromScene(mapToScene(releasePoint));
            // Each view gets the point in its own coordinates. The first click of a double click
            // has already fired a single tap here by the time the double tap follows.
            for (const auto& tap : std::vector(view->taps_)) {
                if (tap.taps == 1 && tap.handler) tap.handler({{local.x(), local.y()}});
            }
        }
        return;
    }
    // A movement between the two thresholds is neither a tap nor a swipe and is dropped.
    if (distance < kSwipeDistance) return;
    uint32_t direction = 0;
    // The longer axis decides, and an exact diagonal counts as horizontal. Moving by (40, -25) is
    // a swipe to the right.
    if (std::abs(moved.x()) >= std::abs(moved.y())) {
        direction = moved.x() > 0 ? SwipeRight : SwipeLeft;
    } else {
        direction = moved.y() > 0 ? SwipeDown : SwipeUp;
    }
    for (ViewItem* view : chain) {
        for (const auto& swipe : std::vector(view->swipes_)) {
            if ((swipe.mask & direction) && swipe.handler) swipe.handler({direction});
        }
    }
}

void QtCameraWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    mousePressEvent(event);  // the second press of a double click also presses buttons
    Tracking& t = *tracking_;
    // On a button the second press is just another press and its release runs the action again, so
    // no double tap is sent.
    if (t.button || !t.hit) return;
    t.secondClick = true;
    const QPoint point = event->position().toPoint();
    for (ViewItem* view : chainOf(t.hit.data())) {
        const QPointF local = view->mapFromScene(mapToScene(point));
        for (const auto& tap : std::vector(view->taps_)) {
            if (tap.taps == 2 && tap.handler) tap.handler({{local.x(), local.y()}});
        }
    }
}

void QtCameraWindow::dispatchPinch(const QPoint& viewportPoint, GestureState state, double scale) {
    // The view is looked up from the point on each call, and a point that hits no view sends
    // nothing.
    ViewItem* hit = hitViewItem(viewportPoint);
    if (!hit) return;
    for (ViewItem* view : chainOf(hit)) {
        for (const auto& pinch : std::vector(view->pinches_)) {
            if (pinch) pinch({state, scale});
        }
    }
}

void QtCameraWindow::wheelEvent(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        event->ignore();
        return;
    }
    event->accept();
    // Qt gives the wheel angle in eighths of a degree: a notch of 120 is 15 degrees and multiplies
    // the scale by the per-degree factor to the power 15. A notch the other way divides by the
    // same amount.
    const double degrees = event->angleDelta().y() / 8.0;
    if (!wheelPinching_) {
        wheelPinching_ = true;
        wheelScale_ = 1.0;
        // The point is fixed at the first step, so all steps of one pinch and its end are aimed at
        // the same place even if the pointer drifts.
        wheelPoint_ = event->position().toPoint();
        dispatchPinch(wheelPoint_, GestureState::Began, wheelScale_);
    }
    wheelScale_ *= std::pow(kWheelScalePerDegree, degrees);
    dispatchPinch(wheelPoint_, GestureState::Changed, wheelScale_);
    // Starting a running timer again restarts its interval, so the pinch lasts as long as the
    // steps keep coming.
    wheelPinchEnd_->start();
}

bool QtCameraWindow::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
            const QPoint point = viewport()->mapFromGlobal(pinch->centerPoint().toPoint());
            // The factor since the pinch began, not since the last event, which matches the
            // running product that the wheel pinch reports.
            const double scale = pinch->totalScaleFactor();
            switch (pinch->state()) {
                case Qt::GestureStarted:
                    touchPinching_ = true;
                    tracking_->active = false;  // the touches are a pinch, not a tap or swipe
                    dispatchPinch(point, GestureState::Began, scale);
                    break;
                case Qt::GestureUpdated:
                    // Updates count only between a start and its finish or cancellation.
                    if (touchPinching_) dispatchPinch(point, GestureState::Changed, scale);
                    break;
                case Qt::GestureFinished:
                    touchPinching_ = false;
                    dispatchPinch(point, GestureState::Ended, scale);
                    break;
                case Qt::GestureCanceled:
                    touchPinching_ = false;
                    dispatchPinch(point, GestureState::Cancelled, scale);
                    break;
                default:
                    break;
            }
            gestures->accept(pinch);
        }
        return true;
    }
    return QGraphicsView::viewportEvent(event);
}

void QtCameraWindow::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    fitScreen();
}

// Minimising may bring a state change, a hide event or both, so this handler and the hide and show
// handlers lead to the same two methods, which ignore repeats.
void QtCameraWindow::changeEvent(QEvent* event) {
    QGraphicsView::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (isMinimized()) {
        enterBackground();
    } else if (isVisible()) {
        enterForeground();
    }
}

void QtCameraWindow::showEvent(QShowEvent* event) {
    QGraphicsView::showEvent(event);
    fitScreen();
    // The first show is the start of the program and not a return, so it does not go through
    // enterForeground().
    if (!everShown_) {
        everShown_ = true;
        return;
    }
    if (!isMinimized()) enterForeground();
}

void QtCameraWindow::hideEvent(QHideEvent* event) {
    QGraphicsView::hideEvent(event);
    enterBackground();
}

void QtCameraWindow::enterBackground() {
    // The flag is set before the handler is called, so each change is reported once and the two
    // handlers strictly alternate, background first. A handler that was not set is skipped, but
    // the state still changes.
    if (inBackground_) return;
    inBackground_ = true;
    logLine("Screen: window hidden, entering the background");
    if (didEnterBackground_) didEnterBackground_();
}

void QtCameraWindow::enterForeground() {
    if (!inBackground_) return;
    inBackground_ = false;
    logLine("Screen: window shown, entering the foreground");
    if (willEnterForeground_) willEnterForeground_();
}

}  // namespace vistrelo::platform::qt
