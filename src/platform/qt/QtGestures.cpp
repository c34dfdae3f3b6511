/*
 * Turns mouse, wheel and touch input on the graphics view into button presses, taps, swipes and
 * pinches on the scene's view items. A press records what it hit, and later moves and the release
 * are judged against that record, not against what is then under the pointer. Buttons take the
 * press for themselves; other gestures go to the recognisers of the hit view and of every view
 * above it. Pinches look up their target separately, and Ctrl with the wheel imitates one, ended
 * by a timer.
 */
#include "platform/qt/QtGestures.h"

#include <QGestureEvent>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QPinchGesture>
#include <QWheelEvent>
#include <cmath>
#include <vector>

#include "platform/qt/QtViewItems.h"

namespace vistrelo::platform::qt {

namespace {

// The view hit and every view above it, nearest first.
std::vector<ViewItem*> chainOf(ViewItem* hit) {
    // Items that are not views are passed over without ending the chain, and a null hit gives an
    // empty chain.
    std::vector<ViewItem*> chain;
    for (QGraphicsItem* item = hit; item; item = item->parentItem()) {
        if (auto* view = dynamic_cast<ViewItem*>(item)) chain.push_back(view);
    }
    return chain;
}

}  // namespace

QtGestureRecognizer::QtGestureRecognizer(QGraphicsView* view, QGraphicsItem* screenRoot)
    : _view(view), _screenRoot(screenRoot) {
    _wheelPinchEnd.setSingleShot(true);
    _wheelPinchEnd.setInterval(kWheelPinchEndMs);
    QObject::connect(&_wheelPinchEnd, &QTimer::timeout, [this] {
        // A wheel has no release, so the pinch ends when no further step restarts the timer in
        // time. The end repeats the last point and scale.
        if (!_wheelPinching) return;
        _wheelPinching = false;
        dispatchPinch(_wheelPoint, GestureState::Ended, _wheelScale);
    });
}

ViewItem* QtGestureRecognizer::hitViewItem(const QPoint& viewportPoint) const {
    const QPointF scenePoint = _view->mapToScene(viewportPoint);
    // Topmost first, so the first view that passes the checks wins. Views that are hidden or not
    // interactive let the press through to what lies beneath them.
    const auto items =
        _view->scene()->items(scenePoint, Qt::IntersectsItemShape, Qt::DescendingOrder);
    for (QGraphicsItem* item : items) {
        auto* view = dynamic_cast<ViewItem*>(item);
        if (!view || !view->isInteractive() || !view->isShownOnScreen()) continue;
        return view;
    }
    return nullptr;
}

void QtGestureRecognizer::mousePress(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Starts from a clean record, so nothing of an earlier press, such as its button or
    // double-click mark, carries over.
    _press = Press{};
    _press.active = true;
    _press.pressPoint = event->position().toPoint();
    _press.hit = hitViewItem(_press.pressPoint);
    if (auto* button = dynamic_cast<ButtonItem*>(_press.hit.data())) {
        // A button that cannot be pressed remains the hit but is not tracked as a button, so its
        // release is treated as a tap or swipe.
        if (button->canBePressed()) {
            _press.button = button;
            button->setPressed(true);
        }
    }
}

void QtGestureRecognizer::mouseMove(QMouseEvent* event) {
    if (!_press.active || !_press.button) return;
    const QPointF local =
        _press.button->mapFromScene(_view->mapToScene(event->position().toPoint()));
    // Dragging off the button lifts it and dragging back presses it again, while the button stays
    // the target throughout.
    _press.button->setPressed(_press.button->boundingRect().contains(local));
}

void QtGestureRecognizer::mouseRelease(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !_press.active) return;
    _press.active = false;
    const QPoint releasePoint = event->position().toPoint();
    if (_press.button) {
        ButtonItem* button = _press.button.data();
        button->setPressed(false);
        const QPointF local = button->mapFromScene(_view->mapToScene(releasePoint));
        // The action runs only if the release is inside the button and it can still be pressed. A
        // release outside cancels, and never becomes a swipe.
        if (button->boundingRect().contains(local) && button->canBePressed() && button->action()) {
            // A copy, so the action may replace itself or remove its button while running.
            auto action = button->action();
            action();
        }
        return;
    }
    if (!_press.hit) return;
    // Distances in the portrait screen's own points.
    const QPointF from = _screenRoot->mapFromScene(_view->mapToScene(_press.pressPoint));
    const QPointF to = _screenRoot->mapFromScene(_view->mapToScene(releasePoint));
    const QPointF moved = to - from;
    const double distance = std::hypot(moved.x(), moved.y());
    if (distance <= kTapSlop) {
        if (_press.secondClick) return;  // the double tap fired on the second press
        dispatchTaps(1, releasePoint);
        return;
    }
    // Too long for a tap and too short for a swipe: nothing is dispatched.
    if (distance < kSwipeDistance) return;
    uint32_t direction = 0;
    // The larger component decides, and a tie counts as horizontal. A long enough move of (-80,
    // 30) is a left swipe; y grows downwards.
    if (std::abs(moved.x()) >= std::abs(moved.y())) {
        direction = moved.x() > 0 ? SwipeRight : SwipeLeft;
    } else {
        direction = moved.y() > 0 ? SwipeDown : SwipeUp;
    }
    dispatchSwipe(direction);
}

void QtGestureRecognizer::mouseDoubleClick(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Qt sends this event in place of the second press, so the press is recorded here. It resets
    // the record, so secondClick must be set afterwards. The first click's release has already
    // dispatched a single tap.
    mousePress(event);  // the second press of a double click also presses buttons
    if (_press.button || !_press.hit) return;
    _press.secondClick = true;
    dispatchTaps(2, event->position().toPoint());
}

void QtGestureRecognizer::dispatchTaps(int taps, const QPoint& viewportPoint) {
    for (ViewItem* view : chainOf(_press.hit.data())) {
        // Each view gets the point in its own coordinates, so it differs from view to view along
        // the chain.
        const QPointF local = view->mapFromScene(_view->mapToScene(viewportPoint));
        // A copy: a handler may add recognisers.
        for (const auto& tap : std::vector(view->recognizers().taps)) {
            if (tap.taps == taps && tap.handler) tap.handler({{local.x(), local.y()}});
        }
    }
}

void QtGestureRecognizer::dispatchSwipe(uint32_t direction) {
    for (ViewItem* view : chainOf(_press.hit.data())) {
        for (const auto& swipe : std::vector(view->recognizers().swipes)) {
            // A mask may combine directions; the handler is told the one that happened.
            if ((swipe.mask & direction) && swipe.handler) swipe.handler({direction});
        }
    }
}

void QtGestureRecognizer::dispatchPinch(const QPoint& viewportPoint, GestureState state,
                                        double scale) {
    // Looked up anew for each step, so a pinch follows whatever view is at the point at that
    // moment.
    ViewItem* hit = hitViewItem(viewportPoint);
    if (!hit) return;
    for (ViewItem* view : chainOf(hit)) {
        for (const auto& pinch : std::vector(view->recognizers().pinches)) {
            if (pinch) pinch({state, scale});
        }
    }
}

void QtGestureRecognizer::wheel(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        // Leaves a plain scroll to other handling.
        event->ignore();
        return;
    }
    event->accept();
    // The angle arrives in eighths of a degree: a usual notch of 120 is 15 degrees.
    const double degrees = event->angleDelta().y() / 8.0;
    if (!_wheelPinching) {
        _wheelPinching = true;
        _wheelScale = 1.0;
        _wheelPoint = event->position().toPoint();
        dispatchPinch(_wheelPoint, GestureState::Began, _wheelScale);
    }
    // The scale accumulates from 1.0 at the start, as a touch pinch's total factor does. Two
    // notches of 15 degrees give the per-degree factor to the power 30, and turning back by the
    // same amount returns to 1.0.
    _wheelScale *= std::pow(kWheelScalePerDegree, degrees);
    dispatchPinch(_wheelPoint, GestureState::Changed, _wheelScale);
    _wheelPinchEnd.start();
}

void QtGestureRecognizer::gesture(QGestureEvent* event) {
    auto* pinch = static_cast<QPinchGesture*>(event->gesture(Qt::PinchGesture));
    if (!pinch) return;
    // The pinch centre is in global coordinates, while hit testing needs viewport ones.
    const QPoint point = _view->viewport()->mapFromGlobal(pinch->centerPoint().toPoint());
    const double scale = pinch->totalScaleFactor();
    switch (pinch->state()) {
        case Qt::GestureStarted:
            _touchPinching = true;
            _press.active = false;  // the touches are a pinch, not a tap or swipe
            dispatchPinch(point, GestureState::Began, scale);
            break;
        case Qt::GestureUpdated:
            // An update without a start seen before it is dropped.
            if (_touchPinching) dispatchPinch(point, GestureState::Changed, scale);
            break;
        case Qt::GestureFinished:
            _touchPinching = false;
            dispatchPinch(point, GestureState::Ended, scale);
            break;
        case Qt::GestureCanceled:
            _touchPinching = false;
            dispatchPinch(point, GestureState::Cancelled, scale);
            break;
        default:
            break;
    }
    event->accept(pinch);
}

}  // namespace vistrelo::platform::qt
