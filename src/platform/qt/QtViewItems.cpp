/*
 * Draws the scene items behind the views and animates their transforms. The setters for text,
 * images and colours store the value and ask for a repaint; the paint methods draw the background
 * in ViewItem::paint, then add an image, text or camera picture. A global depth counter tells
 * setLogicalTransform whether to apply a new transform at once or animate it, and
 * ImmediateViewChanges sets that counter to zero for its own lifetime. An item keeps the transform
 * it is heading for apart from the one drawn now, so an animation can be replaced midway.
 */
#include "platform/qt/QtViewItems.h"

#include <QPainter>
#include <QSvgRenderer>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "platform/Log.h"

namespace vistrelo::platform::qt {

namespace {

// The platform's default duration of a view animation, in milliseconds.
constexpr int kDefaultAnimationMs = 200;

// Open animation blocks (main thread only).
int gAnimationDepth = 0;

// The transform `t` about the centre of a `size` rectangle, as Qt composes it (row vectors).
QTransform aboutCentre(const AffineTransform& t, const QSizeF& size) {
    // With row vectors the leftmost factor acts first: the centre goes to the origin, t acts
    // there, then the centre goes back. For a 100 x 50 item the point (50, 25) thus moves only by
    // tx and ty.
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
        // sx is a length and so never negative; a mirror image shows up in the sign of sy, which
        // is the determinant divided by sx. For a = -1, d = 1, b = c = 0 this gives sx = 1, an
        // angle of pi and sy = -1, and toTransform leads back to the same matrix, up to rounding.
        // With sx = 0 there is no angle to read and no division is possible.
        p.sx = std::hypot(t.a, t.b);
        p.angle = p.sx > 0.0 ? std::atan2(t.b, t.a) : 0.0;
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
        // Takes the shorter way round: from 170 to -170 degrees the difference of -340 becomes
        // +20.
        double turn = to.angle - from.angle;
        while (turn > std::numbers::pi) turn -= 2.0 * std::numbers::pi;
        while (turn < -std::numbers::pi) turn += 2.0 * std::numbers::pi;
        return {from.angle + turn * f, from.sx + (to.sx - from.sx) * f,
                from.sy + (to.sy - from.sy) * f, from.tx + (to.tx - from.tx) * f,
                from.ty + (to.ty - from.ty) * f};
    }
};

QSvgRenderer* imageNamed(const std::string& name) {
    static std::map<std::string, std::unique_ptr<QSvgRenderer>> cache;
    // Names that failed to load are remembered, so each is looked up and logged once, not at every
    // repaint.
    static std::set<std::string> missing;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second.get();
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

QRectF toQt(const Rect& r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

QColor toQt(const Color& c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

void ViewAnimationBlocks::begin() {
    ++gAnimationDepth;
}

void ViewAnimationBlocks::commit() {
    if (gAnimationDepth > 0) --gAnimationDepth;
}

bool ViewAnimationBlocks::isOpen() {
    return gAnimationDepth > 0;
}

ImmediateViewChanges::ImmediateViewChanges() : _savedDepth(gAnimationDepth) {
    gAnimationDepth = 0;
}

ImmediateViewChanges::~ImmediateViewChanges() {
    // Puts back the outer depth whatever was begun or committed in between, so nested objects must
    // end in reverse order of their making.
    gAnimationDepth = _savedDepth;
}

// ---- ViewItem ----

ViewItem::ViewItem(QGraphicsItem* parent, const QRectF& frame, const char* name)
    : QGraphicsObject(parent), _size(frame.size()) {
    setObjectName(name);
    setPos(frame.topLeft());
}

void ViewItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    if (_background.alpha() == 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(_background);
    if (_cornerRadius > 0.0) {
        painter->drawRoundedRect(boundingRect(), _cornerRadius, _cornerRadius);
    } else {
        painter->drawRect(boundingRect());
    }
}

void ViewItem::setFrame(const QRectF& frame) {
    // Qt needs this call before the bounding rectangle changes, or the scene's index goes stale.
    prepareGeometryChange();
    _size = frame.size();
    setPos(frame.topLeft());
    // The centre depends on the size, so the transform has to be rebuilt for the new one.
    QGraphicsObject::setTransform(aboutCentre(_logical, _size));
}

void ViewItem::setHiddenFlag(bool hidden) {
    _hidden = hidden;
    setVisible(!hidden);
}

bool ViewItem::isShownOnScreen() const {
    for (const QGraphicsItem* item = this; item; item = item->parentItem()) {
        if (!item->isVisible()) return false;
    }
    return true;
}

void ViewItem::setLogicalTransform(const AffineTransform& transform) {
    // Starts from what is drawn now, not from the old target, so a change in mid-animation doesn't
    // jump.
    const AffineTransform from = _shown;
    _logical = transform;
    if (_animation) {
        _animation->stop();
        // Deletion waits for the event loop, so this also works from within one of the animation's
        // own signals.
        _animation->deleteLater();
        _animation = nullptr;
    }
    if (!ViewAnimationBlocks::isOpen() || from == transform) {
        QGraphicsObject::setTransform(aboutCentre(transform, _size));
        _shown = transform;
        return;
    }
    const TransformParts start = TransformParts::of(from);
    const TransformParts end = TransformParts::of(transform);
    _animation = new QVariantAnimation(this);
    _animation->setDuration(kDefaultAnimationMs);
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    _animation->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(_animation, &QVariantAnimation::valueChanged, this,
                     [this, start, end](const QVariant& value) {
                         _shown = TransformParts::mix(start, end, value.toDouble()).toTransform();
                         QGraphicsObject::setTransform(aboutCentre(_shown, _size));
                     });
    QObject::connect(_animation, &QVariantAnimation::finished, this, [this] {
        // Ends on the exact target: the matrix rebuilt through sine and cosine carries rounding
        // errors and loses skew, and the next call compares _shown with its new transform.
        _shown = _logical;
        QGraphicsObject::setTransform(aboutCentre(_logical, _size));
    });
    _animation->start();
}

void ViewItem::setCornerRadius(double radius) {
    _cornerRadius = radius;
    update();
}

void ViewItem::setBackground(const QColor& colour) {
    _background = colour;
    update();
}

void ViewItem::setBackgroundColor(const Color& color) {
    _backgroundColor = color;
    setBackground(toQt(color));
}

// ---- ButtonItem ----

void ButtonItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    ViewItem::paint(painter, option, widget);
    QSvgRenderer* image = imageNamed(_imageName);
    if (!image) return;
    // The image goes into the largest centred square: a 60 x 40 button gets a side of 40 at x =
    // 10, y = 0.
    const double side = std::min(size().width(), size().height());
    const QRectF square((size().width() - side) / 2.0, (size().height() - side) / 2.0, side, side);
    painter->setRenderHint(QPainter::Antialiasing);
    // Set after the background is drawn, so only the image is dimmed; disabled takes precedence
    // over pressed.
    painter->setOpacity(!_enabled ? 0.35 : _pressed ? 0.6 : 1.0);
    image->render(painter, square);
}

void ButtonItem::setImageName(std::string name) {
    _imageName = std::move(name);
    update();
}

void ButtonItem::setEnabledFlag(bool enabled) {
    _enabled = enabled;
    update();
}

void ButtonItem::setPressed(bool pressed) {
    _pressed = pressed;
    update();
}

// ---- LabelItem ----

LabelItem::LabelItem(QGraphicsItem* parent, const QRectF& frame, const char* name, QFont font,
                     QColor color, int flags)
    : ViewItem(parent, frame, name), _font(std::move(font)), _color(color), _flags(flags) {
    setInteractive(false);
}

void LabelItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    ViewItem::paint(painter, option, widget);
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(_font);
    painter->setPen(_color);
    painter->drawText(boundingRect().adjusted(4, 2, -4, -2), _flags, _text);
}

void LabelItem::setText(const std::string& text) {
    _text = QString::fromStdString(text);
    update();
}

// ---- PreviewItem ----

PreviewItem::PreviewItem(std::shared_ptr<PreviewPicture> picture)
    : ViewItem(nullptr, QRectF(0, 0, 0, 0), "previewLayer"), _picture(std::move(picture)) {
    setInteractive(false);
    setFlag(QGraphicsItem::ItemClipsToShape);
    setBackground(Qt::black);
}

void PreviewItem::setOrientation(int64_t orientation) {
    _orientation = orientation;
    update();
}

void PreviewItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
                        QWidget* widget) {
    ViewItem::paint(painter, option, widget);
    QImage image;
    {
        // The lock covers only the copy, which shares the pixels. presentFrame swaps in a new
        // image and leaves the old pixels alone, so painting can go on without the lock.
        std::lock_guard lock(_picture->mutex);
        image = _picture->image;
    }
    if (image.isNull()) return;
    // The delivered picture is turned into the connection's orientation: a landscape picture in
    // a portrait connection (1, 2) stands up by a quarter turn.
    double turn = 0.0;
    const bool landscapePicture = image.width() > image.height();
    if (landscapePicture && (_orientation == 1 || _orientation == 2)) {
        turn = _orientation == 1 ? 90.0 : -90.0;
    } else if (!landscapePicture && (_orientation == 3 || _orientation == 4)) {
        turn = _orientation == 3 ? -90.0 : 90.0;
    }
    const bool quarter = turn != 0.0;
    // Width and height as they appear after the turn. A 640 x 480 picture with orientation 1
    // counts as 480 x 640; in a 320 x 480 layer the scale is min(0.667, 0.75) = 0.667, which makes
    // it about 320 x 427.
    const double pw = quarter ? image.height() : image.width();
    const double ph = quarter ? image.width() : image.height();
    // Aspect fit: the whole picture the receiver gets, centred, the rest of the layer dark.
    const double fill = std::min(size().width() / pw, size().height() / ph);
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipRect(boundingRect());
    // Painter calls act on the drawing in reverse order: the picture, centred on the origin, is
    // scaled, turned, then moved to the middle of the layer.
    painter->translate(size().width() / 2.0, size().height() / 2.0);
    painter->rotate(turn);
    painter->scale(fill, fill);
    painter->drawImage(
        QRectF(-image.width() / 2.0, -image.height() / 2.0, image.width(), image.height()), image);
    painter->restore();
}

}  // namespace vistrelo::platform::qt
