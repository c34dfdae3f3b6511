/*
 * Feeds camera pictures to a preview item and keeps the preview layer's state. presentFrame
 * converts and stores a picture on the calling thread, then queues a repaint on the main thread
 * unless one is already waiting. Frame, orientation and transform are stored under _mutex and
 * passed on to the scene item if there is one. attachToView makes the item through ensureItem,
 * which copies the stored values in, so they can be set before the first attach.
 */
#include "platform/qt/QtViews.h"

#include <QGraphicsScene>
#include <algorithm>

#include "platform/SerialQueue.h"

namespace vistrelo::platform::qt {

namespace {

// Converts an NV12 picture (video range, BT.601) to RGB, taking every `step`th pixel.
QImage toRgb(const VideoFrame& frame, int step) {
    const int w = frame.width / step;
    const int h = frame.height / step;
    QImage image(w, h, QImage::Format_RGB32);
    for (int row = 0; row < h; ++row) {
        const int sy = row * step;
        const uint8_t* yRow = frame.y.data() + size_t(sy) * size_t(frame.yStride);
        // In NV12 two rows share one chroma row, and two pixels share one U, V pair: sx = 5 reads
        // bytes 4 and 5.
        const uint8_t* uvRow = frame.uv.data() + size_t(sy / 2) * size_t(frame.uvStride);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int col = 0; col < w; ++col) {
            const int sx = col * step;
            // Fixed point with 8 fraction bits; the 128 added later rounds. Without colour, luma
            // 16 gives 128 >> 8 = 0 and 235 gives 65390 >> 8 = 255.
            const int c = 298 * (int(yRow[sx]) - 16);
            const int d = int(uvRow[(sx & ~1)]) - 128;
            const int e = int(uvRow[(sx & ~1) + 1]) - 128;
            const int r = std::clamp((c + 409 * e + 128) >> 8, 0, 255);
            const int g = std::clamp((c - 100 * d - 208 * e + 128) >> 8, 0, 255);
            const int b = std::clamp((c + 516 * d + 128) >> 8, 0, 255);
            out[col] = qRgb(r, g, b);
        }
    }
    return image;
}

}  // namespace

QtPreviewLayer::QtPreviewLayer() : _picture(std::make_shared<PreviewPicture>()) {}

QtPreviewLayer::~QtPreviewLayer() {
    if (_item) _item->deleteLater();
}

void QtPreviewLayer::removeFromSuperlayer() {
    {
        std::lock_guard lock(_mutex);
        _host.reset();
    }
    if (!_item) return;
    // removeItem hands the item back from the scene; it is kept for the next attach.
    if (_item->scene()) _item->scene()->removeItem(_item);
    _item->setParentItem(nullptr);
}

void QtPreviewLayer::attachToView(const std::shared_ptr<View>& host) {
    auto* base = dynamic_cast<QtViewBase*>(host.get());
    if (!base || !base->viewItem()) return;
    removeFromSuperlayer();
    ensureItem();
    // The host's item now owns this one. If it is deleted, _item becomes null and the next attach
    // makes a new item.
    _item->setParentItem(base->viewItem());
    _item->setZValue(1000.0);  // over the host's own content
    // Locked only now, because removeFromSuperlayer and ensureItem lock the same mutex themselves.
    std::lock_guard lock(_mutex);
    _host = host;
}

std::shared_ptr<View> QtPreviewLayer::hostView() const {
    std::lock_guard lock(_mutex);
    return _host.lock();
}

void QtPreviewLayer::setFrame(const Rect& frame) {
    {
        std::lock_guard lock(_mutex);
        _frame = frame;
    }
    if (_item) _item->setFrame(toQt(frame));
}

Rect QtPreviewLayer::frame() const {
    std::lock_guard lock(_mutex);
    return _frame;
}

void QtPreviewLayer::setConnectionOrientation(int64_t orientation) {
    {
        std::lock_guard lock(_mutex);
        _orientation = orientation;
    }
    if (_item) _item->setOrientation(orientation);
}

int64_t QtPreviewLayer::connectionOrientation() const {
    std::lock_guard lock(_mutex);
    return _orientation;
}

void QtPreviewLayer::setAffineTransform(const AffineTransform& transform) {
    {
        std::lock_guard lock(_mutex);
        _transform = transform;
    }
    if (_item) applyTransform(transform);
}

AffineTransform QtPreviewLayer::affineTransform() const {
    std::lock_guard lock(_mutex);
    return _transform;
}

void QtPreviewLayer::presentFrame(const VideoFrame& frame) {
    if (!frame.planesFit()) return;
    // 1920 x 1080 gives a step of 3 and a 640 x 360 image; the outer max keeps small pictures from
    // getting a step of 0, by which toRgb would divide.
    const int step = std::max(1, std::max(frame.width, frame.height) / kMaxPreviewSide);
    QImage image = toRgb(frame, step);
    {
        std::lock_guard lock(_picture->mutex);
        _picture->image = std::move(image);
    }
    if (_picture->repaintQueued.exchange(true)) return;
    std::weak_ptr<PreviewPicture> weak = _picture;
    mainQueue().async([weak] {
        auto picture = weak.lock();
        if (!picture) return;
        // Cleared before update(), so a picture that comes in from here on queues its own repaint.
        picture->repaintQueued = false;
        if (picture->item) picture->item->update();
    });
}

void QtPreviewLayer::ensureItem() {
    if (_item) return;
    _item = new PreviewItem(_picture);
    _picture->item = _item.data();
    AffineTransform transform;
    {
        std::lock_guard lock(_mutex);
        _item->setFrame(toQt(_frame));
        _item->setOrientation(_orientation);
        transform = _transform;
    }
    applyTransform(transform);
}

void QtPreviewLayer::applyTransform(const AffineTransform& transform) {
    ImmediateViewChanges immediate;
    _item->setLogicalTransform(transform);
}

}  // namespace vistrelo::platform::qt
